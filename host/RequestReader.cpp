// GCC 12 with the sanitizers sees Beast's optional body limit as maybe
// uninitialized inside inlined parser code; it is a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "RequestReader.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "HostConstants.h"

namespace host {

namespace http = boost::beast::http;

namespace {

bool IEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view TrimWhiteSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Length of the first line without its line end, when its LF is within the bytes.
std::optional<size_t> FirstLineLength(const char* pData, size_t nSize) {
    const void* pLf = std::memchr(pData, '\n', nSize);
    if (pLf == nullptr)
        return std::nullopt;
    size_t nLength = static_cast<size_t>(static_cast<const char*>(pLf) - pData);
    if (nLength > 0 && pData[nLength - 1] == '\r')
        --nLength;
    return nLength;
}

// Calls f(line) for each header line of a block whose lines all end in CR LF.
template <typename F>
void ForEachLine(std::string_view strBlock, F&& f) {
    while (!strBlock.empty()) {
        const size_t nEnd = strBlock.find("\r\n");
        if (nEnd == std::string_view::npos) {
            f(strBlock);
            return;
        }
        f(strBlock.substr(0, nEnd));
        strBlock.remove_prefix(nEnd + 2);
    }
}

}  // namespace

CRequestReader::CRequestReader(const SRequestLimits& limits)
    : m_limits(limits), m_pHeaderParser(std::make_unique<CHeaderParser>()) {
    // One more than our own limits, so our checks, which tell 414 from 431, see
    // every over-long header first.
    const size_t nHeaderLimit = limits.nMaxRequestLine + limits.nMaxHeaderBlock + 8;
    m_pHeaderParser->header_limit(static_cast<std::uint32_t>(nHeaderLimit));
    m_pHeaderParser->body_limit(limits.nMaxBody);
}

CRequestReader::~CRequestReader() = default;

void CRequestReader::Fail(unsigned nStatus) {
    m_eState = EState::kFailed;
    m_nErrorStatus = nStatus;
}

size_t CRequestReader::Feed(const char* pData, size_t nSize) {
    if (nSize > 0)
        m_bStarted = true;
    switch (m_eState) {
        case EState::kHeader:
            return FeedHeader(pData, nSize);
        case EState::kBody:
            return m_bChunked ? FeedChunkedBody(pData, nSize) : FeedCountedBody(pData, nSize);
        case EState::kReady:
        case EState::kFailed:
            break;
    }
    return 0;
}

size_t CRequestReader::FeedHeader(const char* pData, size_t nSize) {
    // Bare CR or LF line ends and NUL bytes are read differently by different
    // parsers; Beast would also wait forever for a CR LF CR LF that never comes.
    // Only the header block: a body in the same read may hold any bytes.
    for (; m_nScanned < nSize; ++m_nScanned) {
        const char c = pData[m_nScanned];
        const bool bBareLf = c == '\n' && (m_nScanned == 0 || pData[m_nScanned - 1] != '\r');
        const bool bBareCr = c == '\r' && m_nScanned + 1 < nSize && pData[m_nScanned + 1] != '\n';
        if (c == '\0' || bBareLf || bBareCr) {
            Fail(400);
            return 0;
        }
        if (c == '\r' && m_nScanned + 1 == nSize)
            break;  // its LF may come next
        if (c == '\n' && m_nScanned >= 3 && pData[m_nScanned - 2] == '\n') {
            m_nHeaderEnd = m_nScanned + 1;  // the blank line: the block is whole
            break;
        }
    }
    // The length checks run on the bytes gathered so far, before the block ends.
    const auto nLine = FirstLineLength(pData, std::min(nSize, m_limits.nMaxRequestLine + 2));
    if ((nLine && *nLine > m_limits.nMaxRequestLine) ||
        (!nLine && nSize > m_limits.nMaxRequestLine + 1)) {
        Fail(414);
        return 0;
    }
    // Bytes after a whole block belong to the body or the next request.
    const size_t nHeaderBytes = m_nHeaderEnd != 0 ? m_nHeaderEnd : nSize;
    if (nLine && nHeaderBytes > *nLine + 2 + m_limits.nMaxHeaderBlock + 2) {
        Fail(431);
        return 0;
    }

    // Beast sees the block only when it is whole, so it takes all of it in one call.
    if (m_nHeaderEnd == 0)
        return 0;
    boost::system::error_code ec;
    const size_t nUsed = m_pHeaderParser->put(boost::asio::buffer(pData, m_nHeaderEnd), ec);
    if (ec == http::error::body_limit) {
        // The header block itself was fine: keep the request line for the log.
        m_request.strRequestLine.assign(pData, nLine.value_or(0));
        Fail(413);
        return 0;
    }
    if (ec == http::error::header_limit) {
        Fail(431);
        return 0;
    }
    if (ec || !m_pHeaderParser->is_header_done() || nUsed != m_nHeaderEnd) {
        Fail(400);
        return 0;
    }

    const std::string_view strRaw(pData, nUsed);
    const size_t nLineEnd = strRaw.find("\r\n");
    m_request.strRequestLine.assign(strRaw.substr(0, nLineEnd));
    // The header lines, each with its CR LF, without the request line and the blank line.
    const std::string_view strLines = strRaw.substr(nLineEnd + 2, nUsed - nLineEnd - 4);
    if (strLines.size() > m_limits.nMaxHeaderBlock) {
        Fail(431);
        return nUsed;
    }
    if (const unsigned nStatus = CheckFraming(strLines); nStatus != 0) {
        Fail(nStatus);
        return nUsed;
    }
    m_bChunked = m_pHeaderParser->chunked();
    BuildRequest(strLines, m_bChunked);

    if (m_bChunked) {
        m_pBodyParser = std::make_unique<CBodyParser>(std::move(*m_pHeaderParser));
        m_pHeaderParser.reset();
        // Beast takes a chunk's size off its own body limit again each time it
        // retries a size line whose extension is unfinished, so the limit
        // would depend on how the bytes arrive: the sizes are counted here,
        // once per chunk.
        m_pBodyParser->body_limit(boost::none);
        m_nDeclaredBody = 0;
        m_fnChunkHeader = [this](std::uint64_t nChunkSize, boost::beast::string_view,
                                 boost::system::error_code& ecChunk) {
            if (nChunkSize > m_limits.nMaxBody - m_nDeclaredBody) {
                ecChunk = http::error::body_limit;
                return;
            }
            m_nDeclaredBody += nChunkSize;
        };
        m_pBodyParser->on_chunk_header(m_fnChunkHeader);
        // The body never sits whole in memory: the read-ahead, then a buffer
        // that spills to a file.
        m_pBodyStore = std::make_unique<CSpillBuffer>(m_limits.body);
        m_fnChunkBody = [this](std::uint64_t, boost::beast::string_view data,
                               boost::system::error_code& ecChunk) -> size_t {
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
        };
        m_pBodyParser->on_chunk_body(m_fnChunkBody);
        m_pBodyParser->eager(true);
        m_eState = EState::kBody;
    } else {
        m_request.nBodyLength = m_pHeaderParser->content_length().value_or(0);
        m_request.strBody.reserve(
            static_cast<size_t>(std::min<uint64_t>(m_request.nBodyLength, m_limits.nReadAhead)));
        m_eState = m_request.nBodyLength == 0 ? EState::kReady : EState::kBody;
    }
    return nUsed;
}

unsigned CRequestReader::CheckFraming(std::string_view strLines) {
    unsigned nStatus = 0;
    ForEachLine(strLines, [&](std::string_view strLine) {
        // A folded line or white space before the colon lets two parsers disagree
        // on where a header ends: refuse rather than guess.
        const size_t nColon = strLine.find(':');
        if (strLine.empty() || strLine.front() == ' ' || strLine.front() == '\t' ||
            nColon == std::string_view::npos || nColon == 0 || strLine[nColon - 1] == ' ' ||
            strLine[nColon - 1] == '\t') {
            nStatus = 400;
        }
    });
    if (nStatus != 0)
        return nStatus;

    // Beast itself refuses versions other than 1.0 and 1.1.
    const auto& message = m_pHeaderParser->get();
    if (message.method_string().size() > kMaxMethodLength)
        return 400;

    // Exactly one way to tell the body's length, in exactly one header line.
    const size_t nLengths = message.count(http::field::content_length);
    const size_t nEncodings = message.count(http::field::transfer_encoding);
    if (nLengths > 1 || nEncodings > 1 || (nLengths == 1 && nEncodings == 1))
        return 400;
    if (nLengths == 1 &&
        message[http::field::content_length].find(',') != boost::beast::string_view::npos) {
        return 400;
    }
    if (nEncodings == 1) {
        const auto value = message[http::field::transfer_encoding];
        if (!IEquals(TrimWhiteSpace(std::string_view(value.data(), value.size())), "chunked")) {
            return 400;
        }
    }

    if (message.version() == 11 && message.count(http::field::host) != 1)
        return 400;
    if (message.version() == 10 && message.count(http::field::host) > 1)
        return 400;

    if (message.count(http::field::expect) > 0) {
        const auto value = message[http::field::expect];
        if (message.count(http::field::expect) > 1 ||
            !IEquals(TrimWhiteSpace(std::string_view(value.data(), value.size())),
                     "100-continue")) {
            return 417;
        }
        m_request.bExpectContinue = message.version() == 11;
    }
    return 0;
}

void CRequestReader::BuildRequest(std::string_view strLines, bool bChunked) {
    const auto& message = m_pHeaderParser->get();
    const auto method = message.method_string();
    m_request.strMethod.assign(method.data(), method.size());
    std::string_view strTarget(message.target().data(), message.target().size());
    // An absolute-form target names the server too; the extension wants the path.
    for (const std::string_view strScheme : {"http://", "https://"}) {
        if (strTarget.size() >= strScheme.size() &&
            IEquals(strTarget.substr(0, strScheme.size()), strScheme)) {
            const size_t nSlash = strTarget.find_first_of("/?", strScheme.size());
            strTarget =
                nSlash == std::string_view::npos ? std::string_view("/") : strTarget.substr(nSlash);
            break;
        }
    }
    const size_t nQuestion = strTarget.find('?');
    m_request.strPath.assign(strTarget.substr(0, nQuestion));
    if (m_request.strPath.empty())
        m_request.strPath = "/";
    if (nQuestion != std::string_view::npos)
        m_request.strQuery.assign(strTarget.substr(nQuestion + 1));
    m_request.strProtocol = message.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
    m_request.bKeepAlive = message.keep_alive();

    // The host has answered Expect itself, and de-chunks the body: the extension
    // sees a plain counted request, so neither line may reach it.
    m_request.strAllRaw.reserve(strLines.size() + 32);
    ForEachLine(strLines, [&](std::string_view strLine) {
        const size_t nColon = strLine.find(':');
        const std::string_view strName = strLine.substr(0, nColon);
        if (IEquals(strName, "Expect") && m_request.bExpectContinue)
            return;
        if (bChunked && IEquals(strName, "Transfer-Encoding"))
            return;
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
    if (m_request.strBody.size() == nWanted)
        m_eState = EState::kReady;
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
            if (nUsed != 0)
                continue;
            if (nGiven == nWindow)
                Fail(400);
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
            RewriteForCountedBody();
            m_pBodyParser.reset();
            m_eState = EState::kReady;
            return nTaken;
        }
        if (nUsed == 0)
            break;
    }
    return nTaken;
}

void CRequestReader::RewriteForCountedBody() {
    const std::string strLength = std::to_string(m_request.nBodyLength);
    m_request.strAllRaw.append("Content-Length: ").append(strLength).append("\r\n");
    m_request.headers.emplace_back("Content-Length", strLength);
}

}  // namespace host
