// Byte string operations, the decimal reading and the code-page rule.
#include "ByteString.h"

#include <gtest/gtest.h>

#include "CodePage.h"

namespace {
TEST(ByteString, KeepsEveryByteAsGiven) {
    // The explicit length carries the zero byte in; a plain C string would end after "a". Three
    // bytes, one appended and two more make the 6 below.
    CByteString str("a\0b", 3);
    str.AppendChar('\xFF');
    str.Append("\r\n");
    EXPECT_EQ(str.GetLength(), 6u);
    EXPECT_EQ(str.View(), std::string_view("a\0b\xFF\r\n", 6));
}

TEST(ByteString, FindsTheFirstCharacter) {
    EXPECT_EQ(CByteString("Host: a:b").Find(':'), 4u);
    EXPECT_EQ(CByteString("no colon").Find(':'), CByteString::npos);
    EXPECT_EQ(CByteString().Find(':'), CByteString::npos);
}

TEST(ByteString, ReplacesEveryOccurrenceWithMatchingCase) {
    struct SRow {
        const char* pszIn;
        const char* pszOut;
        size_t nCount;
    };
    // The match is on text alone, with no notion of a port: ":80801" loses its first five
    // characters and keeps "1", while ":808" is too short to match. The count tells how many
    // matches were replaced.
    const SRow rows[] = {{"http://h:8080/a", "http://h/a", 1},
                         {"h:8080:8080/x:8080", "h/x", 3},
                         {":80801", "1", 1},
                         {"no port", "no port", 0},
                         {":808", ":808", 0}};
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszIn);
        CByteString str(row.pszIn);
        EXPECT_EQ(str.Replace(":8080", ""), row.nCount);
        EXPECT_EQ(str, CByteString(row.pszOut));
    }
    CByteString strCase("ABCabc");
    // Only the lower-case half matches, so the count is 1 and "ABC" stays.
    EXPECT_EQ(strCase.Replace("abc", "x"), 1u);
    EXPECT_EQ(strCase, CByteString("ABCx"));
}

TEST(ByteString, TrimsWhiteSpaceAtOneEnd) {
    CByteString strLeft(" \t\r\n\v\fvalue \t");
    strLeft.TrimLeft();
    EXPECT_EQ(strLeft, CByteString("value \t"));
    CByteString strRight(" name \t\r\n\v\f");
    strRight.TrimRight();
    EXPECT_EQ(strRight, CByteString(" name"));
    CByteString strAll(" \t ");
    strAll.TrimRight();
    EXPECT_TRUE(strAll.IsEmpty());
}

TEST(ByteString, LeftAndMid) {
    const CByteString str("Location: /x");
    EXPECT_EQ(str.Left(8), CByteString("Location"));
    EXPECT_EQ(str.Mid(9), CByteString(" /x"));
    // A start past the end gives an empty string, and a count past the end gives the whole string;
    // neither is an error.
    EXPECT_EQ(str.Mid(99), CByteString());
    EXPECT_EQ(str.Left(99), str);
}

TEST(ByteString, ComparesWholeTextIgnoringAsciiCase) {
    EXPECT_EQ(CByteString("Transfer-Encoding").CompareNoCase("transfer-ENCODING"), 0);
    // The whole text has to match: a trailing space or a list that merely ends in the word makes
    // it differ.
    EXPECT_NE(CByteString("chunked ").CompareNoCase("chunked"), 0);
    EXPECT_NE(CByteString("gzip, chunked").CompareNoCase("chunked"), 0);
    EXPECT_NE(CByteString("chunk").CompareNoCase("chunked"), 0);
    // Only ASCII letters fold.
    EXPECT_NE(CByteString("\xC4").CompareNoCase("\xE4"), 0);
}

TEST(ByteString, ParsesTheLeadingDecimalNumber) {
    struct SRow {
        const char* pszText;
        uint32_t dwValue;
    };
    // Values wrap at 32 bits: "-1" becomes 4294967295, and 4294967301 becomes 5 because it is
    // 4294967296 + 5. Zero is therefore ambiguous: it can stand for no digits, a sign with no
    // digit right after it, or a wrapped number.
    const SRow rows[] = {
        {"120", 120},      {"  \t42abc", 42}, {"+7", 7},   {"-1", 0xFFFFFFFFu},
        {"abc", 0},        {"", 0},           {" - 5", 0}, {"4294967295", 4294967295u},
        {"4294967296", 0}, {"4294967301", 5}};
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszText);
        EXPECT_EQ(CByteString::ParseDecimal(row.pszText), row.dwValue);
    }
}

// Shift-JIS lead bytes; a trail byte can look like an ASCII character.
class DoubleByteCodePage : public ::testing::Test {
protected:
    void SetUp() override {
        const std::array<unsigned char, 2> ranges[] = {{0x81, 0x9F}, {0xE0, 0xFC}};
        CCodePage::SelectLeadByteRanges(ranges, 2);
    }
    // The lead-byte table is shared by the whole process, not held by a string. Left in place, it
    // would change how tests outside this fixture read bytes from 0x81 up.
    void TearDown() override { CCodePage::SelectLeadByteRanges(nullptr, 0); }
};

TEST_F(DoubleByteCodePage, TrailByteIsNeverAColon) {
    // 0x81 0x3A is one character whose second byte is ':'.
    const CByteString str("X\x81:Y: v");
    // 'X' is at 0, the two-byte character takes 1 and 2, and 'Y' is at 3, so the first real colon
    // is at 4.
    EXPECT_EQ(str.Find(':'), 4u);
}

TEST_F(DoubleByteCodePage, TrailByteIsNeverWhiteSpace) {
    // Seen from the end, this space looks like any other; only the lead byte before it shows that
    // it is half of a character. With two spaces, as below, just the second one goes.
    CByteString strRight("v\x81 ");
    strRight.TrimRight();
    EXPECT_EQ(strRight, CByteString("v\x81 "));
    CByteString strTrailing("v\x81  ");
    strTrailing.TrimRight();
    EXPECT_EQ(strTrailing, CByteString("v\x81 "));
}

// The literals are split after \x82 because a hex escape takes every hex digit that follows, and
// 'A' is one. In the second check the trail bytes are equal, and only the letters around the pair
// need folding.
TEST_F(DoubleByteCodePage, TrailByteIsNeverFolded) {
    // 0x82 'A' and 0x82 'a' are different characters.
    EXPECT_NE(CByteString("\x82"
                          "A")
                  .CompareNoCase("\x82"
                                 "a"),
              0);
    EXPECT_EQ(CByteString("x\x82"
                          "Ay")
                  .CompareNoCase("X\x82"
                                 "AY"),
              0);
}

TEST_F(DoubleByteCodePage, ReplaceMatchesOnlyWholeCharacters) {
    // The ':' after 0x81 is a trail byte, so ":8080" does not start there.
    CByteString str("h\x81:8080/:8080");
    // The first ":8080" survives whole, since its colon belongs to the character before it; only
    // the one after the slash is removed.
    EXPECT_EQ(str.Replace(":8080", ""), 1u);
    EXPECT_EQ(str, CByteString("h\x81:8080/"));
}

TEST(CodePage, SingleBytesWhenNoTableIsSelected) {
    const CByteString str("X\x81:Y");
    // The same lead bytes as in the double-byte colon test now stand alone, so the colon at 2
    // counts.
    EXPECT_EQ(str.Find(':'), 2u);
}
}  // namespace
