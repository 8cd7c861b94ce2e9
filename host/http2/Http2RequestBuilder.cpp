#include "Http2RequestBuilder.h"

#include <charconv>

#include "Http1.h"

namespace host {

// RFC 9113's cost of one field in the header list, besides its name and value.
inline constexpr size_t kFieldOverhead = 32;

namespace {

// One host and port, as the back end needs: no userinfo, list or white space.
// nghttp2 has already refused bytes outside the authority's grammar.
bool IsUsableAuthority(std::string_view s) {
    return !s.empty() && s.find_first_of("@, \t/") == std::string_view::npos;
}

}  // namespace

CHttp2RequestBuilder::CHttp2RequestBuilder(size_t nMaxHeaderList)
    : m_nMaxHeaderList(nMaxHeaderList) {}

void CHttp2RequestBuilder::AddField(std::string_view strName, std::string_view strValue) {
    if (m_bTooLarge) {
        return;
    }
    m_nListSize += strName.size() + strValue.size() + kFieldOverhead;
    if (m_nListSize > m_nMaxHeaderList) {
        // Nothing more is kept: the answer is 431 whatever else comes.
        m_bTooLarge = true;
        m_fields.clear();
        m_fields.shrink_to_fit();
        return;
    }
    // nghttp2 refuses these too; a line end here would split an ALL_RAW line.
    if (strValue.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        m_bMalformed = true;
        return;
    }
    if (strName.empty() || strName.front() != ':') {
        m_fields.emplace_back(strName, strValue);
    } else if (strName == ":method") {
        m_strMethod.assign(strValue);
    } else if (strName == ":path") {
        m_strPath.assign(strValue);
    } else if (strName == ":authority") {
        m_strAuthority.assign(strValue);
        m_bAuthority = true;
    } else if (strName != ":scheme") {
        m_bMalformed = true;  // :protocol: no extended CONNECT is offered
    }
}

CHttp2RequestBuilder::EOutcome CHttp2RequestBuilder::Build(bool bBodyFollows, SRequest& request) {
    if (m_bMalformed || m_strMethod.empty()) {
        return EOutcome::Malformed;
    }
    if (m_bTooLarge) {
        return Answer(431);
    }
    // Tunnels are not offered, as over HTTP/1.1.
    if (m_strMethod == "CONNECT") {
        return Answer(501);
    }
    EOutcome eOutcome = CheckTarget();
    if (eOutcome == EOutcome::Ready) {
        eOutcome = TakeHost();
    }
    if (eOutcome == EOutcome::Ready) {
        eOutcome = CheckExpect(bBodyFollows);
    }
    if (eOutcome == EOutcome::Ready) {
        if (!BuildRequest(bBodyFollows, request)) {
            eOutcome = EOutcome::Malformed;
        }
    }
    return eOutcome;
}

CHttp2RequestBuilder::EOutcome CHttp2RequestBuilder::Answer(unsigned nStatus) {
    m_nAnswerStatus = nStatus;
    return EOutcome::Answer;
}

CHttp2RequestBuilder::EOutcome CHttp2RequestBuilder::CheckTarget() {
    // nghttp2 lets through only a path that starts with "/", or "*" for OPTIONS.
    if (m_strPath.empty() || m_strPath.find('#') != std::string::npos) {
        return EOutcome::Malformed;
    }
    if (m_strPath == "*") {
        // OPTIONS * asks about the server as a whole, which the host is.
        m_strAnswerFields = std::string("allow: ") + kOptionsAllowedMethods + "\r\n";
        return Answer(200);
    }
    return EOutcome::Ready;
}

CHttp2RequestBuilder::EOutcome CHttp2RequestBuilder::TakeHost() {
    const std::string* pHost = nullptr;
    for (const auto& [strName, strValue] : m_fields) {
        if (strName == "host") {
            if (pHost != nullptr) {
                return EOutcome::Malformed;
            }
            pHost = &strValue;
        }
    }
    // RFC 9113 §8.3.1: a Host beside :authority must name the same.
    if (m_bAuthority) {
        if (!IsUsableAuthority(m_strAuthority) ||
            (pHost != nullptr && !CHttp1::EqualsNoCase(*pHost, m_strAuthority))) {
            return EOutcome::Malformed;
        }
        m_strHost = m_strAuthority;
        return EOutcome::Ready;
    }
    // Neither (nghttp2 refuses that already): the back end would have no Host.
    if (pHost == nullptr || !IsUsableAuthority(*pHost)) {
        return EOutcome::Malformed;
    }
    m_strHost = *pHost;
    return EOutcome::Ready;
}

CHttp2RequestBuilder::EOutcome CHttp2RequestBuilder::CheckExpect(bool bBodyFollows) {
    size_t nExpects = 0;
    for (const auto& [strName, strValue] : m_fields) {
        if (strName != "expect") {
            continue;
        }
        if (++nExpects > 1 || !CHttp1::EqualsNoCase(strValue, "100-continue")) {
            return Answer(417);
        }
    }
    // The host answers it itself, as over HTTP/1.1; without a body there is nothing to wait for.
    m_bExpectContinue = nExpects == 1 && bBodyFollows;
    return EOutcome::Ready;
}

bool CHttp2RequestBuilder::BuildRequest(bool bBodyFollows, SRequest& request) const {
    request.strMethod = m_strMethod;
    const size_t nQuestion = m_strPath.find('?');
    request.strPath = m_strPath.substr(0, nQuestion);
    request.strQuery =
        nQuestion == std::string::npos ? std::string() : m_strPath.substr(nQuestion + 1);
    request.strUnencodedUrl = m_strPath;
    request.strProtocol = "HTTP/2";
    request.strRequestLine = m_strMethod + " " + m_strPath + " HTTP/2";
    request.bKeepAlive = true;  // the connection outlives every stream

    // The back end reads Host first, as an HTTP/1.1 client sends it; the
    // other fields keep the client's order and its lower-case names. Cookie
    // fields, which HTTP/2 may split, are joined again (RFC 9113 §8.2.3).
    // Expect is answered here and TE (only "trailers") speaks of this hop.
    auto addLine = [&request](std::string_view strName, std::string_view strValue) {
        request.strAllRaw.append(strName).append(": ").append(strValue).append("\r\n");
        request.headers.emplace_back(strName, strValue);
    };
    addLine("Host", m_strHost);
    std::string strCookie;
    for (const auto& [strName, strValue] : m_fields) {
        if (strName == "cookie") {
            strCookie.append(strCookie.empty() ? "" : "; ").append(strValue);
        }
    }
    bool bLength = false;
    request.nBodyLength = 0;
    for (const auto& [strName, strValue] : m_fields) {
        if (strName == "host" || strName == "te" || strName == "expect") {
            continue;
        }
        if (strName == "cookie") {
            if (!strCookie.empty()) {
                addLine(strName, strCookie);
                strCookie.clear();
            }
            continue;
        }
        if (strName == "content-length") {
            // nghttp2 has held it to one number and will hold the DATA to it.
            const char* pEnd = strValue.data() + strValue.size();
            const auto result = std::from_chars(strValue.data(), pEnd, request.nBodyLength);
            bLength = result.ec == std::errc() && result.ptr == pEnd;
            if (!bLength) {
                return false;
            }
        }
        if (strName == "content-type" && request.strContentType.empty()) {
            request.strContentType = strValue;
        }
        addLine(strName, strValue);
    }
    // A body without a length is read to its end, as the Windows server hands
    // a chunked upload on.
    request.bUnknownLength = bBodyFollows && !bLength;
    return true;
}

}  // namespace host
