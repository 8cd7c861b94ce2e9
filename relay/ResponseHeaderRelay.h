// Relays the back end's status line and header lines to the client as they
// arrive, and notes how the body that follows is framed.
#pragma once

#include <cstdint>

#include "ByteString.h"
#include "CredentialMask.h"
#include "RelayConnection.h"

class CResponseHeaderRelay {
public:
    explicit CResponseHeaderRelay(CRelayConnection& connection) : m_connection(connection) {}

    // Relays interim (1xx) header blocks and then the final one. False when
    // the request must end as failed: a client write failed, a line was too
    // long, or the back end ended its response inside a header block.
    bool Relay();

    // Whether HTTP says the final response carries no body at all.
    bool HasNoBody() const;
    // Whether the final response's body is framed by the back end's close.
    bool EndsWithClose() const;

    bool m_bChunked = false;
    // The last Content-Length, when it was a plain number; any other value
    // leaves the body to end with the back end's close.
    uint32_t m_dwContentLength = 0;
    bool m_bContentLengthSeen = false;
    int m_nStatusCode = 0;

private:
    enum class EBlockEnd { Interim, Final, Failed };
    // Whether a block's end carries the relay's answer to a keep-alive line.
    enum class EAnswer { None, KeepAlive };

    // Clears what the previous block said about framing.
    void StartBlock();
    EBlockEnd RelayBlock();
    // The blank line that ends a block has arrived.
    EBlockEnd FinishBlock();
    bool RelayHeaderLine(const CByteString& strLine);
    bool RelayLocation(const CByteString& strName, CByteString strValue);
    // Notes what a header line says about how the body is framed.
    void NoteFraming(const CByteString& strName, const CByteString& strValue);
    bool EndBlock(EAnswer eAnswer);

    CRelayConnection& m_connection;
    CCredentialMask m_mask;
};
