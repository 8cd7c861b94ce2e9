#include "AccessLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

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
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(CAccessLog::Format(record),
              "127.0.0.1 - - [01/Jan/1970:00:00:00 +0000] \"GET /a?b=\\\"c\\\" HTTP/1.1\" 200 1234 "
              "\"-\" \"evil\\\"\\x0a127.0.0.1 - - fake\\\\\"\n");

    record.nStatus = 0;
    record.nBytes = 0;
    EXPECT_NE(CAccessLog::Format(record).find("\" - - \"-\""), std::string::npos);
}

}  // namespace
}  // namespace host
