/*
 * Starts the socket library and insists on the exact version.
 */
#include "RelayApp.h"

#include "Constants.h"
#include "SocketPlatform.h"

bool CRelayApp::InitInstance() {
    uint16_t wGranted = 0;
    if (CSocketPlatform::Startup(kSocketVersionRequested, &wGranted) != 0) {
        return false;
    }
    if (wGranted != kSocketVersionRequested) {
        // Startup succeeded, so it must be undone before failing.
        CSocketPlatform::Cleanup();
        return false;
    }
    return true;
}
