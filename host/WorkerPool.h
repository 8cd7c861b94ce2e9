// A fixed set of threads that run extension calls, fed by a bounded queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

class CWorkerPool {
public:
    // nPollers: how many idle workers at a time poll for the next task before
    // they sleep (see PollersForThisMachine).
    CWorkerPool(unsigned nThreads, size_t nQueueLimit, unsigned nPollers);
    ~CWorkerPool();
    CWorkerPool(const CWorkerPool&) = delete;
    CWorkerPool& operator=(const CWorkerPool&) = delete;

    // Queues a task; false when the queue is full or the pool is stopping, and the
    // task is then dropped untouched. Tasks must not throw.
    bool Submit(std::function<void()> task);

    // Tasks queued or running.
    size_t Pending() const;

    // Waits until nothing is queued or running, at most nTimeoutMs. True when idle.
    bool WaitIdle(long nTimeoutMs);

    // Refuses new tasks, runs those queued, joins the threads.
    void Stop();

    // Polling workers for the CPUs this process may run on: none on a small
    // machine, where a polling worker takes a CPU from the threads doing work.
    static unsigned PollersForThisMachine();

    unsigned Pollers() const { return m_nPollers; }

private:
    // A sleeping worker waits on its own condition, so the pool wakes the one
    // that went to sleep last: under load a few workers stay warm, where one
    // shared condition woke all of them in turn.
    struct SWorker {
        std::condition_variable cvWake;
        bool bWoken = false;
    };
    void Run(SWorker& self);
    // The worker to wake, taken off the idle list, when a task waits and nobody
    // polls; the caller notifies it after unlocking.
    SWorker* WakeForQueuedLocked();

    mutable std::mutex m_mutex;
    std::condition_variable m_cvIdle;
    std::deque<std::function<void()>> m_queue;
    size_t m_nQueueLimit;
    unsigned m_nPollers;
    size_t m_nRunning = 0;
    bool m_bStopping = false;
    // Workers that finished a task and poll the queue briefly before they sleep:
    // under load a new task then needs no wake-up call.
    std::atomic<unsigned> m_nSpinning{0};
    std::atomic<size_t> m_nQueued{0};
    std::vector<std::unique_ptr<SWorker>> m_workers;
    std::vector<SWorker*> m_idle;  // under m_mutex; the last to sleep on top
    std::vector<std::thread> m_threads;
};

}  // namespace host
