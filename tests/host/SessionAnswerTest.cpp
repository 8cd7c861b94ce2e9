// The answers the host gives an HTTP/1.1 client itself, byte for byte: Beast
// writes them, with the host's own reason phrases.
#include "SessionAnswer.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

TEST(SessionAnswer, WritesEachAnswerAsTheHostAlwaysHas) {
    // With status 200, keep-alive and a header block of its own, this answer must come out with no
    // body. Content-Length is 0, there is no Content-Type, and the Connection line appears just
    // once, as given.
    SHostAnswer options;
    options.nStatus = 200;
    options.strHeaders = "Allow: GET, HEAD\r\nConnection: keep-alive\r\n";
    options.bKeepAlive = true;
    SHostAnswer plainOnTls;
    plainOnTls.nStatus = 400;
    plainOnTls.strText = "400 Bad Request: plain\n";
    // Each expected string spells out the whole message, so header order and line ends count too.
    // Content-Length includes the final newline of the body: "418 Error\n" is 3 + 1 + 5 + 1 = 10
    // bytes. The error rows with empty strings must get their status and phrase as the body.
    const struct {
        const char* pszName;
        SHostAnswer answer;
        std::string strBytes;
    } rows[] = {
        {"the refusal at the connection limit", SHostAnswer{503, "", false, ""},
         "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 24\r\n"
         "Connection: close\r\n\r\n503 Service Unavailable\n"},
        {"413 with the phrase of RFC 9110", SHostAnswer{413, "", false, ""},
         "HTTP/1.1 413 Content Too Large\r\nContent-Type: text/plain\r\nContent-Length: 22\r\n"
         "Connection: close\r\n\r\n413 Content Too Large\n"},
        {"OPTIONS *: lines of its own, kept", options,
         "HTTP/1.1 200 OK\r\nAllow: GET, HEAD\r\nConnection: keep-alive\r\nContent-Length: 0\r\n"
         "\r\n"},
        {"a text of its own", plainOnTls,
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 23\r\n"
         "Connection: close\r\n\r\n400 Bad Request: plain\n"},
        {"a status without a phrase of its own", SHostAnswer{418, "", false, ""},
         "HTTP/1.1 418 Error\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
         "Connection: close\r\n\r\n418 Error\n"},
    };
    for (const auto& row : rows) {
        // The rows share one expectation, so the trace is what tells which row failed.
        SCOPED_TRACE(row.pszName);
        EXPECT_EQ(CSessionAnswer::Build(row.answer), row.strBytes);
    }
    EXPECT_EQ(CSessionAnswer::Continue(), "HTTP/1.1 100 Continue\r\n\r\n");
}

}  // namespace
}  // namespace host
