#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "HandlerSlot.h"

namespace host {
namespace {

// A handler as the session posts it: its operation in the slot.
struct SSlotted {
    using allocator_type = CHandlerSlot::CAllocator<void>;
    CHandlerSlot* pSlot;
    int* pRuns;
    allocator_type get_allocator() const noexcept { return allocator_type(*pSlot); }
    void operator()() const { ++*pRuns; }
};

TEST(HandlerSlot, PostedOperationLivesInTheSlotUntilItRuns) {
    boost::asio::io_context io(1);
    CHandlerSlot slot;
    int nRuns = 0;
    boost::asio::post(io, SSlotted{&slot, &nRuns});
    EXPECT_TRUE(slot.Taken()) << "Asio did not take the handler's allocator";
    // A second while the slot is taken goes to the heap, and runs as well.
    boost::asio::post(io, SSlotted{&slot, &nRuns});
    io.run();
    EXPECT_EQ(nRuns, 2);
    EXPECT_FALSE(slot.Taken());
    // Given back: the next one is served from it again.
    boost::asio::post(io, SSlotted{&slot, &nRuns});
    EXPECT_TRUE(slot.Taken());
    io.restart();
    io.run();
    EXPECT_FALSE(slot.Taken());
}

TEST(HandlerSlot, OperationDroppedUnrunGivesTheSlotBack) {
    CHandlerSlot slot;
    int nRuns = 0;
    {
        boost::asio::io_context io(1);
        boost::asio::post(io, SSlotted{&slot, &nRuns});
        EXPECT_TRUE(slot.Taken());
    }
    EXPECT_EQ(nRuns, 0);
    EXPECT_FALSE(slot.Taken());
}

}  // namespace
}  // namespace host
