// Credential values never reach the relay log.
#include "CredentialMask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
TEST(CredentialMask, MasksTheValuesOfCredentialHeadersOnly) {
    struct SRow {
        const char* pszLine;
        const char* pszLogged;
    };
    // Everything up to the value is kept, including the spaces around the colon. Names match whole
    // and in either case, so "X-Authorization" and "Cookie2" pass unmasked. An empty value is
    // masked as well, and the status line comes through unchanged.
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
    // The last line has no line end: it must still be masked, and no CR LF may be added to it.
    const CByteString strBlock("Host: h\r\nCookie: secret\r\nAccept: */*\r\nAuthorization: x");
    EXPECT_EQ(CCredentialMask::MaskBlock(strBlock).View(),
              "Host: h\r\nCookie: [masked]\r\nAccept: */*\r\nAuthorization: [masked]");
}
TEST(CredentialMask, MasksTheFoldedLinesOfACredentialHeader) {
    struct SRow {
        const char* pszName;
        std::vector<const char*> lines;
        std::vector<const char*> logged;
    };
    // A line that starts with white space follows the header before it, whatever it holds: " two:
    // three" is not a header of its own, and the colons in the Expires time do not end the
    // masking. A fold of white space alone has no value to hide and stays as it is.
    const std::vector<SRow> rows = {
        {"folded cookie",
         {"Set-Cookie: a=1;", " Path=/; Expires=Thu, 01 Jan 2026 00:00:00 GMT", "\tsecret=2",
          "X-After: shown"},
         {"Set-Cookie: [masked]", " [masked]", "\t[masked]", "X-After: shown"}},
        {"folded other header stays",
         {"X-Note: one", " two: three", "Cookie: c", " more"},
         {"X-Note: one", " two: three", "Cookie: [masked]", " [masked]"}},
        {"white space alone stays",
         {"Authorization: Basic x", " \t"},
         {"Authorization: [masked]", " \t"}},
        {"a new header ends the fold",
         {"Authorization: Basic x", "Host: h", " continued"},
         {"Authorization: [masked]", "Host: h", " continued"}},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        // A fresh mask for each row, since it remembers the last header; a reused one could mask
        // or show a line because of the row before.
        CCredentialMask mask;
        std::string strBlock;
        std::string strExpectedBlock;
        for (size_t i = 0; i < row.lines.size(); ++i) {
            // MaskNext must see the lines in order and without gaps, as each call decides what a
            // following folded line belongs to.
            EXPECT_EQ(mask.MaskNext(row.lines[i]).View(), row.logged[i]);
            strBlock += std::string(row.lines[i]) + "\r\n";
            strExpectedBlock += std::string(row.logged[i]) + "\r\n";
        }
        // The same lines joined with CR LF must come out alike, so that masking a whole block and
        // masking line by line keep to one rule for folds.
        EXPECT_EQ(CCredentialMask::MaskBlock(CByteString(strBlock)).View(), strExpectedBlock);
    }
}
}  // namespace
