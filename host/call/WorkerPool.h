// Threads that run extension calls, fed by a bounded queue. The pool keeps a
// resident minimum of workers free to compute: a worker whose call has run for
// long, or whose thread mostly sleeps in the kernel a short while into its call
// (blocked on a back end, or on a client), is replaced by a new one while
// tasks wait, up to a maximum, and the extra workers go after they sat idle.
// The queue's limit binds only at the maximum: below it, a task past the limit
// gets a worker started for it. While calls are short, a new task waits for a
// call about to end rather than waking a sleeping worker (see kShortCall in
// the source), and the grower lets none wait long.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "PoolTask.h"

namespace host {

struct SPoolSettings {
    unsigned nMinThreads = 1;  // started at once and always kept
    unsigned nMaxThreads = 1;  // never more, however long calls block
    size_t nQueueLimit = 1;    // tasks that may wait once nMaxThreads workers are busy
    // How many idle workers at a time poll for the next task before they
    // sleep (see PollersForThisMachine).
    unsigned nPollers = 0;
    // A call running this long counts as blocked: it no longer counts among
    // the minimum, and a task waiting behind it gets a new worker.
    std::chrono::milliseconds blockedAfter{500};
    // Sooner, while tasks wait: a call running this long whose thread slept
    // three quarters of the time between two looks (on a back end's answer, a
    // lock) counts as blocked as long as it sleeps so; a call that computes,
    // moves bytes at full speed or waits for a CPU does not. 0: off.
    std::chrono::milliseconds sleepingAfter{0};
    // A worker beyond the minimum that sat idle this long ends.
    std::chrono::milliseconds idleRetire{30000};
    size_t nStackSize = 0;  // bytes per worker; 0 for the system's default
};

class CWorkerPool {
public:
    // Throws std::system_error when not even the minimum can be started.
    explicit CWorkerPool(const SPoolSettings& settings);
    ~CWorkerPool();
    CWorkerPool(const CWorkerPool&) = delete;
    CWorkerPool& operator=(const CWorkerPool&) = delete;

    // Queues a task; false when the pool is stopping, or when nMaxThreads workers
    // are busy and nQueueLimit tasks wait, and the task is then dropped
    // untouched. Below the maximum a task past the limit gets a worker started
    // for it. Tasks must not throw.
    bool Submit(std::function<void()> task);
    // The same without an allocation: the task is the caller's (see CPoolTask),
    // and untouched when refused.
    bool Submit(CPoolTask& task);

    // Tasks queued or running.
    size_t Pending() const;

    // Worker threads alive now.
    unsigned Threads() const;

    // Tasks waiting, tasks running and threads alive, read together under one
    // lock: for the status page, at the moment of a scrape.
    struct SCounts {
        size_t nQueued = 0;
        size_t nRunning = 0;
        unsigned nThreads = 0;
    };
    SCounts Counts() const;

    // Waits until nothing is queued or running, at most nTimeoutMs. True when idle.
    bool WaitIdle(long nTimeoutMs);

    // Refuses new tasks, runs those queued, joins the threads.
    void Stop();

    // Polling workers for the CPUs this process may run on: none on a small
    // machine, where a polling worker takes a CPU from the threads doing work.
    static unsigned PollersForThisMachine();

    // From a task on a worker: its call now works for a client that does not
    // take what it writes (the answer waits in a file). Such a call counts as
    // blocked for the rest of it, however it computes, so tasks waiting
    // behind it get workers. Nothing off a worker.
    static void CallWaitsForClient();

    unsigned Pollers() const { return m_settings.nPollers; }

private:
    // A sleeping worker waits on a futex word of its own, and the pool hands a
    // task straight to the one that went to sleep last: under load a few
    // workers stay warm, and a woken worker runs its task without taking the
    // pool's lock again. Nodes are reused, never freed before the pool: a wake
    // is sent after unlocking, and may reach a node whose worker has left
    // since (the word tells a stray wake from a real one).
    struct SWorker {
        CWorkerPool* pPool = nullptr;
        pthread_t thread{};
        bool bCreated = false;  // thread holds its id
        // 1 once woken, with a task in it or to stop; set under the pool's
        // lock, cleared by the worker under it before it sleeps.
        std::atomic<uint32_t> nWake{0};
        CPoolTask* pTask = nullptr;  // handed over under the lock
        int64_t nCallSinceMs = 0;    // when its task began (coarse clock); 0 when none
        pid_t nTid = 0;              // the kernel's id of its thread, once it runs
        // The last look at its thread, during the call that began at
        // nSleptCallMs: when (steady clock), its time on and waiting for a CPU
        // then, and whether it slept most of the time since the look before.
        int64_t nSleptCallMs = 0;
        int64_t nLookedAtNs = 0;
        uint64_t nBusyNs = 0;
        bool bSleeping = false;
        // The call that began then waits for its client (CallWaitsForClient).
        int64_t nClientWaitCallMs = 0;
    };
    // A running call whose thread the grower looks at, outside the lock.
    struct SSample {
        SWorker* pWorker = nullptr;
        int64_t nCallSinceMs = 0;
        pid_t nTid = 0;
        int64_t nAtNs = 0;
        uint64_t nBusyNs = 0;
        bool bRead = false;
        bool bRunnable = false;  // on a CPU or queued for one at the look
    };
    using WorkerList = std::list<SWorker>;

    static void* ThreadMain(void* pArg);
    void Run(SWorker& self);
    // Starts workers in place of blocked ones while tasks wait, and for tasks
    // past the queue's limit.
    void Grow();
    // How many workers the grower starts now; nNextMs is when the next running
    // call counts as blocked (0: none).
    unsigned WorkersToStartLocked(int64_t nNowMs, int64_t& nNextMs) const;
    // Starts one worker on a node already counted in m_nThreads, m_nStarting
    // and m_nCreating. Not under m_mutex.
    bool StartThread(WorkerList::iterator it);
    WorkerList::iterator AddNodeLocked();
    // After a task was queued or taken: the sleeping worker handed the first
    // queued task (taken off the idle list; the caller wakes it after
    // unlocking), nothing when a polling worker will take it or the task may
    // wait for a running short call (bMayWait), and bWakeGrower when every
    // worker is busy or the grower is to watch a waiting task.
    SWorker* HandQueuedLocked(bool& bWakeGrower, bool bMayWait = true);
    // The queue's first task waits for a running short call rather than for
    // a sleeping worker's wake (see kShortCall).
    bool MayWaitForACallLocked(int64_t nNowNs) const;
    // The grower's look at a task left waiting that way: the worker handed it
    // once it waited too long, else in nDueInNs how soon to look again (0:
    // none waits so).
    SWorker* HandOverdueLocked(int64_t nNowNs, int64_t& nDueInNs);
    void PushLocked(CPoolTask& task);
    CPoolTask* PopLocked();
    // Sleeps until woken; false when the time ran out first (0: no limit).
    static bool Sleep(SWorker& self, std::chrono::milliseconds limit);
    static void Wake(SWorker& worker);
    // Queued tasks that no starting or polling worker will take.
    bool TasksWaitLocked() const;
    // Tasks Submit may queue: the limit, plus a task for every worker that is
    // not busy or may still start.
    size_t QueueRoomLocked() const;
    // Queued tasks past the limit that no free worker will take.
    size_t OverflowLocked() const;
    unsigned BlockedLocked(int64_t nNowMs, int64_t& nNextMs) const;
    // Looks how much the threads of calls past sleepingAfter slept, the lock
    // let go meanwhile; true when some such call was looked at.
    bool SampleSleepersLocked(std::unique_lock<std::mutex>& lock, int64_t nNowMs);
    // The thread's time on a CPU and waiting for one, in ns; false when the
    // kernel does not tell.
    static bool ReadBusy(pid_t nTid, uint64_t& nBusyNs);
    // Whether the thread is on a CPU or queued for one now: the kernel counts
    // a queued thread's wait only once it runs again, so on a crowded machine
    // a call that computes may look asleep by its times alone.
    static bool IsRunnable(pid_t nTid);
    // A worker beyond the minimum leaves; it joins whoever left before it.
    void RetireLocked(SWorker& self, std::unique_lock<std::mutex>& lock);
    static int64_t CoarseNowMs();
    static int64_t NowNs();

    const SPoolSettings m_settings;
    pthread_attr_t m_threadAttr;

    mutable std::mutex m_mutex;
    std::condition_variable m_cvIdle;
    std::condition_variable m_cvStarted;  // for Stop: no thread half-created
    std::condition_variable m_cvGrower;
    // Tasks queued, first to last, linked through the tasks themselves.
    CPoolTask* m_pQueueHead = nullptr;
    CPoolTask* m_pQueueTail = nullptr;
    size_t m_nQueueSize = 0;
    size_t m_nRunning = 0;
    // How long calls ran lately (ns, a moving average), and whether a grower
    // runs to watch the tasks that wait for a running call.
    int64_t m_nCallNs;
    bool m_bHasGrower = false;
    // When a task last waited so (ns); the grower ticks while that is recent,
    // so a task waiting so needs no wake-up of the grower either.
    int64_t m_nWaitedAtNs = 0;
    bool m_bGrowerWatching = false;  // ticking, or its wait ends when such a task is due
    bool m_bStopping = false;
    bool m_bGrowerAsleep = false;   // waits until tasks wait
    bool m_bGrowerWaiting = false;  // waits, with or without a time limit
    unsigned m_nThreads = 0;        // nodes in m_workers: running or about to
    unsigned m_nStarting = 0;       // started, not yet looking for a task
    unsigned m_nCreating = 0;       // pthread_create not yet returned
    // Workers that finished a task and poll the queue briefly before they sleep:
    // under load a new task then needs no wake-up call.
    std::atomic<unsigned> m_nSpinning{0};
    std::atomic<size_t> m_nQueued{0};
    WorkerList m_workers;            // under m_mutex
    WorkerList m_retired;            // ended or ending, not yet joined
    WorkerList m_spare;              // joined; nodes for the next workers
    std::vector<SWorker*> m_idle;    // under m_mutex; the last to sleep on top
    std::vector<SSample> m_samples;  // the grower's
    std::thread m_grower;
};

}  // namespace host
