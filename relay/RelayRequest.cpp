#include "RelayRequest.h"

#include "Constants.h"
#include "RelayConnection.h"
#include "ResponseBodyRelay.h"
#include "ResponseHeaderRelay.h"

namespace {
// The posted body after the header block; false when the request must fail.
bool ForwardPostedBody(CRelayConnection& connection, EPostedFraming eFraming) {
    connection.Log("Writing Posted Data now !!");
    switch (connection.SendPostedBody(eFraming)) {
        case EPostedBody::Sent:
            connection.Log("Posted data Written");
            return true;
        case EPostedBody::HostFailed:
            return false;
        case EPostedBody::BackendFailed:
            // A back end may answer an upload it refuses before reading it,
            // then reset: that answer is for the client. Without an answer
            // the request fails when the response is read.
            connection.AbandonPostedBody();
            return true;
    }
    return false;
}

EBodyEnd RelayBody(CRelayConnection& connection, const CResponseHeaderRelay& headers,
                   char* pBlock) {
    CResponseBodyRelay body(connection, pBlock);
    if (headers.HasNoBody()) {
        return EBodyEnd::Complete;
    }
    if (headers.m_bChunked) {
        return body.RelayChunked();
    }
    if (headers.m_dwContentLength != 0) {
        return body.RelayCounted(headers.m_dwContentLength);
    }
    return body.RelayUntilClose();
}
}  // namespace

DWORD RelayRequest(EXTENSION_CONTROL_BLOCK* pECB, CBackendConnector& connector) {
    CRelayConnection connection(pECB);

    // Everything is read and checked before the back end sees a byte.
    SForwardedRequest request;
    if (!connection.ReadRequest(request)) {
        return HSE_STATUS_ERROR;
    }
    // An unreachable back end shows at the first send whose result counts.
    connection.OpenBackend(connector);
    if (!connection.SendRequest(request)) {
        connection.TellSendFailure();
        return HSE_STATUS_ERROR;
    }
    if (request.eFraming != EPostedFraming::None &&
        !ForwardPostedBody(connection, request.eFraming)) {
        return HSE_STATUS_ERROR;
    }
    return RelayResponse(connection);
}

DWORD RelayRequest(EXTENSION_CONTROL_BLOCK* pECB) {
    CBackendConnector connector;
    return RelayRequest(pECB, connector);
}

DWORD RelayResponse(CRelayConnection& connection) {
    CResponseHeaderRelay headers(connection);
    if (!headers.Relay()) {
        return HSE_STATUS_ERROR;
    }
    char block[kBodyBlockSize];
    const EBodyEnd eBody = RelayBody(connection, headers, block);
    if (eBody != EBodyEnd::Complete && eBody != EBodyEnd::EndedByClose) {
        return HSE_STATUS_ERROR;
    }

    connection.CloseBackend();
    connection.Log("Request Over !!!");
    // A body that ended with the back end's close cannot be followed by
    // another response on the client's connection.
    if (connection.m_bPersistent && eBody == EBodyEnd::Complete) {
        return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    }
    return HSE_STATUS_SUCCESS;
}
