/*
 * Turns a host answer into the exact bytes the session writes to the client. Build fills a Beast
 * response in a fixed order: status line, the answer's own header lines, body, then the fields
 * that depend on the body and on whether the connection is kept. Serialize flattens that response
 * into one string, so the caller needs a single write and must keep the string alive until it
 * ends. Continue takes the same path once and keeps the result.
 */
#include "SessionAnswer.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>

#include <string_view>

namespace host {

namespace http = boost::beast::http;

namespace {

// The serializer hands out its buffers piecewise; each round copies them and then consumes the
// same count. Without the consume, is_done would never turn true and the loop would repeat the
// same bytes.
std::string Serialize(http::response<http::string_body>& response) {
    std::string strOut;
    http::response_serializer<http::string_body> serializer(response);
    boost::system::error_code ec;
    while (!ec && !serializer.is_done()) {
        serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
                strOut.append(static_cast<const char*>(buffer.data()), buffer.size());
            }
            serializer.consume(boost::beast::buffer_bytes(buffers));
        });
    }
    return strOut;
}

// The answer's own lines, each "Name: value" with its CR LF.
void AddLines(std::string_view strLines, http::response<http::string_body>& response) {
    while (!strLines.empty()) {
        const size_t nEnd = strLines.find("\r\n");
        const std::string_view strLine = strLines.substr(0, nEnd);
        // A last line without CR LF is still taken: find gives npos, substr takes the rest, and
        // this empties the view so the loop ends.
        strLines.remove_prefix(nEnd == std::string_view::npos ? strLines.size() : nEnd + 2);
        const size_t nColon = strLine.find(':');
        if (nColon == std::string_view::npos) {
            continue;
        }
        std::string_view strValue = strLine.substr(nColon + 1);
        while (!strValue.empty() && (strValue.front() == ' ' || strValue.front() == '\t')) {
            strValue.remove_prefix(1);
        }
        const std::string_view strName = strLine.substr(0, nColon);
        // insert, unlike set, keeps an earlier field of the same name, so a repeated header goes
        // out once per line.
        response.insert(boost::beast::string_view(strName.data(), strName.size()),
                        boost::beast::string_view(strValue.data(), strValue.size()));
    }
}

}  // namespace

const char* CSessionAnswer::ReasonPhrase(unsigned nStatus) {
    switch (nStatus) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 417:
            return "Expectation Failed";
        case 500:
            return "Internal Server Error";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

std::string CSessionAnswer::Build(const SHostAnswer& answer) {
    const unsigned nStatus = answer.nStatus;
    http::response<http::string_body> response;
    response.version(11);
    response.result(nStatus);
    response.reason(ReasonPhrase(nStatus));
    // Added before the set calls below, which replace a field of the same name given here.
    AddLines(answer.strHeaders, response);
    // Errors say what they are in a line of text; a success has nothing to add.
    response.body() = !answer.strText.empty() ? answer.strText
                      : nStatus >= 400
                          ? std::to_string(nStatus) + " " + ReasonPhrase(nStatus) + "\n"
                          : std::string();
    if (!response.body().empty()) {
        response.set(http::field::content_type, "text/plain");
    }
    // Set for an empty body too, as 0: on a kept connection the client needs it to find the
    // answer's end. A bare 503 has the body "503 Service Unavailable\n", so 24.
    response.content_length(response.body().size());
    if (!answer.bKeepAlive) {
        response.set(http::field::connection, "close");
    }
    return Serialize(response);
}

std::string CSessionAnswer::Build(unsigned nStatus) {
    SHostAnswer answer;
    answer.nStatus = nStatus;
    return Build(answer);
}

const std::string& CSessionAnswer::Continue() {
    // Built on first use and kept for the whole run, so an asynchronous write may point into it
    // without a copy. It has no Content-Length, as a 1xx answer carries no body.
    static const std::string strContinue = [] {
        http::response<http::string_body> response;
        response.version(11);
        response.result(http::status::continue_);
        response.reason(ReasonPhrase(100));
        return Serialize(response);
    }();
    return strContinue;
}

}  // namespace host
