// One request's relay: its back-end socket, the transfers on it, the writes to
// the client and the relay log. Built on the stack of RelayRequest and gone
// when it returns; the back-end socket is closed on every way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "BackendSocket.h"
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

class CRelayConnection {
public:
    explicit CRelayConnection(EXTENSION_CONTROL_BLOCK* pECB) : m_pECB(pECB) {}
    ~CRelayConnection() { Close(); }

    CRelayConnection(const CRelayConnection&) = delete;
    CRelayConnection& operator=(const CRelayConnection&) = delete;

    // Request forwarding. Building reads the request's variables and may end
    // the request before anything is sent, with the control block's
    // dwHttpStatusCode naming a cause the client can mend; sending follows.
    // The request line is built first: the header block's reading of
    // persistence depends on the client's HTTP version.
    bool BuildRequestLine(CByteString& strLine);
    bool BuildRequestHeaders(CByteString& strHeaders, bool bHasBody);
    uint32_t ReadContentLength();
    bool SendRequestLine(const CByteString& strLine);
    bool SendRequestHeaders(const CByteString& strHeaders);
    EPostedBody SendPostedBody();

    // Transfers on the back-end socket.
    bool Send(const char* pBytes, size_t nLength);
    int Receive(char* pBuffer, size_t nSize);
    ELineEnd ReceiveLine(CByteString& strLine);

    // Writes to the client through the host.
    bool WriteClient(const char* pBytes, uint32_t& dwLength);
    bool WriteClientLine(const CByteString& strText);

    void Log(std::string_view text);

    // Shuts the back-end connection down in both directions and closes it.
    void Close();
    // Tells the back end that no more of the request comes.
    void ShutdownSend();

    // The client's keep-alive line was removed: the relay answers it with its own.
    bool m_bKeepAlive = false;
    CBackendSocket m_socket;
    EXTENSION_CONTROL_BLOCK* m_pECB;
    // A HEAD request's response has no body, whatever its headers say.
    bool m_bHeadRequest = false;
    // The host says the client spoke HTTP/1.0.
    bool m_bHttp10 = false;
    // By HTTP's rules the client may send another request on its connection:
    // HTTP/1.1 without the "close" option, or a removed keep-alive line.
    bool m_bPersistent = false;

private:
    EVariable ReadVariable(const char* pszName, char* pBuffer, uint32_t dwSize,
                           CByteString& strValue);
    void CloseAfterStreamEnd();
};
