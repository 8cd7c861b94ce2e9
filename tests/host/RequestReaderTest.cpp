// The request reader on its own: framing rules, limits, and the request handed on.
#include "RequestReader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace host {
namespace {

const SRequestLimits kLimits{64, 256, 1000, 100, {64 * 1024, nullptr, ::testing::TempDir()}};

struct SDriven {
    CRequestReader::EState eState;
    unsigned nStatus;
    std::string strLeft;  // bytes the reader did not take
};

// Feeds the pieces the way a session does: gather, feed, drop what was taken.
SDriven Drive(CRequestReader& reader, const std::vector<std::string>& pieces) {
    std::string strBuffer;
    size_t nPiece = 0;
    for (; nPiece < pieces.size(); ++nPiece) {
        strBuffer += pieces[nPiece];
        for (;;) {
            const size_t nUsed = reader.Feed(strBuffer.data(), strBuffer.size());
            strBuffer.erase(0, nUsed);
            if (nUsed == 0 || strBuffer.empty() ||
                reader.State() == CRequestReader::EState::kReady ||
                reader.State() == CRequestReader::EState::kFailed) {
                break;
            }
        }
        if (reader.State() == CRequestReader::EState::kReady ||
            reader.State() == CRequestReader::EState::kFailed) {
            break;
        }
    }
    // Pieces never fed are left over too.
    for (++nPiece; nPiece < pieces.size(); ++nPiece)
        strBuffer += pieces[nPiece];
    return {reader.State(), reader.ErrorStatus(), strBuffer};
}

SDriven DriveWhole(CRequestReader& reader, const std::string& strRequest) {
    return Drive(reader, {strRequest});
}

struct SRejectRow {
    const char* pszName;
    std::string strRequest;
    unsigned nStatus;
};

TEST(RequestReader, RejectsHostileAndMalformedRequests) {
    // "GET /" and " HTTP/1.1" take 14 of the 64 bytes.
    const std::string strLongTarget(64 - 14 + 1, 'a');
    const std::vector<SRejectRow> rows = {
        {"garbage request line", "HELLO\r\n\r\n", 400},
        {"no version", "GET /\r\nHost: a\r\n\r\n", 400},
        {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", 400},
        {"bare LF in one line", "GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", 400},
        {"bare CR", "GET / HTTP/1.1\r\nHost: a\rX: b\r\n\r\n", 400},
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 36), 400},
        {"raw CR LF in the target", "GET /a\r\nb HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"Content-Length and chunked",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         400},
        {"chunked and Content-Length",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         400},
        {"Transfer-Encoding gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
         400},
        {"Transfer-Encoding list",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400},
        {"Transfer-Encoding twice",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "chunked\r\n\r\n",
         400},
        {"gzip then Content-Length",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
         400},
        {"differing Content-Lengths",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"repeated Content-Length",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"Content-Length list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 3\r\n\r\nabc",
         400},
        {"negative Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -3\r\n\r\n",
         400},
        {"obs-fold", "GET / HTTP/1.1\r\nHost: a\r\nX: one\r\n two\r\n\r\n", 400},
        {"space before colon", "GET / HTTP/1.1\r\nHost: a\r\nX : one\r\n\r\n", 400},
        {"tab before colon", "GET / HTTP/1.1\r\nHost: a\r\nX\t: one\r\n\r\n", 400},
        {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\nX: one\r\n\r\n", 400},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400},
        {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", 400},
        {"unknown expectation",
         "POST / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\nContent-Length: 1\r\n\r\n", 417},
        {"request line one past the limit",
         "GET /" + strLongTarget + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
        {"request line without end past the limit", "GET /" + std::string(100, 'a'), 414},
        {"header block one past the limit",
         "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(256 - 14 + 1, 'v') + "\r\n\r\n", 431},
        {"header block without end past the limit",
         "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(400, 'v'), 431},
        {"Content-Length past the body limit",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n", 413},
        {"chunked body past the body limit",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
             std::string(1001, 'b') + "\r\n0\r\n\r\n",
         413},
        {"invalid chunk size",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"overflowing chunk size",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n",
         400},
        {"chunk data longer than its size",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
         400},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pszName);
        CRequestReader reader(kLimits);
        const SDriven result = DriveWhole(reader, row.strRequest);
        EXPECT_EQ(result.eState, CRequestReader::EState::kFailed);
        EXPECT_EQ(result.nStatus, row.nStatus);
    }
}

TEST(RequestReader, AcceptsRequestsExactlyAtTheLimits) {
    const std::string strPrefix = "GET /";
    const std::string strSuffix = " HTTP/1.1";
    const std::string strLine =
        strPrefix + std::string(64 - strPrefix.size() - strSuffix.size(), 'a') + strSuffix;
    ASSERT_EQ(strLine.size(), 64u);
    const std::string strHeaders = "Host: a\r\nX: " + std::string(256 - 14, 'v') + "\r\n";
    ASSERT_EQ(strHeaders.size(), 256u);
    CRequestReader reader(kLimits);
    EXPECT_EQ(DriveWhole(reader, strLine + "\r\n" + strHeaders + "\r\n").eState,
              CRequestReader::EState::kReady);

    CRequestReader bodyReader(kLimits);
    const std::string strBody(1000, 'b');
    const auto result = DriveWhole(
        bodyReader, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + strBody);
    // Past the read-ahead the rest stays for the extension's reads.
    EXPECT_EQ(result.eState, CRequestReader::EState::kReady);
    EXPECT_EQ(bodyReader.Request().strBody, strBody.substr(0, 100));
    EXPECT_EQ(bodyReader.BodyBeyondReadAhead(), 900u);
    EXPECT_EQ(result.strLeft.size(), 900u);
}

TEST(RequestReader, SplitsTheTargetWithoutDecodingIt) {
    struct SRow {
        const char* pszTarget;
        const char* pszPath;
        const char* pszQuery;
    };
    const SRow rows[] = {
        {"/app/list?x=1&y=%20", "/app/list", "x=1&y=%20"},
        {"/a%2Fb%0D%0A", "/a%2Fb%0D%0A", ""},
        {"/q?", "/q", ""},
        {"/q?a?b", "/q", "a?b"},
        {"http://example.test:8000/p?q=1", "/p", "q=1"},
        {"http://example.test", "/", ""},
        {"*", "*", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pszTarget);
        CRequestReader reader(kLimits);
        ASSERT_EQ(DriveWhole(reader, std::string("OPTIONS ") + row.pszTarget +
                                         " HTTP/1.1\r\nHost: a\r\n\r\n")
                      .eState,
                  CRequestReader::EState::kReady);
        EXPECT_EQ(reader.Request().strPath, row.pszPath);
        EXPECT_EQ(reader.Request().strQuery, row.pszQuery);
        EXPECT_EQ(reader.Request().strMethod, "OPTIONS");
    }
}

TEST(RequestReader, KeepsHeaderLinesAsSentAndKnowsPersistence) {
    struct SRow {
        const char* pszName;
        std::string strRequest;
        std::string strAllRaw;
        bool bKeepAlive;
    };
    const SRow rows[] = {
        {"HTTP/1.1 default", "GET / HTTP/1.1\r\nHost: a\r\nX-Odd:  spaced  \r\n\r\n",
         "Host: a\r\nX-Odd:  spaced  \r\n", true},
        {"HTTP/1.1 close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         "Host: a\r\nConnection: close\r\n", false},
        {"HTTP/1.0 default", "GET / HTTP/1.0\r\n\r\n", "", false},
        {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         "Connection: Keep-Alive\r\n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pszName);
        CRequestReader reader(kLimits);
        ASSERT_EQ(DriveWhole(reader, row.strRequest).eState, CRequestReader::EState::kReady);
        EXPECT_EQ(reader.Request().strAllRaw, row.strAllRaw);
        EXPECT_EQ(reader.Request().bKeepAlive, row.bKeepAlive);
        EXPECT_EQ(reader.Request().strRequestLine,
                  row.strRequest.substr(0, row.strRequest.find("\r\n")));
    }
}

TEST(RequestReader, LeavesAPipelinedRequestUntouched) {
    const std::string strFirst = "POST /one HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc";
    const std::string strSecond = "GET /two HTTP/1.1\r\nHost: a\r\n\r\n";
    CRequestReader reader(kLimits);
    const auto result = DriveWhole(reader, strFirst + strSecond);
    ASSERT_EQ(result.eState, CRequestReader::EState::kReady);
    EXPECT_EQ(reader.Request().strBody, "abc");
    EXPECT_EQ(result.strLeft, strSecond);
}

// Inside a chunked body the parts that are lines (size lines, trailers) are
// bounded like a header block, with the same answer however the bytes arrive.
TEST(RequestReader, BoundsTheLinesOfAChunkedBody) {
    const std::string strHead = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct SRow {
        const char* pszName;
        std::string strBody;
        CRequestReader::EState eState;
    };
    const std::vector<SRow> rows = {
        {"size line that never ends", "1;x" + std::string(2000, 'y'),
         CRequestReader::EState::kFailed},
        {"trailer section that never ends", "1\r\na\r\n0\r\nT: " + std::string(2000, 'v'),
         CRequestReader::EState::kFailed},
        {"trailer section past the limit, then its end",
         "1\r\na\r\n0\r\nT: " + std::string(400, 'v') + "\r\n\r\n",
         CRequestReader::EState::kFailed},
        {"chunk extension with an unclosed quote", "1;a=\"q\r\nb\r\n" + std::string(2000, 'c'),
         CRequestReader::EState::kFailed},
        // Still waiting for its line to make sense, in either reading.
        {"unclosed quote in a large chunk's extension", "3e0;a=\"q\r\n" + std::string(100, 'c'),
         CRequestReader::EState::kBody},
        {"trailers within the limit", "1\r\na\r\n0\r\nT: " + std::string(200, 'v') + "\r\n\r\n",
         CRequestReader::EState::kReady},
        {"chunks longer than the limit", "3e8\r\n" + std::string(1000, 'd') + "\r\n0\r\n\r\n",
         CRequestReader::EState::kReady},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pszName);
        // In reads of 10 bytes, as a slow client's bytes come, and in one read.
        std::vector<std::string> pieces{strHead};
        for (size_t i = 0; i < row.strBody.size(); i += 10)
            pieces.push_back(row.strBody.substr(i, 10));
        CRequestReader slowReader(kLimits);
        CRequestReader wholeReader(kLimits);
        for (const SDriven& result :
             {Drive(slowReader, pieces), DriveWhole(wholeReader, strHead + row.strBody)}) {
            EXPECT_EQ(result.eState, row.eState);
            if (row.eState == CRequestReader::EState::kFailed) {
                EXPECT_EQ(result.nStatus, 400u);
            }
        }
    }
}

// A chunked upload reaches the extension as a counted body, however the bytes
// were split on the way.
TEST(RequestReader, DechunksABodySplitAtEveryOffset) {
    const std::string strRequest =
        "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n"
        "X-After: 1\r\n\r\n"
        "5\r\nhello\r\n1;ext=1\r\n \r\na\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n"
        "GET /next HTTP/1.1\r\n";
    const std::string strNext = "GET /next HTTP/1.1\r\n";
    for (size_t nSplit = 1; nSplit < strRequest.size(); ++nSplit) {
        SCOPED_TRACE(nSplit);
        CRequestReader reader(kLimits);
        const auto result =
            Drive(reader, {strRequest.substr(0, nSplit), strRequest.substr(nSplit)});
        ASSERT_EQ(result.eState, CRequestReader::EState::kReady);
        const SRequest& request = reader.Request();
        EXPECT_EQ(request.strBody, "hello 0123456789");
        EXPECT_EQ(request.nBodyLength, 16u);
        EXPECT_EQ(request.strAllRaw, "Host: a\r\nX-After: 1\r\nContent-Length: 16\r\n");
        EXPECT_EQ(request.Header("Transfer-Encoding"), "");
        EXPECT_EQ(request.Header("Content-Length"), "16");
        EXPECT_TRUE(request.bExpectContinue);
        EXPECT_EQ(result.strLeft, strNext);
    }
}

// A chunked body past the read-ahead lives in a buffer that spills to a file,
// never whole in memory; with no folder to spill to, it cannot be kept (500).
TEST(RequestReader, KeepsAChunkedBodyPastItsReadAheadOutOfMemory) {
    std::string strBody;
    for (int i = 0; strBody.size() < 300000; ++i)
        strBody += std::to_string(i) + ",";
    std::string strRequest = "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t i = 0; i < strBody.size(); i += 40000) {
        const std::string strChunk = strBody.substr(i, 40000);
        char szSize[16];
        std::snprintf(szSize, sizeof szSize, "%zx\r\n", strChunk.size());
        strRequest += szSize + strChunk + "\r\n";
    }
    strRequest += "0\r\n\r\n";
    struct SRow {
        const char* pszName;
        std::string strFolder;
        CRequestReader::EState eState;
    };
    const SRow rows[] = {
        {"spills to the folder", ::testing::TempDir(), CRequestReader::EState::kReady},
        {"no folder to spill to", "/nonexistent/folder", CRequestReader::EState::kFailed},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        CMemoryBudget budget(1 << 20);
        const SRequestLimits limits{
            256, 1024, 1 << 20, 1000, {4 * CSpillBuffer::kBlock, &budget, row.strFolder}};
        CRequestReader reader(limits);
        // In reads of a session's size, as the bytes come.
        std::vector<std::string> pieces;
        for (size_t i = 0; i < strRequest.size(); i += 16384)
            pieces.push_back(strRequest.substr(i, 16384));
        const SDriven result = Drive(reader, pieces);
        ASSERT_EQ(result.eState, row.eState);
        if (row.eState == CRequestReader::EState::kFailed) {
            EXPECT_EQ(result.nStatus, 500u);
            continue;
        }
        EXPECT_EQ(reader.Request().nBodyLength, strBody.size());
        EXPECT_EQ(reader.Request().strBody, strBody.substr(0, 1000));
        std::unique_ptr<CSpillBuffer> pRest = reader.TakeBodyBeyondReadAhead();
        ASSERT_TRUE(pRest);
        EXPECT_GT(pRest->BytesInFile(), 0u);
        EXPECT_LE(budget.Used(), 5 * CSpillBuffer::kBlock);
        std::string strRest(static_cast<size_t>(pRest->Size()), '\0');
        EXPECT_EQ(pRest->Read(strRest.data(), strRest.size()), strBody.size() - 1000);
        EXPECT_TRUE(strRest == strBody.substr(1000));
    }
}

}  // namespace
}  // namespace host
