#include "IoContexts.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace host {
namespace {

namespace asio = boost::asio;

// What a stop leaves behind: the listener's accept for a connection of another
// context, cancelled but never run. Under the address sanitizer, destroying the
// contexts in the wrong order reads freed memory here.
TEST(IoContexts, AnAcceptLeftForAnotherContextGoesWithTheFirst) {
    for (size_t nPeer = 0; nPeer < 3; ++nPeer) {
        SCOPED_TRACE(nPeer);
        auto pContexts = std::make_unique<CIoContexts>(3);
        bool bRan = false;
        {
            asio::ip::tcp::acceptor acceptor(
                pContexts->First(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            acceptor.async_accept(
                pContexts->At(nPeer),
                [&bRan](const boost::system::error_code&, asio::ip::tcp::socket) { bRan = true; });
        }
        pContexts.reset();
        EXPECT_FALSE(bRan);
    }
}

}  // namespace
}  // namespace host
