// Turns the bytes of one client request into an SRequest, with Beast's parser
// doing the HTTP parsing and this class adding what it lacks: the framing rules
// the relay needs, the request-target forms, the Host grammar and the version
// rules, and the answers the host gives without calling the extension.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Request.h"
#include "SpillBuffer.h"

namespace host {

// Body bytes handed over in lpbData; the rest, read before the call as well,
// comes through ReadClient. The Windows web server's default read-ahead.
inline constexpr size_t kReadAheadSize = 48 * 1024;

// An answer the host gives itself, without calling the extension.
struct SHostAnswer {
    unsigned nStatus = 0;
    std::string strHeaders;   // extra header lines, each with its CR LF
    bool bKeepAlive = false;  // the connection stays open for another request
    std::string strText;      // the body; empty: the status and its words, for an error
};

struct SRequestLimits {
    size_t nMaxRequestLine;
    size_t nMaxHeaderBlock;
    uint64_t nMaxBody;
    size_t nReadAhead;
    // Where a body past its read-ahead is kept.
    SSpillSettings body;
};

class CRequestReader {
public:
    enum class EState {
        Header,  // waiting for the whole header block
        Body,    // waiting for the rest of the body
        Ready,   // the request can go to the extension
        Answer,  // the host answers HostAnswer() itself; the request is read whole
        Failed,  // answer ErrorStatus() and close
    };

    explicit CRequestReader(const SRequestLimits& limits,
                            EPresentation ePresentation = EPresentation::Raw);
    ~CRequestReader();

    // Takes what it needs of the bytes and returns how many it took; the rest
    // belongs to the body beyond the read-ahead or to the next request.
    size_t Feed(const char* pData, size_t nSize);

    EState State() const { return m_eState; }
    unsigned ErrorStatus() const { return m_nErrorStatus; }
    const SHostAnswer& HostAnswer() const { return m_answer; }
    bool HasStarted() const { return m_bStarted; }

    // Parsed request; complete once Ready. The request line is there as soon
    // as it has come whole, for the access log.
    SRequest& Request() { return m_request; }
    const SRequest& Request() const { return m_request; }

    // Body bytes the client has still to send; none once Ready.
    uint64_t BodyToCome() const;

    // The body's bytes past the read-ahead, once Ready; null when it had none.
    std::unique_ptr<CSpillBuffer> TakeBodyBeyondReadAhead() { return std::move(m_pBodyStore); }

private:
    using CHeaderParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
    using CBodyParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

    size_t FeedHeader(const char* pData, size_t nSize);
    // Steps of FeedHeader that return the status to fail with, or 0.
    unsigned ScanHeaderBytes(const char* pData, size_t nSize);
    unsigned CheckHeaderSoFar(const char* pData, size_t nSize);
    unsigned ParseHeaderBlock(const char* pData);
    // Set up the reading of the body, once the header block has passed.
    void StartChunkedBody();
    void StartCountedBody();
    // Beast's chunk callbacks: count the declared sizes, keep the data.
    void OnChunkHeader(std::uint64_t nChunkSize, boost::beast::string_view extensions,
                       boost::system::error_code& ecChunk);
    size_t OnChunkBody(boost::beast::string_view data, boost::system::error_code& ecChunk);
    size_t FeedCountedBody(const char* pData, size_t nSize);
    uint64_t BodyStored() const { return m_pBodyStore ? m_pBodyStore->Size() : 0; }
    size_t FeedChunkedBody(const char* pData, size_t nSize);
    unsigned CheckRequestLine(std::string_view strLine);
    unsigned CheckTarget(std::string_view strMethod, std::string_view strTarget);
    bool TakeAbsoluteForm(std::string_view strTarget, std::string_view& strPathAndQuery);
    unsigned CheckHeaders(std::string_view strLines);
    // Steps of CheckHeaders, on the parsed header block.
    unsigned CheckFraming() const;
    unsigned CheckHost() const;
    unsigned CheckExpect();
    void BuildRequest(std::string_view strLines, bool bDropTransferEncoding);
    // A chunked body read whole: counted, or of unknown length as the Windows server has it.
    void PresentChunkedBody();
    void RewriteForCountedBody();
    void BecomeReady();
    void Fail(unsigned nStatus);

    SRequestLimits m_limits;
    EPresentation m_ePresentation;
    EState m_eState = EState::Header;
    unsigned m_nErrorStatus = 0;
    bool m_bStarted = false;
    bool m_bChunked = false;
    bool m_bLineChecked = false;   // the request line has come whole and passed
    unsigned m_nMinorVersion = 0;  // of HTTP/1.x, as sent
    // An absolute-form target's authority, which the Host header must name too.
    bool m_bAbsoluteForm = false;
    std::string m_strTargetHost;
    unsigned m_nTargetPort = 0;  // the scheme's default when none is given
    unsigned m_nDefaultPort = 0;
    bool m_bAnswerOptions = false;  // OPTIONS *, which the host answers
    size_t m_nScanned = 0;          // header bytes already checked for stray line ends
    size_t m_nHeaderEnd = 0;        // just past the blank line once it has come
    std::unique_ptr<CHeaderParser> m_pHeaderParser;
    // The body parser keeps references to the callbacks, so they are declared first.
    std::function<void(std::uint64_t, boost::beast::string_view, boost::system::error_code&)>
        m_fnChunkHeader;
    uint64_t m_nDeclaredBody = 0;   // chunk sizes so far
    bool m_bChunkDataSeen = false;  // a CR LF ends the last chunk's data before the next size line
    std::function<size_t(std::uint64_t, boost::beast::string_view, boost::system::error_code&)>
        m_fnChunkBody;
    // The body past the read-ahead, chunked or counted: gathered whole before
    // the call, so a client that sends it slowly holds no worker.
    std::unique_ptr<CSpillBuffer> m_pBodyStore;
    bool m_bStoreFailed = false;
    std::unique_ptr<CBodyParser> m_pBodyParser;
    SRequest m_request;
    SHostAnswer m_answer;
};

}  // namespace host
