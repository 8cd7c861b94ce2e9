/*
 * Opens a TCP connection in two steps, Create to open and bind, then Connect, after which Detach
 * gives the handle away. When a step fails after the socket is open, the handle is closed, the
 * step's name is kept and the socket error is set last, so the caller can still read it.
 */
#include "BackendSocket.h"

#include <cstring>

#include "Constants.h"

#ifndef _WIN32
#include <arpa/inet.h>
#endif

namespace {
// The address comes in network byte order already, as ParseAddress and ResolveHost give it; only
// the port is converted here.
sockaddr_in MakeAddress(uint32_t dwAddress, unsigned short nPort) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = dwAddress;
    address.sin_port = htons(nPort);
    return address;
}
}  // namespace

bool CBackendSocket::Create(unsigned short nPort, const char* pszAddress) {
    if (m_hSocket != INVALID_SOCKET) {
        return false;
    }
    m_pszFailedStep = nullptr;
    m_hSocket = CSocketPlatform::OpenStream();
    if (m_hSocket == INVALID_SOCKET) {
        m_pszFailedStep = "socket";
        return false;
    }

    uint32_t dwAddress = htonl(INADDR_ANY);
    if (pszAddress != nullptr) {
        dwAddress = CSocketPlatform::ParseAddress(pszAddress);
        if (dwAddress == INADDR_NONE) {
            // Closing comes before setting the error, since closing may overwrite it.
            CloseHandle();
            CSocketPlatform::SetLastSocketError(WSAEINVAL);
            m_pszFailedStep = "bind";
            return false;
        }
    }
    if (nPort == 0) {
        // Has to precede bind, which would otherwise pick the port at once.
        CSocketPlatform::DeferPortChoice(m_hSocket);
    }
    const sockaddr_in local = MakeAddress(dwAddress, nPort);
    if (bind(m_hSocket, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        Fail("bind");
        return false;
    }

    // Set before Connect because on Linux the send time-out also limits how long a blocking
    // connect waits.
    if (nPort == 0) {
        CSocketPlatform::SetTimeout(m_hSocket, SO_RCVTIMEO, kBindTimeoutMs);
        CSocketPlatform::SetTimeout(m_hSocket, SO_SNDTIMEO, kBindTimeoutMs);
    }
    CSocketPlatform::SetKeepAlive(m_hSocket, false);
    return true;
}

bool CBackendSocket::Connect(const char* pszHostName, unsigned short nPort) {
    uint32_t dwAddress = CSocketPlatform::ParseAddress(pszHostName);
    // Dotted text skips the name lookup; only text that does not parse is resolved.
    if (dwAddress == INADDR_NONE && !CSocketPlatform::ResolveHost(pszHostName, &dwAddress)) {
        CloseHandle();
        CSocketPlatform::SetLastSocketError(WSAEINVAL);
        m_pszFailedStep = "resolve";
        return false;
    }

    const sockaddr_in remote = MakeAddress(dwAddress, nPort);
    if (connect(m_hSocket, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
        Fail("connect");
        return false;
    }

    // Replaces the time-outs set in Create; these stay with the socket after Detach.
    CSocketPlatform::SetTimeout(m_hSocket, SO_RCVTIMEO, kConnectedTimeoutMs);
    CSocketPlatform::SetTimeout(m_hSocket, SO_SNDTIMEO, kConnectedTimeoutMs);
    return true;
}

void CBackendSocket::Fail(const char* pszStep) {
    // Closing may set the error of its own on some platforms.
    const int nError = CSocketPlatform::GetLastSocketError();
    CloseHandle();
    CSocketPlatform::SetLastSocketError(nError);
    m_pszFailedStep = pszStep;
}

void CBackendSocket::CloseHandle() {
    if (m_hSocket != INVALID_SOCKET) {
        CSocketPlatform::Close(m_hSocket);
        m_hSocket = INVALID_SOCKET;
    }
}

// Afterwards CloseHandle does nothing and Create can run again.
SOCKET CBackendSocket::Detach() {
    const SOCKET hSocket = m_hSocket;
    m_hSocket = INVALID_SOCKET;
    return hSocket;
}
