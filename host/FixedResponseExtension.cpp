// An extension that answers every request with the same small page, for
// measuring the host alone and for trying it without a back end.
#include <cstring>

#include "HttpExtension.h"

namespace {
constexpr char kResponse[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 13\r\n"
    "Connection: Keep-Alive\r\n"
    "\r\n"
    "Hello, world\n";
constexpr char kDescription[] = "Fixed response";
}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) {
    pVer->dwExtensionVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
    std::memcpy(pVer->lpszExtensionDesc, kDescription, sizeof kDescription);
    return TRUE;
}

extern "C" __attribute__((visibility("default"))) DWORD HttpExtensionProc(
    EXTENSION_CONTROL_BLOCK* pECB) {
    DWORD nBytes = sizeof kResponse - 1;
    if (!pECB->WriteClient(pECB->ConnID, const_cast<char*>(kResponse), &nBytes, 0)) {
        return HSE_STATUS_ERROR;
    }
    return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
}

extern "C" __attribute__((visibility("default"))) BOOL TerminateExtension(DWORD) {
    return TRUE;
}
