#include "BackendConnector.h"

#include "BackendSocket.h"
#include "Constants.h"

SOCKET CBackendConnector::Open() {
    CBackendSocket socket;
    // A failed step leaves no socket, and Connect fails without one.
    socket.Create(0, nullptr);
    socket.Connect(kBackendHostName, kBackendPort);
    return socket.Detach();
}
