// The worker's side of a client connection against a stand-in for its I/O
// thread: which response bytes wait to be gathered and when they become due,
// that a slow or vanished client never blocks the writer for long, and the
// body reads that serve what the I/O thread gathered before the call.
#include "ClientChannel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeIoThread.h"

namespace host {
namespace {

using namespace std::chrono_literals;

constexpr char kHeader[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";

SChannelSettings Settings(std::chrono::microseconds writeTimeout = 1s, size_t nMemory = 256 * 1024,
                          uint64_t nLimit = 1ull << 30) {
    SChannelSettings settings;
    settings.response.nMemoryLimit = nMemory;
    settings.response.strTempFolder = ::testing::TempDir();
    settings.nResponseLimit = nLimit;
    settings.writeTimeout = writeTimeout;
    return settings;
}

std::unique_ptr<CSpillBuffer> NoBody() {
    return std::make_unique<CSpillBuffer>(SSpillSettings{});
}

bool Write(CClientChannel& channel, const std::string& str) {
    return channel.Write(str.data(), str.size());
}

// A channel and the I/O thread that drains it.
struct SConnection {
    explicit SConnection(const SChannelSettings& settings, CPushTimer* pTimer = nullptr)
        : channel(settings, NoBody(), io.Wake(), pTimer) {
        io.Attach(&channel);
    }
    ~SConnection() { io.Detach(); }
    CFakeIoThread io;
    CClientChannel channel;
};

TEST(ClientChannelTest, HoldsWritesUntilAGatherIsFullOrFlushed) {
    CPushTimer timer(std::chrono::duration_cast<std::chrono::microseconds>(60s));
    SConnection c(Settings(), &timer);

    // A small response waits whole, header lines and body alike.
    ASSERT_TRUE(Write(c.channel, "HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(Write(c.channel, "Content-Length: 6\r\n"));
    ASSERT_TRUE(Write(c.channel, "\r\n"));
    ASSERT_TRUE(Write(c.channel, "abc"));
    EXPECT_EQ(c.io.Received(50ms), "");
    EXPECT_EQ(c.io.DrainWakes(), 0u);
    EXPECT_TRUE(c.channel.Flush());
    EXPECT_EQ(c.io.Received(50ms), std::string(kHeader) + "abc");

    // A full gather is due at once.
    const std::string strFull(kResponseGatherSize - 1, 'g');
    ASSERT_TRUE(Write(c.channel, "d"));
    EXPECT_EQ(c.io.Received(50ms).size(), sizeof kHeader - 1 + 3);
    ASSERT_TRUE(Write(c.channel, strFull));
    EXPECT_EQ(c.io.Received(50ms), std::string(kHeader) + "abcd" + strFull);
    c.channel.EndCall();
}

TEST(ClientChannelTest, WithoutATimerOnlyTheHeaderBlockWaits) {
    SConnection c(Settings());
    ASSERT_TRUE(Write(c.channel, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n"));
    EXPECT_EQ(c.io.Received(50ms), "");
    ASSERT_TRUE(Write(c.channel, "\r\n"));
    EXPECT_EQ(c.io.Received(50ms), kHeader);
    ASSERT_TRUE(Write(c.channel, "abc"));
    ASSERT_TRUE(Write(c.channel, "def"));
    EXPECT_EQ(c.io.Received(50ms), std::string(kHeader) + "abcdef");
}

TEST(ClientChannelTest, AtAStopTheHeadGetsConnectionCloseUnlessItSaysSo) {
    // Each answer's whole size ends the wait; this bounds it on a busy machine.
    constexpr std::chrono::milliseconds kArrival{2000};
    // The head cut into three writes at every pair of points, the blank
    // line's bytes among them: the field goes in once, before the blank line.
    struct SHeadCase {
        const char* pszName;
        std::string strHead;
        bool bAsk;
        std::string strSent;
    };
    const std::string strPlain = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    const std::string strClosing =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n";
    const std::string strSaysClose =
        "HTTP/1.1 200 OK\r\nconnection: Keep-Alive, CLOSE\r\nContent-Length: 2\r\n\r\n";
    const std::string strOtherToken =
        "HTTP/1.1 200 OK\r\nConnection: closed\r\nX-Connection: close\r\n\r\n";
    const std::vector<SHeadCase> rows = {
        {"not asked", strPlain, false, strPlain},
        {"asked", strPlain, true, strClosing},
        {"asked, the extension says close", strSaysClose, true, strSaysClose},
        {"asked, close only in another token or field", strOtherToken, true,
         "HTTP/1.1 200 OK\r\nConnection: closed\r\nX-Connection: close\r\n"
         "Connection: close\r\n\r\n"},
    };
    for (const SHeadCase& row : rows) {
        const std::string strWritten = row.strHead + "ok";
        for (size_t nFirst = 1; nFirst < strWritten.size(); ++nFirst) {
            for (size_t nSecond = nFirst; nSecond < strWritten.size(); ++nSecond) {
                SCOPED_TRACE(std::string(row.pszName) + " at " + std::to_string(nFirst) + ", " +
                             std::to_string(nSecond));
                SConnection c(Settings());
                if (row.bAsk) {
                    c.channel.AskClose();
                }
                ASSERT_TRUE(Write(c.channel, strWritten.substr(0, nFirst)));
                if (nSecond > nFirst) {
                    ASSERT_TRUE(Write(c.channel, strWritten.substr(nFirst, nSecond - nFirst)));
                }
                ASSERT_TRUE(Write(c.channel, strWritten.substr(nSecond)));
                c.channel.EndCall();
                EXPECT_EQ(c.io.Received(kArrival, row.strSent.size() + 2), row.strSent + "ok");
                EXPECT_EQ(c.channel.SaysClose(), row.bAsk);
                EXPECT_EQ(c.channel.StatusCode(), 200u);
                EXPECT_EQ(c.channel.BytesWritten(), row.strSent.size() + 2);
            }
        }
    }
}

TEST(ClientChannelTest, TheTimerMakesEachHoldThatNothingFollowsDue) {
    CPushTimer timer(1ms);
    SConnection c(Settings(), &timer);
    ASSERT_TRUE(Write(c.channel, kHeader));
    ASSERT_TRUE(Write(c.channel, "abc"));
    const std::string strFirst = std::string(kHeader) + "abc";
    EXPECT_EQ(c.io.Received(2000ms, strFirst.size()), strFirst);
    c.io.TakeReceived();
    // Pauses long enough for the timer to fall asleep between holds.
    for (const char* pszBlock : {"def", "ghi", "jkl"}) {
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(Write(c.channel, pszBlock));
        EXPECT_EQ(c.io.Received(2000ms, 3), pszBlock);
        c.io.TakeReceived();
    }
    c.channel.EndCall();
}

TEST(ClientChannelTest, SmallWritesAreGatheredIntoFewDrains) {
    // Not one wake of the I/O thread per write: a drain is asked for when a
    // gather is full, and writes made while it runs join the next.
    CPushTimer timer(std::chrono::duration_cast<std::chrono::microseconds>(60s));
    SConnection c(Settings(), &timer);
    ASSERT_TRUE(Write(c.channel, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n"));
    const std::string strBlock(1024, 'b');
    for (int i = 0; i < 1024; ++i) {
        ASSERT_TRUE(Write(c.channel, strBlock));
    }
    c.channel.EndCall();
    c.io.CallReturned();
    EXPECT_EQ(c.io.Received(200ms, 1048576 + 44).size(), 1048576u + 44);
    EXPECT_LE(c.io.DrainWakes(), 1048576 / kResponseGatherSize + 2);
}

TEST(ClientChannelTest, ASlowClientDoesNotHoldTheWriterAndGetsEveryByteInOrder) {
    // 2 MiB for a client that takes at most 64 KiB each 20 ms: once it took
    // nothing for the grace time, the bytes past the memory bound go to a
    // file, and the writer is done long before the client.
    CPushTimer timer(1ms);
    SConnection c(Settings(5s, 64 * 1024), &timer);
    c.io.SetWriteDelay(20ms);
    std::string strExpected = kHeader;
    const auto block = [](int i) {
        return std::string(static_cast<size_t>(1 + i * 7919 % 3000),
                           static_cast<char>('A' + i % 26));
    };
    for (int i = 0; strExpected.size() < 2 * 1024 * 1024; ++i) {
        strExpected += block(i);
    }
    const auto tStart = std::chrono::steady_clock::now();
    bool bWritten = Write(c.channel, kHeader);
    size_t nWritten = sizeof kHeader - 1;
    bool bSpilled = false;
    for (int i = 0; bWritten && nWritten < strExpected.size(); ++i) {
        const std::string str = block(i);
        bWritten = Write(c.channel, str);
        nWritten += str.size();
        bSpilled = bSpilled || c.channel.Response().BytesInFile() > 0;
    }
    const auto tWritten = std::chrono::steady_clock::now() - tStart;
    c.channel.EndCall();
    c.io.CallReturned();
    EXPECT_TRUE(bWritten);
    EXPECT_TRUE(bSpilled);
    const std::string strGot = c.io.Received(5s, strExpected.size());
    const auto tReceived = std::chrono::steady_clock::now() - tStart;
    EXPECT_LT(tWritten * 4, tReceived);
    EXPECT_EQ(strGot.size(), strExpected.size());
    EXPECT_TRUE(strGot == strExpected);
}

TEST(ClientChannelTest, AtItsLimitAWriteWaitsForTheClientAndFailsWhenItTakesNothing) {
    SConnection c(Settings(100ms, 64 * 1024, 120 * 1024));
    c.io.SetPaused(true);
    ASSERT_TRUE(Write(c.channel, kHeader));
    const std::string strBlock(50 * 1024, 'x');
    EXPECT_TRUE(Write(c.channel, strBlock));
    EXPECT_TRUE(Write(c.channel, strBlock));
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(Write(c.channel, strBlock));  // past the limit, and nobody reads
    EXPECT_GE(std::chrono::steady_clock::now() - tStart, 90ms);
    EXPECT_TRUE(c.channel.Failed());
    EXPECT_FALSE(Write(c.channel, "more"));
    c.io.SetPaused(false);
}

TEST(ClientChannelTest, AtItsLimitAWriteGoesOnAsTheClientTakesBytes) {
    SConnection c(Settings(1s, 16 * 1024, 64 * 1024));
    c.io.SetWriteDelay(2ms);
    std::string strExpected;
    bool bWritten = true;
    for (int i = 0; i < 40 && bWritten; ++i) {
        const std::string str(10 * 1024, static_cast<char>('a' + i % 26));
        strExpected += str;
        bWritten = Write(c.channel, str);
    }
    EXPECT_TRUE(bWritten);
    EXPECT_LE(c.channel.Response().Size(), 64u * 1024);
    c.channel.EndCall();
    c.io.CallReturned();
    EXPECT_TRUE(c.io.Received(1s, strExpected.size()) == strExpected);
}

TEST(ClientChannelTest, OnceTheClientIsGoneWritesFail) {
    CPushTimer timer(1ms);
    SConnection c(Settings(), &timer);
    ASSERT_TRUE(Write(c.channel, kHeader));
    ASSERT_TRUE(Write(c.channel, "abc"));
    EXPECT_EQ(c.io.Received(50ms), std::string(kHeader) + "abc");
    c.io.FailNextWrite();
    // Held, then found failed by the drain the timer asks for.
    EXPECT_TRUE(Write(c.channel, "def"));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(Write(c.channel, "more"));
    EXPECT_TRUE(c.channel.Failed());
    EXPECT_FALSE(c.channel.Flush());
    char buffer[4];
    EXPECT_EQ(c.channel.Read(buffer, sizeof buffer), -1);
    c.channel.EndCall();
}

// A channel whose writer may send on a socket itself; the peer plays the client.
struct SSocketConnection {
    explicit SSocketConnection(CPushTimer* pTimer, int nSendBuffer = 0)
        : nSockets(MakePair(nSendBuffer)),
          channel(WithSocket(Settings(), nSockets.first), NoBody(), io.Wake(), pTimer) {
        io.Attach(&channel);
    }
    ~SSocketConnection() {
        io.Detach();
        ::close(nSockets.first);
        if (nSockets.second >= 0) {
            ::close(nSockets.second);
        }
    }
    static std::pair<int, int> MakePair(int nSendBuffer) {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        if (nSendBuffer > 0) {
            ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &nSendBuffer, sizeof nSendBuffer);
        }
        return {fds[0], fds[1]};
    }
    static SChannelSettings WithSocket(SChannelSettings settings, int nSocket) {
        settings.nClientSocket = nSocket;
        return settings;
    }
    // What the client can read now.
    std::string Read() {
        std::string str;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(nSockets.second, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                return str;
            }
            str.append(buffer, static_cast<size_t>(n));
        }
    }
    void CloseClient() {
        ::close(nSockets.second);
        nSockets.second = -1;
    }
    std::pair<int, int> nSockets;
    CFakeIoThread io;
    CClientChannel channel;
};

TEST(ClientChannelTest, TheWriterSendsDueBytesItselfWhenTheSocketTakesThem) {
    CPushTimer timer(std::chrono::duration_cast<std::chrono::microseconds>(60s));
    SSocketConnection c(&timer);
    ASSERT_TRUE(Write(c.channel, "HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(Write(c.channel, "Content-Length: 6\r\n\r\n"));
    ASSERT_TRUE(Write(c.channel, "abc"));
    EXPECT_EQ(c.Read(), "");  // held, as without a socket
    // A full gather leaves at once, from the writer's own thread.
    const std::string strFull(kResponseGatherSize, 'g');
    ASSERT_TRUE(Write(c.channel, strFull));
    EXPECT_EQ(c.Read(), std::string(kHeader) + "abc" + strFull);
    // The call's end sends what is held.
    ASSERT_TRUE(Write(c.channel, "def"));
    c.channel.EndCall();
    EXPECT_EQ(c.Read(), "def");
    EXPECT_EQ(c.io.DrainWakes(), 0u);
    EXPECT_EQ(c.io.Received(20ms), "");
    EXPECT_TRUE(c.channel.Response().Drained());
}

TEST(ClientChannelTest, WhatAFullSocketLeavesGoesToTheIoThreadWithoutHoldingTheWriter) {
    // The client reads nothing: the socket takes a part, the rest waits for
    // the I/O thread, which is asked once, and the writer is done long before
    // the client reads.
    CPushTimer timer(1ms);
    SSocketConnection c(&timer, 16 * 1024);
    c.io.SetPaused(true);
    std::string strExpected = kHeader;
    for (int i = 0; strExpected.size() < 1024 * 1024; ++i) {
        strExpected += std::string(1000, static_cast<char>('a' + i % 26));
    }
    const auto tStart = std::chrono::steady_clock::now();
    bool bWritten = true;
    for (size_t n = 0; bWritten && n < strExpected.size(); n += 1000) {
        bWritten =
            c.channel.Write(strExpected.data() + n, std::min<size_t>(1000, strExpected.size() - n));
    }
    c.channel.EndCall();
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, 1s);
    EXPECT_TRUE(bWritten);
    EXPECT_EQ(c.io.DrainWakes(), 1u);
    const std::string strInPlace = c.Read();
    EXPECT_GT(strInPlace.size(), 0u);
    EXPECT_LT(strInPlace.size(), strExpected.size());
    c.io.SetPaused(false);
    c.io.CallReturned();
    const std::string strRest = c.io.Received(200ms, strExpected.size() - strInPlace.size());
    EXPECT_TRUE(strInPlace + strRest == strExpected);
}

TEST(ClientChannelTest, AClientGoneUnderAnInPlaceSendFailsTheWrites) {
    CPushTimer timer(std::chrono::duration_cast<std::chrono::microseconds>(60s));
    SSocketConnection c(&timer);
    c.CloseClient();
    // No SIGPIPE: the send says the client is gone, and writes fail from then on.
    ASSERT_TRUE(Write(c.channel, kHeader));
    EXPECT_FALSE(c.channel.Flush());
    EXPECT_TRUE(c.channel.Failed());
    EXPECT_FALSE(Write(c.channel, "more"));
    EXPECT_EQ(c.io.DrainWakes(), 0u);
    c.channel.EndCall();
}

// The body as the I/O thread gathered it before the call, past its memory
// bound in a file when large, and the extension reads it.
struct SBodyConnection {
    explicit SBodyConnection(const std::string& strReceived)
        : channel(
              Settings(),
              [&] {
                  SSpillSettings spill;
                  spill.nMemoryLimit = kBodyMemoryPerRequest;
                  spill.strTempFolder = ::testing::TempDir();
                  auto p = std::make_unique<CSpillBuffer>(spill);
                  p->Append(strReceived.data(), strReceived.size());
                  return p;
              }(),
              io.Wake()) {
        io.Attach(&channel);
    }
    ~SBodyConnection() { io.Detach(); }
    CFakeIoThread io;
    CClientChannel channel;
};

TEST(ClientChannelTest, BodyReadsServeTheGatheredBodyAndStopAtTheEnd) {
    struct SRow {
        const char* pszName;
        std::string strBody;
        size_t nPiece;
    } rows[] = {
        {"small, in odd pieces", "abcdef", 4},
        {"past the memory bound, from the file", std::string(3 * kBodyMemoryPerRequest + 7, 'f'),
         kReadChunk},
        {"none", "", 16},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        SBodyConnection c(row.strBody);
        EXPECT_EQ(c.channel.UnreadBody(), row.strBody.size());
        std::string strBody;
        std::string strBuffer(row.nPiece, '\0');
        for (;;) {
            const long n = c.channel.Read(strBuffer.data(), strBuffer.size());
            ASSERT_GE(n, 0);
            if (n == 0) {
                break;
            }
            ASSERT_LE(static_cast<size_t>(n), row.nPiece);
            strBody.append(strBuffer.data(), static_cast<size_t>(n));
        }
        EXPECT_TRUE(strBody == row.strBody) << strBody.size() << " bytes";
        EXPECT_EQ(c.channel.UnreadBody(), 0u);
        char extra[4];
        EXPECT_EQ(c.channel.Read(extra, sizeof extra), 0);  // the end stays the end
        EXPECT_FALSE(c.channel.Failed());
        EXPECT_EQ(c.io.DrainWakes(), 0u);
    }
}

TEST(ClientChannelTest, AnAbandonedCallsBodyReadsFailAtTheEndOfWhatIsHere) {
    SBodyConnection c("abc");
    char buffer[8];
    ASSERT_EQ(c.channel.Read(buffer, 2), 2);
    c.channel.Body().Fail();  // the executor gives the call up while its worker reads
    EXPECT_TRUE(c.channel.Failed());
    EXPECT_EQ(c.channel.Read(buffer, sizeof buffer), 1);
    EXPECT_EQ(c.channel.Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(c.channel.UnreadBody(), 0u);
}

}  // namespace
}  // namespace host
