/*
 * Presents one HTTP request to an ISAPI extension. The constructor fills the control block with
 * request data and static callbacks; the extension hands ConnID back to these, and they turn it
 * into the object again and forward to GetVariable, Write or Read. Variables are answered from the
 * request and the connection, while response bytes and the body beyond the read-ahead go through
 * the client channel. Write also keeps the first bytes of the response, from which StatusCode
 * reads the status, so that is known only once the extension has written.
 */
#include "ControlBlock.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "HostConstants.h"
#include "Http1.h"

namespace host {

namespace {

// HTTP_<NAME> stands for a header whose name upper-cased, with '-' as '_', is NAME.
bool MatchesHttpVariable(const std::string& strHeader, const char* pszSuffix) {
    size_t i = 0;
    for (; i < strHeader.size() && pszSuffix[i] != '\0'; ++i) {
        // toupper is defined only for unsigned char values and EOF, so a byte above 127 must not
        // reach it as a negative char.
        const auto uc = static_cast<unsigned char>(strHeader[i]);
        const char c = strHeader[i] == '-' ? '_' : static_cast<char>(std::toupper(uc));
        if (c != static_cast<char>(std::toupper(static_cast<unsigned char>(pszSuffix[i])))) {
            return false;
        }
    }
    // Both must end together: "User-Agent" matches USER_AGENT, but "Accept" against
    // ACCEPT_ENCODING leaves the loop at i = 6 with '_' still to come, and fails.
    return i == strHeader.size() && pszSuffix[i] == '\0';
}

std::string HttpVariableName(const std::string& strHeader) {
    std::string strName = "HTTP_";
    for (const char c : strHeader) {
        strName += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return strName;
}

// Reverses the constructor's ConnID = this, so only a handle from that field may come here; the
// callbacks turn null away first.
CControlBlock* FromConnection(HCONN hConn) {
    return static_cast<CControlBlock*>(hConn);
}

}  // namespace

// The block points into this object, through ConnID and the member strings, so the object must
// stay at its address while the extension uses it. The body is not copied: lpbData points into the
// request, which must live as long.
CControlBlock::CControlBlock(const SRequest& request, const SConnectionInfo& connection,
                             CClientChannel& channel, size_t nReadAhead)
    : m_request(request),
      m_connection(connection),
      m_channel(channel),
      m_strMethod(request.strMethod),
      m_strQuery(request.strQuery),
      m_strPath(request.strPath),
      m_strContentType(request.strContentType) {
    m_ecb.cbSize = sizeof(m_ecb);
    m_ecb.dwVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
    m_ecb.ConnID = this;
    m_ecb.dwHttpStatusCode = 200;
    m_ecb.lpszMethod = m_strMethod.data();
    m_ecb.lpszQueryString = m_strQuery.data();
    m_ecb.lpszPathInfo = m_strPath.data();
    m_ecb.lpszPathTranslated = m_strPathTranslated.data();
    m_ecb.cbTotalBytes = static_cast<DWORD>(request.nBodyLength);
    // Three limits apply: what has arrived, the read-ahead, and the body's length, which keeps
    // bytes after the body out. With 100000 bytes declared, 60000 received and a read-ahead of
    // 49152, the extension finds 49152 here and gets the rest through ReadClient.
    m_ecb.cbAvailable = static_cast<DWORD>(
        std::min({request.strBody.size(), nReadAhead, static_cast<size_t>(request.nBodyLength)}));
    m_ecb.lpbData = m_ecb.cbAvailable > 0
                        ? reinterpret_cast<LPBYTE>(const_cast<char*>(request.strBody.data()))
                        : nullptr;
    m_ecb.lpszContentType = m_strContentType.data();
    m_ecb.GetServerVariable = &GetServerVariableCallback;
    m_ecb.WriteClient = &WriteClientCallback;
    m_ecb.ReadClient = &ReadClientCallback;
    m_ecb.ServerSupportFunction = &ServerSupportFunctionCallback;
}

// Names compare without regard to case. An empty string means a known variable without content,
// nullopt one that does not exist; GetVariable succeeds on the first and reports
// ERROR_INVALID_INDEX on the second.
std::optional<std::string> CControlBlock::Variable(const char* pszName) const {
    const auto is = [pszName](const char* pszKnown) { return strcasecmp(pszName, pszKnown) == 0; };
    if (is("REQUEST_METHOD")) {
        return m_request.strMethod;
    }
    if (is("PATH_INFO") || is("URL")) {
        return m_request.strPath;
    }
    if (is("QUERY_STRING")) {
        return m_request.strQuery;
    }
    if (is("ALL_RAW")) {
        return m_request.strAllRaw;
    }
    if (is("CONTENT_LENGTH")) {
        return std::to_string(m_request.nBodyLength);
    }
    if (is("CONTENT_TYPE")) {
        return m_request.strContentType;
    }
    if (is("SERVER_PROTOCOL")) {
        return m_request.strProtocol;
    }
    if (is("REMOTE_ADDR") || is("REMOTE_HOST")) {
        return m_connection.strRemoteAddress;
    }
    if (is("REMOTE_PORT")) {
        return std::to_string(m_connection.nRemotePort);
    }
    if (is("SERVER_PORT")) {
        return std::to_string(m_connection.nLocalPort);
    }
    // As the Windows web server gives them: the HTTPS_ sizes are empty on plain HTTP.
    if (is("HTTPS")) {
        return std::string(m_connection.bSecure ? "on" : "off");
    }
    if (is("SERVER_PORT_SECURE")) {
        return std::string(m_connection.bSecure ? "1" : "0");
    }
    if (is("HTTPS_KEYSIZE")) {
        return m_connection.bSecure ? std::to_string(m_connection.nCipherBits) : std::string();
    }
    if (is("HTTPS_SECRETKEYSIZE")) {
        return m_connection.bSecure ? std::to_string(m_connection.nServerKeyBits) : std::string();
    }
    if (is("LOCAL_ADDR")) {
        return m_connection.strLocalAddress;
    }
    if (is("SERVER_SOFTWARE")) {
        return std::string("isapi-host");
    }
    if (is("SERVER_NAME")) {
        // The name the client used, without its port; the bound address without one.
        std::string strHost = m_request.Header("Host");
        if (strHost.empty()) {
            return m_connection.strLocalAddress;
        }
        // Only a colon after the closing bracket starts a port, since an IPv6 address has colons
        // of its own: "[::1]:8080" becomes "[::1]", while "[::1]" stays whole because its last
        // colon comes before the bracket.
        const size_t nBracket = strHost.rfind(']');
        const size_t nColon = strHost.rfind(':');
        if (nColon != std::string::npos && (nBracket == std::string::npos || nColon > nBracket)) {
            strHost.resize(nColon);
        }
        return strHost;
    }
    if (is("ALL_HTTP")) {
        std::string strAll;
        // Each header gets its own line, as in HTTP_HOST:example.com, so repeated ones are not
        // joined here as they are for a single HTTP_ name.
        for (const auto& [strName, strValue] : m_request.headers) {
            strAll += HttpVariableName(strName) + ":" + strValue + "\n";
        }
        return strAll;
    }
    if (strncasecmp(pszName, "HTTP_", 5) == 0 && pszName[5] != '\0') {
        std::optional<std::string> value;
        for (const auto& [strName, strValue] : m_request.headers) {
            if (!MatchesHttpVariable(strName, pszName + 5)) {
                continue;
            }
            // Repeated headers become one list in the order they came: "a" and "b" give "a, b". A
            // header with an empty value still counts as present.
            value = value ? *value + ", " + strValue : strValue;
        }
        return value;
    }
    return std::nullopt;
}

// On entry *pdwSize is the buffer's room, on success the bytes copied. A null buffer with size 0
// is allowed, so a caller can ask for the size first.
BOOL CControlBlock::GetVariable(LPSTR pszName, LPVOID pBuffer, LPDWORD pdwSize) {
    if (pszName == nullptr || pdwSize == nullptr || (pBuffer == nullptr && *pdwSize != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::optional<std::string> value = Variable(pszName);
    if (!value) {
        SetLastError(ERROR_INVALID_INDEX);
        return FALSE;
    }
    // The zero is counted: "GET" needs 4, so a buffer of 3 fails and *pdwSize becomes 4.
    const size_t nNeeded = value->size() + 1;
    if (nNeeded > *pdwSize) {
        // The caller learns the size that would do, terminating zero included.
        *pdwSize = static_cast<DWORD>(nNeeded);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(pBuffer, value->c_str(), nNeeded);
    *pdwSize = static_cast<DWORD>(nNeeded);
    return TRUE;
}

BOOL CControlBlock::Write(LPVOID pBuffer, LPDWORD pdwBytes) {
    if (pdwBytes == nullptr || (pBuffer == nullptr && *pdwBytes != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const size_t nSize = *pdwBytes;
    // The status line may come in several small writes, so bytes are gathered until
    // kStatusLinePeek are kept. This happens before the send, so they are kept even when it fails.
    if (m_strResponseStart.size() < kStatusLinePeek) {
        const size_t nKeep = std::min(nSize, kStatusLinePeek - m_strResponseStart.size());
        m_strResponseStart.append(static_cast<const char*>(pBuffer), nKeep);
    }
    // An empty write succeeds without reaching the channel.
    if (nSize > 0 && !m_channel.Write(pBuffer, nSize)) {
        *pdwBytes = 0;
        return FALSE;
    }
    // Counts what the channel accepted; it may still hold some of these bytes back.
    m_nBytesWritten += nSize;
    return TRUE;
}

BOOL CControlBlock::Read(LPVOID pBuffer, LPDWORD pdwSize) {
    if (pdwSize == nullptr || (pBuffer == nullptr && *pdwSize != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // At the body's end the channel gives 0, which the extension sees as TRUE with a size of 0;
    // only a failure or time-out gives FALSE.
    const long n = m_channel.Read(pBuffer, *pdwSize);
    if (n < 0) {
        *pdwSize = 0;
        return FALSE;
    }
    *pdwSize = static_cast<DWORD>(n);
    return TRUE;
}

unsigned CControlBlock::StatusCode() const {
    // The status line as far as it came: its line end is no part of it.
    const std::string_view start(m_strResponseStart);
    // From "HTTP/1.1 404 Not Found\r\nContent" only the part before the CR is parsed. Without a
    // line end find_first_of gives npos, and substr then takes all that was kept.
    return static_cast<unsigned>(
        CHttp1::ParseStatusCode(start.substr(0, start.find_first_of("\r\n"))));
}

// The callbacks are the edge towards the extension: nothing may be thrown across it.
BOOL WINAPI CControlBlock::GetServerVariableCallback(HCONN hConn, LPSTR pszName, LPVOID pBuffer,
                                                     LPDWORD pdwSize) {
    if (hConn == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Building the value allocates and so can throw; the extension then sees an ordinary failure.
    try {
        return FromConnection(hConn)->GetVariable(pszName, pBuffer, pdwSize);
    } catch (...) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

BOOL WINAPI CControlBlock::WriteClientCallback(HCONN hConn, LPVOID pBuffer, LPDWORD pdwBytes,
                                               DWORD /*dwReserved: every write is synchronous*/) {
    if (hConn == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        return FromConnection(hConn)->Write(pBuffer, pdwBytes);
    } catch (...) {
        return FALSE;
    }
}

BOOL WINAPI CControlBlock::ReadClientCallback(HCONN hConn, LPVOID pBuffer, LPDWORD pdwSize) {
    if (hConn == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        return FromConnection(hConn)->Read(pBuffer, pdwSize);
    } catch (...) {
        return FALSE;
    }
}

// Fails whatever the request code is, and looks at no argument, so a null handle needs no check of
// its own.
BOOL WINAPI CControlBlock::ServerSupportFunctionCallback(HCONN, DWORD, LPVOID, LPDWORD, LPDWORD) {
    // No support functions are offered; an extension that asks is told so.
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

}  // namespace host
