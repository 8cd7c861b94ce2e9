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

class CRelayConnection {
public:
    explicit CRelayConnection(EXTENSION_CONTROL_BLOCK* pECB) : m_pECB(pECB) {}
    ~CRelayConnection() { Close(); }

    CRelayConnection(const CRelayConnection&) = delete;
    CRelayConnection& operator=(const CRelayConnection&) = delete;

    // Request forwarding. Building reads the request's variables and may end
    // the request before anything is sent; sending follows.
    bool BuildRequestLine(CByteString& strLine);
    bool BuildRequestHeaders(CByteString& strHeaders, bool bHasBody);
    uint32_t ReadContentLength();
    bool SendRequestLine(const CByteString& strLine);
    bool SendRequestHeaders(const CByteString& strHeaders);
    bool SendPostedBody();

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

    bool m_bKeepAlive = false;
    CBackendSocket m_socket;
    EXTENSION_CONTROL_BLOCK* m_pECB;
    // A HEAD request's response has no body, whatever its headers say.
    bool m_bHeadRequest = false;

private:
    EVariable ReadVariable(const char* pszName, char* pBuffer, uint32_t dwSize,
                           CByteString& strValue);
    void CloseAfterStreamEnd();
};
