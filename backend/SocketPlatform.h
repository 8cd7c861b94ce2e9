// The socket library, seen the same way on every platform. Windows uses its
// own Windows Sockets 1.1 names; elsewhere this layer supplies equivalents so
// the back-end code reads the same on both.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock.h>

#ifndef SD_SEND
#define SD_SEND 1
#endif
#ifndef SD_BOTH
#define SD_BOTH 2
#endif
typedef int socklen_t;
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>

typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)
#define SD_SEND SHUT_WR
#define SD_BOTH SHUT_RDWR
#define WSAEINVAL EINVAL
#endif

class CSocketPlatform {
public:
    // Starts the socket library asking for wVersionRequested (major version in
    // the low byte); 0 on success, with the version granted.
    static int Startup(uint16_t wVersionRequested, uint16_t* pwVersionGranted);
    static void Cleanup();

    static SOCKET OpenStream();
    static int Close(SOCKET hSocket);
    static int Shutdown(SOCKET hSocket, int nHow);

    // One send call; never raises a signal when the peer has gone.
    static int Send(SOCKET hSocket, const char* pBytes, int nLength);
    static int Receive(SOCKET hSocket, char* pBuffer, int nSize);

    // Receive or send time-out (SO_RCVTIMEO or SO_SNDTIMEO) in milliseconds.
    static int SetTimeout(SOCKET hSocket, int nOption, uint32_t dwMilliseconds);
    static int SetKeepAlive(SOCKET hSocket, bool bOn);

    // Leaves the local port of a bind to port 0 to connect, where the platform
    // allows it, so a range full of TIME_WAIT ports does not slow every bind.
    static void DeferPortChoice(SOCKET hSocket);

    // Dotted IPv4 text to an address in network order; INADDR_NONE when it is
    // not one.
    static uint32_t ParseAddress(const char* pszAddress);

    // First IPv4 address of a host name, thread-safe; false when it does not resolve.
    static bool ResolveHost(const char* pszHostName, uint32_t* pdwAddress);

    static int GetLastSocketError();
    static void SetLastSocketError(int nError);
    // The system's text for a socket error, with no line end ("Connection
    // refused"), cut to fit the buffer.
    static void ErrorText(int nError, char* pBuffer, size_t nSize);
    // Whether a send or receive failed for its time-out (SO_RCVTIMEO, SO_SNDTIMEO).
    static bool IsTimeout(int nError);

    // Makes the next Startup calls fail (nResult != 0) or grant another
    // version, so tests can show what a module does when the library cannot
    // start. Not reachable from outside the module.
    static void OverrideStartupForTests(int nResult, uint16_t wVersionGranted);
    static void ClearStartupOverrideForTests();
};
