#include "Reclaimer.h"

#include <malloc.h>
#include <unistd.h>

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
    for (const int nFd : m_fds) {
        ::close(nFd);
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

void CReclaimer::Close(int nFd) {
    if (nFd < 0) {
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        if (!m_bStopping && StartLocked()) {
            try {
                m_fds.push_back(nFd);
                m_cvWork.notify_one();
                return;
            } catch (const std::bad_alloc&) {
                // Closed here below.
            }
        }
    }
    ::close(nFd);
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
        lock, [this] { return (m_fds.empty() && !m_bTrim && !m_bBusy) || !m_thread.joinable(); });
}

size_t CReclaimer::HeapTrims() const {
    std::lock_guard lock(m_mutex);
    return m_nTrims;
}

void CReclaimer::Run() {
    std::vector<int> fds;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_cvWork.wait(lock, [this] { return m_bStopping || !m_fds.empty() || m_bTrim; });
        if (m_bStopping) {
            return;
        }
        fds.swap(m_fds);
        const bool bTrim = m_bTrim;
        m_bTrim = false;
        m_bBusy = true;
        lock.unlock();
        for (const int nFd : fds) {
            ::close(nFd);
        }
        fds.clear();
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
