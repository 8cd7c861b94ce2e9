// The HTTP/1 text rules the relay and the host share.
#include "Http1.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <random>
#include <string>
#include <vector>

namespace {
// Pins the shared HTTP/1 text functions one by one, from single bytes through numbers, lists and
// lines up to request lines, chunk-size lines, authorities, IPv6 addresses and percent escapes.
// Most tests walk a table whose rows hold the input, the expected verdict and the expected parts,
// with SCOPED_TRACE naming the row in a failure. Outputs are mostly compared only for accepted
// input. The IPv6 test has no table of answers and asks the C library instead.
TEST(Http1, ReadsTheStatusCode) {
    EXPECT_EQ(CHttp1::ParseStatusCode("HTTP/1.1 204 No Content"), 204);
    EXPECT_EQ(CHttp1::ParseStatusCode("HTTP/1.0 304"), 304);
    EXPECT_EQ(CHttp1::ParseStatusCode("HTTP/1.1 100 Continue"), 100);
    EXPECT_EQ(CHttp1::ParseStatusCode("HTTP/1.1 2040 x"), 0);
    EXPECT_EQ(CHttp1::ParseStatusCode("HTTP/1.1 20"), 0);
    EXPECT_EQ(CHttp1::ParseStatusCode("ICY 200 OK"), 0);
    EXPECT_EQ(CHttp1::ParseStatusCode("Content-Length: 204"), 0);
}

// An empty block gives no call at all, and text behind the last CR LF gives one more call with the
// flag false. Two CR LF pairs alone give two empty lines and no third, since nothing follows them.
TEST(Http1, SplitsABlockAtEachLineEnd) {
    struct SRow {
        const char* pszName;
        std::string strBlock;
        std::vector<std::string> lines;  // each with "|" when a CR LF ended it
    };
    const SRow rows[] = {
        {"empty", "", {}},
        {"one line", "A: 1\r\n", {"A: 1|"}},
        {"last line without CR LF", "A: 1\r\nB: 2", {"A: 1|", "B: 2"}},
        {"only a last line", "A: 1", {"A: 1"}},
        {"empty lines", "\r\n\r\n", {"|", "|"}},
        {"bare CR and LF stay inside", "A\rB\nC\r\n\r", {"A\rB\nC|", "\r"}},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        std::vector<std::string> lines;
        CHttp1::ForEachLine(row.strBlock, [&](std::string_view line, bool bLineEnd) {
            lines.push_back(std::string(line) + (bLineEnd ? "|" : ""));
        });
        EXPECT_EQ(lines, row.lines);
    }
}

TEST(Http1, TokenIsANonEmptyRunOfTokenCharacters) {
    for (const char* pszGood : {"GET", "POST", "M-SEARCH", "PROPFIND", "X_Y!#$%&'*+.^`|~9"}) {
        EXPECT_TRUE(CHttp1::IsToken(pszGood)) << pszGood;
    }
    // One separator, control byte or byte above 0x7F is enough to spoil an otherwise good method,
    // wherever it stands.
    for (const char* pszBad : {"", "GE T", "GET\r\n", "GET/", "G\"T", "G:T", "GET\x80", "G(T",
                               "G,T", "G;T", "G=T", "G\tT", "G\x7fT"}) {
        EXPECT_FALSE(CHttp1::IsToken(pszBad)) << pszBad;
    }
}

// Each byte at the edges of the character classes, in and out of each.
TEST(Http1, ClassifiesTheBytesAtTheEdges) {
    struct SRow {
        char ch;
        bool bVisible;
        bool bFieldValue;
        bool bWhiteSpace;
    };
    // Where char is signed, 0x80 and 0xff are negative, so a plain comparison with the space would
    // class them as control bytes; the last two rows catch that. Tab and space are what a field
    // value may hold beyond the visible characters.
    const SRow rows[] = {
        {'\0', false, false, false}, {'\t', false, true, true},     {'\n', false, false, false},
        {'\r', false, false, false}, {'\x1f', false, false, false}, {' ', false, true, true},
        {'!', true, true, false},    {'~', true, true, false},      {'\x7f', false, false, false},
        {'\x80', true, true, false}, {'\xff', true, true, false},
    };
    for (const SRow& row : rows) {
        // The step through unsigned char makes the trace show 128 and not -128 for 0x80.
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(row.ch)));
        EXPECT_EQ(CHttp1::IsVisibleChar(row.ch), row.bVisible);
        EXPECT_EQ(CHttp1::IsFieldValueChar(row.ch), row.bFieldValue);
        EXPECT_EQ(CHttp1::IsOptionalWhiteSpace(row.ch), row.bWhiteSpace);
    }
}

TEST(Http1, ReadsADecimalNumberWithinItsBound) {
    struct SRow {
        const char* pszText;
        uint64_t nMax;
        bool bValid;
        uint64_t nValue;
    };
    // The bound is inclusive and given by the caller. 18446744073709551616 is 2^64 and would wrap
    // to 0, so overflow has to be noticed while the digits are added up, not by comparing the
    // finished sum with the bound.
    const SRow rows[] = {
        {"0", 0, true, 0},
        {"007", 7, true, 7},
        {"65535", 65535, true, 65535},
        {"65536", 65535, false, 0},
        {"4294967295", UINT32_MAX, true, UINT32_MAX},
        {"4294967296", UINT32_MAX, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
        {"99999999999999999999999", UINT64_MAX, false, 0},
        {"5", 3, false, 0},
        {"", 10, false, 0},
        {" 5", 10, false, 0},
        {"5 ", 10, false, 0},
        {"+5", 10, false, 0},
        {"-5", 10, false, 0},
        {"0x5", 10, false, 0},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszText);
        uint64_t nValue = 12345;
        ASSERT_EQ(CHttp1::ParseDigits(row.pszText, row.nMax, nValue), row.bValid);
        // A refused text must leave the caller's number as it was, here 12345.
        EXPECT_EQ(nValue, row.bValid ? row.nValue : 12345u);
    }
}

TEST(Http1, ReadsHexadecimalDigits) {
    const std::string strDigits = "0123456789abcdefABCDEF";
    // Paired with the digits by position: the first sixteen count from 0 to 15, and the last six
    // are the upper-case letters, again 10 to 15.
    const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                          11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < strDigits.size(); ++i) {
        EXPECT_EQ(CHttp1::HexDigitValue(strDigits[i]), values[i]) << strDigits[i];
        EXPECT_TRUE(CHttp1::IsHexDigit(strDigits[i])) << strDigits[i];
    }
    // Slash and colon enclose the digits in ASCII, and the at sign and the backquote stand just
    // before the letters, so a range that is off by one shows here.
    for (const char ch : std::string("gG /:@`;\x80")) {
        EXPECT_EQ(CHttp1::HexDigitValue(ch), -1) << ch;
        EXPECT_FALSE(CHttp1::IsHexDigit(ch)) << ch;
    }
}

TEST(Http1, ComparesAsciiLettersInAnyCase) {
    struct SRow {
        std::string strText;
        std::string strOther;
        bool bEqual;
        bool bStartsWith;
    };
    // The last column asks whether the first text starts with the second, so it is not symmetric:
    // closed starts with close, but close does not start with close and a blank. The pairs 0xC9
    // and 0xE9, and the at sign and backquote, differ by 0x20 just as a letter's two cases do, so
    // folding by that bit alone would wrongly match them.
    const SRow rows[] = {
        {"Keep-Alive", "keep-alive", true, true},
        {"CHUNKED", "chunked", true, true},
        {"close", "close ", false, false},
        {"closed", "close", false, true},
        {"", "", true, true},
        {"http://a", "HTTP://", false, true},
        {"http:/", "http://", false, false},
        // Only ASCII letters fold: Latin-1 and UTF-8 letters stay as they are.
        {"\xc9", "\xe9", false, false},
        {"\xc3\x89", "\xc3\xa9", false, false},
        // '@' and '`', '[' and '{' sit next to the letters but are no letters.
        {"@", "`", false, false},
        {"[", "{", false, false},
        // A NUL is a byte like any other, not the end.
        {std::string("a\0b", 3), std::string("A\0B", 3), true, true},
        {std::string("a\0b", 3), std::string("a\0c", 3), false, false},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.strText);
        EXPECT_EQ(CHttp1::EqualsNoCase(row.strText, row.strOther), row.bEqual);
        EXPECT_EQ(CHttp1::StartsWithNoCase(row.strText, row.strOther), row.bStartsWith);
    }
}

// Blanks inside the text stay, and so do CR and LF at its ends. Text made of blanks alone must end
// up empty, without the two trims running past each other.
TEST(Http1, TrimsOnlySpacesAndTabs) {
    EXPECT_EQ(CHttp1::TrimOptionalWhiteSpace(" \t a b \t "), "a b");
    EXPECT_EQ(CHttp1::TrimOptionalWhiteSpace("\ra\n"), "\ra\n");
    EXPECT_EQ(CHttp1::TrimOptionalWhiteSpace(" \t "), "");
    EXPECT_EQ(CHttp1::TrimOptionalWhiteSpace(""), "");
}

TEST(Http1, FindsAnElementOfACommaList) {
    struct SRow {
        const char* pszValue;
        const char* pszElement;
        bool bListed;
    };
    // The value is cut at commas, and each piece is trimmed and compared as a whole in any letter
    // case: the third row gives TE, close and x. Substrings therefore do not count, and quotes
    // belong to the element.
    const SRow rows[] = {
        {"close", "close", true},
        {"Upgrade, CLOSE", "close", true},
        {"TE ,\tclose , x", "close", true},
        {"keep-alive,close,", "close", true},
        {",,close", "close", true},
        {"closed", "close", false},
        {"x-close", "close", false},
        {"clo se", "close", false},
        {"\"close\"", "close", false},
        {"", "close", false},
        {"", "", true},  // the empty value is one empty element
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszValue);
        EXPECT_EQ(CHttp1::HasListElement(row.pszValue, row.pszElement), row.bListed);
    }
}

TEST(Http1, KeepsAConnectionAsTheVersionAndItsOptionsSay) {
    struct SRow {
        bool bHttp10;
        bool bClose;
        bool bKeepAlive;
        bool bPersistent;
    };
    // All eight combinations of the three flags. The close option wins over keep-alive in both
    // versions; without it a 1.1 connection stays open, and a 1.0 connection only if keep-alive
    // was given.
    const SRow rows[] = {
        {false, false, false, true}, {false, true, false, false}, {false, false, true, true},
        {false, true, true, false},  {true, false, false, false}, {true, false, true, true},
        {true, true, true, false},   {true, true, false, false},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(testing::Message() << row.bHttp10 << row.bClose << row.bKeepAlive);
        EXPECT_EQ(CHttp1::IsPersistent(row.bHttp10, row.bClose, row.bKeepAlive), row.bPersistent);
    }
}

// Where the first byte that breaks the line rules stands, or npos.
TEST(Http1, FindsTheBytesThatBreakTheLineRules) {
    struct SRow {
        const char* pszName;
        std::string strText;
        size_t nBad;
    };
    // The verdict on a CR depends on the byte behind it. In CR CR LF the first CR is followed by
    // no LF, so index 1 is the bad one, while a CR at the very end passes because its LF may still
    // arrive.
    const SRow rows[] = {
        {"CR LF line ends", "A\r\nB\r\n\r\n", std::string::npos},
        {"bare LF", "A\nB", 1},
        {"LF first", "\nA", 0},
        {"bare CR", "A\rB", 1},
        {"CR at the end may get its LF", "A\r", std::string::npos},
        {"CR CR LF", "A\r\r\n", 1},
        {"NUL", std::string("A\0B", 3), 1},
        {"tab and obs-text pass", "A:\t\x80\xff\r\n", std::string::npos},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        size_t nBad = std::string::npos;
        // The function judges one index at a time, so the loop does the search and stops at the
        // first hit.
        for (size_t i = 0; i < row.strText.size() && nBad == std::string::npos; ++i) {
            if (CHttp1::IsBadLineByte(row.strText, i)) {
                nBad = i;
            }
        }
        EXPECT_EQ(nBad, row.nBad);
    }
}

TEST(Http1, SplitsARequestLine) {
    struct SRow {
        const char* pszLine;
        bool bValid;
        // The defaults let a refused row give only its line and the verdict.
        const char* pszMethod = "";
        const char* pszTarget = "";
        unsigned nMajor = 0;
        unsigned nMinor = 0;
    };
    // Exactly one space stands on each side of the target, and the version is upper-case HTTP with
    // one digit on each side of the dot, so 1.10 is refused and not read as 1.1. Bytes from 0x80
    // up pass in the target; control bytes and DEL do not.
    const SRow rows[] = {
        {"GET / HTTP/1.1", true, "GET", "/", 1, 1},
        {"M-SEARCH * HTTP/1.0", true, "M-SEARCH", "*", 1, 0},
        {"GET http://a/p?q HTTP/1.1", true, "GET", "http://a/p?q", 1, 1},
        // The version is only read here: which ones are served is the host's choice.
        {"PRI * HTTP/2.0", true, "PRI", "*", 2, 0},
        {"GET /\x80\xff HTTP/1.1", true, "GET", "/\x80\xff", 1, 1},
        {"GET /", false},
        {"GET", false},
        {"", false},
        {"GET  / HTTP/1.1", false},
        {" GET / HTTP/1.1", false},
        {"GET / HTTP/1.1 ", false},
        {"GET\t/ HTTP/1.1", false},
        {"G@T / HTTP/1.1", false},
        {"GET /\x01 HTTP/1.1", false},
        {"GET /\x7f HTTP/1.1", false},
        {"GET / http/1.1", false},
        {"GET / HTTP/1.10", false},
        {"GET / HTTP/11", false},
        {"GET / HTTP/1.x", false},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszLine);
        CHttp1::SRequestLine parts;
        ASSERT_EQ(CHttp1::ParseRequestLine(row.pszLine, parts), row.bValid);
        if (row.bValid) {
            EXPECT_EQ(parts.strMethod, row.pszMethod);
            EXPECT_EQ(parts.strTarget, row.pszTarget);
            EXPECT_EQ(parts.nMajor, row.nMajor);
            EXPECT_EQ(parts.nMinor, row.nMinor);
        }
    }
}

TEST(Http1, ReadsFieldLines) {
    struct SRow {
        const char* pszLine;
        bool bSplit;
        const char* pszName;
        const char* pszValue;
        bool bForm;    // as a request may send it
        bool bFolded;  // continues the line before
    };
    // The splitter trims the value but leaves the name as it stands, so the blank in the name of X
    // : one survives for the form check to refuse. The line with a leading tab and a colon splits
    // and yet is a folded one: a successful split alone does not make a line a field of its own.
    const SRow rows[] = {
        {"Host: a", true, "Host", "a", true, false},
        {"X-Odd: \t spaced \t ", true, "X-Odd", "spaced", true, false},
        {"Empty:", true, "Empty", "", true, false},
        {"Time: 12:30", true, "Time", "12:30", true, false},
        {"X : one", true, "X ", "one", false, false},
        {"X\t: one", true, "X\t", "one", false, false},
        {":x", true, "", "x", false, false},
        {" two", false, "", "", false, true},
        {"\ttwo: x", true, "\ttwo", "x", false, true},
        {"no colon", false, "", "", false, false},
        {"", false, "", "", false, false},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszLine);
        // Both views start with text no row expects, so an empty name or value has to be stored
        // and not just left alone.
        std::string_view name = "stale";
        std::string_view value = "stale";
        ASSERT_EQ(CHttp1::SplitFieldLine(row.pszLine, name, value), row.bSplit);
        if (row.bSplit) {
            EXPECT_EQ(name, row.pszName);
            EXPECT_EQ(value, row.pszValue);
        }
        // These two answers are checked for lines that do not split as well, since a folded line
        // may have no colon.
        EXPECT_EQ(CHttp1::HasFieldLineForm(row.pszLine), row.bForm);
        EXPECT_EQ(CHttp1::IsFoldedLine(row.pszLine), row.bFolded);
    }
}

// A whole-line function: each row is one chunk-size line without its CR LF.
TEST(Http1, ReadsChunkSizeLinesWithTheirExtensions) {
    struct SRow {
        const char* pszName;
        std::string strLine;
        bool bValid;
        bool bLast;
    };
    // The whole size decides about the last chunk, not its first digit: 000 is the last one, 00a
    // is a chunk of ten bytes. Blanks are allowed around the semicolon and the equals sign, but
    // not at either end of the line.
    const SRow rows[] = {
        {"size", "1a", true, false},
        {"last chunk", "0", true, true},
        {"last chunk, zeros", "000", true, true},
        {"zeros then a digit", "00a", true, false},
        {"upper-case digits", "FF", true, false},
        {"a name alone", "5;a", true, false},
        {"names and values", "5;a=b;c;d=e", true, false},
        {"white space around", "5 ; a = b", true, false},
        {"tabs around", "5\t;\ta\t=\tb", true, false},
        {"quoted value", "5;a=\"q r\"", true, false},
        {"quoted pair", "5;a=\"q\\\"r\"", true, false},
        {"quoted tab and obs-text", "5;a=\"\t\x80\xff\"", true, false},
        {"empty quoted value", "5;a=\"\"", true, false},
        {"last chunk with an extension", "0;a=\"b\"", true, true},
        {"no size", "", false, false},
        {"extension without a size", ";a", false, false},
        {"sign", "-5", false, false},
        {"space before the size", " 5", false, false},
        {"white space after the size", "5 ", false, false},
        {"white space after an extension", "5;a=b ", false, false},
        {"no name", "5;", false, false},
        {"no name before the value", "5;=b", false, false},
        {"no value", "5;a=", false, false},
        {"bytes after a name", "5;a b", false, false},
        {"bytes after a quoted value", "5;a=\"b\"c", false, false},
        {"value that is not a token", "5;a=b@c", false, false},
        {"unclosed quote", "5;a=\"q", false, true},
        {"escape at the end", "5;a=\"q\\", false, false},
        {"line feed in quotes", "5;a=\"q\nr\"", false, false},
        {"escaped line feed", "5;a=\"q\\\nr\"", false, false},
        {"control byte in quotes", "5;a=\"\x01\"", false, false},
        {"DEL in quotes", "5;a=\"\x7f\"", false, false},
        {"CR after the size", "5\r", false, false},
        {"bytes after the size", "5x", false, false},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        // Starts as the opposite of the expected flag, so an accepted line passes only if the
        // function sets it.
        bool bLast = !row.bLast;
        ASSERT_EQ(CHttp1::IsChunkSizeLine(row.strLine, bLast), row.bValid);
        if (row.bValid) {
            EXPECT_EQ(bLast, row.bLast);
            // What follows the size is the extensions alone.
            const size_t nSize = row.strLine.find_first_not_of("0123456789abcdefABCDEF");
            // The string made by substr lives until the end of this full expression, so the view
            // on it is good during the call. Keeping that view in a variable would leave it
            // dangling.
            EXPECT_TRUE(CHttp1::IsChunkExtensions(
                nSize == std::string::npos ? std::string_view() : row.strLine.substr(nSize)));
        }
    }
    // No extensions at all is a valid form; anything else has to begin with more than a bare name.
    EXPECT_TRUE(CHttp1::IsChunkExtensions(""));
    EXPECT_FALSE(CHttp1::IsChunkExtensions("a"));
}

TEST(Http1, ReadsAnAuthority) {
    struct SRow {
        const char* pszText;
        bool bValid;
        const char* pszHost = "";
        int nPort = -1;  // -1: none
    };
    // The port is limited both in value and in length: 00080 is read as 80, while 000080 is
    // refused for its sixth digit. A colon with nothing behind it means no port, which is not the
    // same as port 0. An IPv6 address needs its brackets, which stay in the host, and percent
    // escapes are checked but not decoded.
    const SRow rows[] = {
        {"a", true, "a", -1},
        {"a.test:80", true, "a.test", 80},
        {"a:", true, "a", -1},
        {"a:0", true, "a", 0},
        {"a:65535", true, "a", 65535},
        {"a:00080", true, "a", 80},
        {"127.0.0.1:8000", true, "127.0.0.1", 8000},
        {"a_b~c!$&'()*+;=%41", true, "a_b~c!$&'()*+;=%41", -1},
        {"[::1]", true, "[::1]", -1},
        {"[::1]:8000", true, "[::1]", 8000},
        {"[::ffff:127.0.0.1]", true, "[::ffff:127.0.0.1]", -1},
        {"", false},
        {":80", false},
        {"a:65536", false},
        {"a:000080", false},
        {"a:8x", false},
        {"a:-1", false},
        {"a:1:2", false},
        {"a,b", false},
        {"a b", false},
        {"a\tb", false},
        {"a/b", false},
        {"u@a", false},
        {"a\"b", false},
        {"a\\b", false},
        {"a%4", false},
        {"a%4g", false},
        {"\xc3\xa9.test", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[::1]:", true, "[::1]", -1},
        {"[::g]", false},
        {"[fe80::1%25lo]", false},
        {"[]", false},
        {"[a]", false},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszText);
        CHttp1::SAuthority authority;
        ASSERT_EQ(CHttp1::ParseAuthority(row.pszText, authority), row.bValid);
        if (row.bValid) {
            EXPECT_EQ(authority.strHost, row.pszHost);
            EXPECT_EQ(authority.nPort.has_value(), row.nPort >= 0);
            // The expectation above does not stop the test, so the optional is tested again before
            // it is dereferenced.
            if (row.nPort >= 0 && authority.nPort) {
                EXPECT_EQ(*authority.nPort, static_cast<unsigned>(row.nPort));
            }
        }
    }
}

// The text begins behind the scheme and its slashes. The authority ends at the first slash,
// question mark or hash sign, whichever comes first, so the slash in the query of a?q/r plays no
// part. The port stays, and a text that starts with its path has an empty authority.
TEST(Http1, TakesTheAuthorityOfAUri) {
    EXPECT_EQ(CHttp1::UriAuthority("a:80/p?q"), "a:80");
    EXPECT_EQ(CHttp1::UriAuthority("a?q/r"), "a");
    EXPECT_EQ(CHttp1::UriAuthority("a#f"), "a");
    EXPECT_EQ(CHttp1::UriAuthority("a"), "a");
    EXPECT_EQ(CHttp1::UriAuthority("/p"), "");
}

// The C library's reading of IPv6 text is the reference: every form and
// every near miss of a form must get the same answer.
TEST(Http1, ReadsIpv6AddressesAsTheCLibraryDoes) {
    std::vector<std::string> candidates = {
        "::",
        "::1",
        "1::",
        "1:2:3:4:5:6:7:8",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7::",
        "::2:3:4:5:6:7:8",
        "1:2:3:4:5:6:7::8",
        "1:2:3:4::5:6:7:8",
        "1::2::3",
        ":::",
        ":1::",
        "1::2:",
        "::ffff:127.0.0.1",
        "1:2:3:4:5:6:1.2.3.4",
        "1:2:3:4:5:6:7:1.2.3.4",
        "1:2:3:4:5::1.2.3.4",
        "::1.2.3.4.5",
        "::1.2.3",
        "::01.2.3.4",
        "::256.2.3.4",
        "::1.2.3.4:5",
        "1.2.3.4",
        "ffff::",
        "fffff::",
        "00000::",
        "0000:0000:0000:0000:0000:0000:0000:0000",
        "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
        "fe80::1%lo",
        "::g",
        "",
    };
    // Near misses: pieces of the forms put together at random.
    const char* pieces[] = {"0",  "1",        "ab",      "ffff",      "1ffff", ":",
                            "::", ".",        "1.2.3.4", "255.0.0.0", "256",   "01",
                            "g",  "0.0.0.0.", "1:2:3:4", "5:6:7",     "%",     "["};
    // A fixed seed gives the same candidates in each run, so a failure can be repeated. The
    // remainder is used below because, unlike the standard distributions, it gives the same
    // numbers with any standard library.
    std::mt19937 random(20240611);
    for (int i = 0; i < 200000; ++i) {
        std::string strCandidate;
        // One to eight pieces: short joins often form valid addresses, longer ones mostly
        // overshoot the eight groups.
        const size_t nPieces = 1 + random() % 8;
        for (size_t k = 0; k < nPieces; ++k) {
            strCandidate += pieces[random() % std::size(pieces)];
        }
        candidates.push_back(strCandidate);
    }
    size_t nValid = 0;
    for (const std::string& strCandidate : candidates) {
        in6_addr address;
        // inet_pton returns 1 for a valid address and 0 for text it cannot read, so only 1 counts
        // as valid.
        const bool bLibrary = inet_pton(AF_INET6, strCandidate.c_str(), &address) == 1;
        // Stops at the first difference, which would otherwise be followed by a flood of similar
        // ones.
        ASSERT_EQ(CHttp1::IsIpv6Address(strCandidate), bLibrary) << strCandidate;
        nValid += bLibrary ? 1 : 0;
    }
    // Both answers come up often enough to mean something.
    EXPECT_GT(nValid, 1000u);
    EXPECT_GT(candidates.size() - nValid, 1000u);
}

TEST(Http1, DecodesPercentEscapes) {
    struct SRow {
        const char* pszText;
        bool bValid;
        std::string strDecoded;
    };
    // Decoding makes a single pass: in %2541 the escape %25 becomes a percent sign, and the 41
    // behind it is not joined to it again. A percent sign without two hexadecimal digits stays as
    // text, so in a%%41 the first one is kept and %41 becomes A. An escaped NUL fails the whole
    // text, since it would end a C string early.
    const SRow rows[] = {
        {"/a%2Fb", true, "/a/b"}, {"%41%4a%4A", true, "AJJ"}, {"%c3%A9", true, "\xc3\xa9"},
        {"%25", true, "%"},       {"%2541", true, "%41"},  // decoded once
        {"%4", true, "%4"},       {"%", true, "%"},           {"%zz", true, "%zz"},
        {"%4g", true, "%4g"},     {"a%%41", true, "a%A"},     {"%00", false, ""},
        {"a%00b", false, ""},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszText);
        std::string strDecoded;
        ASSERT_EQ(CHttp1::PercentDecode(row.pszText, strDecoded), row.bValid);
        // What a refused text leaves in the output is not pinned.
        if (row.bValid) {
            EXPECT_EQ(strDecoded, row.strDecoded);
        }
    }
}
}  // namespace
