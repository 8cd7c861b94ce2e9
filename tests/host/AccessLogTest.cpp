#include "AccessLog.h"

#include <gtest/gtest.h>

#include <regex>

namespace host {
namespace {

TEST(AccessLog, WritesCombinedFormatAndKeepsHostileFieldsInTheirQuotes) {
    SAccessRecord record;
    record.strRemoteAddress = "127.0.0.1";
    record.nTime = 0;
    record.strRequestLine = "GET /a?b=\"c\" HTTP/1.1";
    record.nStatus = 200;
    record.nBytes = 1234;
    record.strReferer = "";
    record.strUserAgent = "evil\"\n127.0.0.1 - - fake\\";
    const std::string strLine = CAccessLog::Format(record);
    const std::regex combined(
        R"(^127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] )"
        R"("GET /a\?b=\\"c\\" HTTP/1\.1" 200 1234 "-" "evil\\"\\x0a127\.0\.0\.1 - - fake\\\\"\n$)");
    EXPECT_TRUE(std::regex_match(strLine, combined)) << strLine;

    record.nStatus = 0;
    record.nBytes = 0;
    EXPECT_NE(CAccessLog::Format(record).find("\" - - \"-\""), std::string::npos);
}

}  // namespace
}  // namespace host
