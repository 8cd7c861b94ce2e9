// The TCP socket of one request's connection to the back end. It only creates,
// binds and connects; the connected socket is then handed on, and transfers and
// closing belong to the relay connection.
#pragma once

#include "SocketPlatform.h"

class CBackendSocket {
public:
    CBackendSocket() = default;
    // Leaves the socket alone: closing is always the relay's explicit act.
    virtual ~CBackendSocket() = default;

    CBackendSocket(const CBackendSocket&) = delete;
    CBackendSocket& operator=(const CBackendSocket&) = delete;

    // Creates a stream socket bound to a local address (dotted IPv4 text, or
    // any address when null) and port (0 for any).
    bool Create(unsigned short nPort, const char* pszAddress);

    // Connects to a dotted IPv4 address or a host name.
    bool Connect(const char* pszHostName, unsigned short nPort);

    // Closes the socket without shutting it down, and forgets it.
    void CloseHandle();

    // Hands the socket on and forgets it.
    SOCKET Detach();

    SOCKET m_hSocket = INVALID_SOCKET;
    // The step the last Create or Connect failed at ("socket", "bind",
    // "resolve", "connect"); the socket error is still its own.
    const char* m_pszFailedStep = nullptr;

private:
    // Closes after a failed step, keeping that step's socket error.
    void Fail(const char* pszStep);
};
