#include "BackendConnector.h"

#include "BackendSocket.h"
#include "Constants.h"

SOCKET CBackendConnector::Open() {
    CBackendSocket socket;
    // A failed step leaves no socket, and Connect fails without one.
    if (!socket.Create(0, nullptr) || !socket.Connect(kBackendHostName, kBackendPort)) {
        SetFailedStep(socket.m_pszFailedStep != nullptr ? socket.m_pszFailedStep : "connect");
        return INVALID_SOCKET;
    }
    return socket.Detach();
}
