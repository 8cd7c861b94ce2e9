#include "RelayRequest.h"

#include "Constants.h"
#include "RelayConnection.h"
#include "ResponseBodyRelay.h"
#include "ResponseHeaderRelay.h"

namespace {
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

DWORD RelayRequest(EXTENSION_CONTROL_BLOCK* pECB) {
    CRelayConnection connection(pECB);

    // Everything is read and checked before the back end sees a byte.
    const uint32_t dwContentLength = connection.ReadContentLength();
    CByteString strRequestLine;
    CByteString strHeaders;
    if (!connection.BuildRequestLine(strRequestLine) ||
        !connection.BuildRequestHeaders(strHeaders, dwContentLength != 0)) {
        return HSE_STATUS_ERROR;
    }

    // An unreachable back end shows at the first send whose result counts.
    connection.m_socket.Create(0, nullptr);
    connection.m_socket.Connect(kBackendHostName, kBackendPort);

    connection.SendRequestLine(strRequestLine);
    if (!connection.SendRequestHeaders(strHeaders)) {
        return HSE_STATUS_ERROR;
    }
    if (dwContentLength != 0) {
        connection.Log("Writing Posted Data now !!");
        switch (connection.SendPostedBody()) {
            case EPostedBody::Sent:
                connection.Log("Posted data Written");
                break;
            case EPostedBody::HostFailed:
                return HSE_STATUS_ERROR;
            case EPostedBody::BackendFailed:
                // A back end may answer an upload it refuses before reading it,
                // then reset: that answer is for the client. The rest of the
                // body stays unread at the host, so the client's connection
                // cannot carry another request. Without an answer the request
                // fails as before.
                connection.m_bKeepAlive = false;
                connection.m_bPersistent = false;
                connection.ShutdownSend();
                break;
        }
    }

    return RelayResponse(connection);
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

    connection.Close();
    connection.Log("Request Over !!!");
    // A body that ended with the back end's close cannot be followed by
    // another response on the client's connection.
    if (connection.m_bPersistent && eBody == EBodyEnd::Complete) {
        return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    }
    return HSE_STATUS_SUCCESS;
}
