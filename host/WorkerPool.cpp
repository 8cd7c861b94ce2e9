#include "WorkerPool.h"

#include <sched.h>

#include <chrono>

#include "HostConstants.h"

namespace host {

CWorkerPool::CWorkerPool(unsigned nThreads, size_t nQueueLimit, unsigned nPollers)
    : m_nQueueLimit(nQueueLimit), m_nPollers(nPollers) {
    m_threads.reserve(nThreads);
    m_idle.reserve(nThreads);
    for (unsigned i = 0; i < nThreads; ++i)
        m_workers.push_back(std::make_unique<SWorker>());
    for (unsigned i = 0; i < nThreads; ++i)
        m_threads.emplace_back([this, pWorker = m_workers[i].get()] { Run(*pWorker); });
}

CWorkerPool::~CWorkerPool() {
    Stop();
}

bool CWorkerPool::Submit(std::function<void()> task) {
    SWorker* pWake = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_bStopping || m_queue.size() >= m_nQueueLimit)
            return false;
        m_queue.push_back(std::move(task));
        m_nQueued.store(m_queue.size(), std::memory_order_release);
        pWake = WakeForQueuedLocked();
    }
    if (pWake != nullptr)
        pWake->cvWake.notify_one();
    return true;
}

CWorkerPool::SWorker* CWorkerPool::WakeForQueuedLocked() {
    // A polling worker takes a task without a wake-up; a wasted wake is harmless.
    if (m_queue.empty() || m_nSpinning.load(std::memory_order_acquire) > 0 || m_idle.empty())
        return nullptr;
    SWorker* pWorker = m_idle.back();
    m_idle.pop_back();
    pWorker->bWoken = true;
    return pWorker;
}

size_t CWorkerPool::Pending() const {
    std::lock_guard lock(m_mutex);
    return m_queue.size() + m_nRunning;
}

bool CWorkerPool::WaitIdle(long nTimeoutMs) {
    std::unique_lock lock(m_mutex);
    return m_cvIdle.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                             [this] { return m_queue.empty() && m_nRunning == 0; });
}

void CWorkerPool::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_bStopping = true;
        for (SWorker* pWorker : m_idle) {
            pWorker->bWoken = true;
            pWorker->cvWake.notify_one();
        }
        m_idle.clear();
    }
    for (auto& thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
    m_threads.clear();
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

void CWorkerPool::Run(SWorker& self) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_queue.empty() && !m_bStopping &&
            m_nSpinning.load(std::memory_order_relaxed) < m_nPollers) {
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
            self.cvWake.wait(lock, [&self] { return self.bWoken; });
        }
        if (m_queue.empty())
            return;  // stopping and drained
        std::function<void()> task = std::move(m_queue.front());
        m_queue.pop_front();
        m_nQueued.store(m_queue.size(), std::memory_order_release);
        // Tasks queued while a poller was about to take one must not wait for
        // this task to end.
        SWorker* pNext = WakeForQueuedLocked();
        ++m_nRunning;
        lock.unlock();
        if (pNext != nullptr)
            pNext->cvWake.notify_one();
        task();
        task = nullptr;  // captured state goes before the pool counts the task done
        lock.lock();
        --m_nRunning;
        if (m_queue.empty() && m_nRunning == 0)
            m_cvIdle.notify_all();
    }
}

}  // namespace host
