#include "WorkerPool.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "ErrorLog.h"

namespace host {

// Workers that poll for a next task, and for how long, before they sleep. A
// request handed over under load then costs no futex wake; idle, the pool
// burns at most this much CPU once after each task. Two: one alone shortened
// the plain fixed answer's p99 but cost the relay's 1 MiB answers at 256
// connections and lengthened HTTPS's p99 (9 CPUs, 8 interleaved rounds).
inline constexpr unsigned kPoolSpinners = 2;
inline constexpr std::chrono::microseconds kPoolSpinTime{50};

// Polling pays only where CPUs are to spare: with a trivial extension at 64
// connections it gave 20% more requests/s on 8 CPUs, the same on 4 with a worse
// p99, and on 2 CPUs 15-40% fewer requests/s and a p99 two to seven times longer.
inline constexpr unsigned kPoolSpinMinCpus = 8;

// While calls take less than kShortCall on average, a new task may wait for a
// running call to end rather than wake a sleeping worker: under a load of
// short calls a few workers then take task after task without sleeping, where
// a wake-up per task cost more CPU than the calls (the fixed answer at 64
// connections on 9 CPUs: 0.58-0.65 context switches and 29-34 us of CPU a
// request before, 0.36-0.46 and 22-29 us after). A task waits so only while
// the tasks queued, at the calls' average time, come to at most
// kShortCallBacklog for each running call: the streams of one HTTP/2 read
// then go to the worker already running one of them, not one wake-up each
// (the fixed answer over HTTP/2 at 64 connections x 10 streams, host on 4
// CPUs: 150-211k -> 228-374k req/s, 18-25 -> 10-17 us of CPU a request).
// Once a task waited kShortCallWait the grower hands it to a sleeping worker,
// in case the calls ahead of it block. The grower ticks at that pace until
// kShortCallWatch passed without such a wait.
inline constexpr std::chrono::microseconds kShortCall{50};
inline constexpr std::chrono::microseconds kShortCallBacklog{50};
inline constexpr std::chrono::microseconds kShortCallWait{200};
inline constexpr std::chrono::milliseconds kShortCallWatch{20};

namespace {

// The worker the thread is, for CallWaitsForClient; none off the pool.
thread_local void* t_pCurrentWorker = nullptr;

SPoolSettings Checked(SPoolSettings settings) {
    settings.nMinThreads = std::max(settings.nMinThreads, 1u);
    settings.nMaxThreads = std::max(settings.nMaxThreads, settings.nMinThreads);
    settings.blockedAfter = std::max(settings.blockedAfter, std::chrono::milliseconds(1));
    return settings;
}

// The coarse clock lags by up to a tick; a grower that woke at the mark early
// would look again at once.
constexpr std::chrono::milliseconds kGrowerSlack{5};

// While tasks wait, the threads of calls past sleepingAfter are looked at
// again this often: a call that sleeps now may compute later, and the other
// way round.
constexpr std::chrono::milliseconds kSampleInterval{20};

// /proc/self/task/TID/schedstat: three numbers.
constexpr size_t kSchedstatSize = 96;

// /proc/self/task/TID/stat: "TID (NAME) STATE ...", the name at most 16 bytes.
constexpr size_t kStatHeadSize = 64;

// A call slept between two looks when it was on a CPU, or waiting for one,
// less than 1/kSleepingShare of the time.
constexpr uint64_t kSleepingShare = 4;

// The moving average of call times: the last call weighs 1/kCallWeight; until
// calls were seen it stands at kCallAtStart, so tasks wait for calls only once
// short ones were seen.
constexpr int64_t kCallWeight = 8;
constexpr int64_t kCallAtStart = 1000000;

constexpr int64_t Ns(std::chrono::nanoseconds duration) {
    return duration.count();
}

// A polling loop's pause: the CPU's sibling and the bus get the time.
inline void RelaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A function object submitted as a task: on the heap, and gone once it ran,
// before the pool counts the task done.
class CFunctionTask final : public CPoolTask {
public:
    explicit CFunctionTask(std::function<void()> fnTask) : m_fnTask(std::move(fnTask)) {}
    void RunTask() override {
        const std::unique_ptr<CFunctionTask> pSelf(this);
        m_fnTask();
    }

private:
    std::function<void()> m_fnTask;
};

}  // namespace

CWorkerPool::CWorkerPool(const SPoolSettings& settings)
    : m_settings(Checked(settings)),
      m_nCallNs(kCallAtStart),
      m_bHasGrower(m_settings.nMaxThreads > m_settings.nMinThreads) {
    pthread_attr_init(&m_threadAttr);
    // Too small for the system: its default instead.
    if (m_settings.nStackSize > 0) {
        (void)pthread_attr_setstacksize(&m_threadAttr, m_settings.nStackSize);
    }
    m_idle.reserve(m_settings.nMaxThreads);
    for (unsigned i = 0; i < m_settings.nMinThreads; ++i) {
        WorkerList::iterator it;
        {
            std::lock_guard lock(m_mutex);
            it = AddNodeLocked();
        }
        if (!StartThread(it)) {
            Stop();
            pthread_attr_destroy(&m_threadAttr);
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "cannot start the worker threads");
        }
    }
    if (m_bHasGrower) {
        m_grower = std::thread([this] { Grow(); });
    }
}

CWorkerPool::~CWorkerPool() {
    Stop();
    pthread_attr_destroy(&m_threadAttr);
}

int64_t CWorkerPool::CoarseNowMs() {
    // A clock read per task: the coarse clock costs a few nanoseconds and its
    // few milliseconds of resolution are plenty against blockedAfter.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    // Never 0, which marks a worker without a call.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + 1;
}

int64_t CWorkerPool::NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void* CWorkerPool::ThreadMain(void* pArg) {
    auto* pWorker = static_cast<SWorker*>(pArg);
    pWorker->pPool->Run(*pWorker);
    return nullptr;
}

CWorkerPool::WorkerList::iterator CWorkerPool::AddNodeLocked() {
    WorkerList::iterator it;
    if (m_spare.empty()) {
        it = m_workers.emplace(m_workers.end());
    } else {
        it = m_spare.begin();
        m_workers.splice(m_workers.end(), m_spare, it);
        it->bCreated = false;
        it->nWake.store(0, std::memory_order_relaxed);
        it->nCallSinceMs = 0;
        it->nTid = 0;
        it->nSleptCallMs = 0;
        it->nClientWaitCallMs = 0;
        it->nLookedAtNs = 0;
        it->nBusyNs = 0;
        it->bSleeping = false;
    }
    it->pPool = this;
    ++m_nThreads;
    ++m_nStarting;
    ++m_nCreating;
    return it;
}

bool CWorkerPool::StartThread(WorkerList::iterator it) {
    pthread_t thread{};
    const int nError = pthread_create(&thread, &m_threadAttr, &CWorkerPool::ThreadMain, &*it);
    std::lock_guard lock(m_mutex);
    --m_nCreating;
    if (nError == 0) {
        it->thread = thread;
        it->bCreated = true;
    } else {
        m_spare.splice(m_spare.end(), m_workers, it);
        --m_nThreads;
        --m_nStarting;
        CErrorLog::Process().Report(
            EFailure::WorkerStart, nError,
            "cannot start a worker thread (" + std::to_string(m_nThreads) + " running)");
    }
    m_cvStarted.notify_all();
    return nError == 0;
}

bool CWorkerPool::Submit(std::function<void()> task) {
    auto pTask = std::make_unique<CFunctionTask>(std::move(task));
    if (!Submit(*pTask)) {
        return false;
    }
    pTask.release();  // it deletes itself once it ran
    return true;
}

void CWorkerPool::PushLocked(CPoolTask& task) {
    task.m_pNextTask = nullptr;
    if (m_pQueueTail != nullptr) {
        m_pQueueTail->m_pNextTask = &task;
    } else {
        m_pQueueHead = &task;
    }
    m_pQueueTail = &task;
    ++m_nQueueSize;
    m_nQueued.store(m_nQueueSize, std::memory_order_release);
}

CPoolTask* CWorkerPool::PopLocked() {
    CPoolTask* pTask = m_pQueueHead;
    m_pQueueHead = pTask->m_pNextTask;
    if (m_pQueueHead == nullptr) {
        m_pQueueTail = nullptr;
    }
    --m_nQueueSize;
    m_nQueued.store(m_nQueueSize, std::memory_order_release);
    return pTask;
}

bool CWorkerPool::Submit(CPoolTask& task) {
    SWorker* pWake = nullptr;
    bool bWakeGrower = false;
    task.m_nQueuedAtNs = NowNs();
    {
        std::lock_guard lock(m_mutex);
        if (m_bStopping || m_nQueueSize >= QueueRoomLocked()) {
            return false;
        }
        PushLocked(task);
        pWake = HandQueuedLocked(bWakeGrower);
    }
    if (pWake != nullptr) {
        Wake(*pWake);
    }
    if (bWakeGrower) {
        m_cvGrower.notify_one();
    }
    return true;
}

bool CWorkerPool::TasksWaitLocked() const {
    return m_idle.empty() &&
           m_nQueueSize > m_nStarting + m_nSpinning.load(std::memory_order_acquire);
}

size_t CWorkerPool::QueueRoomLocked() const {
    // The queue's limit holds once every worker the pool may have is busy;
    // below that, the workers it may still start (or has free) take the rest.
    return m_settings.nQueueLimit +
           (m_settings.nMaxThreads - std::min<size_t>(m_nRunning, m_settings.nMaxThreads));
}

size_t CWorkerPool::OverflowLocked() const {
    // Free workers (starting, polling, idle, between tasks) each take one.
    const size_t nFree = m_nThreads - std::min<size_t>(m_nRunning, m_nThreads);
    const size_t nHeld = m_settings.nQueueLimit + nFree;
    return m_nQueueSize > nHeld ? m_nQueueSize - nHeld : 0;
}

bool CWorkerPool::MayWaitForACallLocked(int64_t nNowNs) const {
    return m_bHasGrower && m_nCallNs < Ns(kShortCall) && m_nRunning > 0 &&
           static_cast<int64_t>(m_nQueueSize) * m_nCallNs <=
               static_cast<int64_t>(m_nRunning) * Ns(kShortCallBacklog) &&
           nNowNs - m_pQueueHead->m_nQueuedAtNs < Ns(kShortCallWait);
}

CWorkerPool::SWorker* CWorkerPool::HandOverdueLocked(int64_t nNowNs, int64_t& nDueInNs) {
    nDueInNs = 0;
    if (m_nQueueSize == 0 || m_idle.empty() || m_nSpinning.load(std::memory_order_acquire) > 0) {
        return nullptr;
    }
    if (MayWaitForACallLocked(nNowNs)) {
        nDueInNs = m_pQueueHead->m_nQueuedAtNs + Ns(kShortCallWait) - nNowNs;
        return nullptr;
    }
    bool bWakeGrower = false;  // the grower is the caller
    return HandQueuedLocked(bWakeGrower, false);
}

CWorkerPool::SWorker* CWorkerPool::HandQueuedLocked(bool& bWakeGrower, bool bMayWait) {
    bWakeGrower = false;
    if (m_nQueueSize == 0) {
        return nullptr;
    }
    // A polling worker takes a task without a wake-up, and then hands on the
    // rest; so does a woken worker, one at a time; so does a worker whose
    // short call ends.
    SWorker* pWorker = nullptr;
    bool bWaitsForACall = false;
    if (m_nSpinning.load(std::memory_order_acquire) == 0 && !m_idle.empty()) {
        const int64_t nNowNs = bMayWait && m_bHasGrower ? NowNs() : 0;
        if (bMayWait && MayWaitForACallLocked(nNowNs)) {
            bWaitsForACall = true;
            m_nWaitedAtNs = nNowNs;
        } else {
            pWorker = m_idle.back();
            m_idle.pop_back();
            pWorker->pTask = PopLocked();
            ++m_nRunning;
            pWorker->nCallSinceMs = CoarseNowMs();
            pWorker->nWake.store(1, std::memory_order_release);
        }
    }
    // Once every worker runs a task (the one just handed the last idle one's
    // too): the grower looks whether some are blocked, and starts one at once
    // for a task past the queue's limit. Whoever wakes it clears its flags, so
    // a burst sends one wake-up.
    bWakeGrower = (m_bGrowerAsleep && TasksWaitLocked()) ||
                  (m_bGrowerWaiting && OverflowLocked() > 0) ||
                  (bWaitsForACall && m_bGrowerWaiting && !m_bGrowerWatching);
    if (bWakeGrower) {
        m_bGrowerAsleep = false;
        m_bGrowerWaiting = false;
    }
    return pWorker;
}

bool CWorkerPool::Sleep(SWorker& self, std::chrono::milliseconds limit) {
    // A futex of its own, without the spinning of a semaphore: a worker that
    // is not handed a task at once sleeps.
    const auto tUntil = std::chrono::steady_clock::now() + limit;
    while (self.nWake.load(std::memory_order_acquire) == 0) {
        timespec timeout{};
        if (limit.count() > 0) {
            const auto left = tUntil - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) {
                return false;
            }
            const auto nLeftNs = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(nLeftNs / 1000000000);
            timeout.tv_nsec = static_cast<long>(nLeftNs % 1000000000);
        }
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&self.nWake), FUTEX_WAIT_PRIVATE, 0,
                limit.count() > 0 ? &timeout : nullptr, nullptr, 0);
    }
    return true;
}

void CWorkerPool::Wake(SWorker& worker) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&worker.nWake), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

unsigned CWorkerPool::BlockedLocked(int64_t nNowMs, int64_t& nNextMs) const {
    const int64_t nLimit = m_settings.blockedAfter.count();
    unsigned nBlocked = 0;
    nNextMs = 0;
    const int64_t nSleepMark = m_settings.sleepingAfter.count();
    for (const SWorker& worker : m_workers) {
        if (worker.nCallSinceMs == 0) {
            continue;
        }
        const int64_t nBlockedAtMs = worker.nCallSinceMs + nLimit;
        const bool bAsleep = (worker.bSleeping && worker.nSleptCallMs == worker.nCallSinceMs) ||
                             worker.nClientWaitCallMs == worker.nCallSinceMs;
        if (nNowMs >= nBlockedAtMs || bAsleep) {
            ++nBlocked;
            continue;
        }
        // The next look: when the call passes a mark.
        int64_t nMarkMs = nBlockedAtMs;
        if (nSleepMark > 0 && nSleepMark < nLimit) {
            const int64_t nSleepAtMs = worker.nCallSinceMs + nSleepMark;
            nMarkMs = nNowMs < nSleepAtMs ? nSleepAtMs : nNowMs + kSampleInterval.count();
        }
        if (nNextMs == 0 || nMarkMs < nNextMs) {
            nNextMs = std::min(nMarkMs, nBlockedAtMs);
        }
    }
    return nBlocked;
}

unsigned CWorkerPool::WorkersToStartLocked(int64_t nNowMs, int64_t& nNextMs) const {
    nNextMs = 0;
    if (m_nThreads >= m_settings.nMaxThreads) {
        return 0;
    }
    const size_t nRoom = m_settings.nMaxThreads - m_nThreads;
    // A task past the queue's limit gets a worker whatever the calls do.
    size_t nStart = OverflowLocked();
    if (TasksWaitLocked()) {
        // Calls that compute keep the pool at its minimum, so a load beyond the
        // CPUs queues rather than spreading over ever more threads: a blocked
        // call gets a worker in its place. Once blocked calls hold the minimum
        // and outnumber the workers free to compute, calls block: every
        // waiting task gets a worker at once, not the minimum per blockedAfter.
        const unsigned nBlocked = BlockedLocked(nNowMs, nNextMs);
        const size_t nFree = m_nThreads - std::min(nBlocked, m_nThreads);
        const size_t nWaiting =
            m_nQueueSize - m_nStarting - m_nSpinning.load(std::memory_order_acquire);
        // New tasks change neither case, only time and calls that end: a task
        // that arrives while calls block finds the grower asleep and wakes it.
        size_t nWanted = 0;
        if (nBlocked >= m_settings.nMinThreads && nFree < nBlocked) {
            nWanted = nWaiting;
        } else if (nFree < m_settings.nMinThreads) {
            nWanted = std::min<size_t>(m_settings.nMinThreads - nFree, nWaiting);
        }
        nStart = std::max(nStart, nWanted);
    }
    return static_cast<unsigned>(std::min(nStart, nRoom));
}

bool CWorkerPool::ReadBusy(pid_t nTid, uint64_t& nBusyNs) {
    char szPath[64];
    std::snprintf(szPath, sizeof szPath, "/proc/self/task/%d/schedstat", static_cast<int>(nTid));
    FILE* pFile = std::fopen(szPath, "re");
    if (pFile == nullptr) {
        return false;  // out of descriptors, say: the time mark still holds
    }
    char szLine[kSchedstatSize + 1];
    const size_t nRead = std::fread(szLine, 1, kSchedstatSize, pFile);
    std::fclose(pFile);
    szLine[nRead] = '\0';
    // "ON_CPU_NS RUNQUEUE_NS SLICES"
    unsigned long long nOnCpu = 0;
    unsigned long long nWaiting = 0;
    if (std::sscanf(szLine, "%llu %llu", &nOnCpu, &nWaiting) != 2) {
        return false;
    }
    nBusyNs = nOnCpu + nWaiting;
    return true;
}

bool CWorkerPool::IsRunnable(pid_t nTid) {
    char szPath[64];
    std::snprintf(szPath, sizeof szPath, "/proc/self/task/%d/stat", static_cast<int>(nTid));
    FILE* pFile = std::fopen(szPath, "re");
    if (pFile == nullptr) {
        return false;
    }
    char szHead[kStatHeadSize + 1];
    const size_t nRead = std::fread(szHead, 1, kStatHeadSize, pFile);
    std::fclose(pFile);
    szHead[nRead] = '\0';
    const char* pClose = std::strrchr(szHead, ')');
    return pClose != nullptr && pClose[1] == ' ' && pClose[2] == 'R';
}

bool CWorkerPool::SampleSleepersLocked(std::unique_lock<std::mutex>& lock, int64_t nNowMs) {
    const int64_t nMark = m_settings.sleepingAfter.count();
    const int64_t nLimit = m_settings.blockedAfter.count();
    m_samples.clear();
    for (SWorker& worker : m_workers) {
        if (worker.nCallSinceMs != 0 && worker.nTid > 0 && nNowMs >= worker.nCallSinceMs + nMark &&
            nNowMs < worker.nCallSinceMs + nLimit) {
            m_samples.push_back({&worker, worker.nCallSinceMs, worker.nTid});
        }
    }
    if (m_samples.empty()) {
        return false;
    }
    // Nodes outlive the pool's threads: one whose call ended meanwhile is
    // told by its call's start.
    lock.unlock();
    for (SSample& sample : m_samples) {
        sample.bRead = ReadBusy(sample.nTid, sample.nBusyNs);
        sample.bRunnable = sample.bRead && IsRunnable(sample.nTid);
        sample.nAtNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    }
    lock.lock();
    for (const SSample& sample : m_samples) {
        SWorker& worker = *sample.pWorker;
        if (worker.nCallSinceMs != sample.nCallSinceMs) {
            continue;
        }
        // The first look of a call only marks where the next one measures from.
        bool bSleeping = false;
        if (sample.bRead && worker.nSleptCallMs == sample.nCallSinceMs && worker.nLookedAtNs > 0 &&
            sample.nAtNs > worker.nLookedAtNs) {
            const auto nSpan = static_cast<uint64_t>(sample.nAtNs - worker.nLookedAtNs);
            const uint64_t nBusy = sample.nBusyNs - std::min(sample.nBusyNs, worker.nBusyNs);
            bSleeping = !sample.bRunnable && nBusy * kSleepingShare < nSpan;
        }
        worker.bSleeping = bSleeping;
        worker.nSleptCallMs = sample.nCallSinceMs;
        worker.nLookedAtNs = sample.bRead ? sample.nAtNs : 0;
        worker.nBusyNs = sample.nBusyNs;
    }
    return true;
}

void CWorkerPool::Grow() {
    std::vector<WorkerList::iterator> starting;
    starting.reserve(m_settings.nMaxThreads);
    m_samples.reserve(m_settings.nMaxThreads);
    std::unique_lock lock(m_mutex);
    while (!m_bStopping) {
        // A task left waiting for a running short call too long.
        int64_t nDueInNs = 0;
        const int64_t nNowNs = NowNs();
        if (SWorker* pWake = HandOverdueLocked(nNowNs, nDueInNs)) {
            lock.unlock();
            Wake(*pWake);
            lock.lock();
            continue;
        }
        // Ticking while tasks wait so, or lately did.
        const bool bWatch =
            nDueInNs > 0 || (m_nWaitedAtNs != 0 && nNowNs - m_nWaitedAtNs < Ns(kShortCallWatch));
        const auto tick = std::chrono::nanoseconds(nDueInNs > 0 ? nDueInNs : Ns(kShortCallWait));
        int64_t nNextMs = 0;
        int64_t nNowMs = CoarseNowMs();
        if (m_settings.sleepingAfter.count() > 0 && TasksWaitLocked() &&
            SampleSleepersLocked(lock, nNowMs)) {
            nNowMs = CoarseNowMs();
        }
        const unsigned nStart = WorkersToStartLocked(nNowMs, nNextMs);
        if (nStart > 0) {
            // All at once: they count as starting, so neither Submit nor the
            // next look counts their tasks again.
            for (unsigned i = 0; i < nStart; ++i) {
                starting.push_back(AddNodeLocked());
            }
            lock.unlock();
            bool bStarted = true;
            for (const WorkerList::iterator it : starting) {
                bStarted = StartThread(it) && bStarted;
            }
            starting.clear();
            lock.lock();
            if (!bStarted && !m_bStopping) {
                // Out of threads for now: try again later rather than at once.
                m_bGrowerWaiting = true;
                m_cvGrower.wait_for(lock, m_settings.blockedAfter);
                m_bGrowerWaiting = false;
            }
            continue;
        }
        if (!TasksWaitLocked()) {
            m_bGrowerWaiting = true;
            if (bWatch) {
                m_bGrowerWatching = true;
                m_cvGrower.wait_for(lock, tick);
                m_bGrowerWatching = false;
            } else {
                m_bGrowerAsleep = true;
                m_cvGrower.wait(lock);
                m_bGrowerAsleep = false;
            }
            m_bGrowerWaiting = false;
            continue;
        }
        // Tasks wait for workers that compute, or the pool is at its maximum:
        // look again when the next call passes the mark (the coarse clock may
        // lag a few ms), or when a task overflows the queue.
        auto wait = m_settings.blockedAfter;
        if (nNextMs != 0) {
            wait = std::chrono::milliseconds(std::max<int64_t>(nNextMs - nNowMs, 0)) + kGrowerSlack;
        } else if (m_settings.sleepingAfter.count() > 0) {
            // No call runs yet: workers still starting take the tasks, and
            // their calls are looked at once they pass the mark.
            wait = m_settings.sleepingAfter + kGrowerSlack;
        }
        m_bGrowerWaiting = true;
        if (bWatch && tick < wait) {
            m_bGrowerWatching = true;
            m_cvGrower.wait_for(lock, tick);
            m_bGrowerWatching = false;
        } else {
            m_cvGrower.wait_for(lock, wait);
        }
        m_bGrowerWaiting = false;
    }
}

size_t CWorkerPool::Pending() const {
    std::lock_guard lock(m_mutex);
    return m_nQueueSize + m_nRunning;
}

unsigned CWorkerPool::Threads() const {
    std::lock_guard lock(m_mutex);
    return m_nThreads;
}

CWorkerPool::SCounts CWorkerPool::Counts() const {
    std::lock_guard lock(m_mutex);
    return SCounts{m_nQueueSize, m_nRunning, m_nThreads};
}

bool CWorkerPool::WaitIdle(long nTimeoutMs) {
    std::unique_lock lock(m_mutex);
    return m_cvIdle.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                             [this] { return m_nQueueSize == 0 && m_nRunning == 0; });
}

void CWorkerPool::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_bStopping = true;
    }
    m_cvGrower.notify_one();
    if (m_grower.joinable()) {
        m_grower.join();
    }
    WorkerList all;
    {
        std::unique_lock lock(m_mutex);
        for (SWorker* pWorker : m_idle) {
            pWorker->nWake.store(1, std::memory_order_release);
            Wake(*pWorker);
        }
        m_idle.clear();
        // A node is joinable once its creator has stored the thread's id.
        m_cvStarted.wait(lock, [this] { return m_nCreating == 0; });
        // Nobody retires once stopping, so these lists are final.
        all.splice(all.end(), m_workers);
        all.splice(all.end(), m_retired);
    }
    for (SWorker& worker : all) {
        if (worker.bCreated) {
            pthread_join(worker.thread, nullptr);
        }
    }
    std::lock_guard lock(m_mutex);
    m_spare.splice(m_spare.end(), all);
}

unsigned CWorkerPool::PollersForThisMachine() {
    // The affinity mask, not the machine's CPU count: taskset and cpusets shrink it.
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned nCpus = std::thread::hardware_concurrency();
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        nCpus = static_cast<unsigned>(CPU_COUNT(&set));
    }
    return nCpus >= kPoolSpinMinCpus ? kPoolSpinners : 0;
}

void CWorkerPool::RetireLocked(SWorker& self, std::unique_lock<std::mutex>& lock) {
    --m_nThreads;
    m_idle.erase(std::find(m_idle.begin(), m_idle.end(), &self));
    WorkerList before;
    before.splice(before.end(), m_retired);
    const auto it = std::find_if(m_workers.begin(), m_workers.end(),
                                 [&self](const SWorker& worker) { return &worker == &self; });
    m_retired.splice(m_retired.end(), m_workers, it);
    // The next to leave, or Stop, joins this thread; until then the pool stays.
    lock.unlock();
    for (SWorker& worker : before) {
        pthread_join(worker.thread, nullptr);
    }
    lock.lock();
    m_spare.splice(m_spare.end(), before);
}

void CWorkerPool::CallWaitsForClient() {
    auto* pWorker = static_cast<SWorker*>(t_pCurrentWorker);
    if (pWorker == nullptr) {
        return;
    }
    CWorkerPool& pool = *pWorker->pPool;
    bool bWakeGrower = false;
    {
        std::lock_guard lock(pool.m_mutex);
        if (pWorker->nCallSinceMs == 0 || pWorker->nClientWaitCallMs == pWorker->nCallSinceMs) {
            return;
        }
        pWorker->nClientWaitCallMs = pWorker->nCallSinceMs;
        // Tasks that wait get a worker in its place now, not at the grower's next look.
        bWakeGrower = pool.TasksWaitLocked() && pool.m_bGrowerWaiting;
    }
    if (bWakeGrower) {
        pool.m_cvGrower.notify_one();
    }
}

void CWorkerPool::Run(SWorker& self) {
    t_pCurrentWorker = &self;
    const pid_t nTid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::unique_lock lock(m_mutex);
    self.nTid = nTid;
    --m_nStarting;
    for (;;) {
        if (m_nQueueSize == 0 && !m_bStopping &&
            m_nSpinning.load(std::memory_order_relaxed) < m_settings.nPollers) {
            m_nSpinning.fetch_add(1, std::memory_order_acq_rel);
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + kPoolSpinTime;
            while (m_nQueued.load(std::memory_order_acquire) == 0 &&
                   std::chrono::steady_clock::now() < until) {
                RelaxCpu();
            }
            lock.lock();
            m_nSpinning.fetch_sub(1, std::memory_order_acq_rel);
        }
        CPoolTask* pTask = nullptr;
        SWorker* pNext = nullptr;
        bool bWakeGrower = false;
        if (m_nQueueSize > 0) {
            pTask = PopLocked();
            ++m_nRunning;
            self.nCallSinceMs = CoarseNowMs();
            // Tasks queued while a poller was about to take one must not wait
            // for this task to end.
            pNext = HandQueuedLocked(bWakeGrower);
            lock.unlock();
        } else if (m_bStopping) {
            --m_nThreads;  // stopping and drained
            return;
        } else {
            self.nWake.store(0, std::memory_order_relaxed);
            m_idle.push_back(&self);
            const bool bMayRetire = m_nThreads > m_settings.nMinThreads;
            lock.unlock();
            if (!Sleep(self, bMayRetire ? m_settings.idleRetire : std::chrono::milliseconds(0))) {
                lock.lock();
                if (self.nWake.load(std::memory_order_relaxed) == 0) {
                    // Slept through the idle time, handed nothing.
                    if (m_nThreads > m_settings.nMinThreads && !m_bStopping && self.bCreated) {
                        RetireLocked(self, lock);
                        return;
                    }
                    m_idle.erase(std::find(m_idle.begin(), m_idle.end(), &self));
                    continue;
                }
                lock.unlock();
            }
            if (self.pTask == nullptr) {
                lock.lock();  // woken to stop
                continue;
            }
            // Handed over and counted as running by the waker.
            pTask = std::exchange(self.pTask, nullptr);
            // A burst queued while a poller spun is handed on down the idle
            // list, not left until a task ends.
            if (m_nQueued.load(std::memory_order_acquire) > 0) {
                lock.lock();
                pNext = HandQueuedLocked(bWakeGrower);
                lock.unlock();
            }
        }
        if (pNext != nullptr) {
            Wake(*pNext);
        }
        if (bWakeGrower) {
            m_cvGrower.notify_one();
        }
        const int64_t nStartNs = NowNs();
        pTask->RunTask();  // the task is its owner's again from here on
        const int64_t nCallNs = NowNs() - nStartNs;
        lock.lock();
        self.nCallSinceMs = 0;
        self.nClientWaitCallMs = 0;
        --m_nRunning;
        m_nCallNs += (nCallNs - m_nCallNs) / kCallWeight;
        if (m_nQueueSize == 0 && m_nRunning == 0) {
            m_cvIdle.notify_all();
        }
    }
}

}  // namespace host
