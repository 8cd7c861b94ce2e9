// Sockets handed over at exec (socket activation): which environments name
// descriptors for this process, which descriptors are taken, and how a
// listener's socket is found by its address.
#include "InheritedSockets.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace host {
namespace {

TEST(InheritedSockets, CountForTakesOnlyWhatIsMeantForThisProcess) {
    struct SRow {
        const char* pszPid;
        const char* pszCount;
        int nExpected;
    };
    const SRow rows[] = {
        {"4242", "2", 2},       // for us
        {"4243", "2", 0},       // for another process, as a child would inherit them
        {nullptr, "2", 0},      // no LISTEN_PID
        {"4242", nullptr, 0},   // no LISTEN_FDS
        {"4242", "0", 0},       // none
        {"4242", "-1", 0},      // garbage
        {"4242", "2x", 0},      // garbage after the number
        {"", "2", 0},           // empty
        {"4242x", "2", 0},      // not a number
        {"4242", "100000", 0},  // more than any unit lists
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(std::string(row.pszPid ? row.pszPid : "(unset)") + " " +
                     (row.pszCount ? row.pszCount : "(unset)"));
        EXPECT_EQ(CInheritedSockets::CountFor(row.pszPid, row.pszCount, 4242), row.nExpected);
    }
}

TEST(InheritedSockets, InspectKnowsAListeningTcpSocketByItsAddress) {
    const int nListening = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(nListening, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(nListening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(nListening, 1), 0);
    socklen_t nLength = sizeof address;
    ASSERT_EQ(::getsockname(nListening, reinterpret_cast<sockaddr*>(&address), &nLength), 0);

    CInheritedSockets::SSocket socket;
    std::string strWhy;
    ASSERT_TRUE(CInheritedSockets::Inspect(nListening, socket, strWhy)) << strWhy;
    EXPECT_EQ(socket.nFd, nListening);
    EXPECT_EQ(socket.endpoint.address().to_string(), "127.0.0.1");
    EXPECT_EQ(socket.endpoint.port(), ntohs(address.sin_port));

    int anPipe[2];
    ASSERT_EQ(::pipe(anPipe), 0);
    const int nUdp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const struct {
        int nFd;
        const char* pszWhy;
    } refused[] = {{anPipe[0], "not a socket"}, {nUdp, "not a stream socket"}};
    for (const auto& row : refused) {
        SCOPED_TRACE(row.pszWhy);
        EXPECT_FALSE(CInheritedSockets::Inspect(row.nFd, socket, strWhy));
        EXPECT_EQ(strWhy, row.pszWhy);
    }
    const int nFresh = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_FALSE(CInheritedSockets::Inspect(nFresh, socket, strWhy));
    EXPECT_EQ(strWhy, "not listening");
    for (const int nFd : {nListening, anPipe[0], anPipe[1], nUdp, nFresh}) {
        ::close(nFd);
    }
}

TEST(InheritedSockets, TakeHandsOutTheSocketOfAnAddressOnceAndGiveTakesItBack) {
    using boost::asio::ip::make_address;
    using boost::asio::ip::tcp;
    CInheritedSockets inherited;
    const tcp::endpoint first(make_address("127.0.0.1"), 8000);
    const tcp::endpoint second(make_address("::1"), 8000);
    const int nFirst = ::dup(STDIN_FILENO);
    const int nSecond = ::dup(STDIN_FILENO);
    inherited.Give(nFirst, first);
    inherited.Give(nSecond, second);
    EXPECT_EQ(inherited.Take(tcp::endpoint(make_address("127.0.0.1"), 8001)), -1);
    EXPECT_EQ(inherited.Take(first), nFirst);
    EXPECT_EQ(inherited.Take(first), -1);
    EXPECT_EQ(inherited.Unused().size(), 1u);
    inherited.Give(nFirst, first);
    EXPECT_EQ(inherited.Take(first), nFirst);
    ::close(nFirst);
    // The one left is closed with the set.
}

}  // namespace
}  // namespace host
