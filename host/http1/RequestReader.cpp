// GCC 12 with the sanitizers sees Beast's optional body limit as maybe
// uninitialized inside inlined parser code; it is a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "RequestReader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "Http1.h"

namespace host {

// A method longer than this is answered 501, as one the server does not
// implement: registered methods are far shorter, and an extension should not
// have to guess what a huge one means.
inline constexpr size_t kMaxMethodLength = 32;

namespace http = boost::beast::http;

namespace {

std::string_view View(boost::beast::string_view text) {
    return {text.data(), text.size()};
}

// A header value without the white space around it.
std::string_view TrimmedValue(boost::beast::string_view value) {
    return CHttp1::TrimOptionalWhiteSpace(View(value));
}

// A folded line or white space before the colon lets two parsers disagree on
// where a header ends: refuse rather than guess.
unsigned CheckHeaderLineForms(std::string_view strLines) {
    unsigned nStatus = 0;
    CHttp1::ForEachLine(strLines, [&](std::string_view strLine, bool /*bLineEnd*/) {
        if (!CHttp1::HasFieldLineForm(strLine)) {
            nStatus = 400;
        }
    });
    return nStatus;
}

// Length of the first line without its line end, when its LF is within the bytes.
std::optional<size_t> FirstLineLength(const char* pData, size_t nSize) {
    const void* pLf = std::memchr(pData, '\n', nSize);
    if (pLf == nullptr) {
        return std::nullopt;
    }
    size_t nLength = static_cast<size_t>(static_cast<const char*>(pLf) - pData);
    if (nLength > 0 && pData[nLength - 1] == '\r') {
        --nLength;
    }
    return nLength;
}

// Beast waits on a chunk-size line until a CR LF ends it, reads a quoted
// extension on past that CR LF, and waits on trailers until CR LF CR LF: a line
// that ends in a bare LF or leaves a quote open would keep it waiting for bytes
// that never come. The bytes start where Beast waits.
bool IsBadChunkLine(std::string_view s, bool bAfterData) {
    if (bAfterData) {
        if (s.size() >= 1 && s[0] != '\r') {
            return true;
        }
        if (s.size() >= 2 && s[1] != '\n') {
            return true;
        }
        s.remove_prefix(std::min<size_t>(s.size(), 2));
    }
    const size_t nEnd = s.find_first_of("\r\n");
    if (nEnd == std::string_view::npos) {
        return false;  // not ended yet; the window bounds it
    }
    if (CHttp1::IsBadLineByte(s, nEnd)) {
        return true;
    }
    if (nEnd + 1 == s.size()) {
        return false;  // its LF may come next
    }
    bool bLast = false;
    if (!CHttp1::IsChunkSizeLine(s.substr(0, nEnd), bLast)) {
        return true;
    }
    if (!bLast) {
        return false;
    }
    // The trailer section, held to the header block's line rules.
    const std::string_view strTrailers = s.substr(nEnd + 2);
    for (size_t i = 0; i < strTrailers.size(); ++i) {
        if (CHttp1::IsBadLineByte(strTrailers, i)) {
            return true;
        }
    }
    return false;
}

}  // namespace

CRequestReader::CRequestReader(const SRequestLimits& limits, EPresentation ePresentation)
    : m_limits(limits),
      m_ePresentation(ePresentation),
      m_pHeaderParser(std::make_unique<CHeaderParser>()) {
    // One more than our own limits, so our checks, which tell 414 from 431, see
    // every over-long header first.
    const size_t nHeaderLimit = limits.nMaxRequestLine + limits.nMaxHeaderBlock + 8;
    m_pHeaderParser->header_limit(static_cast<std::uint32_t>(nHeaderLimit));
    m_pHeaderParser->body_limit(limits.nMaxBody);
}

CRequestReader::~CRequestReader() = default;

void CRequestReader::Fail(unsigned nStatus) {
    m_eState = EState::Failed;
    m_nErrorStatus = nStatus;
}

size_t CRequestReader::Feed(const char* pData, size_t nSize) {
    if (nSize > 0) {
        m_bStarted = true;
    }
    switch (m_eState) {
        case EState::Header: {
            // Empty lines before a request line are skipped, as RFC 9112 asks;
            // each is taken at once, so they never pile up.
            size_t nSkipped = 0;
            if (m_nScanned == 0 && !m_bLineChecked) {
                while (nSkipped + 1 < nSize && pData[nSkipped] == '\r' &&
                       pData[nSkipped + 1] == '\n') {
                    nSkipped += 2;
                }
            }
            return nSkipped + FeedHeader(pData + nSkipped, nSize - nSkipped);
        }
        case EState::Body:
            return m_bChunked ? FeedChunkedBody(pData, nSize) : FeedCountedBody(pData, nSize);
        case EState::Ready:
        case EState::Answer:
        case EState::Failed:
            break;
    }
    return 0;
}

size_t CRequestReader::FeedHeader(const char* pData, size_t nSize) {
    if (const unsigned nStatus = ScanHeaderBytes(pData, nSize); nStatus != 0) {
        Fail(nStatus);
        return 0;
    }
    if (const unsigned nStatus = CheckHeaderSoFar(pData, nSize); nStatus != 0) {
        Fail(nStatus);
        return 0;
    }
    // Beast sees the block only when it is whole, so it takes all of it in one call.
    if (m_nHeaderEnd == 0) {
        return 0;
    }
    if (const unsigned nStatus = ParseHeaderBlock(pData); nStatus != 0) {
        Fail(nStatus);
        return 0;
    }
    // From here on the block is taken, whatever the answer.
    const std::string_view strRaw(pData, m_nHeaderEnd);
    const size_t nLineEnd = strRaw.find("\r\n");
    // The header lines, each with its CR LF, without the request line and the blank line.
    const std::string_view strLines = strRaw.substr(nLineEnd + 2, m_nHeaderEnd - nLineEnd - 4);
    if (strLines.size() > m_limits.nMaxHeaderBlock) {
        Fail(431);
        return m_nHeaderEnd;
    }
    if (const unsigned nStatus = CheckHeaders(strLines); nStatus != 0) {
        Fail(nStatus);
        return m_nHeaderEnd;
    }
    m_bChunked = m_pHeaderParser->chunked();
    BuildRequest(strLines, m_bChunked && m_ePresentation == EPresentation::Raw);
    if (m_bChunked) {
        StartChunkedBody();
    } else {
        StartCountedBody();
    }
    return m_nHeaderEnd;
}

unsigned CRequestReader::ScanHeaderBytes(const char* pData, size_t nSize) {
    // Bare CR or LF line ends and NUL bytes are read differently by different
    // parsers; Beast would also wait forever for a CR LF CR LF that never comes.
    // Only the header block: a body in the same read may hold any bytes.
    const std::string_view bytes(pData, nSize);
    for (; m_nScanned < nSize; ++m_nScanned) {
        const char c = pData[m_nScanned];
        if (CHttp1::IsBadLineByte(bytes, m_nScanned)) {
            return 400;
        }
        if (c == '\r' && m_nScanned + 1 == nSize) {
            break;  // its LF may come next
        }
        if (c == '\n' && m_nScanned >= 3 && pData[m_nScanned - 2] == '\n') {
            m_nHeaderEnd = m_nScanned + 1;  // the blank line: the block is whole
            break;
        }
    }
    return 0;
}

unsigned CRequestReader::CheckHeaderSoFar(const char* pData, size_t nSize) {
    // The length checks run on the bytes gathered so far, before the block ends.
    const auto nLine = FirstLineLength(pData, std::min(nSize, m_limits.nMaxRequestLine + 2));
    if ((nLine && *nLine > m_limits.nMaxRequestLine) ||
        (!nLine && nSize > m_limits.nMaxRequestLine + 1)) {
        return 414;
    }
    // The request line is judged as soon as it is whole: a line without a
    // version has no header block to wait for.
    if (nLine && !m_bLineChecked) {
        m_bLineChecked = true;
        m_request.strRequestLine.assign(pData, *nLine);
        if (const unsigned nStatus = CheckRequestLine(m_request.strRequestLine); nStatus != 0) {
            return nStatus;
        }
    }
    // Bytes after a whole block belong to the body or the next request.
    const size_t nHeaderBytes = m_nHeaderEnd != 0 ? m_nHeaderEnd : nSize;
    if (nLine && nHeaderBytes > *nLine + 2 + m_limits.nMaxHeaderBlock + 2) {
        return 431;
    }
    return 0;
}

unsigned CRequestReader::ParseHeaderBlock(const char* pData) {
    // Beast knows HTTP/1.0 and 1.1 only; a later 1.x is served as 1.1.
    std::string strPatched;
    const char* pBlock = pData;
    if (m_nMinorVersion > 1) {
        strPatched.assign(pData, m_nHeaderEnd);
        strPatched[m_request.strRequestLine.size() - 1] = '1';
        pBlock = strPatched.data();
    }
    boost::system::error_code ec;
    const size_t nUsed = m_pHeaderParser->put(boost::asio::buffer(pBlock, m_nHeaderEnd), ec);
    if (ec == http::error::body_limit) {
        return 413;
    }
    if (ec == http::error::header_limit) {
        return 431;
    }
    if (ec || !m_pHeaderParser->is_header_done() || nUsed != m_nHeaderEnd) {
        return 400;
    }
    return 0;
}

void CRequestReader::StartChunkedBody() {
    m_pBodyParser = std::make_unique<CBodyParser>(std::move(*m_pHeaderParser));
    m_pHeaderParser.reset();
    // Beast takes a chunk's size off its own body limit again each time it
    // retries a size line whose extension is unfinished, so the limit
    // would depend on how the bytes arrive: the sizes are counted here,
    // once per chunk.
    m_pBodyParser->body_limit(boost::none);
    m_nDeclaredBody = 0;
    m_fnChunkHeader = [this](std::uint64_t nChunkSize, boost::beast::string_view extensions,
                             boost::system::error_code& ecChunk) {
        OnChunkHeader(nChunkSize, extensions, ecChunk);
    };
    m_pBodyParser->on_chunk_header(m_fnChunkHeader);
    // The body never sits whole in memory: the read-ahead, then a buffer
    // that spills to a file.
    m_pBodyStore = std::make_unique<CSpillBuffer>(m_limits.body);
    m_fnChunkBody = [this](std::uint64_t, boost::beast::string_view data,
                           boost::system::error_code& ecChunk) -> size_t {
        return OnChunkBody(data, ecChunk);
    };
    m_pBodyParser->on_chunk_body(m_fnChunkBody);
    m_pBodyParser->eager(true);
    m_eState = EState::Body;
}

void CRequestReader::OnChunkHeader(std::uint64_t nChunkSize, boost::beast::string_view extensions,
                                   boost::system::error_code& ecChunk) {
    // Beast lets a line end through inside a quoted extension when the
    // line comes in one read; held to the grammar here, the answer is
    // the same however the bytes arrive.
    if (!CHttp1::IsChunkExtensions(View(extensions))) {
        ecChunk = http::error::bad_chunk_extension;
        return;
    }
    if (nChunkSize > m_limits.nMaxBody - m_nDeclaredBody) {
        ecChunk = http::error::body_limit;
        return;
    }
    m_nDeclaredBody += nChunkSize;
    m_bChunkDataSeen = m_bChunkDataSeen || nChunkSize > 0;
}

size_t CRequestReader::OnChunkBody(boost::beast::string_view data,
                                   boost::system::error_code& ecChunk) {
    const char* p = data.data();
    size_t n = data.size();
    if (m_request.strBody.size() < m_limits.nReadAhead) {
        const size_t nTake = std::min(n, m_limits.nReadAhead - m_request.strBody.size());
        m_request.strBody.append(p, nTake);
        p += nTake;
        n -= nTake;
    }
    if (n > 0 && m_pBodyStore->Append(p, n) < n) {
        m_bStoreFailed = true;
        ecChunk = http::error::body_limit;
        return 0;
    }
    m_request.nBodyLength += data.size();
    return data.size();
}

void CRequestReader::StartCountedBody() {
    // Past --max-body the header parser failed already: 413 before a body byte.
    m_request.nBodyLength = m_pHeaderParser->content_length().value_or(0);
    m_request.strBody.reserve(
        static_cast<size_t>(std::min<uint64_t>(m_request.nBodyLength, m_limits.nReadAhead)));
    if (m_request.nBodyLength == 0) {
        BecomeReady();
        return;
    }
    if (m_request.nBodyLength > m_limits.nReadAhead) {
        // As a chunked body: in memory up to its bound, the rest in a file.
        m_pBodyStore = std::make_unique<CSpillBuffer>(m_limits.body);
    }
    m_eState = EState::Body;
}

uint64_t CRequestReader::BodyToCome() const {
    if (m_bChunked || m_eState == EState::Header) {
        return 0;
    }
    return m_request.nBodyLength - m_request.strBody.size() - BodyStored();
}

unsigned CRequestReader::CheckRequestLine(std::string_view strLine) {
    CHttp1::SRequestLine parts;
    if (!CHttp1::ParseRequestLine(strLine, parts)) {
        return 400;
    }
    if (parts.nMajor != 1) {
        return 505;
    }
    m_nMinorVersion = parts.nMinor;
    // A valid method we will never know is not the client's fault.
    if (parts.strMethod.size() > kMaxMethodLength) {
        return 501;
    }
    return CheckTarget(parts.strMethod, parts.strTarget);
}

unsigned CRequestReader::CheckTarget(std::string_view strMethod, std::string_view strTarget) {
    // A fragment is the client's own business and never sent.
    if (strTarget.find('#') != std::string_view::npos) {
        return 400;
    }
    if (strMethod == "CONNECT") {
        // Tunnels are not offered; only the authority-form (host:port) is a CONNECT at all.
        CHttp1::SAuthority authority;
        return CHttp1::ParseAuthority(strTarget, authority) && authority.nPort ? 501 : 400;
    }
    if (strTarget == "*") {
        if (strMethod != "OPTIONS") {
            return 400;
        }
        m_bAnswerOptions = true;
        return 0;
    }
    std::string_view strPathAndQuery = strTarget;
    if (strTarget.front() != '/') {
        if (!TakeAbsoluteForm(strTarget, strPathAndQuery)) {
            return 400;
        }
    }
    const size_t nQuestion = strPathAndQuery.find('?');
    m_request.strPath.assign(strPathAndQuery.substr(0, nQuestion));
    if (m_request.strPath.empty()) {
        m_request.strPath = "/";
    }
    m_request.strUnencodedUrl = m_request.strPath;
    if (nQuestion != std::string_view::npos) {
        m_request.strQuery.assign(strPathAndQuery.substr(nQuestion + 1));
        m_request.strUnencodedUrl.append("?").append(m_request.strQuery);
    }
    if (m_ePresentation == EPresentation::Windows) {
        std::string strDecoded;
        if (!CHttp1::PercentDecode(m_request.strPath, strDecoded)) {
            return 400;
        }
        m_request.strPath = std::move(strDecoded);
    }
    return 0;
}

// absolute-form: handed on as its path and query once its authority proves to
// be the Host the client named, which CheckHost sees to.
bool CRequestReader::TakeAbsoluteForm(std::string_view strTarget,
                                      std::string_view& strPathAndQuery) {
    struct SScheme {
        std::string_view strPrefix;
        unsigned nDefaultPort;
    };
    static constexpr SScheme kSchemes[] = {{"http://", 80}, {"https://", 443}};
    const SScheme* pScheme = nullptr;
    for (const SScheme& scheme : kSchemes) {
        if (CHttp1::StartsWithNoCase(strTarget, scheme.strPrefix)) {
            pScheme = &scheme;
        }
    }
    if (pScheme == nullptr) {
        return false;  // a relative path, an authority, another scheme
    }
    // A fragment never gets this far (CheckTarget refuses it).
    const std::string_view strRest = strTarget.substr(pScheme->strPrefix.size());
    const std::string_view strAuthority = CHttp1::UriAuthority(strRest);
    CHttp1::SAuthority authority;
    if (strAuthority.find('@') != std::string_view::npos ||
        !CHttp1::ParseAuthority(strAuthority, authority)) {
        return false;
    }
    m_bAbsoluteForm = true;
    m_strTargetHost.assign(authority.strHost);
    m_nDefaultPort = pScheme->nDefaultPort;
    m_nTargetPort = authority.nPort.value_or(m_nDefaultPort);
    strPathAndQuery = strRest.substr(strAuthority.size());
    return true;
}

unsigned CRequestReader::CheckHeaders(std::string_view strLines) {
    unsigned nStatus = CheckHeaderLineForms(strLines);
    if (nStatus == 0) {
        nStatus = CheckFraming();
    }
    if (nStatus == 0) {
        nStatus = CheckHost();
    }
    if (nStatus == 0) {
        nStatus = CheckExpect();
    }
    return nStatus;
}

unsigned CRequestReader::CheckFraming() const {
    const auto& message = m_pHeaderParser->get();
    // Exactly one way to tell the body's length, in exactly one header line.
    const size_t nLengths = message.count(http::field::content_length);
    const size_t nEncodings = message.count(http::field::transfer_encoding);
    if (nLengths > 1 || nEncodings > 1 || (nLengths == 1 && nEncodings == 1)) {
        return 400;
    }
    if (nLengths == 1 &&
        message[http::field::content_length].find(',') != boost::beast::string_view::npos) {
        return 400;
    }
    // HTTP/1.0 has no chunked coding: a message that names one has framing
    // that cannot be trusted.
    if (nEncodings == 1 && message.version() == 10) {
        return 400;
    }
    if (nEncodings == 1 &&
        !CHttp1::EqualsNoCase(TrimmedValue(message[http::field::transfer_encoding]), "chunked")) {
        return 400;
    }
    return 0;
}

unsigned CRequestReader::CheckHost() const {
    const auto& message = m_pHeaderParser->get();
    // HTTP/1.1 needs one Host; HTTP/1.0 may go without. One that is there must
    // be a host the back end can take, and the very one an absolute target names.
    const size_t nHosts = message.count(http::field::host);
    if (nHosts > 1 || (nHosts == 0 && message.version() >= 11)) {
        return 400;
    }
    if (nHosts == 1) {
        CHttp1::SAuthority host;
        if (!CHttp1::ParseAuthority(TrimmedValue(message[http::field::host]), host)) {
            return 400;
        }
        if (m_bAbsoluteForm && (!CHttp1::EqualsNoCase(host.strHost, m_strTargetHost) ||
                                host.nPort.value_or(m_nDefaultPort) != m_nTargetPort)) {
            return 400;
        }
    }
    return 0;
}

unsigned CRequestReader::CheckExpect() {
    const auto& message = m_pHeaderParser->get();
    if (message.count(http::field::expect) > 0) {
        if (message.count(http::field::expect) > 1 ||
            !CHttp1::EqualsNoCase(TrimmedValue(message[http::field::expect]), "100-continue")) {
            return 417;
        }
        // An HTTP/1.0 client does not wait for 100 Continue: its expectation is ignored.
        m_request.bExpectContinue = message.version() >= 11;
    }
    return 0;
}

void CRequestReader::BuildRequest(std::string_view strLines, bool bDropTransferEncoding) {
    const auto& message = m_pHeaderParser->get();
    const auto method = message.method_string();
    m_request.strMethod.assign(method.data(), method.size());
    m_request.strProtocol = message.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
    // "close" wins in either version, as RFC 9112 has it; Beast lets an HTTP/1.0
    // "keep-alive" outweigh it.
    bool bClose = false;
    bool bKeepAliveOption = false;
    const auto connections = message.equal_range(http::field::connection);
    for (auto it = connections.first; it != connections.second; ++it) {
        bClose = bClose || CHttp1::HasListElement(View(it->value()), "close");
        bKeepAliveOption =
            bKeepAliveOption || CHttp1::HasListElement(View(it->value()), "keep-alive");
    }
    m_request.bKeepAlive = CHttp1::IsPersistent(message.version() < 11, bClose, bKeepAliveOption);

    // The host has dealt with Expect itself (answered or ignored it), and
    // de-chunks the body: in the raw presentation the extension sees a plain
    // counted request, so neither line may reach it.
    m_request.strAllRaw.reserve(strLines.size() + 32);
    // Every line has its colon: CheckHeaderLineForms has seen to it.
    CHttp1::ForEachLine(strLines, [&](std::string_view strLine, bool /*bLineEnd*/) {
        std::string_view strName;
        std::string_view strValue;
        CHttp1::SplitFieldLine(strLine, strName, strValue);
        if (CHttp1::EqualsNoCase(strName, "Expect")) {
            return;  // only 100-continue gets this far
        }
        if (bDropTransferEncoding && CHttp1::EqualsNoCase(strName, "Transfer-Encoding")) {
            return;
        }
        m_request.strAllRaw.append(strLine);
        m_request.strAllRaw.append("\r\n");
        m_request.headers.emplace_back(strName, strValue);
    });
    m_request.strContentType = m_request.Header("Content-Type");
}

size_t CRequestReader::FeedCountedBody(const char* pData, size_t nSize) {
    const size_t nAhead =
        static_cast<size_t>(std::min<uint64_t>(m_request.nBodyLength, m_limits.nReadAhead));
    size_t nTaken = std::min(nAhead - m_request.strBody.size(), nSize);
    m_request.strBody.append(pData, nTaken);
    const uint64_t nLeft = BodyToCome();
    if (nTaken < nSize && nLeft > 0) {
        const size_t nStore = static_cast<size_t>(std::min<uint64_t>(nSize - nTaken, nLeft));
        if (m_pBodyStore->Append(pData + nTaken, nStore) < nStore) {
            Fail(500);  // the body cannot be kept
            return nTaken;
        }
        nTaken += nStore;
    }
    if (BodyToCome() == 0) {
        BecomeReady();
    }
    return nTaken;
}

size_t CRequestReader::FeedChunkedBody(const char* pData, size_t nSize) {
    // Beast keeps an unfinished chunk-size line or trailer section without a
    // bound (an unclosed quote in a chunk extension even keeps it waiting past
    // the line's end). It is given at most one header block's worth past where
    // it stands, so such a part is refused at the same length however the
    // bytes arrive.
    const size_t nWindow = m_limits.nMaxHeaderBlock;
    size_t nTaken = 0;
    while (nTaken < nSize) {
        const size_t nGiven = std::min(nSize - nTaken, nWindow);
        boost::system::error_code ec;
        const size_t nUsed = m_pBodyParser->put(boost::asio::buffer(pData + nTaken, nGiven), ec);
        nTaken += nUsed;
        if (ec == http::error::need_more) {
            if (nUsed != 0) {
                continue;
            }
            if (nGiven == nWindow ||
                IsBadChunkLine(std::string_view(pData + nTaken, nGiven), m_bChunkDataSeen)) {
                Fail(400);
            }
            return nTaken;
        }
        if (m_bStoreFailed) {
            Fail(500);  // the body cannot be kept
            return nTaken;
        }
        if (ec == http::error::body_limit) {
            Fail(413);
            return nTaken;
        }
        if (ec) {
            Fail(400);
            return nTaken;
        }
        if (m_pBodyParser->is_done()) {
            PresentChunkedBody();
            m_pBodyParser.reset();
            BecomeReady();
            return nTaken;
        }
        if (nUsed == 0) {
            break;
        }
    }
    return nTaken;
}

void CRequestReader::BecomeReady() {
    if (!m_bAnswerOptions) {
        m_eState = EState::Ready;
        return;
    }
    // OPTIONS * asks about the server as a whole, which the host is.
    m_answer.nStatus = 200;
    m_answer.strHeaders = std::string("Allow: ") + kOptionsAllowedMethods + "\r\n";
    // The body, if any, was read whole: the next request is what follows.
    m_answer.bKeepAlive = m_request.bKeepAlive;
    if (m_answer.bKeepAlive && m_request.strProtocol == "HTTP/1.0") {
        m_answer.strHeaders += "Connection: keep-alive\r\n";
    }
    m_eState = EState::Answer;
}

void CRequestReader::PresentChunkedBody() {
    if (m_ePresentation == EPresentation::Windows) {
        m_request.bUnknownLength = true;
        return;
    }
    RewriteForCountedBody();
}

void CRequestReader::RewriteForCountedBody() {
    const std::string strLength = std::to_string(m_request.nBodyLength);
    m_request.strAllRaw.append("Content-Length: ").append(strLength).append("\r\n");
    m_request.headers.emplace_back("Content-Length", strLength);
}

}  // namespace host
