#include "WorkerPool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "HostConstants.h"

namespace host {

namespace {

SPoolSettings Checked(SPoolSettings settings) {
    settings.nMinThreads = std::max(settings.nMinThreads, 1u);
    settings.nMaxThreads = std::max(settings.nMaxThreads, settings.nMinThreads);
    return settings;
}

}  // namespace

CWorkerPool::CWorkerPool(const SPoolSettings& settings) : m_settings(Checked(settings)) {
    pthread_attr_init(&m_threadAttr);
    // Too small for the system: its default instead.
    if (m_settings.nStackSize > 0)
        (void)pthread_attr_setstacksize(&m_threadAttr, m_settings.nStackSize);
    m_idle.reserve(m_settings.nMaxThreads);
    for (unsigned i = 0; i < m_settings.nMinThreads; ++i) {
        WorkerList::iterator it;
        {
            std::lock_guard lock(m_mutex);
            it = m_workers.emplace(m_workers.end());
            it->pPool = this;
            ++m_nThreads;
            ++m_nStarting;
            ++m_nCreating;
        }
        if (!StartThread(it)) {
            Stop();
            pthread_attr_destroy(&m_threadAttr);
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "cannot start the worker threads");
        }
    }
}

CWorkerPool::~CWorkerPool() {
    Stop();
    pthread_attr_destroy(&m_threadAttr);
}

void* CWorkerPool::ThreadMain(void* pArg) {
    auto* pWorker = static_cast<SWorker*>(pArg);
    pWorker->pPool->Run(*pWorker);
    return nullptr;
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
        // The task that asked for it waits for a worker that is busy now.
        m_workers.erase(it);
        --m_nThreads;
        --m_nStarting;
    }
    m_cvStarted.notify_all();
    return nError == 0;
}

bool CWorkerPool::Submit(std::function<void()> task) {
    SWorker* pWake = nullptr;
    WorkerList::iterator itGrow;
    bool bGrow = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_bStopping || m_queue.size() >= m_settings.nQueueLimit)
            return false;
        m_queue.push_back(std::move(task));
        m_nQueued.store(m_queue.size(), std::memory_order_release);
        pWake = HelpForQueuedLocked(itGrow, bGrow);
    }
    AfterUnlock(pWake, itGrow, bGrow);
    return true;
}

CWorkerPool::SWorker* CWorkerPool::HelpForQueuedLocked(WorkerList::iterator& itGrow, bool& bGrow) {
    bGrow = false;
    // A polling worker takes a task without a wake-up, and then asks again for
    // the rest; a wasted wake is harmless.
    if (m_queue.empty() || m_nSpinning.load(std::memory_order_acquire) > 0)
        return nullptr;
    if (!m_idle.empty()) {
        SWorker* pWorker = m_idle.back();
        m_idle.pop_back();
        pWorker->bWoken = true;
        ++m_nWoken;
        return pWorker;
    }
    // Every worker runs a task: the tasks beyond those that woken or new
    // workers will take would wait for one of them to end, maybe for as long
    // as a back end takes to time out.
    if (!m_bStopping && m_nThreads < m_settings.nMaxThreads &&
        m_queue.size() > m_nWoken + m_nStarting) {
        if (m_spare.empty()) {
            itGrow = m_workers.emplace(m_workers.end());
        } else {
            itGrow = m_spare.begin();
            m_workers.splice(m_workers.end(), m_spare, itGrow);
            itGrow->bCreated = false;
            itGrow->bWoken = false;
        }
        itGrow->pPool = this;
        ++m_nThreads;
        ++m_nStarting;
        ++m_nCreating;
        bGrow = true;
    }
    return nullptr;
}

void CWorkerPool::AfterUnlock(SWorker* pWake, WorkerList::iterator itGrow, bool bGrow) {
    if (pWake != nullptr)
        pWake->cvWake.notify_one();
    if (bGrow)
        (void)StartThread(itGrow);
}

size_t CWorkerPool::Pending() const {
    std::lock_guard lock(m_mutex);
    return m_queue.size() + m_nRunning;
}

unsigned CWorkerPool::Threads() const {
    std::lock_guard lock(m_mutex);
    return m_nThreads;
}

bool CWorkerPool::WaitIdle(long nTimeoutMs) {
    std::unique_lock lock(m_mutex);
    return m_cvIdle.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                             [this] { return m_queue.empty() && m_nRunning == 0; });
}

void CWorkerPool::Stop() {
    WorkerList all;
    {
        std::unique_lock lock(m_mutex);
        m_bStopping = true;
        for (SWorker* pWorker : m_idle) {
            pWorker->bWoken = true;
            ++m_nWoken;
            pWorker->cvWake.notify_one();
        }
        m_idle.clear();
        // A node is joinable once its creator has stored the thread's id.
        m_cvStarted.wait(lock, [this] { return m_nCreating == 0; });
        // Nobody retires once stopping, so these lists are final.
        all.splice(all.end(), m_workers);
        all.splice(all.end(), m_retired);
    }
    for (SWorker& worker : all) {
        if (worker.bCreated)
            pthread_join(worker.thread, nullptr);
    }
    std::lock_guard lock(m_mutex);
    m_spare.splice(m_spare.end(), all);
}

unsigned CWorkerPool::PollersForThisMachine() {
    // The affinity mask, not the machine's CPU count: taskset and cpusets shrink it.
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned nCpus = std::thread::hardware_concurrency();
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        nCpus = static_cast<unsigned>(CPU_COUNT(&set));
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
    for (SWorker& worker : before)
        pthread_join(worker.thread, nullptr);
    lock.lock();
    m_spare.splice(m_spare.end(), before);
}

void CWorkerPool::Run(SWorker& self) {
    std::unique_lock lock(m_mutex);
    --m_nStarting;
    const auto bWoken = [&self] { return self.bWoken; };
    for (;;) {
        if (m_queue.empty() && !m_bStopping &&
            m_nSpinning.load(std::memory_order_relaxed) < m_settings.nPollers) {
            m_nSpinning.fetch_add(1, std::memory_order_acq_rel);
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + kPoolSpinTime;
            while (m_nQueued.load(std::memory_order_acquire) == 0 &&
                   std::chrono::steady_clock::now() < until) {
            }
            lock.lock();
            m_nSpinning.fetch_sub(1, std::memory_order_acq_rel);
        }
        while (m_queue.empty() && !m_bStopping) {
            self.bWoken = false;
            m_idle.push_back(&self);
            for (;;) {
                if (m_nThreads <= m_settings.nMinThreads) {
                    self.cvWake.wait(lock, bWoken);
                    break;
                }
                if (self.cvWake.wait_for(lock, m_settings.idleRetire, bWoken))
                    break;
                // Slept through the idle time and still beyond the minimum.
                if (m_nThreads > m_settings.nMinThreads && !m_bStopping && self.bCreated) {
                    RetireLocked(self, lock);
                    return;
                }
            }
            --m_nWoken;
        }
        if (m_queue.empty()) {
            --m_nThreads;  // stopping and drained
            return;
        }
        std::function<void()> task = std::move(m_queue.front());
        m_queue.pop_front();
        m_nQueued.store(m_queue.size(), std::memory_order_release);
        ++m_nRunning;
        // Tasks queued while a poller was about to take one must not wait for
        // this task to end.
        WorkerList::iterator itGrow;
        bool bGrow = false;
        SWorker* pNext = HelpForQueuedLocked(itGrow, bGrow);
        lock.unlock();
        AfterUnlock(pNext, itGrow, bGrow);
        task();
        task = nullptr;  // captured state goes before the pool counts the task done
        lock.lock();
        --m_nRunning;
        if (m_queue.empty() && m_nRunning == 0)
            m_cvIdle.notify_all();
    }
}

}  // namespace host
