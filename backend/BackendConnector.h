// Where a request's back-end connection comes from: the one seam between the
// relay and the network. The module connects to the application server; tests
// hand the relay one end of a socket pair instead.
#pragma once

#include "SocketPlatform.h"

class CBackendConnector {
public:
    CBackendConnector() = default;
    virtual ~CBackendConnector() = default;

    CBackendConnector(const CBackendConnector&) = delete;
    CBackendConnector& operator=(const CBackendConnector&) = delete;

    // A socket connected to the back end, owned by the caller from now on, or
    // INVALID_SOCKET when it cannot be reached: the socket error then says
    // why, and FailedStep which step failed.
    virtual SOCKET Open();

    // "socket", "bind" or "connect": the step the last Open failed at.
    const char* FailedStep() const { return m_pszFailedStep; }

protected:
    void SetFailedStep(const char* pszStep) { m_pszFailedStep = pszStep; }

private:
    const char* m_pszFailedStep = "connect";
};
