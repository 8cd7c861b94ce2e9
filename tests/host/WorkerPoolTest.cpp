#include "WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace host {
namespace {

TEST(WorkerPool, RefusesPastItsQueueBoundAndRunsEverythingItAccepted) {
    CWorkerPool pool(2, 3);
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

TEST(WorkerPool, StopRunsWhatWasQueuedThenRefuses) {
    std::atomic<int> nRan{0};
    CWorkerPool pool(1, 100);
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(pool.Submit([&nRan] { ++nRan; }));
    pool.Stop();
    EXPECT_EQ(nRan.load(), 50);
    EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace host
