// Request forwarding end to end: a fake host hands RelayRequest a request, a
// scripted back end records what reaches it.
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
// The body is counted (Content-Length: 2 for "ok"), so the relay knows where this response ends
// without waiting for the back end to close. It holds no Connection header, so a keep-alive line
// that a test finds at the client was added by the relay.
const std::string kOkResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// One row is one request: setup shapes it in the fake host, RelayRequest carries it over, and the
// other fields say what must come out at both ends. The bytes at the back end are compared whole,
// so a header that is dropped, added, moved or respelled fails the row.
struct SForwardCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores, and no
    // two rows of the table may share it.
    const char* pszName;
    std::function<void(CFakeHost&)> setup;
    std::string strExpectedAtBackend;  // empty: the back end must see no connection
    // The value RelayRequest returns: kKeep when the client connection may stay open,
    // HSE_STATUS_SUCCESS when the request went well but the connection ends, HSE_STATUS_ERROR when
    // it was refused or failed.
    DWORD dwExpectedStatus;
    // What the host is told to answer when the request ends before anything
    // was written; the fake host starts it at 200, as hosts do.
    DWORD dwExpectedHttpStatus = 200;
};

// Shortens the table below. The response tests have a constant of the same name that is a header
// line, not a status; the unnamed namespaces keep the two apart.
constexpr DWORD kKeep = HSE_STATUS_SUCCESS_AND_KEEP_CONN;

// The length is passed as text and is not checked against the body, so a row can make the two
// disagree. strAvailable is what the host has already read, strRest what is left for ReadClient:
// Post(h, "abc", kBigRest, "5003") means 3 bytes in hand and 5,000 to fetch.
void Post(CFakeHost& host, const std::string& strAvailable, const std::string& strRest,
          const std::string& strContentLength) {
    host.MakeGet("/form", "", "Host: h\r\nContent-Length: " + strContentLength + "\r\n");
    host.SetVariable("REQUEST_METHOD", "POST");
    host.SetVariable("CONTENT_LENGTH", strContentLength);
    // ReadClient hands out the rest in pieces of 1,000 bytes, so the 5,000 bytes of kBigRest take
    // five reads, and a relay that read only once would forward a fifth of them.
    host.SetBody(strAvailable, strRest, 1000);
}

// A chunked upload as the Windows web server hands it over: no count, the
// body decoded, ReadClient until it gives nothing.
void PostOfUnknownLength(CFakeHost& host, const std::string& strAllRaw,
                         const std::string& strAvailable, const std::string& strRest,
                         size_t nReadPiece = 4096) {
    // The header block goes in exactly as the caller wrote it. Rows differ in whether it holds a
    // Transfer-Encoding line and how that line is spelled, so this helper must not add one.
    host.MakeGet("/up", "", strAllRaw);
    host.SetVariable("REQUEST_METHOD", "POST");
    host.RemoveVariable("CONTENT_LENGTH");
    host.SetBody(strAvailable, strRest, nReadPiece);
    // Marks the total as not known. This call is what separates an upload of unknown length from
    // the AbsentContentLengthSendsNoBody row, where CONTENT_LENGTH is missing too but no body is
    // sent.
    host.SetTotalBytes(0xFFFFFFFF);
}

// The data of a chunked body, or "<broken>" when its framing is wrong.
std::string Dechunk(std::string_view body) {
    // Each turn of the loop takes one chunk off the front of the view. For "3\r\nabc\r\n0\r\n\r\n"
    // the first turn reads size 3, keeps "abc" and leaves "0\r\n\r\n"; the second reads size 0,
    // finds just "\r\n" left and returns "abc".
    std::string strData;
    for (;;) {
        const size_t nLineEnd = body.find("\r\n");
        if (nLineEnd == std::string_view::npos) {
            return "<broken>";
        }
        // Chunk sizes are hexadecimal, hence base 16: "bb8" gives 3000. The text is copied into a
        // string because std::stoul does not take a string_view.
        const size_t nSize = std::stoul(std::string(body.substr(0, nLineEnd)), nullptr, 16);
        body.remove_prefix(nLineEnd + 2);
        if (nSize == 0) {
            // After the last chunk exactly one empty line may remain. Trailers, or bytes the relay
            // sent after the end of the body, therefore count as broken framing too.
            return body == "\r\n" ? strData : "<broken>";
        }
        // The size test has to come first: substr throws when its start lies past the end of the
        // view, which a chunk cut short would cause.
        if (body.size() < nSize + 2 || body.substr(nSize, 2) != "\r\n") {
            return "<broken>";
        }
        strData.append(body.substr(0, nSize));
        body.remove_prefix(nSize + 2);
    }
}

// Must stay above kForwardCases: the rows build their expected bytes from it while the file's
// constants are being initialized, which happens in the order of definition.
const std::string kBigRest(5000, 'r');

// In each forwarded row the target is the path, a "?" and the query, so the "?" is there even when
// the query is empty. The statuses follow the client's version and headers: an HTTP/1.1 client
// with a readable header block and no close is kept, an HTTP/1.0 client without the keep-alive
// line is not.
const SForwardCase kForwardCases[] = {
    {"GetWithQuery",
     [](CFakeHost& h) { h.MakeGet("/app/list", "x=1", "Host: h\r\nAccept: */*\r\n"); },
     "GET /app/list?x=1 HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n", kKeep},
    {"GetWithoutQueryKeepsQuestionMark",
     [](CFakeHost& h) { h.MakeGet("/app/page", "", "Host: h\r\n"); },
     "GET /app/page? HTTP/1.1\r\nHost: h\r\n\r\n", kKeep},
    {"KeepAliveRemovedInMiddle",
     [](CFakeHost& h) {
         // The line has to go together with its line end. If the "\r\n" stayed behind, it would
         // form an empty line that ends the header block before Accept.
         h.MakeGet("/", "", "Host: h\r\nConnection: Keep-Alive\r\nAccept: */*\r\n");
     },
     "GET /? HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n", kKeep},
    {"KeepAliveRemovedFirstAndLast",
     [](CFakeHost& h) {
         // Covers the two edges of the block and a repeated line in one go: both copies are
         // removed, and Host is left as the only line.
         h.MakeGet("/", "", "Connection: Keep-Alive\r\nHost: h\r\nConnection: Keep-Alive\r\n");
     },
     "GET /? HTTP/1.1\r\nHost: h\r\n\r\n", kKeep},
    {"KeepAliveInLowerCaseRemoved",
     [](CFakeHost& h) { h.MakeGet("/", "", "Host: h\r\nconnection: keep-alive\r\n"); },
     "GET /? HTTP/1.1\r\nHost: h\r\n\r\n", kKeep},
    {"ProxyConnectionStays",
     [](CFakeHost& h) { h.MakeGet("/", "", "Host: h\r\nProxy-Connection: Keep-Alive\r\n"); },
     "GET /? HTTP/1.1\r\nHost: h\r\nProxy-Connection: Keep-Alive\r\n\r\n", kKeep},
    {"LastHeaderLineWithoutLineEndIsCompleted",
     [](CFakeHost& h) { h.MakeGet("/", "", "Host: h\r\nAccept: */*"); },
     "GET /? HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n", kKeep},
    // The client's HTTP version, from the host.
    {"Http10RequestLine",
     [](CFakeHost& h) {
         // The version is handed on rather than raised to 1.1, and without a keep-alive line an
         // HTTP/1.0 client is not persistent, so the status is the plain success.
         h.MakeGet("/app/list", "x=1", "Host: h\r\n");
         h.SetVariable("SERVER_PROTOCOL", "HTTP/1.0");
     },
     "GET /app/list?x=1 HTTP/1.0\r\nHost: h\r\n\r\n", HSE_STATUS_SUCCESS},
    {"Http10WithoutHostStaysHttp10",
     [](CFakeHost& h) {
         // HTTP/1.1 demands a Host header, HTTP/1.0 does not. Sent on as 1.1, this request would
         // be one that a back end has to refuse.
         h.MakeGet("/", "", "");
         h.SetVariable("SERVER_PROTOCOL", "HTTP/1.0");
     },
     "GET /? HTTP/1.0\r\n\r\n", HSE_STATUS_SUCCESS},
    {"Http11RequestLine",
     [](CFakeHost& h) {
         h.MakeGet("/", "", "Host: h\r\n");
         h.SetVariable("SERVER_PROTOCOL", "HTTP/1.1");
     },
     "GET /? HTTP/1.1\r\nHost: h\r\n\r\n", kKeep},
    {"OtherProtocolCountsAsHttp11",
     [](CFakeHost& h) {
         h.MakeGet("/", "", "Host: h\r\n");
         // The relay writes either HTTP/1.0 or HTTP/1.1 to the back end; a version that is not 1.0
         // becomes 1.1, also when deciding whether the client is kept.
         h.SetVariable("SERVER_PROTOCOL", "HTTP/2");
     },
     "GET /? HTTP/1.1\r\nHost: h\r\n\r\n", kKeep},
    {"ProtocolTooLongForItsBufferCountsAsHttp11",
     [](CFakeHost& h) {
         h.MakeGet("/", "", "Host: h\r\n");
         // 48 characters that begin with HTTP/1.0. The expected 1.1 shows that a value that does
         // not fit counts as not given, instead of being cut to its first characters and taken for
         // 1.0.
         h.SetVariable("SERVER_PROTOCOL", "HTTP/1.0" + std::string(40, ' '));
     },
     "GET /? HTTP/1.1\r\nHost: h\r\n\r\n", kKeep},
    {"PostFromReadAhead", [](CFakeHost& h) { Post(h, "hello", "", "5"); },
     "POST /form? HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", kKeep},
    {"PostNeedingReadClient", [](CFakeHost& h) { Post(h, "abc", kBigRest, "5003"); },
     "POST /form? HTTP/1.1\r\nHost: h\r\nContent-Length: 5003\r\n\r\nabc" + kBigRest, kKeep},
    {"PostWithNothingReadAhead", [](CFakeHost& h) { Post(h, "", kBigRest, "5000"); },
     "POST /form? HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + kBigRest, kKeep},
    {"NegativeContentLengthStillSendsBody",
     [](CFakeHost& h) {
         // Post first writes a consistent request; then only the variable is changed. The header
         // block still says 2, and the two bytes the host holds still follow it, so the back end
         // gets a request whose count is right.
         Post(h, "xy", "", "2");
         h.SetVariable("CONTENT_LENGTH", "-1");
     },
     "POST /form? HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nxy", kKeep},
    {"ContentLengthWithoutDigitsSendsNoBody",
     [](CFakeHost& h) {
         // The text has a blank and a sign but no digit. ALL_RAW is replaced as well, since
         // otherwise the forwarded block would promise two bytes that never follow.
         Post(h, "xy", "", "2");
         h.SetVariable("ALL_RAW", "Host: h\r\n");
         h.SetVariable("CONTENT_LENGTH", " +abc");
     },
     "POST /form? HTTP/1.1\r\nHost: h\r\n\r\n", kKeep},
    {"AbsentContentLengthSendsNoBody",
     [](CFakeHost& h) {
         Post(h, "xy", "", "2");
         h.SetVariable("ALL_RAW", "Host: h\r\n");
         h.RemoveVariable("CONTENT_LENGTH");
     },
     "POST /form? HTTP/1.1\r\nHost: h\r\n\r\n", kKeep},
    {"MissingPathAndQueryAreEmpty",
     [](CFakeHost& h) {
         // With both variables gone the request still goes out, and the target shrinks to the bare
         // "?" that stands between path and query.
         h.MakeGet("", "", "Host: h\r\n");
         h.RemoveVariable("PATH_INFO");
         h.RemoveVariable("QUERY_STRING");
     },
     "GET ? HTTP/1.1\r\nHost: h\r\n\r\n", kKeep},
    {"TargetBytesThatCannotStandArePercentEncoded",
     [](CFakeHost& h) { h.MakeGet("/a b\r\nX-Injected: 1", "q=\xC3\xA9\x7F", "Host: h\r\n"); },
     "GET /a%20b%0D%0AX-Injected:%201?q=%C3%A9%7F HTTP/1.1\r\nHost: h\r\n\r\n", kKeep},
    // A host that decodes the path hands over the client's %3F and %23 as
    // "?" and "#": the query must still start where the client's did.
    {"DecodedPathKeepsWhereTheQueryStarts",
     [](CFakeHost& h) { h.MakeGet("/a?b#c/d", "x=1", "Host: h\r\n"); },
     "GET /a%3Fb%23c/d?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", kKeep},
    // The relay cannot carry another protocol after a 101.
    {"UpgradeToH2cIsNotForwarded",
     [](CFakeHost& h) {
         // Upgrade and HTTP2-Settings are dropped, yet the Connection line that names them passes
         // unchanged: it is not the keep-alive line, and without an Upgrade header the back end
         // has nothing to switch to.
         h.MakeGet("/", "",
                   "Host: h\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                   "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\nAccept: */*\r\n");
     },
     "GET /? HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, HTTP2-Settings\r\nAccept: */*\r\n\r\n",
     kKeep},
    {"FoldedWebSocketUpgradeIsNotForwarded",
     [](CFakeHost& h) {
         // The indented second line belongs to the header above it and must go with it. Left
         // alone, it would follow the request line directly and belong to no header.
         h.MakeGet("/ws", "",
                   "upgrade: websocket,\r\n  other\r\nHost: h\r\nSec-WebSocket-Version: 13\r\n");
     },
     "GET /ws? HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Version: 13\r\n\r\n", kKeep},
    {"ValidTargetPassesUnchanged",
     [](CFakeHost& h) { h.MakeGet("/a%20b/~c;d=e", "x=%2F&y=[1]", "Host: h\r\n"); },
     "GET /a%20b/~c;d=e?x=%2F&y=[1] HTTP/1.1\r\nHost: h\r\n\r\n", kKeep},
    {"ALL_RAWInvalidParameterForwardsNoHeaders",
     [](CFakeHost& h) {
         // The request goes on with an empty header block. HTTP/1.1 is persistent by default, but
         // the client is not kept here: its headers were not read, so a wish to close would go
         // unnoticed.
         h.MakeGet("/", "", "");
         h.FailVariable("ALL_RAW", ERROR_INVALID_PARAMETER);
     },
     "GET /? HTTP/1.1\r\n\r\n", HSE_STATUS_SUCCESS},
    {"ALL_RAWInvalidIndexForwardsNoHeaders",
     [](CFakeHost& h) {
         h.MakeGet("/", "", "");
         h.RemoveVariable("ALL_RAW");
     },
     "GET /? HTTP/1.1\r\n\r\n", HSE_STATUS_SUCCESS},
    // Requests that must never reach the back end.
    {"MethodThatIsNoToken",
     [](CFakeHost& h) {
         h.MakeGet("/", "", "Host: h\r\n");
         // The value holds a complete request line and the start of a header. Copied as it is, it
         // would push the real target into a header value and let the client choose the line the
         // back end acts on.
         h.SetVariable("REQUEST_METHOD", "GET / HTTP/1.1\r\nX:");
     },
     "", HSE_STATUS_ERROR, 400},
    {"EmptyMethod",
     [](CFakeHost& h) {
         h.MakeGet("/", "", "Host: h\r\n");
         h.SetVariable("REQUEST_METHOD", "");
     },
     "", HSE_STATUS_ERROR, 400},
    {"MethodTooLongForItsBuffer",
     [](CFakeHost& h) {
         h.MakeGet("/", "", "Host: h\r\n");
         // A method that does not fit is answered like one that is no token, with 400; 414 is kept
         // for a path or query that does not fit.
         h.SetVariable("REQUEST_METHOD", std::string(1024, 'M'));
     },
     "", HSE_STATUS_ERROR, 400},
    {"MissingMethod",
     [](CFakeHost& h) {
         h.MakeGet("/", "", "Host: h\r\n");
         // The HTTP status keeps its default of 200 here, unlike in the rows above: the host
         // failed to give the variable, which is not put down to the client as a bad request.
         h.RemoveVariable("REQUEST_METHOD");
     },
     "", HSE_STATUS_ERROR},
    {"PathTooLongForItsBuffer",
     [](CFakeHost& h) { h.MakeGet("/" + std::string(1023, 'p'), "", "Host: h\r\n"); }, "",
     HSE_STATUS_ERROR, 414},
    {"QueryTooLongForItsBuffer",
     [](CFakeHost& h) { h.MakeGet("/", std::string(5120, 'q'), "Host: h\r\n"); }, "",
     HSE_STATUS_ERROR, 414},
    {"HeaderBlockTooLargeForItsBuffer",
     [](CFakeHost& h) { h.MakeGet("/", "", "X-Big: " + std::string(10240, 'b') + "\r\n"); }, "",
     HSE_STATUS_ERROR, 431},
    {"HeadersUnreadableWithBody",
     [](CFakeHost& h) {
         // The same failure is tolerated for a GET in ALL_RAWInvalidIndexForwardsNoHeaders. With a
         // body it is refused, because without the header block nothing would tell the back end
         // how long that body is.
         Post(h, "xy", "", "2");
         h.RemoveVariable("ALL_RAW");
     },
     "", HSE_STATUS_ERROR},
};

// GoogleTest finds this overload by the argument's type and uses it when it prints a row; without
// it the message would show the struct's raw bytes.
void PrintTo(const SForwardCase& row, std::ostream* pOut) {
    *pOut << row.pszName;
}

class RelayRequestForwarding : public ::testing::TestWithParam<SForwardCase> {};

// Order matters: the row's setup must be complete before RelayRequest runs, and the back end's
// record is read only after the relay has returned.
TEST_P(RelayRequestForwarding, BackendReceivesExactBytes) {
    const SForwardCase& row = GetParam();
    CTestLogFolder logs;
    CScriptedBackend backend({Send(kOkResponse)});
    CFakeHost host;
    row.setup(host);

    EXPECT_EQ(RelayRequest(host.GetECB(), backend), row.dwExpectedStatus);
    EXPECT_EQ(host.GetECB()->dwHttpStatusCode, row.dwExpectedHttpStatus);

    if (row.strExpectedAtBackend.empty()) {
        // A refusal must come before the relay connects, and nothing may be written to the client,
        // so that the host can still answer with the status left in dwHttpStatusCode.
        EXPECT_EQ(backend.ConnectionCount(), 0u);
        EXPECT_EQ(host.Written(), "");
    } else {
        // The back end may still be busy when RelayRequest returns, so the test waits for one
        // finished connection before it reads the record. It is an assertion because the
        // comparison below means nothing without a complete record.
        ASSERT_TRUE(backend.WaitForFinished(1));
        EXPECT_EQ(backend.LastReceived(), row.strExpectedAtBackend);
        // Compares the 15 characters of the status line alone, since the rest depends on whether
        // the relay added its keep-alive line.
        EXPECT_EQ(host.Written().substr(0, 15), "HTTP/1.1 200 OK");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RelayRequestForwarding, ::testing::ValuesIn(kForwardCases),
                         [](const auto& row) { return std::string(row.param.pszName); });

// Which client connections stay: the keep-alive line in every letter case is
// removed and answered; lists and other headers are forwarded; HTTP/1.1 is
// persistent unless it asks to close, HTTP/1.0 only with the keep-alive line.
TEST(RelayRequest, KeepAliveLineAndPersistence) {
    // strHeaders is what the client sends between Host and Accept, strForwarded what must be left
    // of it there. An empty strForwarded means that the lines were taken out completely.
    struct SRow {
        const char* pszName;
        const char* pszProtocol;  // nullptr: the host does not say
        std::string strHeaders;
        std::string strForwarded;
        bool bAnswered;  // the relay's own keep-alive line reaches the client
        DWORD dwStatus;
    };
    const std::string strHost = "Host: h\r\n";
    // The keep-alive line is one whose whole value is keep-alive, apart from letter case and white
    // space around it. Inside a list, or under the name Proxy-Connection, the word has no effect:
    // such a line is forwarded, not answered, and does not keep an HTTP/1.0 client.
    const std::vector<SRow> rows = {
        {"Keep-Alive", "HTTP/1.1", "Connection: Keep-Alive\r\n", "", true, kKeep},
        {"keep-alive", "HTTP/1.1", "Connection: keep-alive\r\n", "", true, kKeep},
        {"KEEP-ALIVE", "HTTP/1.1", "CONNECTION: KEEP-ALIVE\r\n", "", true, kKeep},
        {"mixed case", "HTTP/1.1", "connection: kEEP-aLIVE\r\n", "", true, kKeep},
        {"white space around the value", nullptr, "Connection:\t keep-alive \r\n", "", true, kKeep},
        {"HTTP/1.0 keep-alive", "HTTP/1.0", "Connection: keep-alive\r\n", "", true, kKeep},
        {"list", "HTTP/1.1", "Connection: keep-alive, Upgrade\r\n",
         "Connection: keep-alive, Upgrade\r\n", false, kKeep},
        {"HTTP/1.0 list", "HTTP/1.0", "Connection: Keep-Alive, Upgrade\r\n",
         "Connection: Keep-Alive, Upgrade\r\n", false, HSE_STATUS_SUCCESS},
        {"Proxy-Connection", "HTTP/1.1", "Proxy-Connection: keep-alive\r\n",
         "Proxy-Connection: keep-alive\r\n", false, kKeep},
        {"HTTP/1.0 Proxy-Connection", "HTTP/1.0", "Proxy-Connection: Keep-Alive\r\n",
         "Proxy-Connection: Keep-Alive\r\n", false, HSE_STATUS_SUCCESS},
        {"HTTP/1.1 without Connection", "HTTP/1.1", "", "", false, kKeep},
        {"no protocol, no Connection", nullptr, "", "", false, kKeep},
        {"HTTP/1.0 without Connection", "HTTP/1.0", "", "", false, HSE_STATUS_SUCCESS},
        {"close", "HTTP/1.1", "Connection: close\r\n", "Connection: close\r\n", false,
         HSE_STATUS_SUCCESS},
        {"close in a list, upper case", nullptr, "Connection: Upgrade, CLOSE\r\n",
         "Connection: Upgrade, CLOSE\r\n", false, HSE_STATUS_SUCCESS},
        // "close" wins over a keep-alive line, which still goes.
        {"keep-alive line, then close", "HTTP/1.1",
         "Connection: keep-alive\r\nConnection: close\r\n", "Connection: close\r\n", false,
         HSE_STATUS_SUCCESS},
        {"close, then keep-alive line", "HTTP/1.0",
         "Connection: close\r\nConnection: Keep-Alive\r\n", "Connection: close\r\n", false,
         HSE_STATUS_SUCCESS},
        {"keep-alive line, then close in a list", nullptr,
         "Connection: Keep-Alive\r\nConnection: TE, close\r\n", "Connection: TE, close\r\n", false,
         HSE_STATUS_SUCCESS},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTestLogFolder logs;
        CScriptedBackend backend({Send(kOkResponse)});
        CFakeHost host;
        host.MakeGet("/", "", strHost + row.strHeaders + "Accept: */*\r\n");
        if (row.pszProtocol != nullptr) {
            host.SetVariable("SERVER_PROTOCOL", row.pszProtocol);
        }
        const bool bHttp10 =
            row.pszProtocol != nullptr && std::string(row.pszProtocol) == "HTTP/1.0";

        EXPECT_EQ(RelayRequest(host.GetECB(), backend), row.dwStatus);
        ASSERT_TRUE(backend.WaitForFinished(1));
        EXPECT_EQ(backend.LastReceived(), std::string("GET /? ") +
                                              (bHttp10 ? "HTTP/1.0" : "HTTP/1.1") + "\r\n" +
                                              strHost + row.strForwarded + "Accept: */*\r\n\r\n");
        // The relay's line stands last in the block, after the back end's own headers and before
        // the empty line. The comparison covers the whole response, so an unwanted or second line
        // shows up too.
        EXPECT_EQ(host.Written(),
                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" +
                      std::string(row.bAnswered ? "Connection: Keep-Alive\r\n" : "") + "\r\nok");
    }
}

// An upload the back end answers after its header block, without reading the
// body, and then resets: the answer reaches the client, and the connection is
// not kept, since the rest of the body was never read. The body is far larger
// than the socket buffers on the way, so the body send meets the reset.
TEST(RelayRequest, EarlyAnswerToAnUploadIsRelayed) {
    const std::string strAnswer =
        "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big!";
    // strClient holds no keep-alive line in any row, although each request asks for one: the relay
    // must not promise a connection that it is about to end.
    struct SRow {
        const char* pszName;
        std::vector<SBackendStep> script;
        std::string strClient;
        DWORD dwStatus;
    };
    // In the last row 3 of the announced 8 body bytes arrive. They are relayed, but the status is
    // an error, as the client is still owed five bytes. In the first two rows the answer is whole,
    // so the failed upload does not turn it into an error.
    const std::vector<SRow> rows = {
        {"answer then reset",
         {AnswerAfterHead(), Send(strAnswer), Reset()},
         strAnswer,
         HSE_STATUS_SUCCESS},
        {"answer then close",
         {AnswerAfterHead(), Send(strAnswer), Close()},
         strAnswer,
         HSE_STATUS_SUCCESS},
        {"reset without an answer", {AnswerAfterHead(), Reset()}, "", HSE_STATUS_ERROR},
        {"half an answer, then reset",
         {AnswerAfterHead(), Send("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\n\r\ntoo"),
          Reset()},
         "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\n\r\ntoo",
         HSE_STATUS_ERROR},
    };
    // 16 << 20 is 16,777,216 bytes; with "start" in front, the counted request announces
    // 16,777,221.
    const std::string strRest(16 << 20, 'u');
    for (const bool bUnknownLength : {false, true}) {
        for (const SRow& row : rows) {
            SCOPED_TRACE(std::string(row.pszName) +
                         (bUnknownLength ? ", unknown length" : ", counted"));
            CTestLogFolder logs;
            CScriptedBackend backend(row.script);
            CFakeHost host;
            if (bUnknownLength) {
                PostOfUnknownLength(host, "Host: h\r\nConnection: keep-alive\r\n", "start",
                                    strRest);
            } else {
                Post(host, "start", strRest, std::to_string(5 + strRest.size()));
                // Replaces the block that Post wrote, Content-Length line included. The relay can
                // still take the count from the CONTENT_LENGTH variable, and this back end answers
                // after the header block anyway.
                host.SetVariable("ALL_RAW", "Host: h\r\nConnection: keep-alive\r\n");
            }

            EXPECT_EQ(RelayRequest(host.GetECB(), backend), row.dwStatus);
            EXPECT_EQ(host.Written(), row.strClient);
            const std::vector<std::string> entries = logs.RelayLog();
            // The upload was broken off, so the entry for a complete body must be missing even
            // where the client got a complete answer.
            EXPECT_EQ(std::count(entries.begin(), entries.end(), "Posted data Written"), 0);
            EXPECT_EQ(std::count(entries.begin(), entries.end(), "Request Over !!!"),
                      row.dwStatus == HSE_STATUS_ERROR ? 0 : 1);
        }
    }
}

// A body of unknown length goes on in chunks of the relay's own, each piece
// the host gives one chunk, ended by the last chunk; the forwarded block says
// chunked and carries no Content-Length.
TEST(RelayRequest, UploadOfUnknownLengthGoesOnChunked) {
    const std::string strHead =
        "POST /up? HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct SRow {
        const char* pszName;
        std::function<void(CFakeHost&)> setup;
        std::string strExpectedAtBackend;
    };
    // With pieces of 4, "defghij" arrives as "defg" and "hij", which become chunks of 4 and 3
    // after the read-ahead chunk of 3. When nothing was read ahead no chunk is written for it: a
    // chunk of size 0 would end the body at once.
    const std::vector<SRow> rows = {
        {"read-ahead, then ReadClient in pieces",
         [](CFakeHost& h) {
             PostOfUnknownLength(h, "Host: h\r\nTransfer-Encoding: chunked\r\n", "abc", "defghij",
                                 4);
         },
         strHead + "3\r\nabc\r\n4\r\ndefg\r\n3\r\nhij\r\n0\r\n\r\n"},
        {"nothing read ahead",
         [](CFakeHost& h) {
             PostOfUnknownLength(h, "Host: h\r\nTransfer-Encoding: chunked\r\n", "", "hello");
         },
         strHead + "5\r\nhello\r\n0\r\n\r\n"},
        {"empty body",
         [](CFakeHost& h) {
             PostOfUnknownLength(h, "Host: h\r\nTransfer-Encoding: chunked\r\n", "", "");
         },
         strHead + "0\r\n\r\n"},
        {"no Transfer-Encoding line from the host: the relay adds one",
         [](CFakeHost& h) { PostOfUnknownLength(h, "Host: h\r\n", "", "hello"); },
         strHead + "5\r\nhello\r\n0\r\n\r\n"},
        {"CONTENT_LENGTH that is no number",
         [](CFakeHost& h) {
             PostOfUnknownLength(h, "Host: h\r\n", "", "hello");
             // Has to follow the helper, which removes the variable. A variable that is there but
             // holds no number leads to the same chunked upload as a missing one.
             h.SetVariable("CONTENT_LENGTH", "");
         },
         strHead + "5\r\nhello\r\n0\r\n\r\n"},
        {"the client's codings stay as they were",
         [](CFakeHost& h) {
             PostOfUnknownLength(h, "Host: h\r\ntransfer-encoding: gzip, CHUNKED\r\n", "", "z");
         },
         "POST /up? HTTP/1.1\r\nHost: h\r\ntransfer-encoding: gzip, CHUNKED\r\n\r\n"
         "1\r\nz\r\n0\r\n\r\n"},
        // A host that counted the decoded body but kept the client's chunked
        // line: the line says how the back end reads, so the body is chunked.
        {"chunked line beside a count",
         [](CFakeHost& h) {
             // The count of 5 is correct, but both ways of framing may not stand side by side, so
             // the Content-Length line is dropped and the body goes out as chunks of 3 and 2.
             Post(h, "hel", "lo", "5");
             h.SetVariable("ALL_RAW",
                           "Host: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n");
         },
         "POST /form? HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTestLogFolder logs;
        CScriptedBackend backend({Send(kOkResponse)});
        CFakeHost host;
        row.setup(host);

        EXPECT_EQ(RelayRequest(host.GetECB(), backend), kKeep);
        ASSERT_TRUE(backend.WaitForFinished(1));
        EXPECT_EQ(backend.LastReceived(), row.strExpectedAtBackend);
        EXPECT_EQ(host.Written(), kOkResponse);
        const std::vector<std::string> entries = logs.RelayLog();
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "Posted data Written"), 1);
    }
}

TEST(RelayRequest, LargeUploadOfUnknownLengthArrivesWhole) {
    std::string strBody(3 << 20, '\0');
    for (size_t i = 0; i < strBody.size(); ++i) {
        // A fixed scramble of the index (the bytes start 00, EF, DE in hexadecimal), so a piece
        // that is lost, doubled or out of place changes the result, which a body of equal bytes
        // would hide.
        strBody[i] = static_cast<char>((i * 2654435761u) >> 11);
    }
    CTestLogFolder logs;
    CScriptedBackend backend({Send(kOkResponse)});
    CFakeHost host;
    // 49,152 bytes are read ahead and 3,096,576 are left. In pieces of 7,001 that makes 442 full
    // reads and one of 2,134, so the pieces do not line up with buffers of a round size.
    PostOfUnknownLength(host, "Host: h\r\nTransfer-Encoding: chunked\r\n", strBody.substr(0, 49152),
                        strBody.substr(49152), 7001);

    EXPECT_EQ(RelayRequest(host.GetECB(), backend), kKeep);
    ASSERT_TRUE(backend.WaitForFinished(1));
    const std::string strReceived = backend.LastReceived();
    const size_t nBodyAt = strReceived.find("\r\n\r\n") + 4;
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of three megabytes.
    EXPECT_TRUE(Dechunk(std::string_view(strReceived).substr(nBodyAt)) == strBody);
}

TEST(RelayRequest, LogsEachStepOfAPost) {
    CTestLogFolder logs;
    CScriptedBackend backend({Send(kOkResponse)});
    CFakeHost host;
    Post(host, "hello", "", "5");

    EXPECT_EQ(RelayRequest(host.GetECB(), backend), kKeep);

    // The request's header block is one entry, the response's lines are one entry each, and
    // neither body is logged. The full list is compared, so the order counts and an extra entry
    // fails the test.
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
    // In the first two cases the request still goes on without headers; a block too large for its
    // buffer ends it. The reason must be the first entry in all three.
    const SRow rows[] = {{ERROR_INVALID_PARAMETER, "Invalid Parameter", HSE_STATUS_SUCCESS},
                         {ERROR_INVALID_INDEX, "Invalid index", HSE_STATUS_SUCCESS},
                         {ERROR_INSUFFICIENT_BUFFER, "Insufficient Buffer size", HSE_STATUS_ERROR}};
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszEntry);
        CTestLogFolder logs;
        CScriptedBackend backend({Send(kOkResponse)});
        CFakeHost host;
        host.MakeGet("/", "", "");
        host.FailVariable("ALL_RAW", row.dwError);

        EXPECT_EQ(RelayRequest(host.GetECB(), backend), row.dwStatus);
        const std::vector<std::string> entries = logs.RelayLog();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.front(), row.pszEntry);
    }
}

TEST(RelayRequest, PostedBodyThatCannotBeReadFails) {
    for (const bool bUnknownLength : {false, true}) {
        SCOPED_TRACE(bUnknownLength ? "unknown length" : "counted");
        CTestLogFolder logs;
        CScriptedBackend backend({Send(kOkResponse)});
        CFakeHost host;
        if (bUnknownLength) {
            PostOfUnknownLength(host, "Host: h\r\nTransfer-Encoding: chunked\r\n", "abc", "def");
        } else {
            Post(host, "abc", "defgh", "8");
        }
        // The three bytes read ahead can still be sent; the failure comes when the relay asks for
        // the rest. It must not pass for the end of the body, which for an unknown length would
        // look like a complete upload.
        host.FailReadClient();

        EXPECT_EQ(RelayRequest(host.GetECB(), backend), HSE_STATUS_ERROR);
        EXPECT_EQ(host.Written(), "");
        const std::vector<std::string> entries = logs.RelayLog();
        // The log stops at the start of the upload: neither the entry for a written body nor the
        // one for a finished request may follow.
        EXPECT_EQ(entries.back(), "Writing Posted Data now !!");
    }
}

TEST(RelayRequest, PostedBodyEndingEarlyAtTheHostFails) {
    CTestLogFolder logs;
    CScriptedBackend backend({Send(kOkResponse)});
    CFakeHost host;
    Post(host, "abc", "de", "10");
    // The host promises 10 bytes but has 3 + 2. For a counted body a read that gives nothing is a
    // failure, whereas for an unknown length it is the normal end.
    host.SetTotalBytes(10);

    EXPECT_EQ(RelayRequest(host.GetECB(), backend), HSE_STATUS_ERROR);
}

TEST(RelayRequest, CredentialsAreMaskedInTheLogButForwarded) {
    CTestLogFolder logs;
    CScriptedBackend backend(
        {Send("HTTP/1.1 200 OK\r\nSet-Cookie: sid=s3cr3t\r\n"
              "Content-Length: 0\r\n\r\n")});
    CFakeHost host;
    const std::string strHeaders =
        "Host: h\r\nAuthorization: Basic dXNlcjpwYXNz\r\nProxy-Authorization: Bearer t0k3n\r\n"
        "cookie: a=b\r\n";
    host.MakeGet("/", "", strHeaders);

    EXPECT_EQ(RelayRequest(host.GetECB(), backend), kKeep);
    ASSERT_TRUE(backend.WaitForFinished(1));
    EXPECT_EQ(backend.LastReceived(), "GET /? HTTP/1.1\r\n" + strHeaders + "\r\n");
    EXPECT_NE(host.Written().find("Set-Cookie: sid=s3cr3t\r\n"), std::string::npos);

    const std::vector<std::string> entries = logs.RelayLog();
    ASSERT_GE(entries.size(), 2u);
    // The header name, its spelling and the line end stay, and only the value is replaced, so the
    // log still shows that the header was sent.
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

    // All hosts are created before the first thread starts, so the vector no longer grows while
    // threads read from it.
    std::vector<std::unique_ptr<CFakeHost>> hosts;
    // Sized in advance: each thread writes its own element, so no lock is needed and no element
    // moves.
    std::vector<DWORD> statuses(kRequests);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kRequests; ++i) {
        hosts.push_back(std::make_unique<CFakeHost>());
        hosts.back()->MakeGet(
            "/r", std::to_string(i),
            "Host: h\r\nConnection: Keep-Alive\r\nX-Request: " + std::to_string(i) + "\r\n");
    }
    for (size_t i = 0; i < kRequests; ++i) {
        // The index is captured by value because the loop variable changes while the threads run;
        // the rest is shared by reference and lives until after the joins.
        threads.emplace_back([&, i] { statuses[i] = RelayRequest(hosts[i]->GetECB(), backend); });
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

    // Lists the entries a request may produce. Text mixed from two threads would match none of
    // them; "Read : 3000,bb8" holds the chunk's size in decimal and as received.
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
        // Sizes of received blocks depend on timing, so only their form is checked: "Size " is 5
        // characters, which leaves at most 4 digits.
        const bool bSize = strEntry.rfind("Size ", 0) == 0 && strEntry.size() <= 9;
        EXPECT_TRUE(bSize || allowed.count(strEntry) == 1) << "entry not whole: " << strEntry;
        nOver += strEntry == "Request Over !!!" ? 1u : 0u;
    }
    // Each request must log its end exactly once, so a lost entry shows up here even though all
    // the others are whole.
    EXPECT_EQ(nOver, kRequests);
}
}  // namespace
