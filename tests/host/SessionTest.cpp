// One HTTP/1.1 connection served by a session in memory: a client of the
// test's own sends scripted bytes over a loopback TCP pair, and extensions
// written here answer. Keep or close, pipelining, 100-continue, bodies left
// unread, read slowly or sent slowly (gathered before the call), a client that
// leaves mid-answer, the idle, header and body time-outs (short ones, set by
// the test), and the stop.
#include "ClientConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/executor_work_guard.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "AccessLog.h"
#include "HostMetrics.h"
#include "MemoryBudget.h"
#include "PushTimer.h"
#include "TestExtensions.h"
#include "WorkerPool.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Answer;

const std::string k502 =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 16\r\n"
    "Connection: close\r\n\r\n502 Bad Gateway\n";

DWORD WINAPI AnswersAndCloses(EXTENSION_CONTROL_BLOCK* pECB) {
    return test::WriteAll(pECB, Answer(pECB->lpszPathInfo)) ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
}

// Writes 1 MiB blocks until a write fails, which it notes.
std::atomic<bool> g_bWriteFailed{false};
DWORD WINAPI WritesUntilTheClientGoes(EXTENSION_CONTROL_BLOCK* pECB) {
    const std::string strBlock(1 << 20, 'w');
    bool bWritten = test::WriteAll(pECB, "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
    for (int i = 0; bWritten && i < 1024; ++i) {
        bWritten = test::WriteAll(pECB, strBlock);
    }
    g_bWriteFailed = !bWritten;
    return HSE_STATUS_ERROR;
}

// 16 MiB, more than the socket buffers hold, without reading the body.
constexpr size_t kLongAnswer = 16 << 20;
DWORD WINAPI AnswersLongIgnoringTheBody(EXTENSION_CONTROL_BLOCK* pECB) {
    bool bWritten = test::WriteAll(
        pECB, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLongAnswer) + "\r\n\r\n");
    const std::string strBlock(1 << 20, 'l');
    for (size_t n = 0; bWritten && n < kLongAnswer; n += strBlock.size()) {
        bWritten = test::WriteAll(pECB, strBlock);
    }
    return bWritten ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : HSE_STATUS_ERROR;
}

// Sleeps for g_callTime, then answers its path and keeps the connection.
std::chrono::milliseconds g_callTime{0};
DWORD WINAPI SleepsThenEchoes(EXTENSION_CONTROL_BLOCK* pECB) {
    std::this_thread::sleep_for(g_callTime);
    return test::EchoPath(pECB);
}

// What the last call of RecordsTheBody saw: when it ran, the read-ahead, the
// total, the body byte for byte (lpbData then ReadClient), and the body memory
// the host held as it began.
struct SBodySeen {
    unsigned nCalls = 0;
    Clock::time_point tCalled;
    Clock::time_point tEnded;
    DWORD cbAvailable = 0;
    DWORD cbTotalBytes = 0;
    std::string strBody;
    bool bRead = false;
    size_t nBodyMemory = 0;
};
std::mutex g_seenMutex;
SBodySeen g_seen;
std::atomic<unsigned> g_nBodyCallsBegun{0};
const CMemoryBudget* g_pBodyBudget = nullptr;

DWORD WINAPI RecordsTheBody(EXTENSION_CONTROL_BLOCK* pECB) {
    ++g_nBodyCallsBegun;
    SBodySeen seen;
    seen.tCalled = Clock::now();
    seen.nBodyMemory = g_pBodyBudget ? g_pBodyBudget->Used() : 0;
    seen.cbAvailable = pECB->cbAvailable;
    seen.cbTotalBytes = pECB->cbTotalBytes;
    seen.bRead = test::ReadBody(pECB, seen.strBody);
    seen.tEnded = Clock::now();
    const std::string strAnswer = Answer(std::to_string(seen.strBody.size()));
    {
        std::lock_guard lock(g_seenMutex);
        seen.nCalls = g_seen.nCalls + 1;
        g_seen = std::move(seen);
    }
    return test::WriteAll(pECB, strAnswer) ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : HSE_STATUS_ERROR;
}

SBodySeen BodySeen() {
    std::lock_guard lock(g_seenMutex);
    return g_seen;
}

// Sleeps for g_callTime, then answers its path saying close itself, and asks
// to keep the connection all the same.
DWORD WINAPI SleepsThenSaysClose(EXTENSION_CONTROL_BLOCK* pECB) {
    std::this_thread::sleep_for(g_callTime);
    return test::WriteAll(pECB,
                          "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n/a")
               ? HSE_STATUS_SUCCESS_AND_KEEP_CONN
               : HSE_STATUS_ERROR;
}

// The same as SleepsThenEchoes, its head cut before the blank line's line feed.
DWORD WINAPI SleepsThenEchoesInPieces(EXTENSION_CONTROL_BLOCK* pECB) {
    std::this_thread::sleep_for(g_callTime);
    const std::string strAnswer = Answer(pECB->lpszPathInfo);
    const size_t nCut = strAnswer.find("\r\n\r\n") + 3;
    return test::WriteAll(pECB, strAnswer.substr(0, nCut)) &&
                   test::WriteAll(pECB, strAnswer.substr(nCut))
               ? HSE_STATUS_SUCCESS_AND_KEEP_CONN
               : HSE_STATUS_ERROR;
}

// An answer of Answer's that tells the client the close.
std::string ClosingAnswer(std::string_view strBody) {
    std::string str = Answer(strBody);
    str.insert(str.find("\r\n\r\n") + 2, "Connection: close\r\n");
    return str;
}

// The client: a plain socket, read with a time limit.
class CClient {
public:
    enum class EEnd { Closed, Reset, Open };

    explicit CClient(int nFd) : m_nFd(nFd) {}
    ~CClient() { Close(); }
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    void Send(std::string_view str) {
        while (!str.empty()) {
            const ssize_t n = ::send(m_nFd, str.data(), str.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << "send: " << errno;
            str.remove_prefix(static_cast<size_t>(n));
        }
    }

    // What came until nSize bytes did, the server ended the stream, or the wait passed.
    std::string Read(size_t nSize, std::chrono::milliseconds wait = 3s) {
        EEnd eEnd = EEnd::Open;
        return ReadUntil(nSize, wait, eEnd);
    }
    // Everything until the server ends the stream, and how it ended it.
    std::string ReadToEnd(EEnd& eEnd, std::chrono::milliseconds wait = 3s) {
        return ReadUntil(SIZE_MAX, wait, eEnd);
    }
    // Nothing came and the stream stays open for the wait.
    bool StaysOpen(std::chrono::milliseconds wait = 100ms) {
        EEnd eEnd = EEnd::Open;
        return ReadUntil(1, wait, eEnd).empty() && eEnd == EEnd::Open;
    }

    // The client's end of the stream, reading on.
    void EndSending() { ::shutdown(m_nFd, SHUT_WR); }

    void Close() {
        if (m_nFd >= 0) {
            ::close(m_nFd);
            m_nFd = -1;
        }
    }

private:
    std::string ReadUntil(size_t nSize, std::chrono::milliseconds wait, EEnd& eEnd) {
        std::string str;
        const auto tEnd = Clock::now() + wait;
        eEnd = EEnd::Open;
        while (str.size() < nSize) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now());
            pollfd pfd{m_nFd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) != 1) {
                break;
            }
            char buffer[65536];
            const ssize_t n = ::recv(m_nFd, buffer, std::min(sizeof buffer, nSize - str.size()), 0);
            if (n <= 0) {
                eEnd = n == 0 ? EEnd::Closed : EEnd::Reset;
                break;
            }
            str.append(buffer, static_cast<size_t>(n));
        }
        return str;
    }

    int m_nFd;
};

class SessionTest : public ::testing::Test {
protected:
    SessionTest()
        : m_pushTimer(kResponseHoldLimit),
          m_pool([] {
              SPoolSettings settings;
              settings.nMinThreads = 4;
              settings.nMaxThreads = 4;
              settings.nQueueLimit = 16;
              return settings;
          }()),
          m_services{
              .settings = {},
              .limits = {},
              .call = {.settings = {}, .extension = {}, .pool = m_pool, .pPushTimer = &m_pushTimer},
              .metrics = m_metrics,
              .accessLog = m_accessLog,
              .bStopping = m_bStopping,
              .fnUnregister =
                  [this](CClientConnection*) {
                      std::lock_guard lock(m_mutex);
                      ++m_nEnded;
                      m_cv.notify_all();
                  },
              .fnCurrent = {}},
          m_work(boost::asio::make_work_guard(m_io)),
          m_thread([this] { m_io.run(); }) {
        m_services.settings.tlsHandshakeTimeout = 2s;
        m_services.settings.headerTimeout = 2s;
        m_services.settings.idleTimeout = 2s;
        m_services.settings.nMaxConnections = 16;
        m_services.limits.nMaxRequestLine = 8192;
        m_services.limits.nMaxHeaderBlock = 16384;
        m_services.limits.nMaxBody = 64 << 20;
        m_services.limits.nReadAhead = kReadAheadSize;
        m_services.limits.body.nMemoryLimit = kBodyMemoryPerRequest;
        m_services.limits.body.strTempFolder = ::testing::TempDir();
        m_services.call.settings.readTimeout = 2s;
        m_services.call.settings.writeTimeout = 2s;
        m_services.call.settings.nMaxResponseSpill = 1 << 30;
        m_services.call.settings.responseSpill.nMemoryLimit = 256 * 1024;
        m_services.call.settings.responseSpill.strTempFolder = ::testing::TempDir();
    }

    ~SessionTest() override {
        m_clients.clear();
        const bool bEnded = WaitEnded(m_nStarted);
        EXPECT_TRUE(bEnded) << "a session outlived its client";
        m_pool.Stop();
        m_work.reset();
        if (!bEnded) {
            m_io.stop();
        }
        m_thread.join();
    }

    // A new connection, served by a session with the given extension.
    CClient& Connect(PFN_HTTPEXTENSIONPROC pfnProc) {
        m_services.call.extension.pfnHttpExtensionProc = pfnProc;
        using boost::asio::ip::tcp;
        tcp::acceptor acceptor(m_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        const int nFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(acceptor.local_endpoint().port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        tcp::socket socket(m_io);
        acceptor.accept(socket);
        auto pSession = std::make_shared<CClientConnection>(std::move(socket), nullptr, m_io,
                                                            m_idle, m_services);
        ++m_nStarted;
        m_connections.push_back(pSession);
        pSession->Start();
        return *m_clients.emplace_back(std::make_unique<CClient>(nFd));
    }

    // As the host stops (bHost; else as a listener a reload removed does): the
    // connections are asked to end.
    void Stop(bool bHost) {
        m_bStopping = bHost;
        for (const auto& pWeak : m_connections) {
            if (const auto pConnection = pWeak.lock()) {
                pConnection->Shutdown();
            }
        }
    }

    // Every session started so far has ended.
    bool WaitEnded(unsigned nSessions, std::chrono::milliseconds wait = 5s) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, wait, [&] { return m_nEnded >= nSessions; });
    }

    // Declared before the I/O context: sessions it still holds unregister as it goes.
    CIdleList m_idle;
    CHostMetrics m_metrics;
    CAccessLog m_accessLog;
    std::atomic<bool> m_bStopping{false};
    CPushTimer m_pushTimer;
    CWorkerPool m_pool;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    unsigned m_nEnded = 0;
    unsigned m_nStarted = 0;
    SSessionServices m_services;
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::thread m_thread;
    std::vector<std::unique_ptr<CClient>> m_clients;
    std::vector<std::weak_ptr<CClientConnection>> m_connections;
};

struct SKeepCase {
    const char* pszName;
    PFN_HTTPEXTENSIONPROC pfnProc;
    std::string strRequest;
    std::string strAnswer;
    bool bKept;
};

TEST_F(SessionTest, KeepsOrClosesTheConnectionAsTheRequestAndTheExtensionSay) {
    const SKeepCase rows[] = {
        {"HTTP/1.1", test::EchoPath, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", Answer("/a"), true},
        {"HTTP/1.0", test::EchoPath, "GET /a HTTP/1.0\r\n\r\n", Answer("/a"), false},
        {"HTTP/1.0 keep-alive", test::EchoPath, "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         Answer("/a"), true},
        {"Connection: close", test::EchoPath,
         "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", Answer("/a"), false},
        {"HSE_STATUS_SUCCESS", AnswersAndCloses, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", Answer("/a"),
         false},
        {"a failed call, answered 502", test::FailsSilently, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n",
         k502, false},
        {"OPTIONS *, answered by the host", test::EchoPath, "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 200 OK\r\nAllow: GET, HEAD, POST, PUT, DELETE, OPTIONS, PATCH\r\n"
         "Content-Length: 0\r\n\r\n",
         true},
        {"no Host, answered 400", test::EchoPath, "GET /a HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 16\r\n"
         "Connection: close\r\n\r\n400 Bad Request\n",
         false},
        {"a body the extension left, all in the read-ahead", test::IgnoresTheBody,
         "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", Answer("ignored"), true},
    };
    for (const SKeepCase& row : rows) {
        SCOPED_TRACE(row.pszName);
        CClient& client = Connect(row.pfnProc);
        client.Send(row.strRequest);
        EXPECT_EQ(client.Read(row.strAnswer.size()), row.strAnswer);
        if (row.bKept) {
            // The next request on the same connection is served.
            const std::string strNext = "GET /again HTTP/1.1\r\nHost: h\r\n\r\n";
            client.Send(strNext);
            const std::string strExpected =
                row.pfnProc == test::EchoPath ? Answer("/again") : Answer("ignored");
            EXPECT_EQ(client.Read(strExpected.size()), strExpected);
            EXPECT_TRUE(client.StaysOpen());
        } else {
            CClient::EEnd eEnd = CClient::EEnd::Open;
            EXPECT_EQ(client.ReadToEnd(eEnd), "");
            EXPECT_EQ(eEnd, CClient::EEnd::Closed);
        }
    }
}

TEST_F(SessionTest, PipelinedRequestsAreAnsweredInOrder) {
    CClient& client = Connect(test::EchoPath);
    client.Send(
        "GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n"
        "GET /three HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\nGET /never HTTP/1.1\r\n\r\n");
    CClient::EEnd eEnd = CClient::EEnd::Open;
    EXPECT_EQ(client.ReadToEnd(eEnd), Answer("/one") + Answer("/two") + Answer("/three"));
    EXPECT_EQ(eEnd, CClient::EEnd::Closed);
}

TEST_F(SessionTest, ABodyWaitingFor100ContinueComesAfterIt) {
    CClient& client = Connect(test::EchoBody);
    client.Send("POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    const std::string strContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_EQ(client.Read(strContinue.size()), strContinue);
    client.Send("hello");
    EXPECT_EQ(client.Read(Answer("hello").size()), Answer("hello"));
    EXPECT_TRUE(client.StaysOpen());
}

TEST_F(SessionTest, ABodyLeftUnreadIsDroppedAndTheConnectionEndsCleanly) {
    // Past the read-ahead and the body's memory, sent whole before the client
    // reads: the answer reaches it whole, no reset destroys it, and the
    // request behind the body is not taken for one.
    CClient& client = Connect(test::IgnoresTheBody);
    const std::string strBody(1 << 20, 'u');
    std::thread sender([&] {
        client.Send(
            "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(strBody.size()) +
            "\r\n\r\n" + strBody + "GET /behind HTTP/1.1\r\nHost: h\r\n\r\n");
    });
    sender.join();
    CClient::EEnd eEnd = CClient::EEnd::Open;
    EXPECT_EQ(client.ReadToEnd(eEnd), Answer("ignored"));
    EXPECT_EQ(eEnd, CClient::EEnd::Closed);
}

TEST_F(SessionTest, ALongAnswerLeavesWhileTheBodyItLeftIsDropped) {
    // Neither fits the socket buffers: a client that sends its whole body
    // before it reads would wait for the host as the host waits for it,
    // unless the host reads the body whole before the answer leaves.
    CClient& client = Connect(AnswersLongIgnoringTheBody);
    const std::string strBody(16 << 20, 'u');
    std::thread sender([&] {
        client.Send("POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                    std::to_string(strBody.size()) + "\r\n\r\n" + strBody);
    });
    sender.join();
    CClient::EEnd eEnd = CClient::EEnd::Open;
    const std::string strGot = client.ReadToEnd(eEnd, 5s);
    const std::string strHead =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLongAnswer) + "\r\n\r\n";
    EXPECT_EQ(strGot.size(), strHead.size() + kLongAnswer);
    EXPECT_EQ(strGot.substr(0, strHead.size()), strHead);
    EXPECT_EQ(eEnd, CClient::EEnd::Closed);
}

TEST_F(SessionTest, ABodyReadSlowlyOrSentSlowlyArrivesWhole) {
    std::string strBody;
    for (int i = 0; strBody.size() < 300 * 1024; ++i) {
        strBody += std::to_string(i) + ",";
    }
    const std::string strHead =
        "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(strBody.size()) +
        "\r\n\r\n";
    {
        SCOPED_TRACE("read slowly");
        CClient& client = Connect(test::EchoBodySlowly);
        std::thread sender([&] { client.Send(strHead + strBody); });
        EXPECT_TRUE(client.Read(Answer(strBody).size(), 5s) == Answer(strBody));
        sender.join();
        EXPECT_TRUE(client.StaysOpen());
    }
    {
        SCOPED_TRACE("sent slowly");
        CClient& client = Connect(test::EchoBody);
        client.Send(strHead);
        for (size_t n = 0; n < strBody.size(); n += 32 * 1024) {
            std::this_thread::sleep_for(10ms);
            client.Send(std::string_view(strBody).substr(n, 32 * 1024));
        }
        EXPECT_TRUE(client.Read(Answer(strBody).size(), 5s) == Answer(strBody));
        EXPECT_TRUE(client.StaysOpen());
    }
    // Every byte each way is counted once.
    m_clients.clear();
    ASSERT_TRUE(WaitEnded(m_nStarted));
    const CHostMetrics::SSnapshot counts = m_metrics.Snapshot();
    EXPECT_EQ(counts.nBytesIn, 2 * (strHead.size() + strBody.size()));
    EXPECT_EQ(counts.nBytesOut, 2 * Answer(strBody).size());
    EXPECT_EQ(counts.nCalls, 2u);
    EXPECT_EQ(counts.anRequests[2], 2u);
}

TEST_F(SessionTest, ABodySentInSlowPiecesIsGatheredBeforeTheCall) {
    // The call begins only once the last piece is here, and ReadClient then
    // never waits for the client: a slow sender holds no worker. Past the
    // memory bound the body waits in a file, the bound kept.
    CMemoryBudget budget(16 << 20);
    m_services.limits.body.pBudget = &budget;
    g_pBodyBudget = &budget;
    struct SRow {
        const char* pszName;
        size_t nBody;
        size_t nPiece;
    };
    const SRow rows[] = {
        {"in memory", 100 * 1024, 8 * 1024},
        {"past the memory bound", 1 << 20, 128 * 1024},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        std::string strBody;
        for (int i = 0; strBody.size() < row.nBody; ++i) {
            strBody += std::to_string(i) + ",";
        }
        strBody.resize(row.nBody);
        CClient& client = Connect(RecordsTheBody);
        const unsigned nCallsBefore = BodySeen().nCalls;
        const unsigned nBegunBefore = g_nBodyCallsBegun;
        // The header and 64 KiB at once, then the rest in pieces 40 ms apart.
        client.Send("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                    std::to_string(strBody.size()) + "\r\n\r\n" + strBody.substr(0, 64 * 1024));
        Clock::time_point tLastSent;
        for (size_t n = 64 * 1024; n < strBody.size(); n += row.nPiece) {
            std::this_thread::sleep_for(40ms);
            EXPECT_EQ(g_nBodyCallsBegun, nBegunBefore) << "called before the body was whole";
            tLastSent = Clock::now();
            client.Send(std::string_view(strBody).substr(n, row.nPiece));
        }
        const std::string strAnswer = Answer(std::to_string(strBody.size()));
        ASSERT_EQ(client.Read(strAnswer.size(), 5s), strAnswer);
        const SBodySeen seen = BodySeen();
        EXPECT_EQ(seen.nCalls, nCallsBefore + 1);
        EXPECT_GE(seen.tCalled, tLastSent);
        EXPECT_LT(seen.tEnded - seen.tCalled, 30ms);  // no read waited for the client
        EXPECT_EQ(seen.cbAvailable, kReadAheadSize);
        EXPECT_EQ(seen.cbTotalBytes, strBody.size());
        EXPECT_TRUE(seen.bRead);
        EXPECT_TRUE(seen.strBody == strBody);
        EXPECT_LE(seen.nBodyMemory, kBodyMemoryPerRequest + CSpillBuffer::kBlock);
        // The body was read whole: the connection carries the next request.
        client.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(client.Read(Answer("0").size()), Answer("0"));
    }
    m_clients.clear();
    ASSERT_TRUE(WaitEnded(m_nStarted));
    EXPECT_EQ(budget.Used(), 0u);
    g_pBodyBudget = nullptr;
}

TEST_F(SessionTest, ABodyThatStallsOrIsTooLargeIsAnsweredWithoutACall) {
    // A stall longer than the read time-out gets 408; a body past --max-body
    // 413 at once, before a byte of it is read. Both end in a lingering close:
    // what the client sends on does not reset the answer.
    m_services.call.settings.readTimeout = 200ms;
    m_services.limits.nMaxBody = 1 << 20;
    const std::string k408 =
        "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain\r\nContent-Length: 20\r\n"
        "Connection: close\r\n\r\n408 Request Timeout\n";
    const std::string k413 =
        "HTTP/1.1 413 Content Too Large\r\nContent-Type: text/plain\r\nContent-Length: 22\r\n"
        "Connection: close\r\n\r\n413 Content Too Large\n";
    struct SRow {
        const char* pszName;
        std::string strSent;
        std::string strAnswer;
        std::chrono::milliseconds minWait;
        std::chrono::milliseconds maxWait;
    };
    const SRow rows[] = {
        {"stalls in the read-ahead",
         "POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 's'),
         k408, 190ms, 1500ms},
        {"stalls past the read-ahead",
         "POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n" +
             std::string(200000, 's'),
         k408, 190ms, 1500ms},
        {"over --max-body", "POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n", k413,
         0ms, 150ms},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        CClient& client = Connect(RecordsTheBody);
        const unsigned nCallsBefore = BodySeen().nCalls;
        const auto tStart = Clock::now();
        client.Send(row.strSent);
        EXPECT_EQ(client.Read(row.strAnswer.size(), 3s), row.strAnswer);
        const auto waited = Clock::now() - tStart;
        EXPECT_GE(waited, row.minWait);
        EXPECT_LT(waited, row.maxWait);
        client.Send(std::string(64 * 1024, 'm'));
        client.EndSending();
        CClient::EEnd eEnd = CClient::EEnd::Open;
        EXPECT_EQ(client.ReadToEnd(eEnd), "");
        EXPECT_EQ(eEnd, CClient::EEnd::Closed);
        EXPECT_EQ(BodySeen().nCalls, nCallsBefore);
    }
}

TEST_F(SessionTest, AClientGoneMidAnswerEndsTheCallAndTheSession) {
    g_bWriteFailed = false;
    CClient& client = Connect(WritesUntilTheClientGoes);
    client.Send("GET /much HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.Read(1000).size(), 1000u);
    client.Close();
    EXPECT_TRUE(WaitEnded(1));
    EXPECT_TRUE(g_bWriteFailed.load());
    const CHostMetrics::SSnapshot counts = m_metrics.Snapshot();
    EXPECT_EQ(counts.nCalls, 1u);
    EXPECT_EQ(counts.anRequests[2], 1u);  // logged with the status it wrote
}

TEST_F(SessionTest, AnIdleKeptConnectionClosesQuietlyAtItsTimeOut) {
    m_services.settings.idleTimeout = 150ms;
    CClient& client = Connect(test::EchoPath);
    client.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(client.Read(Answer("/a").size()), Answer("/a"));
    const auto tAnswered = Clock::now();
    CClient::EEnd eEnd = CClient::EEnd::Open;
    EXPECT_EQ(client.ReadToEnd(eEnd), "");
    EXPECT_EQ(eEnd, CClient::EEnd::Closed);
    EXPECT_GE(Clock::now() - tAnswered, 140ms);
}

TEST_F(SessionTest, KeptRequestsAreEachCountedAndLoggedOnce) {
    // Most of them end on their worker, which counts and logs them there:
    // one after another, and pipelined, whose next request is here already.
    const std::string strLog = ::testing::TempDir() + "/session-test-access.log";
    std::remove(strLog.c_str());
    ASSERT_TRUE(m_accessLog.Open(strLog));
    constexpr int kRequests = 200;
    CClient& client = Connect(test::EchoPath);
    std::vector<std::string> paths;
    for (int i = 0; i < kRequests; ++i) {
        paths.push_back("/r" + std::to_string(i));
        client.Send("GET " + paths.back() + " HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_EQ(client.Read(Answer(paths.back()).size()), Answer(paths.back()));
    }
    std::string strPipeline;
    std::string strAnswers;
    for (int i = 0; i < kRequests; ++i) {
        paths.push_back("/p" + std::to_string(i));
        strPipeline += "GET " + paths.back() + " HTTP/1.1\r\nHost: h\r\n\r\n";
        strAnswers += Answer(paths.back());
    }
    client.Send(strPipeline);
    ASSERT_EQ(client.Read(strAnswers.size()), strAnswers);
    m_clients.clear();
    ASSERT_TRUE(WaitEnded(m_nStarted));
    const CHostMetrics::SSnapshot counts = m_metrics.Snapshot();
    EXPECT_EQ(counts.nCalls, paths.size());
    EXPECT_EQ(counts.anRequests[2], paths.size());
    std::ifstream log(strLog);
    std::vector<std::string> lines;
    for (std::string strLine; std::getline(log, strLine);) {
        lines.push_back(strLine);
    }
    ASSERT_EQ(lines.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_NE(lines[i].find("\"GET " + paths[i] + " HTTP/1.1\" 200"), std::string::npos)
            << lines[i];
    }
    std::remove(strLog.c_str());
}

TEST_F(SessionTest, TheWaitForTheNextRequestCountsFromTheAnswer) {
    // That wait is armed as the call begins, beside the read of the next
    // request: it must neither cut a longer call short nor end sooner or
    // later than the idle time after the answer.
    m_services.settings.idleTimeout = 300ms;
    for (const auto callTime : {0ms, 400ms}) {
        SCOPED_TRACE(callTime.count());
        g_callTime = callTime;
        CClient& client = Connect(SleepsThenEchoes);
        client.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_EQ(client.Read(Answer("/a").size()), Answer("/a"));
        const auto tAnswered = Clock::now();
        EXPECT_TRUE(client.StaysOpen(200ms));
        CClient::EEnd eEnd = CClient::EEnd::Open;
        EXPECT_EQ(client.ReadToEnd(eEnd), "");
        EXPECT_EQ(eEnd, CClient::EEnd::Closed);
        EXPECT_GE(Clock::now() - tAnswered, 290ms);
        EXPECT_LT(Clock::now() - tAnswered, 550ms);
    }
    g_callTime = 0ms;
}

TEST_F(SessionTest, ARequestSentWhileTheLastOneRunsIsAnsweredAfterIt) {
    g_callTime = 100ms;
    CClient& client = Connect(SleepsThenEchoes);
    client.Send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(30ms);
    client.Send("GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string strBoth = Answer("/first") + Answer("/second");
    EXPECT_EQ(client.Read(strBoth.size()), strBoth);
    g_callTime = 0ms;
    client.Send("GET /third HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.Read(Answer("/third").size()), Answer("/third"));
    EXPECT_TRUE(client.StaysOpen());
}

TEST_F(SessionTest, AHeaderBlockThatStallsIsAnswered408) {
    m_services.settings.headerTimeout = 150ms;
    CClient& client = Connect(test::EchoPath);
    const auto tStart = Clock::now();
    client.Send("GET /a HTTP/1.1\r\nHo");
    CClient::EEnd eEnd = CClient::EEnd::Open;
    EXPECT_EQ(client.ReadToEnd(eEnd),
              "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain\r\nContent-Length: 20\r\n"
              "Connection: close\r\n\r\n408 Request Timeout\n");
    EXPECT_EQ(eEnd, CClient::EEnd::Closed);
    EXPECT_GE(Clock::now() - tStart, 140ms);
}

}  // namespace
}  // namespace host

namespace host {
namespace {

TEST_F(SessionTest, AStopDuringACallSaysCloseInItsAnswerThenCloses) {
    // The client of a kept connection learns from the answer that no request
    // may follow, so none is sent into the close (RFC 9112 §9.6).
    struct SStopCase {
        const char* pszName;
        PFN_HTTPEXTENSIONPROC pfnProc;
        std::string strRequest;
        std::string strAnswer;
    };
    const std::string strGet = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::vector<SStopCase> rows = {
        {"HTTP/1.1", SleepsThenEchoes, strGet, ClosingAnswer("/a")},
        {"HTTP/1.0 keep-alive", SleepsThenEchoes,
         "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", ClosingAnswer("/a")},
        {"its head in pieces", SleepsThenEchoesInPieces, strGet, ClosingAnswer("/a")},
        {"the extension says close already", SleepsThenSaysClose, strGet,
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n/a"},
    };
    m_services.settings.stopGrace = 2s;  // the close comes after the answer, not the grace
    g_callTime = 150ms;
    for (const bool bHost : {true, false}) {
        for (const SStopCase& row : rows) {
            SCOPED_TRACE(std::string(row.pszName) + (bHost ? ", the host stops" : ", a reload"));
            m_bStopping = false;
            CClient& client = Connect(row.pfnProc);
            client.Send(row.strRequest);
            std::this_thread::sleep_for(50ms);  // the call runs
            const auto tStop = Clock::now();
            Stop(bHost);
            CClient::EEnd eEnd = CClient::EEnd::Open;
            EXPECT_EQ(client.ReadToEnd(eEnd), row.strAnswer);
            EXPECT_EQ(eEnd, CClient::EEnd::Closed);
            EXPECT_LT(Clock::now() - tStop, 1s);
        }
    }
    g_callTime = 0ms;
    m_bStopping = false;
}

TEST_F(SessionTest, AtAStopAnIdleConnectionAnswersOneMoreRequestWithCloseWithinTheGrace) {
    // Its client may have sent that request as the stop came.
    struct SIdleCase {
        const char* pszName;
        std::string strFirst;  // answered before the stop; none: a new connection
        bool bAnother;         // a request comes in the grace
    };
    const std::string strGet = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::vector<SIdleCase> rows = {
        {"kept, a request in the grace", strGet, true},
        {"kept HTTP/1.0, a request in the grace",
         "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
        {"new, its first request in the grace", "", true},
        {"kept, nothing in the grace", strGet, false},
    };
    constexpr auto kGrace = 300ms;
    m_services.settings.stopGrace = kGrace;
    for (const bool bHost : {true, false}) {
        for (const SIdleCase& row : rows) {
            SCOPED_TRACE(std::string(row.pszName) + (bHost ? ", the host stops" : ", a reload"));
            m_bStopping = false;
            CClient& client = Connect(test::EchoPath);
            if (!row.strFirst.empty()) {
                client.Send(row.strFirst);
                ASSERT_EQ(client.Read(Answer("/a").size()), Answer("/a"));
            }
            std::this_thread::sleep_for(20ms);  // idle, its read-ahead's call over
            const auto tStop = Clock::now();
            Stop(bHost);
            EXPECT_TRUE(client.StaysOpen(100ms));
            CClient::EEnd eEnd = CClient::EEnd::Open;
            if (row.bAnother) {
                client.Send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
                EXPECT_EQ(client.ReadToEnd(eEnd), ClosingAnswer("/b"));
                EXPECT_LT(Clock::now() - tStop, kGrace);
            } else {
                EXPECT_EQ(client.ReadToEnd(eEnd), "");
                EXPECT_GE(Clock::now() - tStop, kGrace - 10ms);
            }
            EXPECT_EQ(eEnd, CClient::EEnd::Closed);
        }
    }
    m_bStopping = false;
}

TEST_F(SessionTest, WithoutAStopGraceAnIdleConnectionClosesAtTheStop) {
    // A stop time-out of 0 leaves no time for another request.
    m_services.settings.stopGrace = 0s;
    CClient& client = Connect(test::EchoPath);
    client.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(client.Read(Answer("/a").size()), Answer("/a"));
    std::this_thread::sleep_for(20ms);
    const auto tStop = Clock::now();
    Stop(true);
    CClient::EEnd eEnd = CClient::EEnd::Open;
    EXPECT_EQ(client.ReadToEnd(eEnd), "");
    EXPECT_EQ(eEnd, CClient::EEnd::Closed);
    EXPECT_LT(Clock::now() - tStop, 100ms);
    m_bStopping = false;
}

}  // namespace
}  // namespace host
