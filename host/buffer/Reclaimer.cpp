#include "Reclaimer.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <new>
#include <system_error>

namespace host {

CReclaimer& CReclaimer::Process() {
    static CReclaimer* const s_pReclaimer = new CReclaimer();
    return *s_pReclaimer;
}

CReclaimer::~CReclaimer() {
    {
        std::lock_guard lock(m_mutex);
        m_bStopping = true;
    }
    m_cvWork.notify_one();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    for (const SJob& job : m_jobs) {
        Do(job);
    }
}

bool CReclaimer::StartLocked() {
    if (m_bStarted) {
        return m_thread.joinable();
    }
    m_bStarted = true;
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool CReclaimer::Queue(const SJob& job) {
    std::lock_guard lock(m_mutex);
    if (m_bStopping || !StartLocked()) {
        return false;
    }
    try {
        m_jobs.push_back(job);
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_cvWork.notify_one();
    return true;
}

void CReclaimer::Do(const SJob& job) {
    if (job.nLength > 0) {
        // Not every file system can punch holes; the space then comes back
        // when the file closes.
        (void)::fallocate(job.nFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                          static_cast<off_t>(job.nOffset), static_cast<off_t>(job.nLength));
    }
    ::close(job.nFd);
}

void CReclaimer::Close(int nFd) {
    if (nFd >= 0 && !Queue({nFd, 0, 0})) {
        ::close(nFd);
    }
}

void CReclaimer::Discard(int nFd, uint64_t nOffset, uint64_t nLength) {
    if (nFd < 0 || nLength == 0) {
        return;
    }
    // A descriptor of its own: the file's may be closed and its number reused
    // before the punch, which must never reach another file. Its close frees
    // nothing while the file's stays open.
    const int nOwnFd = ::fcntl(nFd, F_DUPFD_CLOEXEC, 0);
    if (nOwnFd >= 0 && !Queue({nOwnFd, nOffset, nLength})) {
        ::close(nOwnFd);
    }
}

void CReclaimer::TrimHeap() {
    std::lock_guard lock(m_mutex);
    if (!m_bStopping && StartLocked()) {
        m_bTrim = true;
        m_cvWork.notify_one();
    }
}

void CReclaimer::WaitIdle() {
    std::unique_lock lock(m_mutex);
    m_cvIdle.wait(
        lock, [this] { return (m_jobs.empty() && !m_bTrim && !m_bBusy) || !m_thread.joinable(); });
}

size_t CReclaimer::HeapTrims() const {
    std::lock_guard lock(m_mutex);
    return m_nTrims;
}

void CReclaimer::Run() {
    std::vector<SJob> jobs;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_cvWork.wait(lock, [this] { return m_bStopping || !m_jobs.empty() || m_bTrim; });
        if (m_bStopping) {
            return;
        }
        jobs.swap(m_jobs);
        const bool bTrim = m_bTrim;
        m_bTrim = false;
        m_bBusy = true;
        lock.unlock();
        // In the order given: a file's punches before its close.
        for (const SJob& job : jobs) {
            Do(job);
        }
        jobs.clear();
        if (bTrim) {
            ::malloc_trim(0);
        }
        lock.lock();
        m_nTrims += bTrim ? 1 : 0;
        m_bBusy = false;
        m_cvIdle.notify_all();
    }
}

}  // namespace host
