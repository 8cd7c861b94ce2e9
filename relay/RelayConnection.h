// One request's relay: the request read from the host, its back-end socket,
// the transfers on it, the writes to the client and the relay log. Built on
// the stack of RelayRequest and gone when it returns; the back-end socket is
// closed on every way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "BackendConnector.h"
#include "ByteString.h"
#include "HttpExtension.h"

// How a line read from the back end ended.
enum class ELineEnd {
    Complete,  // CR LF seen
    Closed,    // orderly close by the back end (or no socket); the text is what arrived
    Failed,    // receive error or time-out; the text is what arrived
    TooLong,   // no CR LF within the line limit; the request cannot go on
};

// What reading a request variable from the host gave.
enum class EVariable { Read, Missing, TooLarge, Failed };

// How sending the posted body ended.
enum class EPostedBody {
    Sent,
    BackendFailed,  // a send to the back end failed; it may have answered already
    HostFailed,     // the host could not hand over the rest of the body
};

// How the posted body reaches the back end.
enum class EPostedFraming {
    None,
    Counted,  // the host's byte count, under the client's Content-Length
    Chunked,  // of unknown length: what ReadClient gives until it gives no more, in chunks
};

// The request as it goes to the back end, read and checked before any of it is sent.
struct SForwardedRequest {
    CByteString strLine;           // the request line and its CR LF
    CByteString strHeaders;        // the client's header lines, then the blank line
    uint32_t dwContentLength = 0;  // the host's CONTENT_LENGTH, as a number
    EPostedFraming eFraming = EPostedFraming::None;
};

class CRelayConnection {
public:
    explicit CRelayConnection(EXTENSION_CONTROL_BLOCK* pECB) : m_pECB(pECB) {}
    ~CRelayConnection() { CloseBackend(); }

    CRelayConnection(const CRelayConnection&) = delete;
    CRelayConnection& operator=(const CRelayConnection&) = delete;

    // Reads the request from the host. False ends the request before anything
    // is sent, with the control block's dwHttpStatusCode naming a cause the
    // client can mend, if there is one.
    bool ReadRequest(SForwardedRequest& request);
    // Takes the back-end connection the connector opens (or none, when it cannot).
    void OpenBackend(CBackendConnector& connector);
    // The request line and header block. False when the header block could not be sent.
    bool SendRequest(const SForwardedRequest& request);
    EPostedBody SendPostedBody(EPostedFraming eFraming);
    // After a send of the posted body failed: the rest of it stays unread at
    // the host, so the client's connection cannot carry another request, and
    // the back end is told that no more of the request comes.
    void AbandonPostedBody();

    // Transfers on the back-end socket.
    bool SendToBackend(const char* pBytes, size_t nLength);
    int ReceiveFromBackend(char* pBuffer, size_t nSize);
    ELineEnd ReceiveLine(CByteString& strLine);

    // Writes to the client through the host; false unless every byte was taken.
    bool WriteToClient(const char* pBytes, uint32_t dwLength);
    bool WriteLineToClient(const CByteString& strText);
    // Writes a line to the client, then logs it as logged.
    bool RelayLineToClient(const CByteString& strLine, std::string_view logged);

    void Log(std::string_view text);

    // Tells the host why the request failed at the back end: the text goes
    // to the server's log entry for the request (HSE_APPEND_LOG_PARAMETER),
    // "backend connect failed: Connection refused (111)". nError 0 adds no
    // error text.
    void TellBackendFailure(const char* pszWhat, int nError);
    // The header block could not be sent: the connect that failed, or the send.
    void TellSendFailure();
    // Nothing of a response came: the back end closed, failed or timed out.
    void TellNoAnswer(ELineEnd eEnd);

    // Shuts the back-end connection down in both directions and closes it.
    void CloseBackend();

    // What the request says about its answer, read by the response relays.
    // The client's keep-alive line was removed: the relay answers it with its own.
    bool m_bKeepAlive = false;
    // A HEAD request's response has no body, whatever its headers say.
    bool m_bHeadRequest = false;
    // The host says the client spoke HTTP/1.0.
    bool m_bHttp10 = false;
    // By HTTP's rules the client may send another request on its connection:
    // HTTP/1.1 or a removed keep-alive line, without the "close" option.
    bool m_bPersistent = false;
    // The request came over TLS (the host's HTTPS is "on").
    bool m_bSecure = false;
    // The client's Host, which a redirect naming this front server carries.
    CByteString m_strHost;

private:
    // The host's CONTENT_LENGTH as a number; bUsable says whether it was a
    // plain decimal number.
    uint32_t ReadContentLength(bool& bUsable);
    bool ReadRequestLine(CByteString& strLine);
    bool ReadMethod(CByteString& strMethod);
    bool ReadTarget(CByteString& strPath, CByteString& strQuery);
    bool ReadIsHttp10();
    bool ReadIsSecure();
    bool ReadRequestHeaders(CByteString& strHeaders, bool bHasBody, bool& bRead);
    void PrepareHeaderBlock(CByteString& strHeaders, EPostedFraming eFraming);
    EVariable ReadVariable(const char* pszName, char* pBuffer, uint32_t dwSize,
                           CByteString& strValue);
    EPostedBody SendBodyFromHost(uint32_t dwRemaining);
    EPostedBody SendChunkedBody();
    // Sends one chunk of dwLength bytes whose data stands at the offset
    // kChunkHeadRoom of chunk, with room for the line end after it.
    bool SendChunk(std::vector<char>& chunk, uint32_t dwLength);
    void CloseAfterStreamEnd();

    EXTENSION_CONTROL_BLOCK* m_pECB;
    SOCKET m_hSocket = INVALID_SOCKET;
    // Why the connector gave no socket: its step and socket error.
    const char* m_pszOpenStep = nullptr;
    int m_nOpenError = 0;
    // The socket error of the last send or receive that failed.
    int m_nTransferError = 0;
};
