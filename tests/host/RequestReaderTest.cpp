// The request reader on its own: framing rules, limits, and the request handed on.
#include "RequestReader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "HostileRequests.h"

namespace host {
namespace {

// Runs CRequestReader on requests held in strings, whole or cut into pieces, and compares the
// state it ends in, the status and the bytes it left. Drive plays the session's part for all the
// tests; most of them are tables of rows that go through it with a fresh reader each time. A
// reader that ends in Ready is then asked for its request, one that ends in Answer for the host's
// answer. The limits are small so that short strings can reach them: 64 bytes of request line, 256
// of header block, 1000 of body and 100 of read-ahead.
const SRequestLimits kLimits{64, 256, 1000, 100, {64 * 1024, nullptr, ::testing::TempDir()}};

// Copied out of the reader at the end of a drive. nStatus is the reader's error status, so for a
// request the host answers itself the status is found in HostAnswer() instead.
struct SDriven {
    CRequestReader::EState eState;
    unsigned nStatus;
    std::string strLeft;  // bytes the reader did not take
};

// The states after which Drive feeds no more. Stopping there is what leaves a following request in
// the buffer instead of offering it to a reader that has finished.
bool IsDone(CRequestReader::EState eState) {
    return eState == CRequestReader::EState::Ready || eState == CRequestReader::EState::Answer ||
           eState == CRequestReader::EState::Failed;
}

// Feeds the pieces the way a session does: gather, feed, drop what was taken.
SDriven Drive(CRequestReader& reader, const std::vector<std::string>& pieces) {
    // Bytes offered but not yet taken. A line cut in the middle may stay here until the next piece
    // is added behind it, so the reader sees it again from its start.
    std::string strBuffer;
    size_t nPiece = 0;
    for (; nPiece < pieces.size(); ++nPiece) {
        strBuffer += pieces[nPiece];
        for (;;) {
            const size_t nUsed = reader.Feed(strBuffer.data(), strBuffer.size());
            strBuffer.erase(0, nUsed);
            // Taking nothing means that the reader needs more bytes, so the next piece is due.
            // After a partial take it is asked again at once, since what is left may already be
            // enough for its next step.
            if (nUsed == 0 || strBuffer.empty() || IsDone(reader.State())) {
                break;
            }
        }
        if (IsDone(reader.State())) {
            break;
        }
    }
    // Pieces never fed are left over too.
    for (++nPiece; nPiece < pieces.size(); ++nPiece) {
        // The piece at which the reader ended is in strBuffer already, so this loop starts one
        // behind it. If all the pieces were fed, nPiece is past the end and nothing is added.
        strBuffer += pieces[nPiece];
    }
    return {reader.State(), reader.ErrorStatus(), strBuffer};
}

SDriven DriveWhole(CRequestReader& reader, const std::string& strRequest) {
    return Drive(reader, {strRequest});
}

// The requests that tests/data/hostile-requests.txt holds, read once.
const CHostileRequests& HostileRequests() {
    // Read at first use and kept until the process ends; RuleRows relies on that, as its rows
    // point at the names in here. A file that cannot be read fails whichever test asks first.
    static const CHostileRequests requests = [] {
        CHostileRequests file;
        std::string strError;
        // EXPECT and not ASSERT, which would need a function that returns void. The caller gets
        // the object even after a failure, so the test of the shared file asserts that there are
        // rows.
        EXPECT_TRUE(file.Read(HOSTILE_REQUESTS_FILE, strError)) << strError;
        return file;
    }();
    return requests;
}

struct SRejectRow {
    const char* pszName;
    std::string strRequest;
    unsigned nStatus;
};

// One past kLimits, as AcceptsRequestsExactlyAtTheLimits is at them; the other
// hostile requests are in the shared file.
TEST(RequestReader, RejectsRequestsPastTheLimits) {
    // "GET /" and " HTTP/1.1" take 14 of the 64 bytes.
    const std::string strLongTarget(64 - 14 + 1, 'a');
    // In the header rows the 14 is "Host: a\r\n" (9), "X: " (3) and the closing "\r\n" (2), so 243
    // times "v" make a block of 257 bytes. The rows without an end must be refused by their length
    // alone: waiting for the end of the line would let a client send without bound.
    const std::vector<SRejectRow> rows = {
        {"request line one past the limit",
         "GET /" + strLongTarget + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
        {"request line without end past the limit", "GET /" + std::string(100, 'a'), 414},
        {"header block one past the limit",
         "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(256 - 14 + 1, 'v') + "\r\n\r\n", 431},
        {"header block without end past the limit",
         "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(400, 'v'), 431},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pszName);
        CRequestReader reader(kLimits);
        const SDriven result = DriveWhole(reader, row.strRequest);
        EXPECT_EQ(result.eState, CRequestReader::EState::Failed);
        EXPECT_EQ(result.nStatus, row.nStatus);
    }
}

// Every row of the shared file, at the limits it names, in one read and in
// two at every byte.
TEST(RequestReader, RefusesEachHostileRequestHoweverTheBytesAreSplit) {
    const CHostileRequests& file = HostileRequests();
    ASSERT_FALSE(file.Rows().empty());
    // The sizes come from the shared file, because its rows at the limits are written for those
    // numbers. Read-ahead and spill settings stay as in kLimits.
    SRequestLimits limits = kLimits;
    limits.nMaxRequestLine = static_cast<size_t>(file.Limit("max-request-line"));
    limits.nMaxHeaderBlock = static_cast<size_t>(file.Limit("max-header"));
    limits.nMaxBody = file.Limit("max-body");
    // With a limit of 0 the rows would no longer test what they are named for, so the test stops
    // here.
    ASSERT_TRUE(limits.nMaxRequestLine != 0 && limits.nMaxHeaderBlock != 0 && limits.nMaxBody != 0);
    for (const CHostileRequests::SRow& row : file.Rows()) {
        SCOPED_TRACE(row.strName);
        // Split 0 stands for the whole request in one read. The others run from 1 to one less than
        // the size, so neither of the two pieces is ever empty.
        for (size_t nSplit = 0; nSplit < row.strRequest.size(); ++nSplit) {
            SCOPED_TRACE(nSplit);
            CRequestReader reader(limits);
            const SDriven result = nSplit == 0 ? DriveWhole(reader, row.strRequest)
                                               : Drive(reader, {row.strRequest.substr(0, nSplit),
                                                                row.strRequest.substr(nSplit)});
            EXPECT_EQ(result.eState, CRequestReader::EState::Failed);
            EXPECT_EQ(result.nStatus, row.nStatus);
            if (result.eState != CRequestReader::EState::Failed || result.nStatus != row.nStatus) {
                break;  // one split is enough to show it
            }
        }
    }
}

TEST(RequestReader, AcceptsRequestsExactlyAtTheLimits) {
    const std::string strPrefix = "GET /";
    const std::string strSuffix = " HTTP/1.1";
    // "GET /" has 5 bytes and " HTTP/1.1" has 9, which leaves 50 for the target. The line's own
    // "\r\n" does not count towards the 64.
    const std::string strLine =
        strPrefix + std::string(64 - strPrefix.size() - strSuffix.size(), 'a') + strSuffix;
    ASSERT_EQ(strLine.size(), 64u);
    // 9 bytes of Host line, 3 of "X: ", 242 times "v" and 2 for the line end make 256. Neither the
    // request line nor the blank line after the headers counts towards this limit.
    const std::string strHeaders = "Host: a\r\nX: " + std::string(256 - 14, 'v') + "\r\n";
    ASSERT_EQ(strHeaders.size(), 256u);
    CRequestReader reader(kLimits);
    EXPECT_EQ(DriveWhole(reader, strLine + "\r\n" + strHeaders + "\r\n").eState,
              CRequestReader::EState::Ready);

    CRequestReader bodyReader(kLimits);
    const std::string strBody(1000, 'b');
    const auto result = DriveWhole(
        bodyReader, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + strBody);
    // Past the read-ahead the rest is kept for the extension's reads.
    EXPECT_EQ(result.eState, CRequestReader::EState::Ready);
    // Of the 1000 bytes the first 100 are in the request itself and the other 900 in the buffer
    // taken below. BodyToCome is 0 because Ready is reached only after the whole body was read.
    EXPECT_EQ(bodyReader.Request().strBody, strBody.substr(0, 100));
    EXPECT_EQ(bodyReader.BodyToCome(), 0u);
    EXPECT_EQ(result.strLeft, "");
    std::unique_ptr<CSpillBuffer> pRest = bodyReader.TakeBodyBeyondReadAhead();
    ASSERT_TRUE(pRest);
    std::string strRest(static_cast<size_t>(pRest->Size()), '\0');
    EXPECT_EQ(pRest->Read(strRest.data(), strRest.size()), 900u);
    EXPECT_EQ(strRest, strBody.substr(100));
}

// What the host does with each request: hand it to the extension (and with
// what path and query), answer it itself, or refuse it; and whether the
// connection may carry another request. Rows that end early show a verdict
// that does not wait for bytes that will never come. The refusals are the
// shared file's rows that hold at any limits.
struct SRuleRow {
    const char* pszName;
    std::string strRequest;
    bool bExtension;   // handed to the extension; otherwise the host answers
    unsigned nStatus;  // the host's answer; 0 when the extension gives it
    bool bKept;        // another request may follow on the connection
    // Path and query are compared only for rows that go to the extension; the others leave them
    // empty.
    const char* pszPath = "";
    const char* pszQuery = "";
};

// Each header line in strHeaders brings its own "\r\n"; the blank line is added here. Empty
// headers give "GET / HTTP/1.0\r\n\r\n", the form for a client that sends no Host.
std::string Get(const std::string& strTarget, const std::string& strHeaders = "Host: a\r\n",
                const std::string& strVersion = "HTTP/1.1") {
    return "GET " + strTarget + " " + strVersion + "\r\n" + strHeaders + "\r\n";
}

// strBody is already coded in chunks, so that a row can spell out size lines and extensions
// exactly.
std::string Chunked(const std::string& strBody) {
    return "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + strBody;
}

// Names for the two flags of a row, which would be hard to tell apart as bare true and false.
constexpr bool kToExtension = true;
constexpr bool kByHost = false;
constexpr bool kKept = true;
constexpr bool kClosed = false;

const std::vector<SRuleRow>& RuleRows() {
    // The rows must stay inside kLimits, or they would end in a refusal for size instead of
    // showing their rule. The 32-letter method, for one, makes a request line of 43 bytes, well
    // under 64, and the 200-byte body passes the read-ahead of 100 but not the 1000 allowed.
    static const std::vector<SRuleRow> rows = {
        // Request-target forms.
        {"origin-form", Get("/app/list?x=1&y=%20"), kToExtension, 0, kKept, "/app/list",
         "x=1&y=%20"},
        {"origin-form is not decoded", Get("/a%2Fb%0D%0A"), kToExtension, 0, kKept, "/a%2Fb%0D%0A"},
        {"empty query", Get("/q?"), kToExtension, 0, kKept, "/q"},
        {"question mark in the query", Get("/q?a?b"), kToExtension, 0, kKept, "/q", "a?b"},
        {"double slash path", Get("//a"), kToExtension, 0, kKept, "//a"},
        {"absolute-form naming the Host", Get("http://a/p?q=1"), kToExtension, 0, kKept, "/p",
         "q=1"},
        {"absolute-form in other letter case", Get("HTTP://A.Test/p", "Host: a.tesT\r\n"),
         kToExtension, 0, kKept, "/p"},
        {"absolute-form with the default port", Get("http://a:80/p"), kToExtension, 0, kKept, "/p"},
        {"Host with the default port", Get("http://a/p", "Host: a:80\r\n"), kToExtension, 0, kKept,
         "/p"},
        {"https with its default port", Get("https://a/p", "Host: a:443\r\n"), kToExtension, 0,
         kKept, "/p"},
        {"absolute-form with an empty port", Get("http://a:/p"), kToExtension, 0, kKept, "/p"},
        {"absolute-form without a path", Get("http://a"), kToExtension, 0, kKept, "/"},
        {"absolute-form with a query only", Get("http://a?x"), kToExtension, 0, kKept, "/", "x"},
        {"absolute-form with a port", Get("http://a:8000/p", "Host: a:8000\r\n"), kToExtension, 0,
         kKept, "/p"},
        {"absolute-form, HTTP/1.0 without Host", Get("http://a/p", "", "HTTP/1.0"), kToExtension, 0,
         kClosed, "/p"},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", kByHost, 200, kKept},
        {"OPTIONS * with Connection: close",
         "OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", kByHost, 200, kClosed},
        {"OPTIONS *, HTTP/1.0", "OPTIONS * HTTP/1.0\r\n\r\n", kByHost, 200, kClosed},
        {"OPTIONS *, HTTP/1.0 keep-alive", "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         kByHost, 200, kKept},
        {"OPTIONS * with a body read whole",
         "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", kByHost, 200, kKept},
        {"OPTIONS * with a chunked body",
         "OPTIONS * HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         kByHost, 200, kKept},
        // Its body goes past the read-ahead and is read whole all the same, so
        // what follows is the next request.
        {"OPTIONS * with a body past the read-ahead",
         "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'b'),
         kByHost, 200, kKept},
        {"OPTIONS on a path", "OPTIONS /p HTTP/1.1\r\nHost: a\r\n\r\n", kToExtension, 0, kKept,
         "/p"},

        // Host.
        {"Host with white space around it", Get("/", "Host: \t a \r\n"), kToExtension, 0, kKept,
         "/"},
        {"Host with sub-delims and pct-encoding", Get("/", "Host: a_b~c!$&'()*+;=%41\r\n"),
         kToExtension, 0, kKept, "/"},
        {"IPv4 Host with a port", Get("/", "Host: 127.0.0.1:8000\r\n"), kToExtension, 0, kKept,
         "/"},
        {"IPv6 Host with a port", Get("/", "Host: [::1]:8000\r\n"), kToExtension, 0, kKept, "/"},
        {"IPv6 Host, mapped IPv4", Get("/", "Host: [::ffff:127.0.0.1]\r\n"), kToExtension, 0, kKept,
         "/"},
        {"Host with an empty port", Get("/", "Host: a:\r\n"), kToExtension, 0, kKept, "/"},
        {"Host with the highest port", Get("/", "Host: a:65535\r\n"), kToExtension, 0, kKept, "/"},
        {"HTTP/1.0 without Host", Get("/", "", "HTTP/1.0"), kToExtension, 0, kClosed, "/"},

        // Request lines.
        {"empty lines before the request line", "\r\n\r\n" + Get("/p"), kToExtension, 0, kKept,
         "/p"},
        {"HTTP/1.2 served as HTTP/1.1", Get("/p", "Host: a\r\n", "HTTP/1.2"), kToExtension, 0,
         kKept, "/p"},
        {"HTTP/1.9 with close", Get("/p", "Host: a\r\nConnection: close\r\n", "HTTP/1.9"),
         kToExtension, 0, kClosed, "/p"},
        {"method at the limit", std::string(32, 'M') + " / HTTP/1.1\r\nHost: a\r\n\r\n",
         kToExtension, 0, kKept, "/"},

        // Chunk extensions.
        {"chunk extensions, quoted and bare", Chunked("1;a=\"q\\\"r\";b=c;d\r\nx\r\n0\r\n\r\n"),
         kToExtension, 0, kKept, "/"},
        {"chunk extension with white space around", Chunked("1 ; a = b\r\nx\r\n0\r\n\r\n"),
         kToExtension, 0, kKept, "/"},

        // Persistence.
        {"HTTP/1.1 keeps by default", Get("/"), kToExtension, 0, kKept, "/"},
        {"Connection: close", Get("/", "Host: a\r\nConnection: close\r\n"), kToExtension, 0,
         kClosed, "/"},
        {"HTTP/1.0 keep-alive", Get("/", "Connection: Keep-Alive\r\n", "HTTP/1.0"), kToExtension, 0,
         kKept, "/"},
        {"HTTP/1.0 close outweighs keep-alive",
         Get("/", "Connection: keep-alive, close\r\n", "HTTP/1.0"), kToExtension, 0, kClosed, "/"},
        {"close among other options", Get("/", "Host: a\r\nConnection: te, Close\r\n"),
         kToExtension, 0, kClosed, "/"},
    };
    static const std::vector<SRuleRow> withRefusals = [] {
        std::vector<SRuleRow> all = rows;
        for (const CHostileRequests::SRow& row : HostileRequests().Rows()) {
            // Rows at the limits are written for the sizes the shared file names, not for kLimits,
            // and are left to the test that sets those.
            if (!row.bAtLimits) {
                // The name is a pointer into the object HostileRequests() keeps, so it stays valid
                // as long as these rows do.
                all.push_back({row.strName.c_str(), row.strRequest, kByHost, row.nStatus, kClosed});
            }
        }
        return all;
    }();
    return withRefusals;
}

// False when the reader came to another kind of end, which makes the rest moot.
bool ExpectRule(const SRuleRow& row, CRequestReader& reader, const SDriven& result) {
    // The row's answer decides the end state: a row for the extension wants Ready, a status such
    // as 200 wants Answer, and 400 or more wants Failed.
    const auto eWanted = row.bExtension      ? CRequestReader::EState::Ready
                         : row.nStatus < 400 ? CRequestReader::EState::Answer
                                             : CRequestReader::EState::Failed;
    EXPECT_EQ(result.eState, eWanted);
    // The request or the host's answer is looked at only after the state that goes with it was
    // reached.
    if (result.eState != eWanted) {
        return false;
    }
    if (row.bExtension) {
        EXPECT_EQ(reader.Request().strPath, row.pszPath);
        EXPECT_EQ(reader.Request().strQuery, row.pszQuery);
        EXPECT_EQ(reader.Request().bKeepAlive, row.bKept);
    } else if (row.nStatus < 400) {
        EXPECT_EQ(reader.HostAnswer().nStatus, row.nStatus);
        EXPECT_EQ(reader.HostAnswer().bKeepAlive, row.bKept);
    } else {
        EXPECT_EQ(result.nStatus, row.nStatus);
        EXPECT_FALSE(row.bKept);  // a refusal always ends the connection
    }
    return result.nStatus == row.nStatus;
}

TEST(RequestReader, AppliesEachRuleHoweverTheBytesAreSplit) {
    for (const SRuleRow& row : RuleRows()) {
        SCOPED_TRACE(row.pszName);
        CRequestReader wholeReader(kLimits);
        // The splits follow only when ExpectRule returned true for the request in one read. That
        // keeps one broken rule from being reported again for each offset.
        if (!ExpectRule(row, wholeReader, DriveWhole(wholeReader, row.strRequest))) {
            continue;
        }
        for (size_t nSplit = 1; nSplit < row.strRequest.size(); ++nSplit) {
            SCOPED_TRACE(nSplit);
            CRequestReader reader(kLimits);
            const SDriven result =
                Drive(reader, {row.strRequest.substr(0, nSplit), row.strRequest.substr(nSplit)});
            if (!ExpectRule(row, reader, result)) {
                break;
            }
        }
    }
}

TEST(RequestReader, AnswersOptionsAsteriskAndLeavesTheNextRequest) {
    struct SRow {
        const char* pszName;
        std::string strRequest;
        std::string strHeaders;
    };
    // The HTTP/1.1 row has no Connection line, since that version keeps the connection by default.
    const SRow rows[] = {
        {"HTTP/1.1", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
         "Allow: GET, HEAD, POST, PUT, DELETE, OPTIONS, PATCH\r\n"},
        // An HTTP/1.0 client takes the connection for closed unless told.
        {"HTTP/1.0 keep-alive", "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "Allow: GET, HEAD, POST, PUT, DELETE, OPTIONS, PATCH\r\nConnection: keep-alive\r\n"},
    };
    const std::string strNext = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pszName);
        CRequestReader reader(kLimits);
        // Both requests arrive in one read. The reader may take only the first, and the second has
        // to be left to the byte for whoever reads the connection next.
        const SDriven result = DriveWhole(reader, row.strRequest + strNext);
        ASSERT_EQ(result.eState, CRequestReader::EState::Answer);
        EXPECT_EQ(reader.HostAnswer().strHeaders, row.strHeaders);
        EXPECT_EQ(result.strLeft, strNext);
    }
}

TEST(RequestReader, KeepsHeaderLinesAsSentAndKnowsPersistence) {
    struct SRow {
        const char* pszName;
        std::string strRequest;
        std::string strAllRaw;
        bool bKeepAlive;
    };
    // The blanks around "spaced" must survive, as strAllRaw is the client's text and not a rebuilt
    // form of it. A request without headers gives an empty string.
    const SRow rows[] = {
        {"HTTP/1.1 default", "GET / HTTP/1.1\r\nHost: a\r\nX-Odd:  spaced  \r\n\r\n",
         "Host: a\r\nX-Odd:  spaced  \r\n", true},
        {"HTTP/1.1 close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         "Host: a\r\nConnection: close\r\n", false},
        {"HTTP/1.0 default", "GET / HTTP/1.0\r\n\r\n", "", false},
        {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         "Connection: Keep-Alive\r\n", true},
        // Nobody waits for 100 Continue, so the expectation is dropped, not passed on.
        {"HTTP/1.0 expectation",
         "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
         "Content-Length: 0\r\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pszName);
        CRequestReader reader(kLimits);
        ASSERT_EQ(DriveWhole(reader, row.strRequest).eState, CRequestReader::EState::Ready);
        EXPECT_EQ(reader.Request().strAllRaw, row.strAllRaw);
        EXPECT_EQ(reader.Request().bKeepAlive, row.bKeepAlive);
        EXPECT_FALSE(reader.Request().bExpectContinue);
        // The request line is kept without its "\r\n".
        EXPECT_EQ(reader.Request().strRequestLine,
                  row.strRequest.substr(0, row.strRequest.find("\r\n")));
    }
}

TEST(RequestReader, LeavesAPipelinedRequestUntouched) {
    const std::string strFirst = "POST /one HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc";
    const std::string strSecond = "GET /two HTTP/1.1\r\nHost: a\r\n\r\n";
    CRequestReader reader(kLimits);
    // Content-Length says 3, so the body ends at "abc" although more bytes are at hand. One byte
    // too many would spoil the start of the next request.
    const auto result = DriveWhole(reader, strFirst + strSecond);
    ASSERT_EQ(result.eState, CRequestReader::EState::Ready);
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
    // In the large chunk, 3e0 is 992 bytes and thus an allowed size, and only 100 bytes follow,
    // fewer than the limit of 256; the refusal can come only from the quote still open at the end
    // of the line. The last row's 3e8 is 1000 bytes: chunk data may be longer than the limit on
    // lines, up to the limit on the body. Trailers of 205 bytes pass, those of 405 do not.
    const std::vector<SRow> rows = {
        {"size line that never ends", "1;x" + std::string(2000, 'y'),
         CRequestReader::EState::Failed},
        {"trailer section that never ends", "1\r\na\r\n0\r\nT: " + std::string(2000, 'v'),
         CRequestReader::EState::Failed},
        {"trailer section past the limit, then its end",
         "1\r\na\r\n0\r\nT: " + std::string(400, 'v') + "\r\n\r\n", CRequestReader::EState::Failed},
        {"chunk extension with an unclosed quote", "1;a=\"q\r\nb\r\n" + std::string(2000, 'c'),
         CRequestReader::EState::Failed},
        // Refused once the line ends, not when the window fills.
        {"unclosed quote in a large chunk's extension", "3e0;a=\"q\r\n" + std::string(100, 'c'),
         CRequestReader::EState::Failed},
        {"trailers within the limit", "1\r\na\r\n0\r\nT: " + std::string(200, 'v') + "\r\n\r\n",
         CRequestReader::EState::Ready},
        {"chunks longer than the limit", "3e8\r\n" + std::string(1000, 'd') + "\r\n0\r\n\r\n",
         CRequestReader::EState::Ready},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pszName);
        // In reads of 10 bytes, as a slow client's bytes come, and in one read.
        std::vector<std::string> pieces{strHead};
        for (size_t i = 0; i < row.strBody.size(); i += 10) {
            pieces.push_back(row.strBody.substr(i, 10));
        }
        // Two readers, as each one carries the state of a single request.
        CRequestReader slowReader(kLimits);
        CRequestReader wholeReader(kLimits);
        for (const SDriven& result :
             {Drive(slowReader, pieces), DriveWhole(wholeReader, strHead + row.strBody)}) {
            EXPECT_EQ(result.eState, row.eState);
            if (row.eState == CRequestReader::EState::Failed) {
                // The status is 400 here, and not the 431 of a header block that is too long,
                // because the fault is in the coding of the body.
                EXPECT_EQ(result.nStatus, 400u);
            }
        }
    }
}

// A chunked upload reaches the extension as a counted body, however the bytes
// were split on the way.
TEST(RequestReader, DechunksABodySplitAtEveryOffset) {
    // The chunks have 5, 1 and 10 bytes ("a" is hex), together the 16 that Content-Length must
    // give afterwards. One has an extension and the body ends with a trailer; neither may reach
    // the extension's headers or body.
    const std::string strRequest =
        "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n"
        "X-After: 1\r\n\r\n"
        "5\r\nhello\r\n1;ext=1\r\n \r\na\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n"
        "GET /next HTTP/1.1\r\n";
    const std::string strNext = "GET /next HTTP/1.1\r\n";
    for (size_t nSplit = 1; nSplit < strRequest.size(); ++nSplit) {
        SCOPED_TRACE(nSplit);
        CRequestReader reader(kLimits);
        // From some offset on, the first piece already holds the whole upload and the cut falls
        // inside the next request. Drive then joins the pieces again, so strLeft is the same for
        // each split.
        const auto result =
            Drive(reader, {strRequest.substr(0, nSplit), strRequest.substr(nSplit)});
        ASSERT_EQ(result.eState, CRequestReader::EState::Ready);
        const SRequest& request = reader.Request();
        EXPECT_EQ(request.strBody, "hello 0123456789");
        EXPECT_EQ(request.nBodyLength, 16u);
        // Transfer-Encoding and Expect are gone, and the new Content-Length comes after the
        // client's own lines. The trailer is not added to them.
        EXPECT_EQ(request.strAllRaw, "Host: a\r\nX-After: 1\r\nContent-Length: 16\r\n");
        EXPECT_EQ(request.Header("Transfer-Encoding"), "");
        EXPECT_EQ(request.Header("Content-Length"), "16");
        EXPECT_TRUE(request.bExpectContinue);
        EXPECT_EQ(result.strLeft, strNext);
    }
}

// A chunked body past the read-ahead lives in a buffer that spills to a file,
// never whole in memory; with no folder to spill to, it cannot be kept (500).
TEST(RequestReader, KeepsABodyPastItsReadAheadOutOfMemory) {
    // Counted or chunked, the body is read whole before the call, and past
    // the read-ahead and the memory bound it waits in a file.
    std::string strBody;
    // Counting upwards gives text that does not repeat in step with the block size, so blocks
    // lost, doubled or swapped on the way through the file change the result.
    for (int i = 0; strBody.size() < 300000; ++i) {
        strBody += std::to_string(i) + ",";
    }
    std::string strChunked = "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t i = 0; i < strBody.size(); i += 40000) {
        const std::string strChunk = strBody.substr(i, 40000);
        char szSize[16];
        // 40000 is written as 9c40. The body is a little over 300000 bytes, so it makes eight
        // chunks, the last about half full.
        std::snprintf(szSize, sizeof szSize, "%zx\r\n", strChunk.size());
        strChunked += szSize + strChunk + "\r\n";
    }
    strChunked += "0\r\n\r\n";
    const std::string strNext = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string strCounted =
        "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(strBody.size()) +
        "\r\n\r\n" + strBody;
    struct SRow {
        const char* pszName;
        std::string strRequest;
        std::string strFolder;
        CRequestReader::EState eState;
    };
    const SRow rows[] = {
        {"chunked, spills to the folder", strChunked, ::testing::TempDir(),
         CRequestReader::EState::Ready},
        {"chunked, no folder to spill to", strChunked, "/nonexistent/folder",
         CRequestReader::EState::Failed},
        {"counted, spills to the folder", strCounted, ::testing::TempDir(),
         CRequestReader::EState::Ready},
        {"counted, no folder to spill to", strCounted, "/nonexistent/folder",
         CRequestReader::EState::Failed},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        // Declared before the reader and the buffer taken from it, so that it outlives both: the
        // settings hold a pointer to it.
        CMemoryBudget budget(1 << 20);
        const SRequestLimits limits{
            256, 1024, 1 << 20, 1000, {4 * CSpillBuffer::kBlock, &budget, row.strFolder}};
        CRequestReader reader(limits);
        // In reads of a session's size, as the bytes come, with a request behind.
        const std::string strBytes = row.strRequest + strNext;
        std::vector<std::string> pieces;
        // At 16384 bytes a read, the request takes some nineteen pieces, and the last one holds
        // the end of the body together with the request behind it.
        for (size_t i = 0; i < strBytes.size(); i += 16384) {
            pieces.push_back(strBytes.substr(i, 16384));
        }
        const SDriven result = Drive(reader, pieces);
        ASSERT_EQ(result.eState, row.eState);
        if (row.eState == CRequestReader::EState::Failed) {
            // The request itself is in order and the host cannot keep its body, hence 500 and not
            // a status from the 400s.
            EXPECT_EQ(result.nStatus, 500u);
            continue;
        }
        EXPECT_EQ(result.strLeft, strNext);
        EXPECT_EQ(reader.Request().nBodyLength, strBody.size());
        EXPECT_EQ(reader.Request().strBody, strBody.substr(0, 1000));
        std::unique_ptr<CSpillBuffer> pRest = reader.TakeBodyBeyondReadAhead();
        ASSERT_TRUE(pRest);
        EXPECT_GT(pRest->BytesInFile(), 0u);
        // The memory bound is four blocks; one more is allowed for here. Together with the check
        // that the file holds bytes, this shows that the body is not kept whole in memory.
        EXPECT_LE(budget.Used(), 5 * CSpillBuffer::kBlock);
        std::string strRest(static_cast<size_t>(pRest->Size()), '\0');
        EXPECT_EQ(pRest->Read(strRest.data(), strRest.size()), strBody.size() - 1000);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of about
        // 299000 bytes.
        EXPECT_TRUE(strRest == strBody.substr(1000));
    }
}

}  // namespace
}  // namespace host
