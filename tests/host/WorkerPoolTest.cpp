#include "WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace host {
namespace {

// Every case runs with polling workers and without: without, each hand-over
// relies on the wake-up alone.
class WorkerPool : public ::testing::TestWithParam<unsigned> {};

TEST_P(WorkerPool, RefusesPastItsQueueBoundAndRunsEverythingItAccepted) {
    CWorkerPool pool(2, 3, GetParam());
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
    while (nStarted.load() < 2)
        std::this_thread::yield();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(pool.Submit(task));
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
    CWorkerPool pool(1, 100, GetParam());
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(pool.Submit([&nRan] { ++nRan; }));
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
    CWorkerPool pool(3, kSubmitters * kBurst, GetParam());
    std::atomic<int> nRan{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < kSubmitters; ++t) {
        submitters.emplace_back([&pool, &nRan] {
            for (int b = 0; b < kBursts; ++b) {
                for (int i = 0; i < kBurst; ++i) {
                    while (!pool.Submit([&nRan] { ++nRan; }))
                        std::this_thread::yield();
                }
                std::this_thread::sleep_for(std::chrono::microseconds(b % 3 == 0 ? 200 : 5));
            }
        });
    }
    for (auto& thread : submitters)
        thread.join();
    EXPECT_TRUE(pool.WaitIdle(10000));
    EXPECT_EQ(nRan.load(), kSubmitters * kBursts * kBurst);
}

TEST_P(WorkerPool, ATaskNeverWaitsBehindALongOneWhileAWorkerIsFree) {
    // Two tasks queued at once while a worker may be polling: the second must
    // start while the first still runs, not when it ends.
    CWorkerPool pool(4, 16, GetParam());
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

INSTANTIATE_TEST_SUITE_P(Pollers, WorkerPool, ::testing::Values(0u, 2u),
                         [](const ::testing::TestParamInfo<unsigned>& param) {
                             return param.param == 0 ? std::string("NoPolling")
                                                     : std::string("Polling");
                         });

}  // namespace
}  // namespace host
