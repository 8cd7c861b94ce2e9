// GCC 12 with the sanitizers sees Beast's optional body limit as maybe
// uninitialized inside inlined parser code; it is a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "RequestReader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "Http1.h"

namespace host {

// A method longer than this is answered 501, as one the server does not
// implement: registered methods are far shorter, and an extension should not
// have to guess what a huge one means.
inline constexpr size_t kMaxMethodLength = 32;

// The Allow header of the host's answer to OPTIONS *: the methods clients use
// that the host hands to an extension. The back end decides per resource.
inline constexpr const char* kAllowedMethods = "GET, HEAD, POST, PUT, DELETE, OPTIONS, PATCH";

namespace http = boost::beast::http;

namespace {

bool IEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view TrimWhiteSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// A header value without the white space around it.
std::string_view TrimmedValue(boost::beast::string_view value) {
    return TrimWhiteSpace(std::string_view(value.data(), value.size()));
}

// A folded line or white space before the colon lets two parsers disagree on
// where a header ends: refuse rather than guess.
unsigned CheckHeaderLineForms(std::string_view strLines) {
    unsigned nStatus = 0;
    CHttp1::ForEachLine(strLines, [&](std::string_view strLine, bool /*bLineEnd*/) {
        const size_t nColon = strLine.find(':');
        if (strLine.empty() || strLine.front() == ' ' || strLine.front() == '\t' ||
            nColon == std::string_view::npos || nColon == 0 || strLine[nColon - 1] == ' ' ||
            strLine[nColon - 1] == '\t') {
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

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned HexValue(char c) {
    return IsDigit(c) ? static_cast<unsigned>(c - '0')
                      : static_cast<unsigned>((c | 0x20) - 'a') + 10;  // 'a'..'f' either case
}

// Every valid %XX as its byte, as the Windows server decodes a path; an
// invalid escape stays as sent. False for a NUL, which would end the path
// early in the control block's C string.
bool PercentDecode(std::string_view strIn, std::string& strOut) {
    strOut.clear();
    strOut.reserve(strIn.size());
    for (size_t i = 0; i < strIn.size(); ++i) {
        if (strIn[i] != '%' || i + 2 >= strIn.size() || !IsHexDigit(strIn[i + 1]) ||
            !IsHexDigit(strIn[i + 2])) {
            strOut += strIn[i];
            continue;
        }
        const unsigned nByte = HexValue(strIn[i + 1]) << 4 | HexValue(strIn[i + 2]);
        if (nByte == 0) {
            return false;
        }
        strOut += static_cast<char>(nByte);
        i += 2;
    }
    return true;
}

bool IsAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsTokenChar(char c) {
    return IsDigit(c) || IsAlpha(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

bool StartsWithI(std::string_view s, std::string_view strPrefix) {
    return s.size() >= strPrefix.size() && IEquals(s.substr(0, strPrefix.size()), strPrefix);
}

struct SRequestLine {
    std::string_view strMethod;
    std::string_view strTarget;
    unsigned nMajor = 0;
    unsigned nMinor = 0;
};

// method SP request-target SP HTTP-version, with single spaces. A target may
// hold any byte but white space and controls, as Beast's parser allows.
bool SplitRequestLine(std::string_view strLine, SRequestLine& parts) {
    const size_t nFirst = strLine.find(' ');
    if (nFirst == std::string_view::npos) {
        return false;
    }
    parts.strMethod = strLine.substr(0, nFirst);
    const std::string_view strRest = strLine.substr(nFirst + 1);
    const size_t nSecond = strRest.find(' ');
    if (nSecond == std::string_view::npos) {
        return false;  // no version: an HTTP/0.9 request, which has no header block to wait for
    }
    parts.strTarget = strRest.substr(0, nSecond);
    const std::string_view strVersion = strRest.substr(nSecond + 1);
    if (!IsToken(parts.strMethod) || parts.strTarget.empty()) {
        return false;
    }
    for (const char c : parts.strTarget) {
        const auto uc = static_cast<unsigned char>(c);
        if (uc <= 0x20 || uc == 0x7f) {
            return false;
        }
    }
    if (strVersion.size() != 8 || strVersion.substr(0, 5) != "HTTP/" || !IsDigit(strVersion[5]) ||
        strVersion[6] != '.' || !IsDigit(strVersion[7])) {
        return false;
    }
    parts.nMajor = static_cast<unsigned>(strVersion[5] - '0');
    parts.nMinor = static_cast<unsigned>(strVersion[7] - '0');
    return true;
}

struct SAuthority {
    std::string_view strHost;
    std::optional<unsigned> nPort;  // none when absent or empty
};

// "[" IPv6address "]" at the front of s; strRest gets what follows it.
bool ParseIpv6Literal(std::string_view s, SAuthority& authority, std::string_view& strRest) {
    const size_t nClose = s.find(']');
    if (nClose == std::string_view::npos) {
        return false;
    }
    const std::string_view strLiteral = s.substr(1, nClose - 1);
    char szLiteral[INET6_ADDRSTRLEN + 1];
    if (strLiteral.size() >= sizeof szLiteral) {
        return false;
    }
    std::memcpy(szLiteral, strLiteral.data(), strLiteral.size());
    szLiteral[strLiteral.size()] = '\0';
    in6_addr address;
    if (inet_pton(AF_INET6, szLiteral, &address) != 1) {
        return false;
    }
    authority.strHost = s.substr(0, nClose + 1);
    strRest = s.substr(nClose + 1);
    return true;
}

// reg-name: unreserved, sub-delims but the comma, and %XX escapes; not empty.
bool IsRegName(std::string_view strName) {
    if (strName.empty()) {
        return false;
    }
    for (size_t i = 0; i < strName.size(); ++i) {
        const char c = strName[i];
        if (c == '%') {
            if (i + 2 >= strName.size() || !IsHexDigit(strName[i + 1]) ||
                !IsHexDigit(strName[i + 2])) {
                return false;
            }
            i += 2;
            continue;
        }
        if (!IsDigit(c) && !IsAlpha(c) &&
            std::string_view("-._~!$&'()*+;=").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// [ ":" port ] after the host; an empty port leaves nPort unset.
bool ParsePort(std::string_view strRest, std::optional<unsigned>& nPort) {
    nPort.reset();
    if (strRest.empty()) {
        return true;
    }
    if (strRest.front() != ':') {
        return false;
    }
    const std::string_view strPort = strRest.substr(1);
    if (strPort.size() > 5 || !std::all_of(strPort.begin(), strPort.end(), IsDigit)) {
        return false;
    }
    if (strPort.empty()) {
        return true;  // "host:" means the default port
    }
    unsigned nValue = 0;
    for (const char c : strPort) {
        nValue = nValue * 10 + static_cast<unsigned>(c - '0');
    }
    if (nValue > 65535) {
        return false;
    }
    nPort = nValue;
    return true;
}

// uri-host [ ":" port ]: a bracketed IPv6 literal or a reg-name (which takes in
// IPv4 addresses). A comma, though a sub-delim, is refused: it is how two Host
// values look once joined into one.
bool ParseAuthority(std::string_view s, SAuthority& authority) {
    std::string_view strRest;
    if (!s.empty() && s.front() == '[') {
        if (!ParseIpv6Literal(s, authority, strRest)) {
            return false;
        }
    } else {
        const size_t nColon = s.find(':');
        authority.strHost = s.substr(0, nColon);
        strRest = nColon == std::string_view::npos ? std::string_view() : s.substr(nColon);
        if (!IsRegName(authority.strHost)) {
            return false;
        }
    }
    return ParsePort(strRest, authority.nPort);
}

size_t SkipWhiteSpace(std::string_view s, size_t n) {
    while (n < s.size() && (s[n] == ' ' || s[n] == '\t')) {
        ++n;
    }
    return n;
}

size_t SkipToken(std::string_view s, size_t n) {
    while (n < s.size() && IsTokenChar(s[n])) {
        ++n;
    }
    return n;
}

// quoted-string: qdtext or quoted-pair up to the closing quote, from the
// opening one at n. Returns just past the closing quote, npos when it is bad.
size_t SkipQuotedString(std::string_view s, size_t n) {
    for (++n;; ++n) {
        if (n == s.size()) {
            return std::string_view::npos;  // unclosed
        }
        const auto uc = static_cast<unsigned char>(s[n]);
        if (uc == '"') {
            return n + 1;
        }
        if (uc == '\\') {
            if (++n == s.size()) {
                return std::string_view::npos;
            }
        }
        const auto ucText = static_cast<unsigned char>(s[n]);
        if ((ucText < 0x20 && ucText != '\t') || ucText == 0x7f) {
            return std::string_view::npos;
        }
    }
}

// BWS ";" BWS token [ BWS "=" BWS ( token / quoted-string ) ], from n.
// Returns where it ends, npos when it is bad.
size_t SkipChunkExtension(std::string_view s, size_t n) {
    n = SkipWhiteSpace(s, n);
    if (n == s.size() || s[n] != ';') {
        return std::string_view::npos;
    }
    n = SkipWhiteSpace(s, n + 1);
    const size_t nNameEnd = SkipToken(s, n);
    if (nNameEnd == n) {
        return std::string_view::npos;
    }
    n = SkipWhiteSpace(s, nNameEnd);
    if (n == s.size() || s[n] != '=') {
        return nNameEnd;  // a name alone
    }
    n = SkipWhiteSpace(s, n + 1);
    if (n < s.size() && s[n] == '"') {
        return SkipQuotedString(s, n);
    }
    const size_t nValueEnd = SkipToken(s, n);
    return nValueEnd == n ? std::string_view::npos : nValueEnd;
}

// chunk-size [ chunk-ext ], the chunk extension as in RFC 9112 7.1.1.
bool IsChunkSizeLine(std::string_view strLine, bool& bLast) {
    size_t i = 0;
    while (i < strLine.size() && IsHexDigit(strLine[i])) {
        ++i;
    }
    if (i == 0) {
        return false;
    }
    bLast = strLine.find_first_not_of('0') >= i;
    while (i < strLine.size()) {
        i = SkipChunkExtension(strLine, i);
        if (i == std::string_view::npos) {
            return false;
        }
    }
    return true;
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
    if (s[nEnd] == '\n') {
        return true;
    }
    if (nEnd + 1 == s.size()) {
        return false;  // its LF may come next
    }
    if (s[nEnd + 1] != '\n') {
        return true;
    }
    bool bLast = false;
    if (!IsChunkSizeLine(s.substr(0, nEnd), bLast)) {
        return true;
    }
    if (!bLast) {
        return false;
    }
    // The trailer section, held to the header block's line rules.
    const std::string_view strTrailers = s.substr(nEnd + 2);
    for (size_t i = 0; i < strTrailers.size(); ++i) {
        const char c = strTrailers[i];
        const bool bBareLf = c == '\n' && (i == 0 || strTrailers[i - 1] != '\r');
        const bool bBareCr = c == '\r' && i + 1 < strTrailers.size() && strTrailers[i + 1] != '\n';
        if (c == '\0' || bBareLf || bBareCr) {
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
    for (; m_nScanned < nSize; ++m_nScanned) {
        const char c = pData[m_nScanned];
        const bool bBareLf = c == '\n' && (m_nScanned == 0 || pData[m_nScanned - 1] != '\r');
        const bool bBareCr = c == '\r' && m_nScanned + 1 < nSize && pData[m_nScanned + 1] != '\n';
        if (c == '\0' || bBareLf || bBareCr) {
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
    bool bLast = false;
    if (!extensions.empty() &&
        !IsChunkSizeLine("0" + std::string(extensions.data(), extensions.size()), bLast)) {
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
    m_request.nBodyLength = m_pHeaderParser->content_length().value_or(0);
    m_request.strBody.reserve(
        static_cast<size_t>(std::min<uint64_t>(m_request.nBodyLength, m_limits.nReadAhead)));
    if (m_request.nBodyLength == 0) {
        BecomeReady();
    } else {
        m_eState = EState::Body;
    }
}

unsigned CRequestReader::CheckRequestLine(std::string_view strLine) {
    SRequestLine parts;
    if (!SplitRequestLine(strLine, parts)) {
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
        SAuthority authority;
        return ParseAuthority(strTarget, authority) && authority.nPort ? 501 : 400;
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
        if (!PercentDecode(m_request.strPath, strDecoded)) {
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
        if (StartsWithI(strTarget, scheme.strPrefix)) {
            pScheme = &scheme;
        }
    }
    if (pScheme == nullptr) {
        return false;  // a relative path, an authority, another scheme
    }
    const std::string_view strRest = strTarget.substr(pScheme->strPrefix.size());
    const size_t nEnd = strRest.find_first_of("/?");
    const std::string_view strAuthority = strRest.substr(0, nEnd);
    SAuthority authority;
    if (strAuthority.find('@') != std::string_view::npos ||
        !ParseAuthority(strAuthority, authority)) {
        return false;
    }
    m_bAbsoluteForm = true;
    m_strTargetHost.assign(authority.strHost);
    m_nDefaultPort = pScheme->nDefaultPort;
    m_nTargetPort = authority.nPort.value_or(m_nDefaultPort);
    strPathAndQuery = nEnd == std::string_view::npos ? std::string_view() : strRest.substr(nEnd);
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
        !IEquals(TrimmedValue(message[http::field::transfer_encoding]), "chunked")) {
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
        SAuthority host;
        if (!ParseAuthority(TrimmedValue(message[http::field::host]), host)) {
            return 400;
        }
        if (m_bAbsoluteForm && (!IEquals(host.strHost, m_strTargetHost) ||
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
            !IEquals(TrimmedValue(message[http::field::expect]), "100-continue")) {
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
        std::string_view strList(it->value().data(), it->value().size());
        while (!strList.empty()) {
            const size_t nComma = strList.find(',');
            const std::string_view strOption = TrimWhiteSpace(strList.substr(0, nComma));
            bClose = bClose || IEquals(strOption, "close");
            bKeepAliveOption = bKeepAliveOption || IEquals(strOption, "keep-alive");
            strList.remove_prefix(nComma == std::string_view::npos ? strList.size() : nComma + 1);
        }
    }
    m_request.bKeepAlive = !bClose && (message.version() >= 11 || bKeepAliveOption);

    // The host has dealt with Expect itself (answered or ignored it), and
    // de-chunks the body: in the raw presentation the extension sees a plain
    // counted request, so neither line may reach it.
    m_request.strAllRaw.reserve(strLines.size() + 32);
    CHttp1::ForEachLine(strLines, [&](std::string_view strLine, bool /*bLineEnd*/) {
        const size_t nColon = strLine.find(':');
        const std::string_view strName = strLine.substr(0, nColon);
        if (IEquals(strName, "Expect")) {
            return;  // only 100-continue gets this far
        }
        if (bDropTransferEncoding && IEquals(strName, "Transfer-Encoding")) {
            return;
        }
        m_request.strAllRaw.append(strLine);
        m_request.strAllRaw.append("\r\n");
        m_request.headers.emplace_back(strName, TrimWhiteSpace(strLine.substr(nColon + 1)));
    });
    m_request.strContentType = m_request.Header("Content-Type");
}

size_t CRequestReader::FeedCountedBody(const char* pData, size_t nSize) {
    const size_t nWanted =
        static_cast<size_t>(std::min<uint64_t>(m_request.nBodyLength, m_limits.nReadAhead));
    const size_t nTake = std::min(nWanted - m_request.strBody.size(), nSize);
    m_request.strBody.append(pData, nTake);
    if (m_request.strBody.size() == nWanted) {
        BecomeReady();
    }
    return nTake;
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
    m_answer.strHeaders = std::string("Allow: ") + kAllowedMethods + "\r\n";
    // Body bytes still on the socket would be read as the next request.
    m_answer.bKeepAlive = m_request.bKeepAlive && BodyBeyondReadAhead() == 0;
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
