// Splitting header lines and reading chunk sizes and Content-Length values.
#include "HeaderLine.h"

#include <gtest/gtest.h>

#include "ResponseBodyRelay.h"

namespace {
// Runs tables of text through the relay's header splitter, its Content-Length reader and its
// chunk-size reader. Each row states whether the text is accepted, and the outputs are compared
// only if it is. The three differ in what they tolerate: the splitter strips blanks around the
// colon but keeps those at the line's end, the length reader allows only blanks behind its digits,
// and the chunk-size reader ignores whatever follows its digits.
TEST(HeaderLine, SplitsAtTheFirstColon) {
    struct SRow {
        const char* pszLine;
        bool bSplit;
        const char* pszName;
        const char* pszValue;
    };
    const SRow rows[] = {
        {"Location: http://a:8080/", true, "Location", "http://a:8080/"},
        {"Name \t: \t value \t", true, "Name", "value \t"},
        {" Lead: x", true, " Lead", "x"},
        {"Empty:", true, "Empty", ""},
        {":x", true, "", "x"},
        {"HTTP/1.1 200 Note: x", true, "HTTP/1.1 200 Note", "x"},
        {"no colon", false, "", ""},
        {"", false, "", ""},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszLine);
        CByteString strName;
        CByteString strValue;
        ASSERT_EQ(SplitHeaderLine(row.pszLine, strName, strValue), row.bSplit);
        if (row.bSplit) {
            EXPECT_EQ(strName.View(), row.pszName);
            EXPECT_EQ(strValue.View(), row.pszValue);
        }
    }
}

TEST(HeaderLine, ContentLengthIsAPlainDecimalWithin32Bits) {
    struct SRow {
        const char* pszValue;
        bool bValid;
        uint32_t dwLength;
    };
    // The bound is 2^32 - 1: 4294967296 would wrap to 0 in 32 bits, so it must be refused and not
    // cut down.
    const SRow rows[] = {
        {"0", true, 0},
        {"120", true, 120},
        {"007", true, 7},
        {"5 \t", true, 5},
        {"4294967295", true, 0xFFFFFFFFu},
        {"4294967296", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"  ", false, 0},
        {"abc", false, 0},
        {"-1", false, 0},
        {"+5", false, 0},
        {"5, 5", false, 0},
        {"5x", false, 0},
        {"0x10", false, 0},
        {"1 2", false, 0},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszValue);
        // No row expects 12345, so a reader that accepts a value without storing it fails.
        uint32_t dwLength = 12345;
        ASSERT_EQ(ParseContentLength(row.pszValue, dwLength), row.bValid);
        if (row.bValid) {
            EXPECT_EQ(dwLength, row.dwLength);
        }
    }
}

TEST(ChunkSize, IsTheLeadingHexadecimalDigits) {
    struct SRow {
        const char* pszLine;
        bool bValid;
        uint32_t dwSize;
    };
    // The bound goes by value, not by digit count: 0000000010 has ten digits and gives 16, while
    // 100000000 has nine and is refused. 1a gives 1 * 16 + 10 = 26.
    const SRow rows[] = {
        {"1a", true, 26},
        {"1A", true, 26},
        {"0", true, 0},
        {"000", true, 0},
        {"1a;name=value", true, 26},
        {"1a  ", true, 26},
        {"ffffffff", true, 0xFFFFFFFFu},
        {"0000000010", true, 16},
        {"100000000", false, 0},
        {"", false, 0},
        {"zz", false, 0},
        {" 1a", false, 0},
        {";ext", false, 0},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszLine);
        uint32_t dwSize = 12345;
        ASSERT_EQ(CResponseBodyRelay::ParseHexNumber(row.pszLine, dwSize), row.bValid);
        if (row.bValid) {
            EXPECT_EQ(dwSize, row.dwSize);
        }
    }
}
}  // namespace
