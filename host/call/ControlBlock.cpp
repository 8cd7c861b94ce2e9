#include "ControlBlock.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string_view>

namespace host {

namespace {

// HTTP_<NAME> stands for a header whose name upper-cased, with '-' as '_', is NAME.
bool MatchesHttpVariable(const std::string& strHeader, const char* pszSuffix) {
    size_t i = 0;
    for (; i < strHeader.size() && pszSuffix[i] != '\0'; ++i) {
        const auto uc = static_cast<unsigned char>(strHeader[i]);
        const char c = strHeader[i] == '-' ? '_' : static_cast<char>(std::toupper(uc));
        if (c != static_cast<char>(std::toupper(static_cast<unsigned char>(pszSuffix[i])))) {
            return false;
        }
    }
    return i == strHeader.size() && pszSuffix[i] == '\0';
}

std::string HttpVariableName(const std::string& strHeader) {
    std::string strName = "HTTP_";
    for (const char c : strHeader) {
        strName += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return strName;
}

// The name the client used, without its port; the bound address without one.
std::string ServerName(const SRequest& request, const SConnectionInfo& connection) {
    std::string strHost = request.Header("Host");
    if (strHost.empty()) {
        return connection.strLocalAddress;
    }
    const size_t nBracket = strHost.rfind(']');
    const size_t nColon = strHost.rfind(':');
    if (nColon != std::string::npos && (nBracket == std::string::npos || nColon > nBracket)) {
        strHost.resize(nColon);
    }
    return strHost;
}

std::string AllHttp(const SRequest& request) {
    std::string strAll;
    for (const auto& [strName, strValue] : request.headers) {
        strAll += HttpVariableName(strName) + ":" + strValue + "\n";
    }
    return strAll;
}

// HTTP_<NAME>: the values of every header it stands for, joined; nothing for none.
std::optional<std::string> HeaderVariable(const SRequest& request, const char* pszSuffix) {
    std::optional<std::string> value;
    for (const auto& [strName, strValue] : request.headers) {
        if (!MatchesHttpVariable(strName, pszSuffix)) {
            continue;
        }
        value = value ? *value + ", " + strValue : strValue;
    }
    return value;
}

struct SVariable {
    const char* pszName;
    std::string (*fnValue)(const SRequest& request, const SConnectionInfo& connection);
};

// The variables with fixed names, matched without regard to case.
constexpr SVariable kVariables[] = {
    {"REQUEST_METHOD", [](const auto& request, const auto&) { return request.strMethod; }},
    {"PATH_INFO", [](const auto& request, const auto&) { return request.strPath; }},
    {"URL", [](const auto& request, const auto&) { return request.strPath; }},
    {"UNENCODED_URL", [](const auto& request, const auto&) { return request.strUnencodedUrl; }},
    {"QUERY_STRING", [](const auto& request, const auto&) { return request.strQuery; }},
    {"ALL_RAW", [](const auto& request, const auto&) { return request.strAllRaw; }},
    {"CONTENT_LENGTH",
     [](const auto& request, const auto&) { return std::to_string(request.nBodyLength); }},
    {"CONTENT_TYPE", [](const auto& request, const auto&) { return request.strContentType; }},
    {"SERVER_PROTOCOL", [](const auto& request, const auto&) { return request.strProtocol; }},
    {"REMOTE_ADDR",
     [](const auto&, const auto& connection) { return connection.strRemoteAddress; }},
    {"REMOTE_HOST",
     [](const auto&, const auto& connection) { return connection.strRemoteAddress; }},
    {"REMOTE_PORT",
     [](const auto&, const auto& connection) { return std::to_string(connection.nRemotePort); }},
    {"SERVER_PORT",
     [](const auto&, const auto& connection) { return std::to_string(connection.nLocalPort); }},
    // As the Windows web server gives them: the HTTPS_ sizes are empty on plain HTTP.
    {"HTTPS",
     [](const auto&, const auto& connection) {
         return std::string(connection.bSecure ? "on" : "off");
     }},
    {"SERVER_PORT_SECURE",
     [](const auto&, const auto& connection) {
         return std::string(connection.bSecure ? "1" : "0");
     }},
    {"HTTPS_KEYSIZE",
     [](const auto&, const auto& connection) {
         return connection.bSecure ? std::to_string(connection.nCipherBits) : std::string();
     }},
    {"HTTPS_SECRETKEYSIZE",
     [](const auto&, const auto& connection) {
         return connection.bSecure ? std::to_string(connection.nServerKeyBits) : std::string();
     }},
    {"LOCAL_ADDR", [](const auto&, const auto& connection) { return connection.strLocalAddress; }},
    {"SERVER_SOFTWARE", [](const auto&, const auto&) { return std::string("isapi-host"); }},
    {"SERVER_NAME", ServerName},
    {"ALL_HTTP", [](const auto& request, const auto&) { return AllHttp(request); }},
};

// The variables whose value is a field of the request or the connection as it
// stands, so it is copied to the caller with no string made for it: an
// extension asks for some of them on every request.
struct SViewVariable {
    const char* pszName;
    std::string_view (*fnValue)(const SRequest& request, const SConnectionInfo& connection);
};
constexpr SViewVariable kViewVariables[] = {
    {"SERVER_PROTOCOL",
     [](const auto& request, const auto&) -> std::string_view { return request.strProtocol; }},
    {"REQUEST_METHOD",
     [](const auto& request, const auto&) -> std::string_view { return request.strMethod; }},
    {"PATH_INFO",
     [](const auto& request, const auto&) -> std::string_view { return request.strPath; }},
    {"URL", [](const auto& request, const auto&) -> std::string_view { return request.strPath; }},
    {"QUERY_STRING",
     [](const auto& request, const auto&) -> std::string_view { return request.strQuery; }},
    {"REMOTE_ADDR",
     [](const auto&, const auto& connection) -> std::string_view {
         return connection.strRemoteAddress;
     }},
};

// HTTP_<NAME> of a header that stands once: its value; nothing for none, or
// for one repeated (its values are joined, see HeaderVariable).
std::optional<std::string_view> SingleHeaderView(const SRequest& request, const char* pszSuffix) {
    std::optional<std::string_view> value;
    for (const auto& [strName, strValue] : request.headers) {
        if (!MatchesHttpVariable(strName, pszSuffix)) {
            continue;
        }
        if (value) {
            return std::nullopt;
        }
        value = strValue;
    }
    return value;
}

// cbTotalBytes of a body whose length is not known, as the Windows server gives it.
constexpr DWORD kUnknownLength = 0xFFFFFFFF;

// ERROR_NOT_ENOUGH_MEMORY: a callback that failed for want of memory says so.
constexpr DWORD kErrorNotEnoughMemory = 8;

CControlBlock* FromConnection(HCONN hConn) {
    return static_cast<CControlBlock*>(hConn);
}

}  // namespace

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
    m_ecb.cbTotalBytes =
        request.bUnknownLength ? kUnknownLength : static_cast<DWORD>(request.nBodyLength);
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

std::optional<std::string> CControlBlock::Variable(const char* pszName) const {
    if (m_request.bUnknownLength && strcasecmp(pszName, "CONTENT_LENGTH") == 0) {
        return std::nullopt;  // as the Windows server has it for a chunked upload
    }
    for (const SVariable& variable : kVariables) {
        if (strcasecmp(pszName, variable.pszName) == 0) {
            return variable.fnValue(m_request, m_connection);
        }
    }
    if (strncasecmp(pszName, "HTTP_", 5) == 0 && pszName[5] != '\0') {
        return HeaderVariable(m_request, pszName + 5);
    }
    return std::nullopt;
}

BOOL CControlBlock::GetVariable(LPSTR pszName, LPVOID pBuffer, LPDWORD pdwSize) {
    if (pszName == nullptr || pdwSize == nullptr || (pBuffer == nullptr && *pdwSize != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<std::string_view> view = VariableView(pszName);
    std::optional<std::string> value;
    if (!view) {
        value = Variable(pszName);
        if (!value) {
            SetLastError(ERROR_INVALID_INDEX);
            return FALSE;
        }
        view = *value;
    }
    const size_t nNeeded = view->size() + 1;
    if (nNeeded > *pdwSize) {
        // The caller learns the size that would do, terminating zero included.
        *pdwSize = static_cast<DWORD>(nNeeded);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(pBuffer, view->data(), view->size());
    static_cast<char*>(pBuffer)[view->size()] = '\0';
    *pdwSize = static_cast<DWORD>(nNeeded);
    return TRUE;
}

std::optional<std::string_view> CControlBlock::VariableView(const char* pszName) const {
    if (strncasecmp(pszName, "HTTP_", 5) == 0 && pszName[5] != '\0') {
        return SingleHeaderView(m_request, pszName + 5);
    }
    for (const SViewVariable& variable : kViewVariables) {
        if (strcasecmp(pszName, variable.pszName) == 0) {
            return variable.fnValue(m_request, m_connection);
        }
    }
    return std::nullopt;
}

BOOL CControlBlock::Write(LPVOID pBuffer, LPDWORD pdwBytes) {
    if (pdwBytes == nullptr || (pBuffer == nullptr && *pdwBytes != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The channel counts the bytes and reads the status line they begin with.
    if (*pdwBytes > 0 && !m_channel.Write(pBuffer, *pdwBytes)) {
        *pdwBytes = 0;
        return FALSE;
    }
    return TRUE;
}

BOOL CControlBlock::Read(LPVOID pBuffer, LPDWORD pdwSize) {
    if (pdwSize == nullptr || (pBuffer == nullptr && *pdwSize != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const long n = m_channel.Read(pBuffer, *pdwSize);
    if (n < 0) {
        *pdwSize = 0;
        return FALSE;
    }
    *pdwSize = static_cast<DWORD>(n);
    return TRUE;
}

// The callbacks are the edge towards the extension: nothing may be thrown across it.
template <typename F>
BOOL CControlBlock::Guarded(HCONN hConn, F&& fnCall) {
    if (hConn == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        return fnCall(*FromConnection(hConn));
    } catch (const std::bad_alloc&) {
        FromConnection(hConn)->m_bOutOfMemory = true;
        SetLastError(kErrorNotEnoughMemory);
        return FALSE;
    } catch (...) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

BOOL WINAPI CControlBlock::GetServerVariableCallback(HCONN hConn, LPSTR pszName, LPVOID pBuffer,
                                                     LPDWORD pdwSize) {
    return Guarded(
        hConn, [&](CControlBlock& block) { return block.GetVariable(pszName, pBuffer, pdwSize); });
}

BOOL WINAPI CControlBlock::WriteClientCallback(HCONN hConn, LPVOID pBuffer, LPDWORD pdwBytes,
                                               DWORD /*dwReserved: every write is synchronous*/) {
    return Guarded(hConn, [&](CControlBlock& block) { return block.Write(pBuffer, pdwBytes); });
}

BOOL WINAPI CControlBlock::ReadClientCallback(HCONN hConn, LPVOID pBuffer, LPDWORD pdwSize) {
    return Guarded(hConn, [&](CControlBlock& block) { return block.Read(pBuffer, pdwSize); });
}

BOOL CControlBlock::SupportFunction(DWORD dwRequest, LPVOID pBuffer, LPDWORD pdwSize) {
    // The log parameter alone is offered; an extension that asks for another is told so.
    if (dwRequest != HSE_APPEND_LOG_PARAMETER || pBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A zero-terminated string; a size, when given, bounds it too.
    const size_t nRoom = kMaxLogParameter - m_strLogParameter.size();
    const size_t nBound = pdwSize != nullptr ? std::min<size_t>(*pdwSize, nRoom) : nRoom;
    const char* const pszText = static_cast<const char*>(pBuffer);
    const size_t nLength = strnlen(pszText, nBound);
    for (size_t i = 0; i < nLength; ++i) {
        // The text lands in a log line: no control byte may end or forge one.
        const auto uc = static_cast<unsigned char>(pszText[i]);
        m_strLogParameter += uc < 0x20 || uc == 0x7F ? '?' : pszText[i];
    }
    return TRUE;
}

BOOL WINAPI CControlBlock::ServerSupportFunctionCallback(HCONN hConn, DWORD dwRequest,
                                                         LPVOID pBuffer, LPDWORD pdwSize,
                                                         LPDWORD /*pdwDataType*/) {
    return Guarded(hConn, [&](CControlBlock& block) {
        return block.SupportFunction(dwRequest, pBuffer, pdwSize);
    });
}

}  // namespace host
