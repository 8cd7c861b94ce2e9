// Carries one request from the host to the back end and the answer back.
#pragma once

#include "BackendConnector.h"
#include "HttpExtension.h"

class CRelayConnection;

// HSE_STATUS_SUCCESS_AND_KEEP_CONN for a client whose request is persistent
// by HTTP's rules and that got a response complete by its framing,
// HSE_STATUS_SUCCESS otherwise, HSE_STATUS_ERROR when the request failed (the
// host answers or closes; nothing more is written). The back-end connection
// comes from connector; without one, from the application server's port.
DWORD RelayRequest(EXTENSION_CONTROL_BLOCK* pECB, CBackendConnector& connector);
DWORD RelayRequest(EXTENSION_CONTROL_BLOCK* pECB);

// The response half of a request whose request has gone to the back end:
// header blocks, body, close, status.
DWORD RelayResponse(CRelayConnection& connection);
