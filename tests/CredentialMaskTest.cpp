// Credential values never reach the relay log.
#include "CredentialMask.h"

#include <gtest/gtest.h>

namespace {
TEST(CredentialMask, MasksTheValuesOfCredentialHeadersOnly) {
    struct SRow {
        const char* pszLine;
        const char* pszLogged;
    };
    const SRow rows[] = {
        {"Authorization: Basic dXNlcjpwYXNz", "Authorization: [masked]"},
        {"proxy-authorization:Bearer abc", "proxy-authorization:[masked]"},
        {"Cookie: a=b; c=d", "Cookie: [masked]"},
        {"Set-Cookie: sid=1; HttpOnly", "Set-Cookie: [masked]"},
        {"SET-COOKIE :  x", "SET-COOKIE :  [masked]"},
        {"Set-Cookie:", "Set-Cookie:[masked]"},
        {"X-Authorization: keep", "X-Authorization: keep"},
        {"Cookie2: keep", "Cookie2: keep"},
        {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszLine);
        EXPECT_EQ(CCredentialMask::MaskLine(row.pszLine).View(), row.pszLogged);
    }
}

TEST(CredentialMask, MasksEachLineOfABlockAndKeepsItsLineEnds) {
    const CByteString strBlock("Host: h\r\nCookie: secret\r\nAccept: */*\r\nAuthorization: x");
    EXPECT_EQ(CCredentialMask::MaskBlock(strBlock).View(),
              "Host: h\r\nCookie: [masked]\r\nAccept: */*\r\nAuthorization: [masked]");
}
}  // namespace
