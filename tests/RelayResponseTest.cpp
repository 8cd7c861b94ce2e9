// The response half end to end: a scripted back end answers, the fake host
// records what the client would receive and the status the host gets.
#include <gtest/gtest.h>

#include <algorithm>

#include "FakeHost.h"
#include "RelayRequest.h"
#include "ScriptedBackend.h"
#include "TestLogFolder.h"

namespace {
// After a response that is complete by its framing, the back end keeps its
// connection open and later sends bytes that must never reach the client.
const SBackendStep kLingerThenJunk[] = {Pause(300), Send("JUNK-AFTER-RESPONSE")};

std::vector<SBackendStep> Then(std::vector<SBackendStep> steps, bool bLinger = true) {
    if (bLinger) {
        steps.insert(steps.end(), std::begin(kLingerThenJunk), std::end(kLingerThenJunk));
    }
    return steps;
}

struct SResponseCase {
    const char* pszName;
    bool bKeepAlive;
    const char* pszMethod;
    std::vector<SBackendStep> script;
    std::string strExpectedAtClient;
    DWORD dwExpectedStatus;
};

void PrintTo(const SResponseCase& row, std::ostream* pOut) {
    *pOut << row.pszName;
}

const std::string kKeep = "Connection: Keep-Alive\r\n";
const std::string k26 = "abcdefghijklmnopqrstuvwxyz";

std::vector<SResponseCase> ResponseCases() {
    return {
        // Location rewriting.
        {"LocationLosesBackendPort", true, "GET",
         Then({Send("HTTP/1.1 302 Found\r\nLocation: http://app:8080/a?b=1\r\n"
                    "Content-Length: 0\r\n\r\n")}),
         "HTTP/1.1 302 Found\r\nLocation: http://app/a?b=1\r\nContent-Length: 0\r\n" + kKeep +
             "\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"LocationLosesPortTwice", false, "GET",
         Then({Send("HTTP/1.1 301 Moved\r\nLocation: http://a:8080/?next=b:8080\r\n"
                    "Content-Length: 0\r\n\r\n")}),
         "HTTP/1.1 301 Moved\r\nLocation: http://a/?next=b\r\nContent-Length: 0\r\n\r\n",
         HSE_STATUS_SUCCESS},
        {"LocationWithoutSpaceGetsOne", false, "GET",
         Then({Send("HTTP/1.1 302 Found\r\nLocation:/x\r\nContent-Length: 0\r\n\r\n")}),
         "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", HSE_STATUS_SUCCESS},
        {"LocationNameKeepsItsCaseAndLosesSpaceBeforeColon", false, "GET",
         Then({Send("HTTP/1.1 302 Found\r\nlocation \t:  /x:8080/ \r\nContent-Length: 0\r\n\r\n")}),
         "HTTP/1.1 302 Found\r\nlocation: /x/ \r\nContent-Length: 0\r\n\r\n", HSE_STATUS_SUCCESS},
        {"OtherHeadersKeepTheirPort", false, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nX-Origin: http://a:8080/\r\nContent-Length: 0\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nX-Origin: http://a:8080/\r\nContent-Length: 0\r\n\r\n",
         HSE_STATUS_SUCCESS},
        // Framing chosen by the header block.
        {"ChunkedInCapitals", true, "GET",
         Then({Send(
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n" + kKeep +
             "\r\n5\r\nhello\r\n0\r\n\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"ChunkedWithTrailingSpaceIsNotChunked",
         true,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked \r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
          Pause(100), Send("tail"), Close()},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked \r\n" + kKeep +
             "\r\n5\r\nhello\r\n0\r\n\r\ntail",
         HSE_STATUS_SUCCESS},
        {"ListEndingInChunkedIsNotChunked",
         false,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"), Pause(100),
          Send("tail"), Close()},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\ntail",
         HSE_STATUS_SUCCESS},
        {"SecondContentLengthWins", true, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\ncontent-length: 5\r\n\r\nhello")}),
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\ncontent-length: 5\r\n" + kKeep + "\r\nhello",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"ChunkedWinsOverContentLength", false, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "5\r\nhello\r\n0\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         HSE_STATUS_SUCCESS},
        {"StatusLineWithColonPassesUnchanged", false, "GET",
         Then({Send("HTTP/1.1 200 Note: fine\r\nContent-Length: 2\r\n\r\nok")}),
         "HTTP/1.1 200 Note: fine\r\nContent-Length: 2\r\n\r\nok", HSE_STATUS_SUCCESS},
        {"LineWithoutColonPassesUnchanged", false, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 2\r\n\r\nok")}),
         "HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 2\r\n\r\nok", HSE_STATUS_SUCCESS},
        {"KeepAliveBesideBackendsConnectionHeader", true, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok")}),
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n" + kKeep + "\r\nok",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        // A back end that stops inside its header block.
        {"CloseInsideHeaderBlockStillEndsTheBlock",
         true,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nContent-Ty"), Close()},
         "HTTP/1.1 200 OK\r\nContent-Ty\r\n" + kKeep + "\r\n",
         HSE_STATUS_ERROR},
        {"CloseAfterAHeaderLine",
         false,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nA: b\r\n"), Close()},
         "HTTP/1.1 200 OK\r\nA: b\r\n\r\n",
         HSE_STATUS_ERROR},
        {"CloseBeforeAnyByteWritesNothing", true, "GET", {Close()}, "", HSE_STATUS_ERROR},
        {"HeaderLinePastTheLimit",
         false,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'x') + "\r\n\r\n")},
         "HTTP/1.1 200 OK\r\n",
         HSE_STATUS_ERROR},
        // Chunked bodies.
        {"ChunkSizeLowerCase", true, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\n" + k26 +
                    "\r\n0\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kKeep + "\r\n1a\r\n" + k26 +
             "\r\n0\r\n\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"ChunkSizeUpperCaseInPieces", false, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1"), Pause(20),
               Send("A\r\nabcdefghijklm"), Pause(20), Send("nopqrstuvwxyz\r"), Pause(20),
               Send("\n0\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A\r\n" + k26 + "\r\n0\r\n\r\n",
         HSE_STATUS_SUCCESS},
        {"ChunkExtensionIsNoPartOfTheSize", false, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=value\r\n" + k26 +
                    "\r\n5  \r\nhello\r\n0;last\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=value\r\n" + k26 +
             "\r\n5  \r\nhello\r\n0;last\r\n\r\n",
         HSE_STATUS_SUCCESS},
        {"OneTrailerLine", true, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
                    "X-Sum: 1\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kKeep +
             "\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\n\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"SeveralTrailerLines", true, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
                    "X-A: 1\r\nX-B: 2\r\nX-C: 3\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kKeep +
             "\r\n2\r\nok\r\n0\r\nX-A: 1\r\nX-B: 2\r\nX-C: 3\r\n\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"ChunkSizeWithoutHexDigitIsBroken",
         true,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc"), Pause(100),
          Close()},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kKeep + "\r\nzz\r\n",
         HSE_STATUS_ERROR},
        {"ChunkSizeTooLargeIsBroken",
         false,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\nabc"), Pause(100),
          Close()},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\n",
         HSE_STATUS_ERROR},
        {"ChunkDataNotFollowedByLineEndIsBroken",
         false,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXY\r\n0\r\n\r\n")},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok",
         HSE_STATUS_ERROR},
        {"CloseInsideAChunk",
         true,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhello"), Close()},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kKeep + "\r\na\r\nhello",
         HSE_STATUS_ERROR},
        {"CloseBeforeTheLastChunk",
         true,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n"), Close()},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kKeep + "\r\n2\r\nok\r\n",
         HSE_STATUS_ERROR},
        {"CloseInsideTrailers",
         true,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-A: 1\r\n"), Close()},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kKeep + "\r\n0\r\nX-A: 1\r\n",
         HSE_STATUS_ERROR},
        // Counted bodies.
        {"CountedInPieces", true, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhel"), Pause(20), Send("lo wor"),
               Pause(20), Send("ld")}),
         "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n" + kKeep + "\r\nhello world",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"CountedEndingEarly",
         true,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"), Close()},
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n" + kKeep + "\r\nshort",
         HSE_STATUS_ERROR},
        {"NegativeContentLengthReadsOnAndFailsAtClose",
         false,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc"), Close()},
         "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc",
         HSE_STATUS_ERROR},
        // Bodies that end when the back end closes.
        {"UntilCloseNeverKeepsTheClient",
         true,
         "GET",
         {Send("HTTP/1.0 200 OK\r\n\r\nabc"), Pause(20), Send("def"), Close()},
         "HTTP/1.0 200 OK\r\n" + kKeep + "\r\nabcdef",
         HSE_STATUS_SUCCESS},
        {"UntilCloseEndedByResetFails",
         false,
         "GET",
         {Send("HTTP/1.0 200 OK\r\n\r\nabc"), Pause(50), Reset()},
         "HTTP/1.0 200 OK\r\n\r\nabc",
         HSE_STATUS_ERROR},
        {"SwitchingProtocolsRelaysUntilClose",
         false,
         "GET",
         {Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw"), Close()},
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw",
         HSE_STATUS_SUCCESS},
        // Responses that HTTP says have no body.
        {"ContentLengthZeroEndsAtHeaderBlock", true, "GET",
         Then({Send("HTTP/1.1 302 Found\r\nLocation: /n\r\nContent-Length: 0\r\n\r\n")}),
         "HTTP/1.1 302 Found\r\nLocation: /n\r\nContent-Length: 0\r\n" + kKeep + "\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"HeadResponseHasNoBody", true, "HEAD",
         Then({Send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n" + kKeep + "\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"NoContentHasNoBody", true, "GET", Then({Send("HTTP/1.1 204 No Content\r\n\r\n")}),
         "HTTP/1.1 204 No Content\r\n" + kKeep + "\r\n", HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"NotModifiedHasNoBody", false, "GET",
         Then({Send("HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n")}),
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", HSE_STATUS_SUCCESS},
        {"InterimResponsesComeBeforeTheFinalOne", true, "GET",
         Then({Send("HTTP/1.1 100 Continue\r\n\r\n"), Pause(20),
               Send("HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}),
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n"
         "\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n" +
             kKeep + "\r\nok",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"CloseAfterAnInterimResponse",
         true,
         "GET",
         {Send("HTTP/1.1 100 Continue\r\n\r\n"), Close()},
         "HTTP/1.1 100 Continue\r\n\r\n",
         HSE_STATUS_ERROR},
    };
}

class RelayResponseRows : public ::testing::TestWithParam<SResponseCase> {};

TEST_P(RelayResponseRows, ClientGetsTheBackendsBytes) {
    const SResponseCase& row = GetParam();
    CTestLogFolder logs;
    CScriptedBackend backend(row.script);
    ASSERT_TRUE(backend.IsListening()) << backend.Error();
    CFakeHost host;
    CFakeHost::MakeGet(host, "/", "",
                       row.bKeepAlive ? "Host: h\r\nConnection: Keep-Alive\r\n" : "Host: h\r\n");
    host.SetVariable("REQUEST_METHOD", row.pszMethod);

    EXPECT_EQ(RelayRequest(host.GetECB()), row.dwExpectedStatus);
    EXPECT_EQ(host.Written(), row.strExpectedAtClient);

    // Every write of body data stays within one block.
    for (const std::string& strWrite : host.Writes()) {
        EXPECT_LE(strWrite.size(), 1024u + 2u) << strWrite.substr(0, 40);
    }
    const std::vector<std::string> entries = logs.RelayLog();
    const bool bOver =
        std::find(entries.begin(), entries.end(), "Request Over !!!") != entries.end();
    EXPECT_EQ(bOver, row.dwExpectedStatus != HSE_STATUS_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Rows, RelayResponseRows, ::testing::ValuesIn(ResponseCases()),
                         [](const auto& row) { return std::string(row.param.pszName); });

std::string RunGet(CFakeHost& host, std::vector<SBackendStep> script, DWORD& dwStatus) {
    CScriptedBackend backend(std::move(script));
    EXPECT_TRUE(backend.IsListening()) << backend.Error();
    CFakeHost::MakeGet(host, "/", "", "Host: h\r\n");
    dwStatus = RelayRequest(host.GetECB());
    return host.Written();
}

TEST(RelayResponse, ChunkedBodyIsLoggedStepByStep) {
    CTestLogFolder logs;
    CFakeHost host;
    DWORD dwStatus = 0;
    const std::string strChunk(3000, 'c');
    RunGet(host,
           {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\n" + k26 +
                 "\r\nbb8\r\n" + strChunk.substr(0, 1000)),
            Pause(50), Send(strChunk.substr(1000) + "\r\n0\r\n\r\n")},
           dwStatus);
    EXPECT_EQ(dwStatus, HSE_STATUS_SUCCESS);

    std::vector<std::string> entries = logs.RelayLog();
    ASSERT_GE(entries.size(), 4u);
    entries.erase(entries.begin());  // the request's header block
    // The 3,000-byte chunk arrives as 1,000 bytes, then the rest in blocks of
    // at most 1,024; the "Size" entries follow the receives.
    const std::vector<std::string> expectedHead = {"HTTP/1.1 200 OK",
                                                   "Transfer-Encoding: chunked",
                                                   "",
                                                   "1a",
                                                   "Read : 26,1a",
                                                   "Size 26",
                                                   "",
                                                   "bb8",
                                                   "Read : 3000,bb8",
                                                   "Size 1000"};
    ASSERT_GE(entries.size(), expectedHead.size());
    EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + 10), expectedHead);
    int nData = 1000;
    size_t i = expectedHead.size();
    for (; i < entries.size() && entries[i].rfind("Size ", 0) == 0; ++i) {
        const int nBlock = std::stoi(entries[i].substr(5));
        EXPECT_LE(nBlock, 1024);
        nData += nBlock;
    }
    EXPECT_EQ(nData, 3000);
    const std::vector<std::string> expectedTail = {"", "0", "", "Request Over !!!"};
    EXPECT_EQ(std::vector<std::string>(entries.begin() + static_cast<long>(i), entries.end()),
              expectedTail);
}

TEST(RelayResponse, FailedClientWriteOfALineEndsTheRequest) {
    CTestLogFolder logs;
    CFakeHost host;
    host.FailWrite(2);
    DWORD dwStatus = 0;
    const std::string strWritten =
        RunGet(host, {Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}, dwStatus);
    EXPECT_EQ(dwStatus, HSE_STATUS_ERROR);
    EXPECT_EQ(strWritten, "HTTP/1.1 200 OK\r\n");
    const std::vector<std::string> entries = logs.RelayLog();
    EXPECT_EQ(entries.back(), "HTTP/1.1 200 OK");
}

TEST(RelayResponse, FailedClientWriteOfABlockIsLogged) {
    struct SRow {
        const char* pszName;
        std::string strResponse;
        int nFailingWrite;
    };
    const SRow rows[] = {
        {"counted", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 4},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 5},
        {"until close", "HTTP/1.0 200 OK\r\n\r\nok", 3},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTestLogFolder logs;
        CFakeHost host;
        host.FailWrite(row.nFailingWrite);
        DWORD dwStatus = 0;
        RunGet(host, {Send(row.strResponse), Close()}, dwStatus);
        EXPECT_EQ(dwStatus, HSE_STATUS_ERROR);
        const std::vector<std::string> entries = logs.RelayLog();
        EXPECT_EQ(entries.back(), "Unable to Write to remote entity");
    }
}

TEST(RelayResponse, ClientWriteTakingFewerBytesFails) {
    CTestLogFolder logs;
    CFakeHost host;
    host.ShortWrites();
    DWORD dwStatus = 0;
    RunGet(host, {Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}, dwStatus);
    EXPECT_EQ(dwStatus, HSE_STATUS_ERROR);
}

TEST(RelayResponse, OneMebibyteArrivesByteForByte) {
    std::string strBody(1 << 20, '\0');
    for (size_t i = 0; i < strBody.size(); ++i) {
        strBody[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    const std::string strCountedHead = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n";
    std::string strChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t nAt = 0; nAt < strBody.size(); nAt += 65536) {
        strChunked += "10000\r\n" + strBody.substr(nAt, 65536) + "\r\n";
    }
    strChunked += "0\r\n\r\n";

    struct SRow {
        const char* pszName;
        std::string strResponse;
    };
    const SRow rows[] = {{"counted", strCountedHead + strBody}, {"chunked", strChunked}};
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTestLogFolder logs;
        CFakeHost host;
        DWORD dwStatus = 0;
        const std::string strWritten = RunGet(host, {Send(row.strResponse)}, dwStatus);
        EXPECT_EQ(dwStatus, HSE_STATUS_SUCCESS);
        EXPECT_EQ(strWritten.size(), row.strResponse.size());
        EXPECT_EQ(std::hash<std::string>{}(strWritten), std::hash<std::string>{}(row.strResponse));
    }
}
}  // namespace
