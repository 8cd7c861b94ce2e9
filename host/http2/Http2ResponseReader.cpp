// GCC 12 with the sanitizers sees Beast's optional content length as maybe
// uninitialized inside inlined parser code; it is a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "Http2ResponseReader.h"

// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "Http1.h"

namespace host {

// Bytes of one head of an answer: an extension's own are far smaller, and the
// HPACK encoder's default bound on a header block is the same.
inline constexpr uint32_t kMaxAnswerHead = 64 * 1024;

// Bytes kept while the parser waits for a line's end inside a body (a chunk
// size line, trailers), which Beast does not bound itself.
inline constexpr size_t kMaxPendingAnswer = kMaxAnswerHead;

namespace http = boost::beast::http;

namespace {

std::string_view View(boost::beast::string_view s) {
    return std::string_view(s.data(), s.size());
}

std::string LowerCase(std::string_view s) {
    std::string strLower(s);
    for (char& c : strLower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return strLower;
}

// Fields that speak of the HTTP/1.1 connection, which HTTP/2 must not carry.
bool IsConnectionSpecific(std::string_view strName) {
    return strName == "connection" || strName == "keep-alive" || strName == "proxy-connection" ||
           strName == "transfer-encoding" || strName == "upgrade" || strName == "te";
}

}  // namespace

// One HTTP/1.1 answer: a 1xx or the final one. Fields are kept as the head
// HTTP/2 sends, the body is appended to the stream's bytes as it comes.
class CHttp2ResponseReader::CParser : public http::basic_parser<false> {
public:
    explicit CParser(bool bHeadRequest) {
        header_limit(kMaxAnswerHead);
        // The answer's length is the extension's; Beast 1.74 reads an unset
        // limit as one every counted body passes.
        body_limit(std::numeric_limits<std::uint64_t>::max());
        eager(true);
        skip(bHeadRequest);
    }

    void SetBody(std::string& strBody) { m_pBody = &strBody; }
    bool HeadWaiting() const { return is_header_done() && !m_bHeadTaken; }
    SResponseHead TakeHead() {
        m_bHeadTaken = true;
        return std::move(m_head);
    }
    bool IsFinal() const { return m_bFinal; }

private:
    void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                         boost::system::error_code&) override {}

    void on_response_impl(int nCode, boost::beast::string_view, int nVersion,
                          boost::system::error_code& ec) override {
        if (nVersion / 10 != 1) {
            ec = http::error::bad_version;
            return;
        }
        // A stream cannot switch protocols, and HTTP/2 has no other codes.
        if (nCode < 100 || nCode > 599 || nCode == 101) {
            ec = http::error::bad_status;
            return;
        }
        m_head.nStatus = static_cast<unsigned>(nCode);
        m_bFinal = nCode >= 200;
        m_head.bFinal = m_bFinal;
    }

    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       boost::system::error_code& ec) override {
        if (is_header_done()) {
            return;  // trailers of a chunked body: not carried on
        }
        std::string strName = LowerCase(View(name));
        const std::string_view strValue = CHttp1::TrimOptionalWhiteSpace(View(value));
        if (strName == "connection" || strName == "proxy-connection") {
            // The fields it names are this hop's too.
            CHttp1::ForEachListElement(strValue, [this](std::string_view strOption) {
                if (!strOption.empty()) {
                    m_hopFields.push_back(LowerCase(strOption));
                }
            });
            return;
        }
        // Only chunked is taken off; another coding would reach the client
        // unannounced once the field is dropped.
        if (strName == "transfer-encoding" && !CHttp1::EqualsNoCase(strValue, "chunked")) {
            ec = http::error::bad_transfer_encoding;
            return;
        }
        if (IsConnectionSpecific(strName)) {
            return;
        }
        m_head.fields.emplace_back(std::move(strName), strValue);
    }

    void on_header_impl(boost::system::error_code&) override {
        auto& fields = m_head.fields;
        fields.erase(std::remove_if(fields.begin(), fields.end(),
                                    [this](const auto& field) {
                                        return std::find(m_hopFields.begin(), m_hopFields.end(),
                                                         field.first) != m_hopFields.end();
                                    }),
                     fields.end());
        // A 1xx or 204 has no length; elsewhere the length goes as one number,
        // however the list of equal ones was written.
        const bool bNoLength = !m_bFinal || m_head.nStatus == 204;
        const auto length = content_length();
        for (auto it = fields.begin(); it != fields.end();) {
            if (it->first != "content-length") {
                ++it;
            } else if (bNoLength || !length) {
                it = fields.erase(it);
            } else {
                it->second = std::to_string(*length);
                ++it;
            }
        }
        // The parser already knows whether a body follows (HEAD, 1xx, 204, 304, zero length).
        m_head.bBody = m_bFinal && !is_done();
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>&,
                           boost::system::error_code&) override {}

    size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
        m_pBody->append(body.data(), body.size());
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                              boost::system::error_code&) override {}

    size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                              boost::system::error_code&) override {
        m_pBody->append(body.data(), body.size());
        return body.size();
    }

    void on_finish_impl(boost::system::error_code&) override {}

    SResponseHead m_head;
    bool m_bFinal = false;
    bool m_bHeadTaken = false;
    std::vector<std::string> m_hopFields;  // named in Connection, lower case
    std::string* m_pBody = nullptr;
};

CHttp2ResponseReader::CHttp2ResponseReader(bool bHeadRequest)
    : m_bHeadRequest(bHeadRequest), m_pParser(std::make_unique<CParser>(bHeadRequest)) {}

CHttp2ResponseReader::~CHttp2ResponseReader() = default;

bool CHttp2ResponseReader::Feed(const char* pData, size_t nSize, std::vector<SResponseHead>& heads,
                                std::string& strBody) {
    if (m_bFailed || m_bComplete) {
        return !m_bFailed;
    }
    // Beast keeps nothing itself: a head or line in pieces waits here for the rest.
    if (m_strPending.empty()) {
        const size_t nTaken = Run(pData, nSize, heads, strBody);
        m_strPending.assign(pData + nTaken, nSize - nTaken);
    } else {
        m_strPending.append(pData, nSize);
        const size_t nTaken = Run(m_strPending.data(), m_strPending.size(), heads, strBody);
        m_strPending.erase(0, nTaken);
    }
    if (m_bComplete) {
        m_strPending.clear();
    }
    if (m_strPending.size() > kMaxPendingAnswer) {
        m_bFailed = true;
    }
    return !m_bFailed;
}

size_t CHttp2ResponseReader::Run(const char* pData, size_t nSize, std::vector<SResponseHead>& heads,
                                 std::string& strBody) {
    size_t nTaken = 0;
    while (nTaken < nSize && !m_bComplete && !m_bFailed) {
        m_pParser->SetBody(strBody);
        boost::system::error_code ec;
        const size_t nUsed =
            m_pParser->put(boost::asio::buffer(pData + nTaken, nSize - nTaken), ec);
        nTaken += nUsed;
        // A head read whole goes, whatever follows it, so the outcome does not
        // depend on how the bytes were split.
        if (m_pParser->HeadWaiting()) {
            m_bFinalHead = m_bFinalHead || m_pParser->IsFinal();
            heads.push_back(m_pParser->TakeHead());
        }
        if (ec == http::error::need_more) {
            if (nUsed == 0) {
                break;
            }
            continue;
        }
        if (ec) {
            m_bFailed = true;
            break;
        }
        if (m_pParser->is_done()) {
            if (m_pParser->IsFinal()) {
                m_bComplete = true;
            } else {
                m_pParser = std::make_unique<CParser>(m_bHeadRequest);  // a 1xx: the next answer
            }
        } else if (nUsed == 0) {
            break;
        }
    }
    return nTaken;
}

bool CHttp2ResponseReader::Finish() {
    if (m_bFailed || m_bComplete) {
        return !m_bFailed;
    }
    // A body that runs to the end of the call ends here; any other unfinished
    // part was cut short.
    boost::system::error_code ec;
    if (m_bFinalHead && m_strPending.empty()) {
        m_pParser->put_eof(ec);
    }
    if (!m_bFinalHead || !m_strPending.empty() || ec) {
        m_bFailed = true;
        return false;
    }
    m_bComplete = true;
    return true;
}

}  // namespace host
