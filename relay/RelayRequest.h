// Carries one request from the host to the back end and the answer back.
#pragma once

#include "HttpExtension.h"

// HSE_STATUS_SUCCESS_AND_KEEP_CONN for a client whose request is persistent
// by HTTP's rules and that got a response complete by its framing,
// HSE_STATUS_SUCCESS otherwise, HSE_STATUS_ERROR when the request failed (the
// host answers or closes; nothing more is written).
DWORD RelayRequest(EXTENSION_CONTROL_BLOCK* pECB);

class CRelayConnection;

// The response half of a request whose request has gone to the back end:
// header blocks, body, close, status.
DWORD RelayResponse(CRelayConnection& connection);
