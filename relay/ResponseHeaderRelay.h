// Relays the back end's status line and header lines to the client as they
// arrive, and notes how the body that follows is framed.
#pragma once

#include <cstdint>

#include "ByteString.h"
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

    bool m_bChunked = false;
    uint32_t m_dwContentLength = 0;
    bool m_bContentLengthSeen = false;
    int m_nStatusCode = 0;

private:
    enum class EBlockEnd { Interim, Final, Failed };

    EBlockEnd RelayBlock();
    bool RelayHeaderLine(const CByteString& strLine);
    bool EndBlock(bool bInterim);

    CRelayConnection& m_connection;
};
