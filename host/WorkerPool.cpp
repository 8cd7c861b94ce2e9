#include "WorkerPool.h"

#include <sched.h>

#include <chrono>

#include "HostConstants.h"

namespace host {

CWorkerPool::CWorkerPool(unsigned nThreads, size_t nQueueLimit, unsigned nPollers)
    : m_nQueueLimit(nQueueLimit), m_nPollers(nPollers) {
    m_threads.reserve(nThreads);
    for (unsigned i = 0; i < nThreads; ++i)
        m_threads.emplace_back([this] { Run(); });
}

CWorkerPool::~CWorkerPool() {
    Stop();
}

bool CWorkerPool::Submit(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_bStopping || m_queue.size() >= m_nQueueLimit)
            return false;
        m_queue.push_back(std::move(task));
        m_nQueued.store(m_queue.size(), std::memory_order_release);
    }
    // A polling worker takes it without a wake-up; a wasted wake is harmless.
    if (m_nSpinning.load(std::memory_order_acquire) == 0)
        m_cvWork.notify_one();
    return true;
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
    }
    m_cvWork.notify_all();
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

void CWorkerPool::Run() {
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
        m_cvWork.wait(lock, [this] { return m_bStopping || !m_queue.empty(); });
        if (m_queue.empty())
            return;  // stopping and drained
        std::function<void()> task = std::move(m_queue.front());
        m_queue.pop_front();
        m_nQueued.store(m_queue.size(), std::memory_order_release);
        ++m_nRunning;
        lock.unlock();
        task();
        task = nullptr;  // captured state goes before the pool counts the task done
        lock.lock();
        --m_nRunning;
        if (m_queue.empty() && m_nRunning == 0)
            m_cvIdle.notify_all();
    }
}

}  // namespace host
