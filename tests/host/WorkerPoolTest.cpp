#include "WorkerPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace host {
namespace {

// Every case runs with polling workers and without: without, each hand-over
// relies on the wake-up alone.
class WorkerPool : public ::testing::TestWithParam<unsigned> {
protected:
    // A pool of fixed size unless nMaxThreads says more.
    SPoolSettings Settings(unsigned nThreads, size_t nQueueLimit, unsigned nMaxThreads = 0) const {
        SPoolSettings settings;
        settings.nMinThreads = nThreads;
        settings.nMaxThreads = nMaxThreads == 0 ? nThreads : nMaxThreads;
        settings.nQueueLimit = nQueueLimit;
        settings.nPollers = GetParam();
        settings.blockedAfter = std::chrono::milliseconds(20);
        return settings;
    }
    // Two workers that may grow to 64, where a call counts as blocked by how
    // its thread sleeps (or says it waits for its client), never by its time.
    SPoolSettings SleepWatched() const {
        SPoolSettings settings = Settings(2, 64, 64);
        settings.blockedAfter = std::chrono::milliseconds(60000);
        settings.sleepingAfter = std::chrono::milliseconds(20);
        return settings;
    }
};

// Tasks that hold their worker until the gate opens. A gate that goes opens,
// so a failed assertion does not leave the pool waiting for its tasks.
class CGate {
public:
    ~CGate() { Open(); }
    std::function<void()> Task() const {
        return [pState = m_pState] {
            ++pState->nStarted;
            pState->opened.wait();
            ++pState->nRan;
        };
    }
    void Open() {
        if (!m_pState->bOpen.exchange(true)) {
            m_pState->open.set_value();
        }
    }
    bool WaitStarted(int nCount) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Started() < nCount && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return Started() >= nCount;
    }
    int Started() const { return m_pState->nStarted.load(); }
    int Ran() const { return m_pState->nRan.load(); }

private:
    struct SState {
        std::promise<void> open;
        std::shared_future<void> opened = open.get_future().share();
        std::atomic<bool> bOpen{false};
        std::atomic<int> nStarted{0};
        std::atomic<int> nRan{0};
    };
    std::shared_ptr<SState> m_pState = std::make_shared<SState>();
};

bool WaitThreads(const CWorkerPool& pool, unsigned nCount) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pool.Threads() != nCount && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pool.Threads() == nCount;
}

TEST_P(WorkerPool, RefusesPastItsQueueBoundAndRunsEverythingItAccepted) {
    CWorkerPool pool(Settings(2, 3));
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> nStarted{0};
    std::atomic<int> nRan{0};
    const auto task = [gate, &nStarted, &nRan] {
        ++nStarted;
        gate.wait();
        ++nRan;
    };
    // Two tasks hold both workers, three fill the queue, the next is refused.
    ASSERT_TRUE(pool.Submit(task));
    ASSERT_TRUE(pool.Submit(task));
    while (nStarted.load() < 2) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(pool.Submit(task));
    }
    EXPECT_FALSE(pool.Submit(task));
    EXPECT_EQ(pool.Pending(), 5u);
    EXPECT_FALSE(pool.WaitIdle(10));
    release.set_value();
    EXPECT_TRUE(pool.WaitIdle(5000));
    EXPECT_EQ(nRan.load(), 5);
    EXPECT_TRUE(pool.Submit(task));  // room again once the queue drained
    EXPECT_TRUE(pool.WaitIdle(5000));
}

TEST_P(WorkerPool, StopRunsWhatWasQueuedThenRefuses) {
    std::atomic<int> nRan{0};
    CWorkerPool pool(Settings(1, 100));
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(pool.Submit([&nRan] { ++nRan; }));
    }
    pool.Stop();
    EXPECT_EQ(nRan.load(), 50);
    EXPECT_FALSE(pool.Submit([] {}));
}

TEST_P(WorkerPool, TasksFromSeveralThreadsInShortBurstsAllRun) {
    // Bursts with gaps let workers go back to polling or to sleep between them,
    // where a lost wake-up would leave a task queued for good.
    constexpr int kSubmitters = 4;
    constexpr int kBursts = 200;
    constexpr int kBurst = 5;
    CWorkerPool pool(Settings(3, kSubmitters * kBurst));
    std::atomic<int> nRan{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < kSubmitters; ++t) {
        submitters.emplace_back([&pool, &nRan] {
            for (int b = 0; b < kBursts; ++b) {
                for (int i = 0; i < kBurst; ++i) {
                    while (!pool.Submit([&nRan] { ++nRan; })) {
                        std::this_thread::yield();
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(b % 3 == 0 ? 200 : 5));
            }
        });
    }
    for (auto& thread : submitters) {
        thread.join();
    }
    EXPECT_TRUE(pool.WaitIdle(10000));
    EXPECT_EQ(nRan.load(), kSubmitters * kBursts * kBurst);
}

TEST_P(WorkerPool, ATaskNeverWaitsBehindALongOneWhileAWorkerIsFree) {
    // Two tasks queued at once while a worker may be polling: the second must
    // start while the first still runs, not when it ends.
    CWorkerPool pool(Settings(4, 16));
    for (int i = 0; i < 200; ++i) {
        std::promise<void> warmed;
        ASSERT_TRUE(pool.Submit([&warmed] { warmed.set_value(); }));
        warmed.get_future().wait();  // its worker now polls, where polling is on
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> secondRan;
        ASSERT_TRUE(pool.Submit([released] { released.wait(); }));
        ASSERT_TRUE(pool.Submit([&secondRan] { secondRan.set_value(); }));
        const bool bStarted =
            secondRan.get_future().wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        release.set_value();
        ASSERT_TRUE(bStarted) << "round " << i;
        ASSERT_TRUE(pool.WaitIdle(2000));
    }
}

TEST_P(WorkerPool, ABurstWhileAWorkerPollsReachesEveryIdleWorker) {
    // Tasks queued while a worker polls are left to it, and it hands one on;
    // the rest must reach the other idle workers, not wait for a task to end.
    // The pool cannot grow here, so no grower covers for a lost hand-over.
    constexpr unsigned kWorkers = 6;
    CWorkerPool pool(Settings(kWorkers, 64));
    for (int nRound = 0; nRound < 50; ++nRound) {
        std::promise<void> warmed;
        ASSERT_TRUE(pool.Submit([&warmed] { warmed.set_value(); }));
        warmed.get_future().wait();  // its worker now polls, where polling is on
        CGate gate;
        for (unsigned i = 0; i < kWorkers; ++i) {
            ASSERT_TRUE(pool.Submit(gate.Task()));
        }
        ASSERT_TRUE(gate.WaitStarted(static_cast<int>(kWorkers)))
            << "round " << nRound << ": " << gate.Started() << " started";
        gate.Open();
        ASSERT_TRUE(pool.WaitIdle(2000));
    }
}

TEST_P(WorkerPool, GrowsWhileEveryWorkerIsBlockedThenShrinksToItsMinimum) {
    // Tasks that block, as calls to a back end that never answers do: each gets a
    // worker of its own soon, where the queue would have held them.
    SPoolSettings settings = Settings(2, 64, 64);
    settings.idleRetire = std::chrono::milliseconds(100);
    CWorkerPool pool(settings);
    EXPECT_EQ(pool.Threads(), 2u);
    for (int nRound = 0; nRound < 2; ++nRound) {
        SCOPED_TRACE(nRound);
        CGate gate;
        for (int i = 0; i < 40; ++i) {
            ASSERT_TRUE(pool.Submit(gate.Task()));
        }
        EXPECT_TRUE(gate.WaitStarted(40)) << gate.Started() << " started";
        EXPECT_LE(pool.Threads(), 40u);
        gate.Open();
        EXPECT_TRUE(pool.WaitIdle(5000));
        EXPECT_EQ(gate.Ran(), 40);
        // Idle past the retire time: back to the minimum, and it grows again.
        EXPECT_TRUE(WaitThreads(pool, 2)) << pool.Threads() << " threads";
    }
}

TEST_P(WorkerPool, TasksThatComputeKeepThePoolAtItsMinimum) {
    // More short tasks than workers, none of them blocked: they queue, as a load
    // beyond the CPUs should, and no worker is added.
    SPoolSettings settings = Settings(2, 64, 16);
    settings.blockedAfter = std::chrono::milliseconds(200);
    CWorkerPool pool(settings);
    std::atomic<int> nRan{0};
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(pool.Submit([&nRan] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
            while (std::chrono::steady_clock::now() < until) {
            }
            ++nRan;
        }));
    }
    EXPECT_TRUE(pool.WaitIdle(5000));
    EXPECT_EQ(nRan.load(), 60);
    EXPECT_EQ(pool.Threads(), 2u);
}

TEST_P(WorkerPool, CallsAsleepCountAsBlockedLongBeforeTheMark) {
    // A time mark the test never reaches: only the look at the threads tells a
    // call that waits (on a back end, here a gate) from one that computes.
    struct SCase {
        const char* pszName;
        bool bSleep;
        unsigned nThreadsAfter;  // once every task has started
    };
    const SCase cases[] = {
        {"sleeping calls: every waiting task gets a worker", true, 40},
        {"computing calls: the queue holds them", false, 2},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        CWorkerPool pool(SleepWatched());
        CGate gate;
        std::atomic<int> nComputed{0};
        for (int i = 0; i < 40; ++i) {
            if (c.bSleep) {
                ASSERT_TRUE(pool.Submit(gate.Task()));
            } else {
                ASSERT_TRUE(pool.Submit([&nComputed] {
                    const auto until =
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
                    while (std::chrono::steady_clock::now() < until) {
                    }
                    ++nComputed;
                }));
            }
        }
        if (c.bSleep) {
            EXPECT_TRUE(gate.WaitStarted(40)) << gate.Started() << " started";
            EXPECT_EQ(pool.Threads(), c.nThreadsAfter);
            gate.Open();
        }
        EXPECT_TRUE(pool.WaitIdle(10000));
        if (!c.bSleep) {
            EXPECT_EQ(nComputed.load(), 40);
            EXPECT_EQ(pool.Threads(), c.nThreadsAfter);
        }
    }
}

TEST_P(WorkerPool, CallsThatWaitForTheirClientCountAsBlockedThoughTheyCompute) {
    // Calls that copy an answer into a file for a client that does not read
    // compute at full speed: a task behind them gets a worker once they say
    // so, where calls that only compute make it wait for one to end.
    struct SCase {
        const char* pszName;
        bool bWaitsForClient;
        bool bSoon;  // the task behind them runs within the wait
    };
    const SCase cases[] = {
        {"calls that wait for their client", true, true},
        {"calls that compute", false, false},
    };
    CWorkerPool::CallWaitsForClient();  // off a worker: nothing
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        CWorkerPool pool(SleepWatched());
        std::atomic<bool> bStop{false};
        std::atomic<int> nStarted{0};
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(pool.Submit([&, c] {
                ++nStarted;
                if (c.bWaitsForClient) {
                    CWorkerPool::CallWaitsForClient();
                    CWorkerPool::CallWaitsForClient();  // once is enough; twice changes nothing
                }
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!bStop && std::chrono::steady_clock::now() < until) {
                }
            }));
        }
        while (nStarted < 2) {
            std::this_thread::yield();
        }
        std::promise<void> ran;
        ASSERT_TRUE(pool.Submit([&ran] { ran.set_value(); }));
        const bool bSoon =
            ran.get_future().wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
        bStop = true;
        EXPECT_EQ(bSoon, c.bSoon);
        EXPECT_TRUE(pool.WaitIdle(10000));
        // One worker more for the task behind them, none for calls that compute.
        EXPECT_EQ(pool.Threads(), c.bSoon ? 3u : 2u);
    }
}

TEST_P(WorkerPool, AtItsMaximumTasksQueueAndPastTheQueueAreRefused) {
    CWorkerPool pool(Settings(1, 2, 3));
    CGate gate;
    // One at a time: a task waiting for a worker being started counts in the queue.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.Submit(gate.Task()));
        ASSERT_TRUE(gate.WaitStarted(i + 1));
    }
    EXPECT_EQ(pool.Threads(), 3u);
    EXPECT_TRUE(pool.Submit(gate.Task()));
    EXPECT_TRUE(pool.Submit(gate.Task()));
    EXPECT_FALSE(pool.Submit(gate.Task()));
    EXPECT_EQ(pool.Threads(), 3u);
    EXPECT_EQ(pool.Pending(), 5u);
    gate.Open();
    EXPECT_TRUE(pool.WaitIdle(5000));
    EXPECT_EQ(gate.Ran(), 5);
}

TEST_P(WorkerPool, ABurstPastTheQueueGetsWorkersUntilTheMaximumIsBusy) {
    // A burst of blocking tasks larger than the queue: below the maximum a task
    // past the limit gets a worker of its own, and only once every worker the
    // pool may have is busy and the queue is full is a task refused.
    struct SCase {
        const char* pszName;
        unsigned nMin;
        unsigned nMax;
        size_t nQueue;
        int nBurst;
        // A long mark: no worker starts for blocked calls within the test, so
        // whatever starts past the minimum started for the overflow alone.
        std::chrono::milliseconds blockedAfter;
        unsigned nStartedAfterBurst;  // workers running the burst, before the top-up
    };
    constexpr std::chrono::milliseconds kNever{60000};
    constexpr std::chrono::milliseconds kSoon{20};
    const SCase cases[] = {
        {"fills the pool and the queue, no blocked mark", 2, 16, 4, 20, kNever, 16},
        {"below the maximum, no blocked mark: the queue holds its limit", 2, 16, 4, 12, kNever, 8},
        {"below the maximum, blocked calls: every task starts", 2, 32, 4, 24, kSoon, 24},
        {"one resident worker, a queue of one", 1, 8, 1, 9, kSoon, 8},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        SPoolSettings settings = Settings(c.nMin, c.nQueue, c.nMax);
        settings.blockedAfter = c.blockedAfter;
        CWorkerPool pool(settings);
        CGate gate;
        // All at once, as requests in a burst come.
        for (int i = 0; i < c.nBurst; ++i) {
            ASSERT_TRUE(pool.Submit(gate.Task())) << "task " << i << " of the burst";
        }
        EXPECT_TRUE(gate.WaitStarted(static_cast<int>(c.nStartedAfterBurst)))
            << gate.Started() << " started";
        // No more than the tasks need: the rest stay queued within the limit.
        EXPECT_EQ(pool.Threads(), c.nStartedAfterBurst);
        // Top up to every worker busy and the queue full; the next is refused.
        const int nCapacity = static_cast<int>(c.nMax + c.nQueue);
        for (int i = c.nBurst; i < nCapacity; ++i) {
            ASSERT_TRUE(pool.Submit(gate.Task())) << "task " << i << " of the top-up";
        }
        EXPECT_FALSE(pool.Submit(gate.Task()));
        EXPECT_TRUE(gate.WaitStarted(static_cast<int>(c.nMax))) << gate.Started() << " started";
        EXPECT_EQ(pool.Threads(), c.nMax);
        EXPECT_EQ(pool.Counts().nQueued, c.nQueue);
        EXPECT_FALSE(pool.Submit(gate.Task()));
        EXPECT_EQ(pool.Pending(), static_cast<size_t>(nCapacity));
        gate.Open();
        EXPECT_TRUE(pool.WaitIdle(5000));
        EXPECT_EQ(gate.Ran(), nCapacity);
    }
}

TEST_P(WorkerPool, StopJoinsWorkersWhileTheyGrowAndRetire) {
    // Workers retire almost as soon as they are idle, while tasks keep making
    // new ones and the pool stops in the middle of it.
    for (int nRound = 0; nRound < 20; ++nRound) {
        SPoolSettings settings = Settings(1, 64, 16);
        settings.blockedAfter = std::chrono::milliseconds(1);
        settings.idleRetire = std::chrono::milliseconds(1);
        CWorkerPool pool(settings);
        std::atomic<int> nRan{0};
        int nAccepted = 0;
        for (int i = 0; i < 200; ++i) {
            nAccepted += pool.Submit([&nRan, i] {
                std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 50));
                ++nRan;
            });
            if (i % 50 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        pool.Stop();
        EXPECT_EQ(nRan.load(), nAccepted);
        EXPECT_EQ(pool.Threads(), 0u);
    }
}

// A task of the caller's, as an extension call submits itself: it runs once per
// Submit and submits itself again from its own run until nTimes runs are done.
class CRepeatingTask final : public CPoolTask {
public:
    CRepeatingTask(CWorkerPool& pool, int nTimes) : m_pool(pool), m_nLeft(nTimes) {}
    void RunTask() override {
        ++m_nRan;
        if (--m_nLeft == 0) {
            m_done.set_value();
            return;
        }
        // Its last touch of itself: once taken, it may run again at once.
        if (!m_pool.Submit(*this)) {
            m_done.set_value();  // refused: the pool stopped under it
        }
    }
    bool WaitDone() {
        return m_done.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    int Ran() const { return m_nRan.load(); }

private:
    CWorkerPool& m_pool;
    int m_nLeft;
    std::atomic<int> m_nRan{0};
    std::promise<void> m_done;
};

TEST_P(WorkerPool, ATaskOfTheCallersRunsOncePerSubmitAndMaySubmitItselfAgain) {
    CWorkerPool pool(Settings(2, 4, 4));
    CRepeatingTask tasks[] = {{pool, 1000}, {pool, 1000}, {pool, 1000}};
    for (CRepeatingTask& task : tasks) {
        ASSERT_TRUE(pool.Submit(task));
    }
    for (CRepeatingTask& task : tasks) {
        ASSERT_TRUE(task.WaitDone());
        EXPECT_EQ(task.Ran(), 1000);
    }
    EXPECT_TRUE(pool.WaitIdle(5000));
    // Refused once the pool stops: the task is never run.
    pool.Stop();
    CRepeatingTask refused(pool, 1);
    EXPECT_FALSE(pool.Submit(refused));
    EXPECT_EQ(refused.Ran(), 0);
}

TEST_P(WorkerPool, AfterShortCallsATaskWaitsForNoCallThatBlocks) {
    // Short calls let a new task wait for a running call to end rather than
    // wake a sleeping worker; the call it waits for may block all the same (a
    // back end that does not answer), and the task must start soon anyway.
    SPoolSettings settings = Settings(4, 64, 16);
    settings.blockedAfter = std::chrono::milliseconds(60000);  // no help from the mark
    CWorkerPool pool(settings);
    for (int nRound = 0; nRound < 20; ++nRound) {
        SCOPED_TRACE(nRound);
        for (int i = 0; i < 200; ++i) {
            std::promise<void> ran;
            ASSERT_TRUE(pool.Submit([&ran] { ran.set_value(); }));
            ran.get_future().wait();
        }
        CGate gate;
        std::promise<void> secondRan;
        ASSERT_TRUE(pool.Submit(gate.Task()));
        ASSERT_TRUE(pool.Submit([&secondRan] { secondRan.set_value(); }));
        const auto tSubmitted = std::chrono::steady_clock::now();
        const bool bStarted =
            secondRan.get_future().wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        const auto waited = std::chrono::steady_clock::now() - tSubmitted;
        gate.Open();
        ASSERT_TRUE(bStarted);
        EXPECT_LT(waited, std::chrono::milliseconds(100));
        ASSERT_TRUE(pool.WaitIdle(2000));
    }
}

TEST_P(WorkerPool, AfterShortCallsABurstOfThemGoesToTheWorkersAlreadyAwake) {
    // The streams of one HTTP/2 read: many short tasks at once. Each woken
    // worker costs a wake-up and a sleep, more than such a call; the burst
    // is to stay on the worker it woke, not spread over the idle ones (one
    // for every two tasks, as it did while a task waited only for a call of
    // its own: 3-4 workers for 16 tasks).
    constexpr size_t kBurst = 16;
    constexpr int kRounds = 30;
    CWorkerPool pool(Settings(kBurst, 64, kBurst * 2));
    for (int i = 0; i < 200; ++i) {
        std::promise<void> ran;
        ASSERT_TRUE(pool.Submit([&ran] { ran.set_value(); }));
        ran.get_future().wait();
    }
    std::vector<size_t> threadsUsed;
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        std::array<std::thread::id, kBurst> ranOn{};
        for (size_t i = 0; i < kBurst; ++i) {
            ASSERT_TRUE(pool.Submit([&ranOn, i] { ranOn[i] = std::this_thread::get_id(); }));
        }
        ASSERT_TRUE(pool.WaitIdle(2000));
        std::set<std::thread::id> distinct(ranOn.begin(), ranOn.end());
        threadsUsed.push_back(distinct.size());
    }
    std::sort(threadsUsed.begin(), threadsUsed.end());
    // Half the rounds at least: a round the machine preempted may spread.
    EXPECT_LE(threadsUsed[kRounds / 2], 2u)
        << "threads in the median round of " << kBurst << " tasks";
}

// One poller, and two that may meet over a task.
INSTANTIATE_TEST_SUITE_P(Pollers, WorkerPool, ::testing::Values(0u, 1u, 2u),
                         [](const ::testing::TestParamInfo<unsigned>& param) {
                             return param.param == 0   ? std::string("NoPolling")
                                    : param.param == 1 ? std::string("OnePoller")
                                                       : std::string("Polling");
                         });

}  // namespace
}  // namespace host
