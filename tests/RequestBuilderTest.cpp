// Building the forwarded request line and header block.
#include "RequestBuilder.h"

#include <gtest/gtest.h>

namespace {
// Runs four CRequestBuilder operations on fixed inputs and compares the results byte for byte. The
// tests share no state and can run in any order. The target test computes its expected text for
// the whole byte range, while the request-line test compares against literals. The two header
// tests walk tables, where SCOPED_TRACE puts the row's input into a failure message.
TEST(RequestBuilder, EncodesOnlyBytesThatCannotStandInATarget) {
    std::string strAll;
    // The counter is an int because an eight-bit one would wrap before it reached 256 and the loop
    // would not end. Byte 0 goes in first, so an encoder that stopped at a NUL would produce
    // nothing.
    for (int i = 0; i < 256; ++i) {
        strAll.push_back(static_cast<char>(i));
    }
    CByteString strOut;
    CRequestBuilder::AppendTarget(strOut, strAll);
    std::string strExpected;
    for (int i = 0; i < 256; ++i) {
        // Space (0x20) is the last low byte to be encoded and 0x7F the first high one. A percent
        // sign (0x25) lies between them and stays as it is, so "%20" in a target does not become
        // "%2520".
        if (i <= 0x20 || i >= 0x7F) {
            char szEncoded[4];
            std::snprintf(szEncoded, sizeof(szEncoded), "%%%02X", i);
            strExpected += szEncoded;
        } else {
            strExpected.push_back(static_cast<char>(i));
        }
    }
    EXPECT_EQ(strOut.View(), strExpected);
}

TEST(RequestBuilder, RequestLineAlwaysHasTheQuestionMark) {
    EXPECT_EQ(CRequestBuilder::BuildRequestLine("GET", "/app/page", "").View(),
              "GET /app/page? HTTP/1.1\r\n");
    EXPECT_EQ(CRequestBuilder::BuildRequestLine("GET", "/app/list", "x=1").View(),
              "GET /app/list?x=1 HTTP/1.1\r\n");
    // The fourth argument switches the version to HTTP/1.0; the calls above leave it out and get
    // 1.1.
    EXPECT_EQ(CRequestBuilder::BuildRequestLine("GET", "/a", "b", true).View(),
              "GET /a?b HTTP/1.0\r\n");
}

TEST(RequestBuilder, RemovesKeepAliveLinesInAnyLetterCase) {
    struct SRow {
        const char* pszIn;
        const char* pszOut;
        // The count the call must return: 2 for the row with two matching lines, 0 where the block
        // must stay unchanged.
        size_t nRemoved;
    };
    const SRow rows[] = {
        {"Connection: Keep-Alive\r\n", "", 1},
        {"Connection: keep-alive\r\n", "", 1},
        {"connection: keep-alive\r\n", "", 1},
        {"CONNECTION: KEEP-ALIVE\r\n", "", 1},
        {"cOnNeCtIoN: kEeP-aLiVe\r\n", "", 1},
        {"Connection:keep-alive\r\n", "", 1},
        {"Connection: \t keep-alive \t\r\n", "", 1},
        {"A: 1\r\nConnection: Keep-Alive\r\n", "A: 1\r\n", 1},
        {"A: 1\r\nConnection: keep-alive\r\n", "A: 1\r\n", 1},
        {"Connection: Keep-Alive\r\nA: 1\r\nconnection: keep-alive\r\nB: 2\r\n", "A: 1\r\nB: 2\r\n",
         2},
        // Not the keep-alive line.
        {"Proxy-Connection: Keep-Alive\r\n", "Proxy-Connection: Keep-Alive\r\n", 0},
        {"proxy-connection: keep-alive\r\n", "proxy-connection: keep-alive\r\n", 0},
        {"X-Connection: Keep-Alive\r\n", "X-Connection: Keep-Alive\r\n", 0},
        {"Connection : keep-alive\r\n", "Connection : keep-alive\r\n", 0},
        {"Connection: Keep-Alive, Upgrade\r\n", "Connection: Keep-Alive, Upgrade\r\n", 0},
        {"Connection: keep-alive, upgrade\r\n", "Connection: keep-alive, upgrade\r\n", 0},
        {"Connection: keep-alive,\r\n", "Connection: keep-alive,\r\n", 0},
        {"Connection: Upgrade, keep-alive\r\n", "Connection: Upgrade, keep-alive\r\n", 0},
        {"Connection: keep-alive2\r\n", "Connection: keep-alive2\r\n", 0},
        {"Connection: keepalive\r\n", "Connection: keepalive\r\n", 0},
        {"Connection: close\r\n", "Connection: close\r\n", 0},
        {"Connection: \"keep-alive\"\r\n", "Connection: \"keep-alive\"\r\n", 0},
        {" Connection: keep-alive\r\n", " Connection: keep-alive\r\n", 0},
        {"A: 1\nConnection: Keep-Alive\r\n", "A: 1\nConnection: Keep-Alive\r\n", 0},
        {"A: 1\r\nConnection: Keep-Alive", "A: 1\r\nConnection: Keep-Alive", 0},
        {"X-A: Connection: keep-alive\r\n", "X-A: Connection: keep-alive\r\n", 0},
        {"", "", 0},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszIn);
        // The removal edits the block in place, so each row needs its own string.
        CByteString strBlock(row.pszIn);
        EXPECT_EQ(CRequestBuilder::RemoveKeepAliveLines(strBlock), row.nRemoved);
        EXPECT_EQ(strBlock.View(), row.pszOut);
    }
}

TEST(RequestBuilder, FindsTheCloseOptionInAnyConnectionHeader) {
    struct SRow {
        const char* pszBlock;
        bool bClose;
    };
    // Options are compared whole between commas, so "closed" and "x-close" do not count. A last
    // line without CR LF does count here, whereas RemoveKeepAliveLines leaves such a line alone.
    const SRow rows[] = {
        {"Connection: close\r\n", true},
        {"connection: CLOSE\r\n", true},
        {"Host: h\r\nConnection: Upgrade, close\r\n", true},
        {"Connection: keep-alive\r\nConnection: close\r\n", true},
        {"Connection: TE ,\tclose , x\r\n", true},
        {"Connection: close", true},
        {"Connection: keep-alive\r\n", false},
        {"Connection: closed\r\n", false},
        {"Connection: x-close\r\n", false},
        {"Proxy-Connection: close\r\n", false},
        {"X-Note: Connection: close\r\n", false},
        {"Host: h\r\n", false},
        {"", false},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszBlock);
        EXPECT_EQ(CRequestBuilder::HasCloseOption(row.pszBlock), row.bClose);
    }
}
}  // namespace
