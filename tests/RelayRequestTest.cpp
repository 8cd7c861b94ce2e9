// Request forwarding end to end: a fake host hands RelayRequest a request, a
// scripted back end on port 8080 records what reaches it.
#include "RelayRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "FakeHost.h"
#include "ScriptedBackend.h"
#include "TestLogFolder.h"

namespace {
const std::string kOkResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

struct SForwardCase {
    const char* pszName;
    std::function<void(CFakeHost&)> setup;
    std::string strExpectedAtBackend;  // empty: the back end must see no connection
    DWORD dwExpectedStatus;
};

void Get(CFakeHost& host, const std::string& strPath, const std::string& strQuery,
         const std::string& strAllRaw) {
    CFakeHost::MakeGet(host, strPath, strQuery, strAllRaw);
}

void Post(CFakeHost& host, const std::string& strAvailable, const std::string& strRest,
          const std::string& strContentLength) {
    Get(host, "/form", "", "Host: h\r\nContent-Length: " + strContentLength + "\r\n");
    host.SetVariable("REQUEST_METHOD", "POST");
    host.SetVariable("CONTENT_LENGTH", strContentLength);
    host.SetBody(strAvailable, strRest, 1000);
}

const std::string kBigRest(5000, 'r');

const SForwardCase kForwardCases[] = {
    {"GetWithQuery", [](CFakeHost& h) { Get(h, "/app/list", "x=1", "Host: h\r\nAccept: */*\r\n"); },
     "GET /app/list?x=1 HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n", HSE_STATUS_SUCCESS},
    {"GetWithoutQueryKeepsQuestionMark",
     [](CFakeHost& h) { Get(h, "/app/page", "", "Host: h\r\n"); },
     "GET /app/page? HTTP/1.1\r\nHost: h\r\n\r\n", HSE_STATUS_SUCCESS},
    {"KeepAliveRemovedInMiddle",
     [](CFakeHost& h) { Get(h, "/", "", "Host: h\r\nConnection: Keep-Alive\r\nAccept: */*\r\n"); },
     "GET /? HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n", HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"KeepAliveRemovedFirstAndLast",
     [](CFakeHost& h) {
         Get(h, "/", "", "Connection: Keep-Alive\r\nHost: h\r\nConnection: Keep-Alive\r\n");
     },
     "GET /? HTTP/1.1\r\nHost: h\r\n\r\n", HSE_STATUS_SUCCESS_AND_KEEP_CONN},
    {"KeepAliveInOtherCaseStays",
     [](CFakeHost& h) { Get(h, "/", "", "Host: h\r\nconnection: keep-alive\r\n"); },
     "GET /? HTTP/1.1\r\nHost: h\r\nconnection: keep-alive\r\n\r\n", HSE_STATUS_SUCCESS},
    {"ProxyConnectionStays",
     [](CFakeHost& h) { Get(h, "/", "", "Host: h\r\nProxy-Connection: Keep-Alive\r\n"); },
     "GET /? HTTP/1.1\r\nHost: h\r\nProxy-Connection: Keep-Alive\r\n\r\n", HSE_STATUS_SUCCESS},
    {"LastHeaderLineWithoutLineEndIsCompleted",
     [](CFakeHost& h) { Get(h, "/", "", "Host: h\r\nAccept: */*"); },
     "GET /? HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n", HSE_STATUS_SUCCESS},
    {"PostFromReadAhead", [](CFakeHost& h) { Post(h, "hello", "", "5"); },
     "POST /form? HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", HSE_STATUS_SUCCESS},
    {"PostNeedingReadClient", [](CFakeHost& h) { Post(h, "abc", kBigRest, "5003"); },
     "POST /form? HTTP/1.1\r\nHost: h\r\nContent-Length: 5003\r\n\r\nabc" + kBigRest,
     HSE_STATUS_SUCCESS},
    {"PostWithNothingReadAhead", [](CFakeHost& h) { Post(h, "", kBigRest, "5000"); },
     "POST /form? HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + kBigRest,
     HSE_STATUS_SUCCESS},
    {"NegativeContentLengthStillSendsBody",
     [](CFakeHost& h) {
         Post(h, "xy", "", "2");
         h.SetVariable("CONTENT_LENGTH", "-1");
     },
     "POST /form? HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nxy", HSE_STATUS_SUCCESS},
    {"ContentLengthWithoutDigitsSendsNoBody",
     [](CFakeHost& h) {
         Post(h, "xy", "", "2");
         h.SetVariable("ALL_RAW", "Host: h\r\n");
         h.SetVariable("CONTENT_LENGTH", " +abc");
     },
     "POST /form? HTTP/1.1\r\nHost: h\r\n\r\n", HSE_STATUS_SUCCESS},
    {"AbsentContentLengthSendsNoBody",
     [](CFakeHost& h) {
         Post(h, "xy", "", "2");
         h.SetVariable("ALL_RAW", "Host: h\r\n");
         h.RemoveVariable("CONTENT_LENGTH");
     },
     "POST /form? HTTP/1.1\r\nHost: h\r\n\r\n", HSE_STATUS_SUCCESS},
    {"MissingPathAndQueryAreEmpty",
     [](CFakeHost& h) {
         Get(h, "", "", "Host: h\r\n");
         h.RemoveVariable("PATH_INFO");
         h.RemoveVariable("QUERY_STRING");
     },
     "GET ? HTTP/1.1\r\nHost: h\r\n\r\n", HSE_STATUS_SUCCESS},
    {"TargetBytesThatCannotStandArePercentEncoded",
     [](CFakeHost& h) { Get(h, "/a b\r\nX-Injected: 1", "q=\xC3\xA9\x7F", "Host: h\r\n"); },
     "GET /a%20b%0D%0AX-Injected:%201?q=%C3%A9%7F HTTP/1.1\r\nHost: h\r\n\r\n", HSE_STATUS_SUCCESS},
    {"ValidTargetPassesUnchanged",
     [](CFakeHost& h) { Get(h, "/a%20b/~c;d=e", "x=%2F&y=[1]", "Host: h\r\n"); },
     "GET /a%20b/~c;d=e?x=%2F&y=[1] HTTP/1.1\r\nHost: h\r\n\r\n", HSE_STATUS_SUCCESS},
    {"ALL_RAWInvalidParameterForwardsNoHeaders",
     [](CFakeHost& h) {
         Get(h, "/", "", "");
         h.FailVariable("ALL_RAW", ERROR_INVALID_PARAMETER);
     },
     "GET /? HTTP/1.1\r\n\r\n", HSE_STATUS_SUCCESS},
    {"ALL_RAWInvalidIndexForwardsNoHeaders",
     [](CFakeHost& h) {
         Get(h, "/", "", "");
         h.RemoveVariable("ALL_RAW");
     },
     "GET /? HTTP/1.1\r\n\r\n", HSE_STATUS_SUCCESS},
    // Requests that must never reach the back end.
    {"MethodThatIsNoToken",
     [](CFakeHost& h) {
         Get(h, "/", "", "Host: h\r\n");
         h.SetVariable("REQUEST_METHOD", "GET / HTTP/1.1\r\nX:");
     },
     "", HSE_STATUS_ERROR},
    {"EmptyMethod",
     [](CFakeHost& h) {
         Get(h, "/", "", "Host: h\r\n");
         h.SetVariable("REQUEST_METHOD", "");
     },
     "", HSE_STATUS_ERROR},
    {"MissingMethod",
     [](CFakeHost& h) {
         Get(h, "/", "", "Host: h\r\n");
         h.RemoveVariable("REQUEST_METHOD");
     },
     "", HSE_STATUS_ERROR},
    {"PathTooLongForItsBuffer",
     [](CFakeHost& h) { Get(h, "/" + std::string(1023, 'p'), "", "Host: h\r\n"); }, "",
     HSE_STATUS_ERROR},
    {"QueryTooLongForItsBuffer",
     [](CFakeHost& h) { Get(h, "/", std::string(5120, 'q'), "Host: h\r\n"); }, "",
     HSE_STATUS_ERROR},
    {"HeaderBlockTooLargeForItsBuffer",
     [](CFakeHost& h) { Get(h, "/", "", "X-Big: " + std::string(10240, 'b') + "\r\n"); }, "",
     HSE_STATUS_ERROR},
    {"HeadersUnreadableWithBody",
     [](CFakeHost& h) {
         Post(h, "xy", "", "2");
         h.RemoveVariable("ALL_RAW");
     },
     "", HSE_STATUS_ERROR},
};

void PrintTo(const SForwardCase& row, std::ostream* pOut) {
    *pOut << row.pszName;
}

class RelayRequestForwarding : public ::testing::TestWithParam<SForwardCase> {};

TEST_P(RelayRequestForwarding, BackendReceivesExactBytes) {
    const SForwardCase& row = GetParam();
    CTestLogFolder logs;
    CScriptedBackend backend({Send(kOkResponse)});
    ASSERT_TRUE(backend.IsListening()) << backend.Error();
    CFakeHost host;
    row.setup(host);

    EXPECT_EQ(RelayRequest(host.GetECB()), row.dwExpectedStatus);

    if (row.strExpectedAtBackend.empty()) {
        EXPECT_EQ(backend.ConnectionCount(), 0u);
        EXPECT_EQ(host.Written(), "");
    } else {
        ASSERT_TRUE(backend.WaitForFinished(1));
        EXPECT_EQ(backend.LastReceived(), row.strExpectedAtBackend);
        EXPECT_EQ(host.Written().substr(0, 15), "HTTP/1.1 200 OK");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RelayRequestForwarding, ::testing::ValuesIn(kForwardCases),
                         [](const auto& row) { return std::string(row.param.pszName); });

TEST(RelayRequest, LogsEachStepOfAPost) {
    CTestLogFolder logs;
    CScriptedBackend backend({Send(kOkResponse)});
    ASSERT_TRUE(backend.IsListening()) << backend.Error();
    CFakeHost host;
    Post(host, "hello", "", "5");

    EXPECT_EQ(RelayRequest(host.GetECB()), HSE_STATUS_SUCCESS);

    const std::vector<std::string> expected = {"Host: h\r\nContent-Length: 5\r\n",
                                               "Writing Posted Data now !!",
                                               "Posted data Written",
                                               "HTTP/1.1 200 OK",
                                               "Content-Length: 2",
                                               "",
                                               "Request Over !!!"};
    EXPECT_EQ(logs.RelayLog(), expected);
}

TEST(RelayRequest, LogsWhyTheHeaderBlockWasNotRead) {
    struct SRow {
        DWORD dwError;
        const char* pszEntry;
        DWORD dwStatus;
    };
    const SRow rows[] = {{ERROR_INVALID_PARAMETER, "Invalid Parameter", HSE_STATUS_SUCCESS},
                         {ERROR_INVALID_INDEX, "Invalid index", HSE_STATUS_SUCCESS},
                         {ERROR_INSUFFICIENT_BUFFER, "Insufficient Buffer size", HSE_STATUS_ERROR}};
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszEntry);
        CTestLogFolder logs;
        CScriptedBackend backend({Send(kOkResponse)});
        ASSERT_TRUE(backend.IsListening()) << backend.Error();
        CFakeHost host;
        Get(host, "/", "", "");
        host.FailVariable("ALL_RAW", row.dwError);

        EXPECT_EQ(RelayRequest(host.GetECB()), row.dwStatus);
        const std::vector<std::string> entries = logs.RelayLog();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.front(), row.pszEntry);
    }
}

TEST(RelayRequest, BackendDownFailsWithoutWritingToClient) {
    CTestLogFolder logs;
    CFakeHost host;
    Get(host, "/", "", "Host: h\r\nConnection: Keep-Alive\r\n");

    EXPECT_EQ(RelayRequest(host.GetECB()), HSE_STATUS_ERROR);

    EXPECT_EQ(host.Written(), "");
    const std::vector<std::string> expected = {"Host: h\r\n"};
    EXPECT_EQ(logs.RelayLog(), expected);
}

TEST(RelayRequest, PostedBodyThatCannotBeReadFails) {
    CTestLogFolder logs;
    CScriptedBackend backend({Send(kOkResponse)});
    ASSERT_TRUE(backend.IsListening()) << backend.Error();
    CFakeHost host;
    Post(host, "abc", "defgh", "8");
    host.FailReadClient();

    EXPECT_EQ(RelayRequest(host.GetECB()), HSE_STATUS_ERROR);
    EXPECT_EQ(host.Written(), "");
    const std::vector<std::string> entries = logs.RelayLog();
    EXPECT_EQ(entries.back(), "Writing Posted Data now !!");
}

TEST(RelayRequest, PostedBodyEndingEarlyAtTheHostFails) {
    CTestLogFolder logs;
    CScriptedBackend backend({Send(kOkResponse)});
    ASSERT_TRUE(backend.IsListening()) << backend.Error();
    CFakeHost host;
    Post(host, "abc", "de", "10");
    host.SetTotalBytes(10);

    EXPECT_EQ(RelayRequest(host.GetECB()), HSE_STATUS_ERROR);
}

TEST(RelayRequest, CredentialsAreMaskedInTheLogButForwarded) {
    CTestLogFolder logs;
    CScriptedBackend backend(
        {Send("HTTP/1.1 200 OK\r\nSet-Cookie: sid=s3cr3t\r\n"
              "Content-Length: 0\r\n\r\n")});
    ASSERT_TRUE(backend.IsListening()) << backend.Error();
    CFakeHost host;
    const std::string strHeaders =
        "Host: h\r\nAuthorization: Basic dXNlcjpwYXNz\r\nProxy-Authorization: Bearer t0k3n\r\n"
        "cookie: a=b\r\n";
    Get(host, "/", "", strHeaders);

    EXPECT_EQ(RelayRequest(host.GetECB()), HSE_STATUS_SUCCESS);
    ASSERT_TRUE(backend.WaitForFinished(1));
    EXPECT_EQ(backend.LastReceived(), "GET /? HTTP/1.1\r\n" + strHeaders + "\r\n");
    EXPECT_NE(host.Written().find("Set-Cookie: sid=s3cr3t\r\n"), std::string::npos);

    const std::vector<std::string> entries = logs.RelayLog();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0],
              "Host: h\r\nAuthorization: [masked]\r\nProxy-Authorization: [masked]\r\n"
              "cookie: [masked]\r\n");
    EXPECT_EQ(entries[2], "Set-Cookie: [masked]");
    for (const std::string& strEntry : entries) {
        EXPECT_EQ(strEntry.find("s3cr3t"), std::string::npos);
        EXPECT_EQ(strEntry.find("dXNlcjpwYXNz"), std::string::npos);
        EXPECT_EQ(strEntry.find("t0k3n"), std::string::npos);
    }
}

TEST(RelayRequest, ManyRequestsAtOnceKeepEveryLogEntryWhole) {
    constexpr size_t kRequests = 64;
    CTestLogFolder logs;
    const std::string strBody(3000, 'z');
    CScriptedBackend backend({Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
                              Pause(5), Send("bb8\r\n" + strBody + "\r\n0\r\n\r\n")});
    ASSERT_TRUE(backend.IsListening()) << backend.Error();

    std::vector<std::unique_ptr<CFakeHost>> hosts;
    std::vector<DWORD> statuses(kRequests);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kRequests; ++i) {
        hosts.push_back(std::make_unique<CFakeHost>());
        Get(*hosts.back(), "/r", std::to_string(i),
            "Host: h\r\nConnection: Keep-Alive\r\nX-Request: " + std::to_string(i) + "\r\n");
    }
    for (size_t i = 0; i < kRequests; ++i) {
        threads.emplace_back([&, i] { statuses[i] = RelayRequest(hosts[i]->GetECB()); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    const std::string strExpectedResponse =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
        "Connection: Keep-Alive\r\n\r\nbb8\r\n" +
        strBody + "\r\n0\r\n\r\n";
    for (size_t i = 0; i < kRequests; ++i) {
        EXPECT_EQ(statuses[i], HSE_STATUS_SUCCESS_AND_KEEP_CONN);
        EXPECT_EQ(hosts[i]->Written(), strExpectedResponse);
    }

    std::set<std::string> allowed = {"HTTP/1.1 200 OK",
                                     "Transfer-Encoding: chunked",
                                     "Connection: Keep-Alive",
                                     "",
                                     "bb8",
                                     "Read : 3000,bb8",
                                     "0",
                                     "Request Over !!!"};
    for (size_t i = 0; i < kRequests; ++i) {
        allowed.insert("Host: h\r\nX-Request: " + std::to_string(i) + "\r\n");
    }
    const std::vector<std::string> entries = logs.RelayLog();
    size_t nOver = 0;
    for (const std::string& strEntry : entries) {
        const bool bSize = strEntry.rfind("Size ", 0) == 0 && strEntry.size() <= 9;
        EXPECT_TRUE(bSize || allowed.count(strEntry) == 1) << "entry not whole: " << strEntry;
        nOver += strEntry == "Request Over !!!" ? 1u : 0u;
    }
    EXPECT_EQ(nOver, kRequests);
}
}  // namespace
