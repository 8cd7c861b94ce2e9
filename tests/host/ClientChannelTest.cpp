// Response writes on a real loopback TCP connection: which bytes a worker holds
// back with MSG_MORE, and that each hold ends at a flush or by the push timer.
#include "ClientChannel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace host {
namespace {

using namespace std::chrono_literals;

constexpr char kHeader[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";

class ClientChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        const int nListen = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(nListen, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(nListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(nListen, 1), 0);
        socklen_t nLen = sizeof addr;
        ASSERT_EQ(::getsockname(nListen, reinterpret_cast<sockaddr*>(&addr), &nLen), 0);
        m_nClient = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(m_nClient, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        m_nServer = ::accept(nListen, nullptr, nullptr);
        ::close(nListen);
        ASSERT_GE(m_nServer, 0);
        // As the host sets up a client connection.
        const int nOn = 1;
        ::setsockopt(m_nServer, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
        ::fcntl(m_nServer, F_SETFL, ::fcntl(m_nServer, F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override {
        ::close(m_nClient);
        ::close(m_nServer);
    }

    // Everything the client receives until nMs pass without a byte.
    std::string Received(int nMs) const {
        std::string strGot;
        pollfd pfd{m_nClient, POLLIN, 0};
        char buffer[4096];
        while (::poll(&pfd, 1, nMs) > 0) {
            const ssize_t n = ::recv(m_nClient, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            strGot.append(buffer, static_cast<size_t>(n));
        }
        return strGot;
    }

    static bool Write(CClientChannel& channel, const std::string& str) {
        return channel.Write(str.data(), str.size());
    }

    // Sends a header block and the first body bytes, then the client resets, so
    // the next send to it fails at once.
    void StartResponseThenResetTheClient(CClientChannel& channel) {
        ASSERT_TRUE(Write(channel, kHeader));
        ASSERT_TRUE(Write(channel, "abc"));
        EXPECT_EQ(Received(50), std::string(kHeader) + "abc");
        const linger reset{1, 0};
        ASSERT_EQ(::setsockopt(m_nClient, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        ::close(m_nClient);
        m_nClient = ::socket(AF_INET, SOCK_STREAM, 0);
        std::this_thread::sleep_for(20ms);
    }

    int m_nClient = -1;
    int m_nServer = -1;
};

TEST_F(ClientChannelTest, HoldsAllButTheFirstBodyWriteUntilFlushed) {
    CPushTimer timer(std::chrono::duration_cast<std::chrono::microseconds>(60s));
    CClientChannel channel(m_nServer, 1, 1, &timer);

    // The header lines alone, without body bytes, wait.
    ASSERT_TRUE(Write(channel, "HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(Write(channel, "Content-Length: 6\r\n"));
    ASSERT_TRUE(Write(channel, "\r\n"));
    EXPECT_EQ(Received(50), "");

    // The first body write takes them along.
    ASSERT_TRUE(Write(channel, "abc"));
    EXPECT_EQ(Received(50), std::string(kHeader) + "abc");

    // Later body writes wait for more, up to the flush.
    ASSERT_TRUE(Write(channel, "def"));
    EXPECT_EQ(Received(50), "");
    channel.Flush();
    EXPECT_EQ(Received(50), "def");
}

TEST_F(ClientChannelTest, WithoutATimerOnlyTheHeaderBlockWaits) {
    CClientChannel channel(m_nServer, 1, 1);
    ASSERT_TRUE(Write(channel, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n"));
    EXPECT_EQ(Received(50), "");
    ASSERT_TRUE(Write(channel, "\r\n"));
    EXPECT_EQ(Received(50), kHeader);
    ASSERT_TRUE(Write(channel, "abc"));
    ASSERT_TRUE(Write(channel, "def"));
    EXPECT_EQ(Received(50), "abcdef");
}

TEST_F(ClientChannelTest, TheTimerPushesEachHoldThatNothingFollows) {
    CPushTimer timer(1ms);
    CClientChannel channel(m_nServer, 1, 1, &timer);
    ASSERT_TRUE(Write(channel, kHeader));
    ASSERT_TRUE(Write(channel, "abc"));
    EXPECT_EQ(Received(10), std::string(kHeader) + "abc");
    // Pauses long enough for the timer to fall asleep between holds; the kernel
    // alone would keep each block for 200 ms.
    for (const char* pszBlock : {"def", "ghi", "jkl"}) {
        std::this_thread::sleep_for(20ms);
        const auto tStart = std::chrono::steady_clock::now();
        ASSERT_TRUE(Write(channel, pszBlock));
        std::string strGot;
        while (strGot.size() < 3 && std::chrono::steady_clock::now() - tStart < 150ms)
            strGot += Received(5);
        EXPECT_EQ(strGot, pszBlock);
    }
    channel.Flush();
}

TEST_F(ClientChannelTest, ABodyInManyWritesArrivesWholeThroughAFullSocket) {
    // A small send buffer and a client that starts reading late: the gathered
    // sends fill the socket and go out in pieces.
    const int nSmall = 16384;
    ::setsockopt(m_nServer, SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof nSmall);
    ::setsockopt(m_nClient, SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof nSmall);
    CPushTimer timer(1ms);
    CClientChannel channel(m_nServer, 1, 5, &timer);

    // Blocks of varying size, each filled with a letter of its own.
    const auto block = [](int i) {
        return std::string(static_cast<size_t>(1 + i * 7 % 1500), static_cast<char>('A' + i % 26));
    };
    constexpr int kBlocks = 300;
    std::string strExpected = kHeader;
    for (int i = 0; i < kBlocks; ++i)
        strExpected += block(i);
    bool bWritten = true;
    std::thread writer([&] {
        bWritten = bWritten && Write(channel, kHeader);
        for (int i = 0; i < kBlocks; ++i)
            bWritten = bWritten && Write(channel, block(i));
        bWritten = bWritten && channel.Flush();
    });
    std::this_thread::sleep_for(100ms);
    std::string strGot;
    while (strGot.size() < strExpected.size()) {
        const std::string strMore = Received(200);
        if (strMore.empty())
            break;
        strGot += strMore;
    }
    writer.join();
    EXPECT_TRUE(bWritten);
    EXPECT_EQ(strGot.size(), strExpected.size());
    EXPECT_TRUE(strGot == strExpected);
}

TEST_F(ClientChannelTest, AHeldWriteToAClientThatLeftFailsAtTheFlush) {
    CPushTimer timer(std::chrono::duration_cast<std::chrono::microseconds>(60s));
    CClientChannel channel(m_nServer, 1, 1, &timer);
    StartResponseThenResetTheClient(channel);
    EXPECT_TRUE(Write(channel, "def"));  // held: nothing tried yet
    EXPECT_FALSE(channel.Flush());
    EXPECT_TRUE(channel.Failed());
    EXPECT_FALSE(Write(channel, "more"));
}

TEST_F(ClientChannelTest, AHeldWriteThatTheTimerFailsToSendFailsTheNextWrite) {
    CPushTimer timer(1ms);
    CClientChannel channel(m_nServer, 1, 1, &timer);
    StartResponseThenResetTheClient(channel);
    EXPECT_TRUE(Write(channel, "def"));
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(Write(channel, "more"));
    EXPECT_TRUE(channel.Failed());
    EXPECT_FALSE(channel.Flush());
}

}  // namespace
}  // namespace host
