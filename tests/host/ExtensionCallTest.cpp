// One extension call against a driver of the test's own, in memory: what the
// client gets, and the outcome its driver is told, for extensions that write
// a status, ask to keep the connection, fail, read a body that is here or
// still arriving, or lose their client.
#include "ExtensionCall.h"

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "ErrorLog.h"
#include "TestExtensions.h"
#include "WorkerPool.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::FailsSilently;
using test::IgnoresTheBody;
using test::WriteAll;

// The support function an extension asks to send its header block and keep
// the connection (HSE_REQ_SEND_RESPONSE_HEADER_EX), with its record.
constexpr DWORD kSendResponseHeaderEx = 1016;
struct SSendHeaderExInfo {
    const char* pszStatus;
    const char* pszHeader;
    DWORD cchStatus;
    DWORD cchHeader;
    BOOL fKeepConn;
};

// What the last extension saw of ServerSupportFunction: 1 or 0, -1 when not asked.
std::atomic<int> g_nSupportResult{-1};
std::atomic<DWORD> g_dwSupportError{0};

const std::string kNotFound = Answer("nope", "404 Not Found");

DWORD WINAPI WritesNotFound(EXTENSION_CONTROL_BLOCK* pECB);

// Appends why it fails to the log entry (HSE_APPEND_LOG_PARAMETER).
void TellWhy(EXTENSION_CONTROL_BLOCK* pECB, const char* pszWhy) {
    DWORD dwSize = static_cast<DWORD>(std::strlen(pszWhy));
    pECB->ServerSupportFunction(pECB->ConnID, HSE_APPEND_LOG_PARAMETER, const_cast<char*>(pszWhy),
                                &dwSize, nullptr);
}
DWORD WINAPI FailsTellingWhy(EXTENSION_CONTROL_BLOCK* pECB) {
    TellWhy(pECB, "backend connect failed: ");
    TellWhy(pECB, "Connection refused (111)");
    return HSE_STATUS_ERROR;
}
DWORD WINAPI Answers503TellingWhy(EXTENSION_CONTROL_BLOCK* pECB) {
    TellWhy(pECB, "backend busy");
    return WriteAll(pECB, Answer("busy", "503 Busy")) ? HSE_STATUS_SUCCESS_AND_KEEP_CONN
                                                      : HSE_STATUS_ERROR;
}
DWORD WINAPI Answers404TellingWhy(EXTENSION_CONTROL_BLOCK* pECB) {
    TellWhy(pECB, "no such page");
    return WritesNotFound(pECB);
}

DWORD AskToKeep(EXTENSION_CONTROL_BLOCK* pECB, BOOL fKeep) {
    SSendHeaderExInfo info{"200 OK", "Content-Length: 2\r\n\r\n", 6, 21, fKeep};
    SetLastError(0);
    g_nSupportResult =
        pECB->ServerSupportFunction(pECB->ConnID, kSendResponseHeaderEx, &info, nullptr, nullptr);
    g_dwSupportError = GetLastError();
    return WriteAll(pECB, Answer("ok"));
}

DWORD WINAPI WritesNotFound(EXTENSION_CONTROL_BLOCK* pECB) {
    return WriteAll(pECB, kNotFound) ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : HSE_STATUS_ERROR;
}
DWORD WINAPI AsksToKeepReturnsSuccess(EXTENSION_CONTROL_BLOCK* pECB) {
    return AskToKeep(pECB, TRUE) ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
}
DWORD WINAPI AsksToCloseReturnsKeep(EXTENSION_CONTROL_BLOCK* pECB) {
    return AskToKeep(pECB, FALSE) ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : HSE_STATUS_ERROR;
}
DWORD WINAPI FailsNaming404(EXTENSION_CONTROL_BLOCK* pECB) {
    pECB->dwHttpStatusCode = 404;
    return HSE_STATUS_ERROR;
}
DWORD WINAPI FailsNaming200(EXTENSION_CONTROL_BLOCK* pECB) {
    pECB->dwHttpStatusCode = 200;
    return HSE_STATUS_ERROR;
}
DWORD WINAPI SucceedsSilently(EXTENSION_CONTROL_BLOCK*) {
    return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
}
DWORD WINAPI FailsAfterAPart(EXTENSION_CONTROL_BLOCK* pECB) {
    WriteAll(pECB, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    return HSE_STATUS_ERROR;
}
DWORD WINAPI RunsOutOfMemory(EXTENSION_CONTROL_BLOCK*) {
    throw std::bad_alloc();
}
// 4 MiB in 64 KiB writes, for a client that goes away.
DWORD WINAPI WritesMuch(EXTENSION_CONTROL_BLOCK* pECB) {
    if (!WriteAll(pECB, "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n")) {
        return HSE_STATUS_ERROR;
    }
    const std::string strBlock(64 * 1024, 'm');
    for (int i = 0; i < 64; ++i) {
        if (!WriteAll(pECB, strBlock)) {
            return HSE_STATUS_ERROR;
        }
    }
    return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
}

// The client as the call's driver sees it: it takes at most nTakePerSend
// bytes a write (or fails every write). The body came before the call, so
// there is nothing to read. Runs on the test's I/O thread.
class CFakeDriver final : public CCallDriver {
public:
    CFakeDriver(boost::asio::io_context& io, size_t nTakePerSend, bool bFailSends)
        : m_io(io), m_nTakePerSend(nTakePerSend), m_bFailSends(bFailSends) {}

    void Attach(std::weak_ptr<CExtensionCall> pCall) { m_pCall = std::move(pCall); }
    std::future<SCallOutcome> Done() { return m_done.get_future(); }
    const std::string& Received() const { return m_strReceived; }

    void SendSome(const iovec* pParts, size_t nParts) override {
        size_t nTaken = 0;
        for (size_t i = 0; i < nParts && !m_bFailSends && nTaken < m_nTakePerSend; ++i) {
            const size_t n = std::min(pParts[i].iov_len, m_nTakePerSend - nTaken);
            m_strReceived.append(static_cast<const char*>(pParts[i].iov_base), n);
            nTaken += n;
        }
        boost::asio::post(m_io, [this, nTaken] {
            if (auto pCall = m_pCall.lock()) {
                pCall->OnSent(nTaken, m_bFailSends);
            }
        });
    }

    // A write out completes by itself, posted.
    void CancelIo() override {}

    void OnCallDone(const SCallOutcome& outcome) override { m_done.set_value(outcome); }

private:
    boost::asio::io_context& m_io;
    std::weak_ptr<CExtensionCall> m_pCall;
    const size_t m_nTakePerSend;
    const bool m_bFailSends;
    std::string m_strReceived;
    std::promise<SCallOutcome> m_done;
};

using EEnd = SCallOutcome::EEnd;

struct SCallCase {
    const char* pszName;
    PFN_HTTPEXTENSIONPROC pfnProc;
    // The request body, gathered before the call: in the read-ahead, past it.
    std::string strReadAhead;
    std::string strReceived;
    EEnd eEnd;
    unsigned nStatus;
    bool bMayKeep;
    bool bBodyLeft;
    std::string strClientGets;  // exactly; with bFailSends nothing is checked
    bool bFailSends = false;
    const char* pszOutOfMemory = nullptr;
    int nSupportResult = -1;  // what ServerSupportFunction answered, -1 when not asked
};

const std::string kBig(200 * 1024, 'b');  // past the body's 64 KiB in memory: in its file

const SCallCase kCases[] = {
    {"the status the extension wrote", WritesNotFound, "", "", EEnd::Sent, 404, true, false,
     kNotFound},
    {"keep-alive asked with SEND_RESPONSE_HEADER_EX is refused; the return value decides",
     AsksToKeepReturnsSuccess, "", "", EEnd::Sent, 200, false, false, Answer("ok"), false, nullptr,
     0},
    {"keep-alive from the return value alone", AsksToCloseReturnsKeep, "", "", EEnd::Sent, 200,
     true, false, Answer("ok"), false, nullptr, 0},
    {"HSE_STATUS_ERROR, nothing written: the host answers 502", FailsSilently, "", "",
     EEnd::HostAnswers, 502, false, false, ""},
    {"HSE_STATUS_ERROR naming 404", FailsNaming404, "", "", EEnd::HostAnswers, 404, false, false,
     ""},
    {"HSE_STATUS_ERROR naming a success", FailsNaming200, "", "", EEnd::HostAnswers, 502, false,
     false, ""},
    {"success with nothing written", SucceedsSilently, "", "", EEnd::Sent, 0, true, false, ""},
    {"HSE_STATUS_ERROR after a part", FailsAfterAPart, "", "", EEnd::Sent, 200, false, false,
     "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"},
    {"a body in the read-ahead", test::EchoBody, "abc", "", EEnd::Sent, 200, true, false,
     Answer("abc")},
    {"ReadClient of a body already here", test::EchoBody, "abc", "defgh", EEnd::Sent, 200, true,
     false, Answer("abcdefgh")},
    {"ReadClient of a body past its memory, from its file", test::EchoBody, "abc", "de" + kBig,
     EEnd::Sent, 200, true, false, Answer("abcde" + kBig)},
    {"a body left unread", IgnoresTheBody, "abc", "de" + kBig, EEnd::Sent, 200, false, true,
     Answer("ignored")},
    {"the client gone", WritesMuch, "", "", EEnd::ClientGone, 200, false, false, "", true},
    {"out of memory in the call", RunsOutOfMemory, "", "", EEnd::HostAnswers, 503, false, false, "",
     false, "the extension call"},
};

class ExtensionCallTest : public ::testing::TestWithParam<SCallCase> {
protected:
    ExtensionCallTest()
        : m_work(boost::asio::make_work_guard(m_io)),
          m_pool([] {
              SPoolSettings settings;
              settings.nMinThreads = 2;
              settings.nMaxThreads = 2;
              settings.nQueueLimit = 4;
              return settings;
          }()),
          m_services{.settings = {}, .extension = {}, .pool = m_pool, .pPushTimer = nullptr},
          m_thread([this] { m_io.run(); }) {
        m_services.settings.readTimeout = 2s;
        m_services.settings.writeTimeout = 2s;
        m_services.settings.nMaxResponseSpill = 1 << 20;
        m_services.settings.responseSpill.nMemoryLimit = 256 * 1024;
        m_services.settings.responseSpill.strTempFolder = ::testing::TempDir();
        m_connection = {"127.0.0.1", 40000, "127.0.0.1", 8000};
    }
    ~ExtensionCallTest() override {
        m_work.reset();
        m_thread.join();
    }

    // Runs Start on the I/O thread, as a driver does.
    bool Start() {
        std::promise<bool> started;
        boost::asio::post(m_io, [&] { started.set_value(m_pCall->Start(m_pDriver)); });
        return started.get_future().get();
    }
    // Once every handler queued so far has run.
    void Settle() {
        std::promise<void> settled;
        boost::asio::post(m_io, [&] { settled.set_value(); });
        settled.get_future().wait();
    }

    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    CWorkerPool m_pool;
    SCallServices m_services;
    SConnectionInfo m_connection;
    std::thread m_thread;
    // Released once the I/O thread has stopped, with what it may still hold of them.
    std::shared_ptr<CFakeDriver> m_pDriver;
    std::shared_ptr<CExtensionCall> m_pCall;
};

TEST_P(ExtensionCallTest, TellsItsDriverOneOutcome) {
    const SCallCase& row = GetParam();
    g_nSupportResult = -1;
    m_services.extension.pfnHttpExtensionProc = row.pfnProc;
    SRequest request;
    request.strMethod = "POST";
    request.strPath = "/call";
    request.strProtocol = "HTTP/1.1";
    request.strBody = row.strReadAhead;
    request.nBodyLength = row.strReadAhead.size() + row.strReceived.size();
    // As a session gathers it: past the read-ahead, some in memory, more in a file.
    SCallBody body;
    if (!row.strReceived.empty()) {
        SSpillSettings spill;
        spill.nMemoryLimit = kBodyMemoryPerRequest;
        spill.strTempFolder = ::testing::TempDir();
        body.pReceived = std::make_unique<CSpillBuffer>(spill);
        ASSERT_EQ(body.pReceived->Append(row.strReceived.data(), row.strReceived.size()),
                  row.strReceived.size());
    }

    m_pDriver = std::make_shared<CFakeDriver>(m_io, 3000, row.bFailSends);
    std::future<SCallOutcome> done = m_pDriver->Done();
    m_pCall = std::make_shared<CExtensionCall>(m_services, request, m_connection, std::move(body),
                                               -1, m_io.get_executor());
    m_pDriver->Attach(m_pCall);
    ASSERT_TRUE(Start());
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    const SCallOutcome outcome = done.get();

    EXPECT_EQ(outcome.eEnd, row.eEnd);
    EXPECT_EQ(outcome.nStatus, row.nStatus);
    EXPECT_EQ(outcome.bMayKeep, row.bMayKeep);
    EXPECT_EQ(outcome.bBodyLeft, row.bBodyLeft);
    EXPECT_EQ(g_nSupportResult.load(), row.nSupportResult);
    if (row.nSupportResult == 0) {
        EXPECT_EQ(g_dwSupportError.load(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    if (row.pszOutOfMemory != nullptr) {
        ASSERT_NE(outcome.pszOutOfMemory, nullptr);
        EXPECT_STREQ(outcome.pszOutOfMemory, row.pszOutOfMemory);
    } else {
        EXPECT_EQ(outcome.pszOutOfMemory, nullptr);
    }
    // The driver is done with the call: its bytes can be read from here.
    Settle();
    const std::string& strReceived = m_pDriver->Received();
    if (!row.bFailSends) {
        EXPECT_TRUE(strReceived == row.strClientGets)
            << strReceived.size() << " bytes: " << strReceived.substr(0, 80);
        EXPECT_EQ(outcome.nBytesOut, row.strClientGets.size());
    } else {
        EXPECT_GT(outcome.nBytesOut, 0u);
        EXPECT_EQ(strReceived, "");
    }
    EXPECT_GT(outcome.callTime.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, ExtensionCallTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SCallCase>& rowInfo) {
                             std::string strName;
                             for (const char* p = rowInfo.param.pszName; *p != '\0'; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p))) {
                                     strName += *p;
                                 }
                             }
                             return strName;
                         });

// A server error the extension told the reason of gets a line in the error
// log, counted for the status page; a reason beside a client error gets none;
// an extension that failed without a reason is told as failed.
TEST_F(ExtensionCallTest, AServerErrorsReasonIsToldInTheErrorLog) {
    const std::string strLog = ::testing::TempDir() + "/call-error.log";
    std::remove(strLog.c_str());
    ASSERT_TRUE(CErrorLog::Process().Open(strLog));
    struct SRow {
        PFN_HTTPEXTENSIONPROC pfnProc;
        unsigned nStatus;
        uint64_t nCounted;
        uint64_t nFailed;  // extension_error lines
    } rows[] = {
        {FailsTellingWhy, 502, 1, 0},
        {Answers503TellingWhy, 503, 1, 0},
        {Answers404TellingWhy, 404, 0, 0},
        {FailsSilently, 502, 0, 1},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.nStatus);
        const uint64_t nBefore = CErrorLog::Process().Count(EFailure::Backend);
        const uint64_t nFailedBefore = CErrorLog::Process().Count(EFailure::ExtensionError);
        m_services.extension.pfnHttpExtensionProc = row.pfnProc;
        SRequest request;
        request.strMethod = "GET";
        request.strPath = "/app/list";
        m_pDriver = std::make_shared<CFakeDriver>(m_io, 3000, false);
        std::future<SCallOutcome> done = m_pDriver->Done();
        m_pCall = std::make_shared<CExtensionCall>(m_services, request, m_connection, SCallBody{},
                                                   -1, m_io.get_executor());
        m_pDriver->Attach(m_pCall);
        ASSERT_TRUE(Start());
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(done.get().nStatus, row.nStatus);
        EXPECT_EQ(CErrorLog::Process().Count(EFailure::Backend) - nBefore, row.nCounted);
        EXPECT_EQ(CErrorLog::Process().Count(EFailure::ExtensionError) - nFailedBefore,
                  row.nFailed);
    }
    CErrorLog::Process().Flush();
    ASSERT_TRUE(CErrorLog::Process().Open(""));
    std::ifstream file(strLog);
    const std::string strText((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    // The first line is whole; the 503 within the same second is folded into a count.
    EXPECT_NE(strText.find(" isapi-host: backend: 502 for GET /app/list: backend connect failed: "
                           "Connection refused (111)\n"),
              std::string::npos)
        << strText;
    EXPECT_EQ(strText.find("no such page"), std::string::npos) << strText;
    EXPECT_NE(strText.find(" isapi-host: extension_error: 502 for GET /app/list: "
                           "HttpExtensionProc returned HSE_STATUS_ERROR\n"),
              std::string::npos)
        << strText;
    std::remove(strLog.c_str());
}

TEST_F(ExtensionCallTest, APoolThatRefusesTheCallStartsNothing) {
    SPoolSettings settings;
    settings.nMinThreads = 1;
    settings.nMaxThreads = 1;
    settings.nQueueLimit = 1;
    CWorkerPool pool(settings);
    pool.Stop();  // a stopped pool refuses every task
    SCallServices services{m_services.settings, {}, pool, nullptr};
    services.extension.pfnHttpExtensionProc = WritesNotFound;
    SRequest request;
    m_pDriver = std::make_shared<CFakeDriver>(m_io, 3000, false);
    m_pCall = std::make_shared<CExtensionCall>(services, request, m_connection, SCallBody{}, -1,
                                               m_io.get_executor());
    m_pDriver->Attach(m_pCall);
    EXPECT_FALSE(Start());
    // The call let go of its driver, and never ends.
    EXPECT_EQ(m_pDriver.use_count(), 1);
    EXPECT_EQ(m_pDriver->Done().wait_for(50ms), std::future_status::timeout);
}

}  // namespace
}  // namespace host
