// Building the forwarded request line and header block.
#include "RequestBuilder.h"

#include <gtest/gtest.h>

namespace {
TEST(RequestBuilder, MethodMustBeAToken) {
    for (const char* pszGood : {"GET", "POST", "M-SEARCH", "PROPFIND", "X_Y!#$%&'*+.^`|~9"}) {
        EXPECT_TRUE(CRequestBuilder::IsHttpToken(pszGood)) << pszGood;
    }
    for (const char* pszBad : {"", "GE T", "GET\r\n", "GET/", "G\"T", "G:T", "GET\x80"}) {
        EXPECT_FALSE(CRequestBuilder::IsHttpToken(pszBad)) << pszBad;
    }
}

TEST(RequestBuilder, EncodesOnlyBytesThatCannotStandInATarget) {
    std::string strAll;
    for (int i = 0; i < 256; ++i) {
        strAll.push_back(static_cast<char>(i));
    }
    CByteString strOut;
    CRequestBuilder::AppendTarget(strOut, strAll);
    std::string strExpected;
    for (int i = 0; i < 256; ++i) {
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
}

TEST(RequestBuilder, RemovesOnlyExactKeepAliveLines) {
    struct SRow {
        const char* pszIn;
        const char* pszOut;
        size_t nRemoved;
    };
    const SRow rows[] = {
        {"Connection: Keep-Alive\r\n", "", 1},
        {"A: 1\r\nConnection: Keep-Alive\r\n", "A: 1\r\n", 1},
        {"Connection: Keep-Alive\r\nA: 1\r\nConnection: Keep-Alive\r\nB: 2\r\n", "A: 1\r\nB: 2\r\n",
         2},
        {"A: 1\r\nConnection: keep-alive\r\n", "A: 1\r\nConnection: keep-alive\r\n", 0},
        {"Proxy-Connection: Keep-Alive\r\n", "Proxy-Connection: Keep-Alive\r\n", 0},
        {"X-Connection: Keep-Alive\r\n", "X-Connection: Keep-Alive\r\n", 0},
        {"Connection: Keep-Alive, Upgrade\r\n", "Connection: Keep-Alive, Upgrade\r\n", 0},
        {"A: 1\nConnection: Keep-Alive\r\n", "A: 1\nConnection: Keep-Alive\r\n", 0},
        {"A: 1\r\nConnection: Keep-Alive", "A: 1\r\nConnection: Keep-Alive", 0},
        {"", "", 0},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszIn);
        CByteString strBlock(row.pszIn);
        EXPECT_EQ(CRequestBuilder::RemoveKeepAliveLines(strBlock), row.nRemoved);
        EXPECT_EQ(strBlock.View(), row.pszOut);
    }
}
}  // namespace
