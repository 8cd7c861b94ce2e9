// An extension that answers every request with the same small page, for
// measuring the host alone and for trying it without a back end.
#include <cstring>
#include <string_view>

#include "Http1.h"
#include "HttpExtension.h"

namespace {
constexpr char kHead[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 13\r\n";
constexpr char kKeepAlive[] = "Connection: Keep-Alive\r\n\r\n";
constexpr char kClose[] = "Connection: close\r\n\r\n";
constexpr char kBody[] = "Hello, world\n";
constexpr char kDescription[] = "Fixed response";

// Room for a Connection header as clients send it; a longer one is taken as
// asking for the close, which is always a promise the host keeps.
constexpr DWORD kConnectionMax = 256;

bool Variable(EXTENSION_CONTROL_BLOCK* pECB, const char* pszName, char* pBuffer, DWORD dwSize,
              std::string_view& value) {
    if (!pECB->GetServerVariable(pECB->ConnID, const_cast<char*>(pszName), pBuffer, &dwSize)) {
        return false;
    }
    value = std::string_view(pBuffer, dwSize > 0 ? dwSize - 1 : 0);
    return true;
}

// Whether the host keeps the connection after a successful answer: the client
// must allow it (HTTP/1.1 unless it says close; HTTP/1.0 only when it says
// keep-alive, and close wins in both), and no body may be left unread, since
// the host would close rather than read it as the next request.
bool HostKeepsConnection(EXTENSION_CONTROL_BLOCK* pECB) {
    if (pECB->cbAvailable < pECB->cbTotalBytes) {
        return false;
    }
    char szProtocol[16];
    std::string_view protocol;
    if (!Variable(pECB, "SERVER_PROTOCOL", szProtocol, sizeof szProtocol, protocol)) {
        return false;
    }
    char szConnection[kConnectionMax];
    std::string_view options;
    if (!Variable(pECB, "HTTP_CONNECTION", szConnection, sizeof szConnection, options)) {
        if (GetLastError() != ERROR_INVALID_INDEX) {
            return false;
        }
        options = {};  // no Connection header
    }
    return CHttp1::IsPersistent(protocol == "HTTP/1.0", CHttp1::HasListElement(options, "close"),
                                CHttp1::HasListElement(options, "keep-alive"));
}
}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) {
    pVer->dwExtensionVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
    std::memcpy(pVer->lpszExtensionDesc, kDescription, sizeof kDescription);
    return TRUE;
}

extern "C" __attribute__((visibility("default"))) DWORD HttpExtensionProc(
    EXTENSION_CONTROL_BLOCK* pECB) {
    const bool bKeep = HostKeepsConnection(pECB);
    const bool bHead = std::strcmp(pECB->lpszMethod, "HEAD") == 0;
    // One write, so the answer leaves in one send.
    char response[sizeof kHead + sizeof kKeepAlive + sizeof kBody];
    size_t nSize = 0;
    const auto append = [&](const char* psz, size_t nLength) {
        std::memcpy(response + nSize, psz, nLength);
        nSize += nLength;
    };
    append(kHead, sizeof kHead - 1);
    if (bKeep) {
        append(kKeepAlive, sizeof kKeepAlive - 1);
    } else {
        append(kClose, sizeof kClose - 1);
    }
    if (!bHead) {
        append(kBody, sizeof kBody - 1);
    }
    DWORD dwBytes = static_cast<DWORD>(nSize);
    if (!pECB->WriteClient(pECB->ConnID, response, &dwBytes, 0)) {
        return HSE_STATUS_ERROR;
    }
    return bKeep ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : HSE_STATUS_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) BOOL TerminateExtension(DWORD) {
    return TRUE;
}
