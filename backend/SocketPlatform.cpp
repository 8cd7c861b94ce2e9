/*
 * Maps socket operations onto Windows Sockets or POSIX calls, chosen at compile time, and passes
 * return values through unchanged for the most part. Failures are read from the platform's
 * last-error value, which belongs to the calling thread and may be overwritten by the next call,
 * so it has to be fetched or saved first. Startup and Cleanup also share an override that replaces
 * the real library calls for both.
 */
#include "SocketPlatform.h"

#include <cstdio>

#ifdef _WIN32
#include <cstring>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#endif

namespace {
// These have no lock, so they should change only while no other thread is in Startup or Cleanup.
bool g_bStartupOverridden = false;
int g_nStartupResult = 0;
uint16_t g_wStartupVersionGranted = 0;
}  // namespace

int CSocketPlatform::Startup(uint16_t wVersionRequested, uint16_t* pwVersionGranted) {
    // Tested first, so an override wins even in the build that forces a failure.
    if (g_bStartupOverridden) {
        *pwVersionGranted = g_wStartupVersionGranted;
        return g_nStartupResult;
    }
#if defined(_WIN32) && defined(CORVANE_FORCE_SOCKET_STARTUP_FAILURE)
    // Test-only build: a DLL cannot be told at run time, before its attach,
    // that the library is missing.
    static_cast<void>(wVersionRequested);
    *pwVersionGranted = 0;
    return WSASYSNOTREADY;
#elif defined(_WIN32)
    // Zeroed: after a failed start-up the library leaves it unwritten.
    WSADATA wsaData{};
    const int nResult = WSAStartup(wVersionRequested, &wsaData);
    *pwVersionGranted = wsaData.wVersion;
    return nResult;
#else
    // Sockets need no start-up here; grant what was asked.
    *pwVersionGranted = wVersionRequested;
    return 0;
#endif
}

void CSocketPlatform::Cleanup() {
#ifdef _WIN32
    // WSACleanup must balance a successful WSAStartup, and an overridden Startup never made one.
    // The override therefore has to stay the same between a Startup and its Cleanup.
    if (!g_bStartupOverridden) {
        WSACleanup();
    }
#endif
}

void CSocketPlatform::OverrideStartupForTests(int nResult, uint16_t wVersionGranted) {
    g_bStartupOverridden = true;
    g_nStartupResult = nResult;
    g_wStartupVersionGranted = wVersionGranted;
}

void CSocketPlatform::ClearStartupOverrideForTests() {
    g_bStartupOverridden = false;
}

SOCKET CSocketPlatform::OpenStream() {
#ifdef _WIN32
    return socket(AF_INET, SOCK_STREAM, 0);
#else
    // Close-on-exec so a host that starts programs does not leak our sockets.
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

int CSocketPlatform::Close(SOCKET hSocket) {
#ifdef _WIN32
    return closesocket(hSocket);
#else
    return close(hSocket);
#endif
}

int CSocketPlatform::Shutdown(SOCKET hSocket, int nHow) {
    return shutdown(hSocket, nHow);
}

int CSocketPlatform::Send(SOCKET hSocket, const char* pBytes, int nLength) {
#ifdef _WIN32
    return send(hSocket, pBytes, nLength, 0);
#else
    // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE, which by default ends the
    // whole host process; with it the call fails with EPIPE. The count returned may be less than
    // nLength.
    return static_cast<int>(send(hSocket, pBytes, static_cast<size_t>(nLength), MSG_NOSIGNAL));
#endif
}

int CSocketPlatform::Receive(SOCKET hSocket, char* pBuffer, int nSize) {
#ifdef _WIN32
    return recv(hSocket, pBuffer, nSize, 0);
#else
    ssize_t nReceived;
    // A signal handler that runs before any data arrives can end recv with EINTR, which is no
    // fault of the connection, so the call is repeated. Each repeat starts the receive time-out
    // afresh. A result of 0 means the peer closed its side.
    do {
        nReceived = recv(hSocket, pBuffer, static_cast<size_t>(nSize), 0);
    } while (nReceived < 0 && errno == EINTR);
    return static_cast<int>(nReceived);
#endif
}

int CSocketPlatform::SetTimeout(SOCKET hSocket, int nOption, uint32_t dwMilliseconds) {
#ifdef _WIN32
    const DWORD dwValue = dwMilliseconds;
    return setsockopt(hSocket, SOL_SOCKET, nOption, reinterpret_cast<const char*>(&dwValue),
                      sizeof(dwValue));
#else
    timeval tv{};
    // POSIX takes seconds and microseconds: 2500 ms becomes 2 s and 500000 us. A value of 0 means
    // no time-out at all.
    tv.tv_sec = static_cast<time_t>(dwMilliseconds / 1000);
    tv.tv_usec = static_cast<suseconds_t>((dwMilliseconds % 1000) * 1000);
    return setsockopt(hSocket, SOL_SOCKET, nOption, &tv, sizeof(tv));
#endif
}

int CSocketPlatform::SetKeepAlive(SOCKET hSocket, bool bOn) {
#ifdef _WIN32
    const BOOL bValue = bOn ? TRUE : FALSE;
    return setsockopt(hSocket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&bValue),
                      sizeof(bValue));
#else
    const int nValue = bOn ? 1 : 0;
    return setsockopt(hSocket, SOL_SOCKET, SO_KEEPALIVE, &nValue, sizeof(nValue));
#endif
}

void CSocketPlatform::DeferPortChoice([[maybe_unused]] SOCKET hSocket) {
#if defined(IP_BIND_ADDRESS_NO_PORT)
    // With this option Linux picks the port at connect, when the destination is known, so one
    // local port can serve connections to different destinations. The result is ignored because
    // bind works without it, only choosing the port earlier.
    const int nOn = 1;
    setsockopt(hSocket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &nOn, sizeof(nOn));
#endif
}

uint32_t CSocketPlatform::ParseAddress(const char* pszAddress) {
    return static_cast<uint32_t>(inet_addr(pszAddress));
}

bool CSocketPlatform::ResolveHost(const char* pszHostName, uint32_t* pdwAddress) {
#ifdef _WIN32
    // Windows Sockets keeps the host entry per thread.
    const hostent* pHost = gethostbyname(pszHostName);
    // The address list ends with a null pointer, so a null first entry means the name has no
    // address.
    if (pHost == nullptr || pHost->h_addrtype != AF_INET || pHost->h_addr_list[0] == nullptr) {
        return false;
    }
    // The entry belongs to the library and the thread's next lookup may overwrite it, so the
    // address is copied out.
    std::memcpy(pdwAddress, pHost->h_addr_list[0], sizeof(*pdwAddress));
    return true;
#else
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid; naming one socket
    // type avoids a repeated entry per type.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    if (getaddrinfo(pszHostName, nullptr, &hints, &pResult) != 0 || pResult == nullptr) {
        return false;
    }
    const auto* pAddress = reinterpret_cast<const sockaddr_in*>(pResult->ai_addr);
    *pdwAddress = pAddress->sin_addr.s_addr;
    // The list is ours to free, but only after the address has been read from it.
    freeaddrinfo(pResult);
    return true;
#endif
}

int CSocketPlatform::GetLastSocketError() {
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

void CSocketPlatform::SetLastSocketError(int nError) {
#ifdef _WIN32
    WSASetLastError(nError);
#else
    errno = nError;
#endif
}

void CSocketPlatform::ErrorText(int nError, char* pBuffer, size_t nSize) {
    if (nSize == 0) {
        return;
    }
    pBuffer[0] = '\0';
#ifdef _WIN32
    const DWORD dwLength =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(nError), 0, pBuffer, static_cast<DWORD>(nSize), nullptr);
    // FormatMessageA returns 0 when it fails, for instance when the buffer is too small, and the
    // text is then left empty.
    size_t nLength = dwLength < nSize ? dwLength : 0;
    pBuffer[nLength] = '\0';
#else
    // The GNU strerror_r, which may hand back a static text instead of filling the buffer.
    const char* pszText = strerror_r(nError, pBuffer, nSize);
    if (pszText != pBuffer) {
        std::snprintf(pBuffer, nSize, "%s", pszText);
    }
    size_t nLength = std::strlen(pBuffer);
#endif
    // Windows ends its texts with a full stop and a line end.
    while (nLength > 0 && (pBuffer[nLength - 1] == '\r' || pBuffer[nLength - 1] == '\n' ||
                           pBuffer[nLength - 1] == '.' || pBuffer[nLength - 1] == ' ')) {
        // Moves the terminator back one character at a time: "refused.\r\n" loses three and
        // becomes "refused".
        pBuffer[--nLength] = '\0';
    }
}

bool CSocketPlatform::IsTimeout(int nError) {
#ifdef _WIN32
    return nError == WSAETIMEDOUT;
#else
    // An expired SO_RCVTIMEO or SO_SNDTIMEO shows up as EAGAIN or EWOULDBLOCK, which POSIX allows
    // to differ; ETIMEDOUT is TCP itself giving up.
    return nError == EAGAIN || nError == EWOULDBLOCK || nError == ETIMEDOUT;
#endif
}
