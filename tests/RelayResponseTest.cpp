// The response half end to end: a scripted back end answers, the fake host
// records what the client would receive and the status the host gets. A
// response the back end plays in pieces meets the relay's reads at each piece.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "FakeHost.h"
#include "RelayRequest.h"
#include "ScriptedBackend.h"
#include "TestLogFolder.h"

namespace {
// After a response that is complete by its framing, the back end keeps its
// connection open and, once the relay has taken the response, sends bytes that
// must never reach the client.
const SBackendStep kLingerThenJunk[] = {Send("JUNK-AFTER-RESPONSE")};

// Wraps the scripts of responses whose end can be told from their framing. The bytes added behind
// the response are missing from the row's expected text, so a relay that reads past the end, or
// waits for the close, fails the comparison. The steps are taken by value because the function
// extends its own copy.
std::vector<SBackendStep> Then(std::vector<SBackendStep> steps, bool bLinger = true) {
    if (bLinger) {
        steps.insert(steps.end(), std::begin(kLingerThenJunk), std::end(kLingerThenJunk));
    }
    return steps;
}

// The client: one that sent the keep-alive line; an HTTP/1.1 one without a
// Connection header (persistent by HTTP's rules); one that asked to close;
// an HTTP/1.0 one.
enum class EClient { KeepAlive, Plain, Close, Http10 };

// One row is one exchange: eClient and pszMethod shape the request, script is what the back end
// plays, and the last two fields are what the client receives and what the host is told.
struct SResponseCase {
    const char* pszName;
    // Decides the Connection header and the protocol version of the request, and through them
    // whether the client may be kept and whether the relay writes its own keep-alive line.
    EClient eClient;
    const char* pszMethod;
    std::vector<SBackendStep> script;
    // The full byte stream, interim responses and chunk framing included. Empty means that the
    // relay wrote nothing at all, which leaves the host free to answer in its place.
    std::string strExpectedAtClient;
    DWORD dwExpectedStatus;
};

// Lets GoogleTest show a row by its name instead of dumping its bytes, which matters here because
// some scripts hold tens of thousands of characters.
void PrintTo(const SResponseCase& row, std::ostream* pOut) {
    *pOut << row.pszName;
}

// The line the relay itself adds, with its line end. In the expected texts it comes last in the
// header block, so the "\r\n" that follows it is the empty line that ends the block.
const std::string kKeep = "Connection: Keep-Alive\r\n";
// 26 letters, so as a chunk its size is written 1a or 1A. The size needs a hexadecimal letter,
// which lets the rows test both letter cases.
const std::string k26 = "abcdefghijklmnopqrstuvwxyz";

// The rows together fix how the end of a body is found. A HEAD request, a 204 and a 304 have no
// body, whatever the length says. Otherwise a Transfer-Encoding of exactly "chunked", in any
// letter case, wins over Content-Length, even over an invalid one. With neither, or with a coding
// list or a trailing blank after "chunked", the body runs until the back end closes, and the
// client is then not kept.
std::vector<SResponseCase> ResponseCases() {
    // An error does not take back what was already written. CountedEndingEarly announces 100 bytes
    // and delivers 5: the client has the header block, keep-alive line included, and the 5 bytes,
    // while the host gets HSE_STATUS_ERROR. An invalid length is noticed before the header block
    // is written, so there the client gets nothing. ChunkSizeUpperCaseInPieces splits "1" and "A"
    // between two sends; taken alone, the first would be a chunk of 1 byte instead of 26.
    return {
        // Location rewriting.
        {"LocationLosesBackendPort", EClient::KeepAlive, "GET",
         Then({Send("HTTP/1.1 302 Found\r\nLocation: http://app:8080/a?b=1\r\n"
                    "Content-Length: 0\r\n\r\n")}),
         "HTTP/1.1 302 Found\r\nLocation: http://app/a?b=1\r\nContent-Length: 0\r\n" + kKeep +
             "\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"LocationLosesPortTwice", EClient::Plain, "GET",
         Then({Send("HTTP/1.1 301 Moved\r\nLocation: http://a:8080/?next=b:8080\r\n"
                    "Content-Length: 0\r\n\r\n")}),
         "HTTP/1.1 301 Moved\r\nLocation: http://a/?next=b\r\nContent-Length: 0\r\n\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"LocationWithoutSpaceGetsOne", EClient::Plain, "GET",
         Then({Send("HTTP/1.1 302 Found\r\nLocation:/x\r\nContent-Length: 0\r\n\r\n")}),
         "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"LocationNameKeepsItsCaseAndLosesSpaceBeforeColon", EClient::Plain, "GET",
         Then({Send("HTTP/1.1 302 Found\r\nlocation \t:  /x:8080/ \r\nContent-Length: 0\r\n\r\n")}),
         "HTTP/1.1 302 Found\r\nlocation: /x/ \r\nContent-Length: 0\r\n\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"OtherHeadersKeepTheirPort", EClient::Plain, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nX-Origin: http://a:8080/\r\nContent-Length: 0\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nX-Origin: http://a:8080/\r\nContent-Length: 0\r\n\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        // Framing chosen by the header block.
        {"ChunkedInCapitals", EClient::KeepAlive, "GET",
         Then({Send(
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n" + kKeep +
             "\r\n5\r\nhello\r\n0\r\n\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"ChunkedWithTrailingSpaceIsNotChunked",
         EClient::KeepAlive,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked \r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
          Send("tail"), Close()},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked \r\n\r\n5\r\nhello\r\n0\r\n\r\ntail",
         HSE_STATUS_SUCCESS},
        {"ListEndingInChunkedIsNotChunked",
         EClient::Plain,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"),
          Send("tail"), Close()},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\ntail",
         HSE_STATUS_SUCCESS},
        {"RepeatedContentLengthIsThatLengthOnce", EClient::KeepAlive, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\ncontent-length: 5\r\n\r\n"
                    "hello")}),
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n" + kKeep + "\r\nhello",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"ChunkedWinsOverContentLength", EClient::Plain, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "5\r\nhello\r\n0\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"StatusLineWithColonPassesUnchanged", EClient::Plain, "GET",
         Then({Send("HTTP/1.1 200 Note: fine\r\nContent-Length: 2\r\n\r\nok")}),
         "HTTP/1.1 200 Note: fine\r\nContent-Length: 2\r\n\r\nok",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"LineWithoutColonPassesUnchanged", EClient::Plain, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 2\r\n\r\nok")}),
         "HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 2\r\n\r\nok",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        // The back end's Connection lines speak for its own connection: on a
        // client connection the relay keeps they would say the wrong thing.
        {"BackendsConnectionLinesGoWhenTheClientIsKept", EClient::KeepAlive, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nConnection: close\r\nKeep-Alive: timeout=5\r\n"
                    "Content-Length: 2\r\n\r\nok")}),
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + kKeep + "\r\nok",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"BackendsFoldedConnectionLineGoesWhole", EClient::Plain, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nconnection: close,\r\n\tx-a\r\nX-B: 1\r\n"
                    "Content-Length: 2\r\n\r\nok")}),
         "HTTP/1.1 200 OK\r\nX-B: 1\r\nContent-Length: 2\r\n\r\nok",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"BackendsConnectionLinePassesWhenTheClientCloses", EClient::Close, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok")}),
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", HSE_STATUS_SUCCESS},
        {"BackendsConnectionLinePassesToAnHttp10Client", EClient::Http10, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok")}),
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", HSE_STATUS_SUCCESS},
        {"BackendsConnectionLinePassesWhenTheBodyEndsWithTheClose",
         EClient::KeepAlive,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc"), Close()},
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc",
         HSE_STATUS_SUCCESS},
        // Which clients are kept: only persistent ones, and only those that
        // sent the keep-alive line are told so.
        {"ClientThatAskedToCloseIsNotKept", EClient::Close, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}),
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", HSE_STATUS_SUCCESS},
        {"Http10ClientIsNotKept", EClient::Http10, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}),
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", HSE_STATUS_SUCCESS},
        {"PersistentClientIsKeptWithoutALine", EClient::Plain, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}),
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        // A back end that stops inside its header block.
        {"CloseInsideHeaderBlockStillEndsTheBlock",
         EClient::KeepAlive,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nContent-Ty"), Close()},
         "HTTP/1.1 200 OK\r\nContent-Ty\r\n" + kKeep + "\r\n",
         HSE_STATUS_ERROR},
        {"CloseAfterAHeaderLine",
         EClient::Plain,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nA: b\r\n"), Close()},
         "HTTP/1.1 200 OK\r\nA: b\r\n\r\n",
         HSE_STATUS_ERROR},
        {"CloseBeforeAnyByteWritesNothing",
         EClient::KeepAlive,
         "GET",
         {Close()},
         "",
         HSE_STATUS_ERROR},
        {"HeaderLinePastTheLimit",
         EClient::Plain,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'x') + "\r\n\r\n")},
         "",
         HSE_STATUS_ERROR},
        {"HeaderBlockPastTheLimit",
         EClient::Plain,
         "GET",
         {Send("HTTP/1.1 200 OK\r\n" +
               [] {
                   // Builds the header lines in place, since the row needs one string.
                   std::string strLines;
                   for (int i = 0; i < 5; ++i) {
                       // Each line comes to 60,012 bytes with its name and line end, shorter than
                       // the 70,000 characters of the row before. Five of them make 300,060 bytes,
                       // so here it is the sum that goes past the limit, not a single line.
                       strLines +=
                           "X-Long-" + std::to_string(i) + ": " + std::string(60000, 'x') + "\r\n";
                   }
                   return strLines;
               }() +
               "\r\n")},
         "",
         HSE_STATUS_ERROR},
        // Chunked bodies.
        {"ChunkSizeLowerCase", EClient::KeepAlive, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\n" + k26 +
                    "\r\n0\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kKeep + "\r\n1a\r\n" + k26 +
             "\r\n0\r\n\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"ChunkSizeUpperCaseInPieces", EClient::Plain, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1"),
               Send("A\r\nabcdefghijklm"), Send("nopqrstuvwxyz\r"), Send("\n0\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A\r\n" + k26 + "\r\n0\r\n\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"ChunkExtensionIsNoPartOfTheSize", EClient::Plain, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=value\r\n" + k26 +
                    "\r\n5  \r\nhello\r\n0;last\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=value\r\n" + k26 +
             "\r\n5  \r\nhello\r\n0;last\r\n\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"OneTrailerLine", EClient::KeepAlive, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
                    "X-Sum: 1\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kKeep +
             "\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\n\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"SeveralTrailerLines", EClient::KeepAlive, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
                    "X-A: 1\r\nX-B: 2\r\nX-C: 3\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kKeep +
             "\r\n2\r\nok\r\n0\r\nX-A: 1\r\nX-B: 2\r\nX-C: 3\r\n\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"ChunkSizeWithoutHexDigitIsBroken",
         EClient::KeepAlive,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc"), Close()},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kKeep + "\r\nzz\r\n",
         HSE_STATUS_ERROR},
        {"ChunkSizeTooLargeIsBroken",
         EClient::Plain,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\nabc"), Close()},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\n",
         HSE_STATUS_ERROR},
        {"ChunkDataNotFollowedByLineEndIsBroken",
         EClient::Plain,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXY\r\n0\r\n\r\n")},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok",
         HSE_STATUS_ERROR},
        {"CloseInsideAChunk",
         EClient::KeepAlive,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhello"), Close()},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kKeep + "\r\na\r\nhello",
         HSE_STATUS_ERROR},
        {"CloseBeforeTheLastChunk",
         EClient::KeepAlive,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n"), Close()},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kKeep + "\r\n2\r\nok\r\n",
         HSE_STATUS_ERROR},
        // A framing line cut off by the close is relayed as far as it came.
        {"ChunkSizeLineCutByClose",
         EClient::KeepAlive,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1"), Close()},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kKeep + "\r\n5\r\nhello\r\n1\r\n",
         HSE_STATUS_ERROR},
        {"TrailerLineCutByClose",
         EClient::Plain,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-A: 1\r\nX-B: t"),
          Close()},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-A: 1\r\nX-B: t\r\n",
         HSE_STATUS_ERROR},
        {"CloseInsideTrailers",
         EClient::KeepAlive,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-A: 1\r\n"), Close()},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + kKeep + "\r\n0\r\nX-A: 1\r\n",
         HSE_STATUS_ERROR},
        // Counted bodies.
        {"CountedInPieces", EClient::KeepAlive, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhel"), Send("lo wor"),
               Send("ld")}),
         "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n" + kKeep + "\r\nhello world",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"CountedEndingEarly",
         EClient::KeepAlive,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"), Close()},
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n" + kKeep + "\r\nshort",
         HSE_STATUS_ERROR},
        // A Content-Length that is no plain number within 32 bits, or two
        // that differ: no one can tell where the body ends, so nothing of the
        // response reaches the client and the host answers for it.
        {"NegativeContentLengthIsInvalid",
         EClient::Plain,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc"), Close()},
         "",
         HSE_STATUS_ERROR},
        {"EmptyContentLengthIsInvalid",
         EClient::KeepAlive,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nabc")},
         "",
         HSE_STATUS_ERROR},
        {"ContentLengthWithoutDigitsIsInvalid",
         EClient::KeepAlive,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nContent-Length: none\r\n\r\nabc")},
         "",
         HSE_STATUS_ERROR},
        {"ContentLengthOver32BitsIsInvalid",
         EClient::Plain,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\nabc")},
         "",
         HSE_STATUS_ERROR},
        {"ContentLengthListOfOneNumberIsThatNumber", EClient::KeepAlive, "GET",
         Then({Send("HTTP/1.1 200 OK\r\ncontent-length: 3, 3,3\r\n\r\nabc")}),
         "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n" + kKeep + "\r\nabc",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"ContentLengthListOfTwoNumbersIsInvalid",
         EClient::KeepAlive,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\nabc")},
         "",
         HSE_STATUS_ERROR},
        {"DifferingContentLengthsAreInvalid",
         EClient::KeepAlive,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\ncontent-length: 5\r\n\r\nhello")},
         "",
         HSE_STATUS_ERROR},
        {"NotANumberAfterANumberIsInvalid",
         EClient::Plain,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: x\r\n\r\nabc")},
         "",
         HSE_STATUS_ERROR},
        {"NumberAfterNotANumberIsInvalid",
         EClient::Plain,
         "GET",
         {Send("HTTP/1.1 200 OK\r\nContent-Length: x\r\nContent-Length: 3 \r\n\r\nabc")},
         "",
         HSE_STATUS_ERROR},
        {"InvalidContentLengthBesideChunkingIsIgnored", EClient::Plain, "GET",
         Then({Send("HTTP/1.1 200 OK\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "2\r\nok\r\n0\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nok\r\n0\r\n\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"InvalidContentLengthWithoutABodyIsHarmless", EClient::Plain, "HEAD",
         Then({Send("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        // Bodies that end when the back end closes.
        // The relay does not answer the keep-alive line of a client whose
        // connection ends with the body.
        {"UntilCloseNeverKeepsTheClient",
         EClient::KeepAlive,
         "GET",
         {Send("HTTP/1.0 200 OK\r\n\r\nabc"), Send("def"), Close()},
         "HTTP/1.0 200 OK\r\n\r\nabcdef",
         HSE_STATUS_SUCCESS},
        {"UntilCloseNeverKeepsAPersistentClient",
         EClient::Plain,
         "GET",
         {Send("HTTP/1.1 200 OK\r\n\r\nabc"), Send("def"), Close()},
         "HTTP/1.1 200 OK\r\n\r\nabcdef",
         HSE_STATUS_SUCCESS},
        {"UntilCloseEndedByResetFails",
         EClient::Plain,
         "GET",
         {Send("HTTP/1.0 200 OK\r\n\r\nabc"), Reset()},
         "HTTP/1.0 200 OK\r\n\r\nabc",
         HSE_STATUS_ERROR},
        {"SwitchingProtocolsRelaysUntilClose",
         EClient::Plain,
         "GET",
         {Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw"), Close()},
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw",
         HSE_STATUS_SUCCESS},
        // Responses that HTTP says have no body.
        {"ContentLengthZeroEndsAtHeaderBlock", EClient::KeepAlive, "GET",
         Then({Send("HTTP/1.1 302 Found\r\nLocation: /n\r\nContent-Length: 0\r\n\r\n")}),
         "HTTP/1.1 302 Found\r\nLocation: /n\r\nContent-Length: 0\r\n" + kKeep + "\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"HeadResponseHasNoBody", EClient::KeepAlive, "HEAD",
         Then({Send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n")}),
         "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n" + kKeep + "\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"NoContentHasNoBody", EClient::KeepAlive, "GET",
         Then({Send("HTTP/1.1 204 No Content\r\n\r\n")}),
         "HTTP/1.1 204 No Content\r\n" + kKeep + "\r\n", HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"NotModifiedHasNoBody", EClient::Plain, "GET",
         Then({Send("HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n")}),
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"InterimResponsesComeBeforeTheFinalOne", EClient::KeepAlive, "GET",
         Then({Send("HTTP/1.1 100 Continue\r\n\r\n"),
               Send("HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}),
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n"
         "\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n" +
             kKeep + "\r\nok",
         HSE_STATUS_SUCCESS_AND_KEEP_CONN},
        {"InterimBlockCutByCloseGetsNoKeepAliveLine",
         EClient::KeepAlive,
         "GET",
         {Send("HTTP/1.1 100 Continue\r\nX-A: 1"), Close()},
         "HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\n",
         HSE_STATUS_ERROR},
        {"CloseAfterAnInterimResponse",
         EClient::KeepAlive,
         "GET",
         {Send("HTTP/1.1 100 Continue\r\n\r\n"), Close()},
         "HTTP/1.1 100 Continue\r\n\r\n",
         HSE_STATUS_ERROR},
    };
}

// Carries no state of its own: each row becomes a separate test with its own log folder, back end
// and host, so a failing row does not affect the next one.
class RelayResponseRows : public ::testing::TestWithParam<SResponseCase> {};

// Besides the bytes and the status, this checks how they were written: the first header block in a
// single write, the body in small blocks, and the closing log entry only for requests that did not
// fail. A new row gets all these checks without further code.
TEST_P(RelayResponseRows, ClientGetsTheBackendsBytes) {
    const SResponseCase& row = GetParam();
    CTestLogFolder logs;
    CScriptedBackend backend(row.script);
    CFakeHost host;
    // Stays as it is for both the Plain and the Http10 client. They send the same header block and
    // differ only in the protocol variable set further down.
    const char* pszHeaders = "Host: h\r\n";
    if (row.eClient == EClient::KeepAlive) {
        pszHeaders = "Host: h\r\nConnection: Keep-Alive\r\n";
    } else if (row.eClient == EClient::Close) {
        pszHeaders = "Host: h\r\nConnection: close\r\n";
    }
    host.MakeGet("/", "", pszHeaders);
    // MakeGet prepares the request first and the method is then replaced, so a HEAD request
    // differs from a GET in nothing else.
    host.SetVariable("REQUEST_METHOD", row.pszMethod);
    if (row.eClient == EClient::Http10) {
        host.SetVariable("SERVER_PROTOCOL", "HTTP/1.0");
    }

    EXPECT_EQ(RelayRequest(host.GetECB(), backend), row.dwExpectedStatus);
    EXPECT_EQ(host.Written(), row.strExpectedAtClient);

    // A header block reaches the client whole, in one write.
    if (!row.strExpectedAtClient.empty()) {
        // Guards the call of front() below, which must not be made on an empty list.
        ASSERT_FALSE(host.Writes().empty());
        // Adding 4 takes in the empty line itself. For a row that starts with an interim response
        // this is the end of that response, so the 100 Continue must go out as a write of its own
        // and not wait for the final answer. Blocks cut off by the back end are covered too,
        // because the relay ends them with an empty line.
        const size_t nBlockEnd = row.strExpectedAtClient.find("\r\n\r\n");
        EXPECT_EQ(host.Writes().front(), row.strExpectedAtClient.substr(0, nBlockEnd + 4));
    }

    // Every write of body data stays within one block.
    const std::vector<std::string> writes = host.Writes();
    // Starts at 1 because the first write is the header block checked above, which may be longer
    // than a block of body data.
    for (size_t i = 1; i < writes.size(); ++i) {
        // After an interim response another header block follows among the later writes. It is
        // known by its start, "HTTP/1.", and is exempt from the size limit.
        const bool bHeaderBlock = writes[i].rfind("HTTP/1.", 0) == 0;
        // Body data may come in at most 1,024 bytes at a time; the two extra bytes leave room for
        // a line end. The message shows just the first 40 characters of a write that is too long.
        EXPECT_TRUE(bHeaderBlock || writes[i].size() <= 1024u + 2u) << writes[i].substr(0, 40);
    }
    const std::vector<std::string> entries = logs.RelayLog();
    // The closing entry and the returned status have to agree: it is there for both success values
    // and missing for HSE_STATUS_ERROR, so the log does not report a broken response as finished.
    const bool bOver =
        std::find(entries.begin(), entries.end(), "Request Over !!!") != entries.end();
    EXPECT_EQ(bOver, row.dwExpectedStatus != HSE_STATUS_ERROR);
}

// The row names become test names, so they must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, RelayResponseRows, ::testing::ValuesIn(ResponseCases()),
                         [](const auto& row) { return std::string(row.param.pszName); });

// The host belongs to the caller, who can set up failing writes before the call and read its log
// text afterwards. The back end lives only inside this function, so a test that needs to see what
// the back end received has to create its own. The request carries no keep-alive line, so the
// returned bytes hold none from the relay.
std::string RunGet(CFakeHost& host, std::vector<SBackendStep> script, DWORD& dwStatus) {
    CScriptedBackend backend(std::move(script));
    host.MakeGet("/", "", "Host: h\r\n");
    dwStatus = RelayRequest(host.GetECB(), backend);
    return host.Written();
}

// A client that came over TLS stays on it: an absolute redirect to this front
// server in clear gets the scheme https. Redirects elsewhere stay as they are.
TEST(RelayResponse, RedirectToThisFrontOverTlsStaysOnTls) {
    // pszLocation is what the back end sends and pszExpected what the client must see. Where the
    // two are equal, the redirect has to pass untouched.
    struct SRow {
        const char* pszHttps;  // nullptr: the host does not say
        const char* pszHost;
        const char* pszLocation;
        const char* pszExpected;
    };
    const SRow rows[] = {
        {"on", "front.test", "http://front.test:8080/login", "https://front.test/login"},
        {"on", "front.test:8443", "http://front.test:8443/a?b=1", "https://front.test:8443/a?b=1"},
        {"ON", "Front.Test", "HTTP://front.test/x#y", "https://front.test/x#y"},
        {"on", "front.test", "http://front.test", "https://front.test"},
        {"on", "front.test", "http://front.test?q", "https://front.test?q"},
        {"on", "front.test", "http://other.test/x", "http://other.test/x"},
        {"on", "front.test", "http://front.test.other/x", "http://front.test.other/x"},
        {"on", "front.test", "http://front.test:81/x", "http://front.test:81/x"},
        {"on", "front.test", "/relative", "/relative"},
        {"on", "front.test", "https://front.test/x", "https://front.test/x"},
        {"off", "front.test", "http://front.test/x", "http://front.test/x"},
        {nullptr, "front.test", "http://front.test/x", "http://front.test/x"},
        {"on", "", "http:///x", "http:///x"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(std::string(row.pszHttps ? row.pszHttps : "-") + " " + row.pszLocation);
        CTestLogFolder logs;
        // The status line has an empty reason phrase, which HTTP allows, so the blank after 302
        // has to survive the relay as well.
        CScriptedBackend backend({Send(std::string("HTTP/1.1 302 \r\nLocation: ") +
                                       row.pszLocation + "\r\nContent-Length: 0\r\n\r\n")});
        CFakeHost host;
        host.MakeGet("/", "", std::string("Host: ") + row.pszHost + "\r\n");
        // For nullptr the variable is not set at all. That must count as a connection in clear,
        // just like "off", so the redirect keeps its http.
        if (row.pszHttps != nullptr) {
            host.SetVariable("HTTPS", row.pszHttps);
        }
        EXPECT_EQ(RelayRequest(host.GetECB(), backend), HSE_STATUS_SUCCESS_AND_KEEP_CONN);
        EXPECT_EQ(host.Written(), std::string("HTTP/1.1 302 \r\nLocation: ") + row.pszExpected +
                                      "\r\nContent-Length: 0\r\n\r\n");
    }
}

TEST(RelayResponse, ChunkedBodyIsLoggedStepByStep) {
    CTestLogFolder logs;
    CFakeHost host;
    DWORD dwStatus = 0;
    // 3,000 is bb8 in hexadecimal, the size written in front of this chunk. It is more than two
    // blocks of 1,024 bytes, so the relay has to pass it on in several pieces.
    const std::string strChunk(3000, 'c');
    // The first send ends 1,000 bytes into the second chunk. This gives the relay a receive that
    // stops in the middle of chunk data, and makes the first "Size" entry of that chunk
    // predictable.
    RunGet(host,
           {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\n" + k26 +
                 "\r\nbb8\r\n" + strChunk.substr(0, 1000)),
            Send(strChunk.substr(1000) + "\r\n0\r\n\r\n")},
           dwStatus);
    EXPECT_EQ(dwStatus, HSE_STATUS_SUCCESS_AND_KEEP_CONN);

    std::vector<std::string> entries = logs.RelayLog();
    // Makes sure there is a first entry to erase before the next line does so.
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
    // Needed before the comparison, which builds a range of ten entries and would run past the end
    // of a shorter log.
    ASSERT_GE(entries.size(), expectedHead.size());
    // "Read : 26,1a" gives a chunk's size in decimal and then the text it was read from. The empty
    // entry after "Size 26" is the line end that closes the chunk's data.
    EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + 10), expectedHead);
    // Starts at 1,000 because the last entry of expectedHead, "Size 1000", already accounts for
    // that part of the chunk.
    int nData = 1000;
    size_t i = expectedHead.size();
    // How the remaining 2,000 bytes are split depends on the socket, so the number of entries is
    // left open. Only the upper bound of each block and the sum of all are fixed.
    for (; i < entries.size() && entries[i].rfind("Size ", 0) == 0; ++i) {
        // Skips the five characters of "Size " and reads the number after them.
        const int nBlock = std::stoi(entries[i].substr(5));
        EXPECT_LE(nBlock, 1024);
        nData += nBlock;
    }
    EXPECT_EQ(nData, 3000);
    // After the data come the line end of the chunk, the size line of the last chunk, the empty
    // line that ends the body, and the closing entry. Comparing up to the end of the log rules out
    // anything after that.
    const std::vector<std::string> expectedTail = {"", "0", "", "Request Over !!!"};
    EXPECT_EQ(std::vector<std::string>(entries.begin() + static_cast<long>(i), entries.end()),
              expectedTail);
}

TEST(RelayResponse, CredentialsInFoldedLinesAndTrailersAreMasked) {
    CTestLogFolder logs;
    // A header's value may go on in a following line that starts with a blank or a tab. Such a
    // line does not name its header, so the log has to remember that the line before it was
    // masked. The script does this in the header block and again in the trailers, where X-Plain
    // and X-Sum show that masking stops at the next ordinary header.
    CScriptedBackend backend(
        {Send("HTTP/1.1 200 OK\r\nSet-Cookie: a=1;\r\n fold-s3cr3t=2\r\nX-Plain: shown\r\n"
              "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
              "Set-Cookie: trailer-s3cr3t\r\nAuthorization: Bearer t0k3n\r\n\tmore-t0k3n\r\n"
              "X-Sum: 1\r\n\r\n")});
    CFakeHost host;
    // The request has a folded Cookie too, so the masking is tested in both directions.
    host.MakeGet("/", "", "Host: h\r\nCookie: a=b;\r\n  c=req-s3cr3t\r\n");

    EXPECT_EQ(RelayRequest(host.GetECB(), backend), HSE_STATUS_SUCCESS_AND_KEEP_CONN);
    // The client and the back end get every byte as it was.
    ASSERT_TRUE(backend.WaitForFinished(1));
    // Checks the folded part because it is the piece most easily lost or changed: masking applies
    // to the log alone, never to the forwarded bytes.
    EXPECT_NE(backend.LastReceived().find("  c=req-s3cr3t\r\n"), std::string::npos);
    EXPECT_NE(host.Written().find(" fold-s3cr3t=2\r\n"), std::string::npos);
    EXPECT_NE(host.Written().find("\tmore-t0k3n\r\n"), std::string::npos);

    std::vector<std::string> entries = logs.RelayLog();
    ASSERT_FALSE(entries.empty());
    // The line breaks and the two blanks before the continuation stay, so the log keeps the shape
    // of the block while both parts of the value are hidden.
    EXPECT_EQ(entries.front(), "Host: h\r\nCookie: [masked]\r\n  [masked]\r\n");
    // Takes off the request's entry so that the list below describes the response alone.
    entries.erase(entries.begin());
    // Trailer lines are logged one by one after the "0" of the last chunk and follow the same
    // masking rules as headers. The tab before the masked continuation is kept as well.
    const std::vector<std::string> expected = {"HTTP/1.1 200 OK",
                                               "Set-Cookie: [masked]",
                                               " [masked]",
                                               "X-Plain: shown",
                                               "Transfer-Encoding: chunked",
                                               "",
                                               "2",
                                               "Read : 2,2",
                                               "Size 2",
                                               "",
                                               "0",
                                               "Set-Cookie: [masked]",
                                               "Authorization: [masked]",
                                               "\t[masked]",
                                               "X-Sum: 1",
                                               "",
                                               "Request Over !!!"};
    EXPECT_EQ(entries, expected);
}

// A back end that fails before its answer's header block is whole: the host is
// told why (HSE_APPEND_LOG_PARAMETER), for its log entry, and answers in the
// module's place. An answer that comes whole tells nothing.
TEST(RelayResponse, BackendFailureIsToldToTheHost) {
    // Has no line end at all, so the relay must give up once the limit is passed. If it waited for
    // the line to finish, this request would never be decided.
    const std::string strLongLine = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'a');
    struct SRow {
        const char* pszName;
        std::vector<SBackendStep> script;
        // The text the host is expected to receive. Empty marks the row in which nothing failed,
        // and the status to expect is derived from that.
        std::string strTold;
    } rows[] = {
        {"closed before answering", {Close()}, "backend closed the connection before answering"},
        {"reset before answering",
         {Reset()},
         "backend receive failed: Connection reset by peer (" + std::to_string(ECONNRESET) + ")"},
        {"a header line too long", {Send(strLongLine)}, "backend header line too long"},
        {"two lengths",
         {Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n")},
         "backend Content-Length invalid"},
        {"an answer", {Send("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n")}, ""},
    };
    // The reference is not const because the row's script is moved into RunGet; nothing reads it
    // after that.
    for (SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTestLogFolder logs;
        CFakeHost host;
        DWORD dwStatus = 0;
        RunGet(host, std::move(row.script), dwStatus);
        // A 503 from the back end is a whole answer, not a failure of the relay, so it passes with
        // the normal status and leaves no text. The casts give both branches the type of dwStatus.
        EXPECT_EQ(dwStatus, row.strTold.empty()
                                ? static_cast<DWORD>(HSE_STATUS_SUCCESS_AND_KEEP_CONN)
                                : static_cast<DWORD>(HSE_STATUS_ERROR));
        EXPECT_EQ(host.LogAppended(), row.strTold);
    }
}

TEST(RelayResponse, FailedClientWriteOfTheHeaderBlockEndsTheRequest) {
    CTestLogFolder logs;
    CFakeHost host;
    // Write number 1 is the header block, so the request fails before the client has received a
    // single byte.
    host.FailWrite(1);
    DWORD dwStatus = 0;
    const std::string strWritten =
        RunGet(host, {Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}, dwStatus);
    EXPECT_EQ(dwStatus, HSE_STATUS_ERROR);
    EXPECT_EQ(strWritten, "");
    // Only what reached the client is logged as relayed: the request's block alone.
    EXPECT_EQ(logs.RelayLog(), std::vector<std::string>{"Host: h\r\n"});
}

TEST(RelayResponse, FailedClientWriteOfABlockIsLogged) {
    struct SRow {
        const char* pszName;
        std::string strResponse;
        // Writes are counted from 1, and the first is the header block. The counted and the
        // until-close body follow as write 2. In the chunked response the size line "2\r\n" is a
        // write of its own, so the data is write 3.
        int nFailingWrite;
    };
    const SRow rows[] = {
        {"counted", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 2},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 3},
        {"until close", "HTTP/1.0 200 OK\r\n\r\nok", 2},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        CTestLogFolder logs;
        CFakeHost host;
        // Set before RunGet, since the exchange is over by the time that returns.
        host.FailWrite(row.nFailingWrite);
        DWORD dwStatus = 0;
        // The Close step is what ends a body without a length. The other two responses can be told
        // complete without it.
        RunGet(host, {Send(row.strResponse), Close()}, dwStatus);
        EXPECT_EQ(dwStatus, HSE_STATUS_ERROR);
        const std::vector<std::string> entries = logs.RelayLog();
        // The failure must be the last entry: the relay stops at once and does not go on to log
        // the request as finished.
        EXPECT_EQ(entries.back(), "Unable to Write to remote entity");
    }
}

TEST(RelayResponse, ClientWriteTakingFewerBytesFails) {
    CTestLogFolder logs;
    CFakeHost host;
    // The host takes fewer bytes than it was given. The relay treats this as a failed write,
    // because carrying on would leave a gap in what the client receives.
    host.ShortWrites();
    DWORD dwStatus = 0;
    RunGet(host, {Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}, dwStatus);
    EXPECT_EQ(dwStatus, HSE_STATUS_ERROR);
}

TEST(RelayResponse, OneMebibyteArrivesByteForByte) {
    // 1 << 20 is 1,048,576, the number written out in strCountedHead. Whoever changes the size
    // must change both.
    std::string strBody(1 << 20, '\0');
    for (size_t i = 0; i < strBody.size(); ++i) {
        // The byte depends on its position in a scrambled way, so blocks that are swapped or
        // repeated give a different text.
        strBody[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    const std::string strCountedHead = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n";
    std::string strChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Steps of 65,536 bytes, written 10000 in hexadecimal, divide the body into 16 chunks of equal
    // size with no remainder.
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
        // Both responses can be told complete from their framing, so the client is kept although
        // the script has no step that closes the connection.
        EXPECT_EQ(dwStatus, HSE_STATUS_SUCCESS_AND_KEEP_CONN);
        // The client must get the response exactly as sent, chunk sizes included, so the lengths
        // are equal. A wrong length points to lost or added bytes.
        EXPECT_EQ(strWritten.size(), row.strResponse.size());
        // Comparing hashes keeps a failure readable: two numbers are printed instead of two texts
        // of a megabyte each.
        EXPECT_EQ(std::hash<std::string>{}(strWritten), std::hash<std::string>{}(row.strResponse));
    }
}
}  // namespace
