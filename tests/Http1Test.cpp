// The HTTP/1 text rules the relay and the host share.
#include "Http1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
TEST(Http1, ReadsTheStatusCode) {
    EXPECT_EQ(CHttp1::ParseStatusCode("HTTP/1.1 204 No Content"), 204);
    EXPECT_EQ(CHttp1::ParseStatusCode("HTTP/1.0 304"), 304);
    EXPECT_EQ(CHttp1::ParseStatusCode("HTTP/1.1 100 Continue"), 100);
    EXPECT_EQ(CHttp1::ParseStatusCode("HTTP/1.1 2040 x"), 0);
    EXPECT_EQ(CHttp1::ParseStatusCode("HTTP/1.1 20"), 0);
    EXPECT_EQ(CHttp1::ParseStatusCode("ICY 200 OK"), 0);
    EXPECT_EQ(CHttp1::ParseStatusCode("Content-Length: 204"), 0);
}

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
}  // namespace
