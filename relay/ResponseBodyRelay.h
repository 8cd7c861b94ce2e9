// Relays the response body to the client in the framing the header block
// called for: chunk by chunk, by its Content-Length, or until the back end
// closes. The bytes reach the client unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "RelayConnection.h"

// How a body relay ended.
enum class EBodyEnd {
    Complete,      // the framing said the body is over
    EndedByClose,  // a body framed by the back end's close, which came
    Truncated,     // the back end closed, failed or timed out too early
    Broken,        // the framing itself is malformed
    ClientFailed,  // a write to the client failed
};

class CResponseBodyRelay {
public:
    // pBlock is the request's block buffer of kBodyBlockSize bytes.
    CResponseBodyRelay(CRelayConnection& connection, char* pBlock)
        : m_connection(connection), m_pBlock(pBlock) {}

    EBodyEnd RelayChunked();
    EBodyEnd RelayCounted(uint32_t dwContentLength);
    EBodyEnd RelayUntilClose();

    // The size of a chunk-size line: its leading hexadecimal digits, so a
    // chunk extension or trailing white space is no part of it. False when
    // there is no digit or the size does not fit 32 bits.
    static bool ParseHexNumber(const CByteString& strLine, uint32_t& dwSize);

private:
    // One chunk's size line, its data, and the line end after the data.
    EBodyEnd RelayChunkSize(uint32_t& dwSize);
    EBodyEnd RelayChunkData(uint32_t dwSize);
    EBodyEnd RelayChunkEnd();
    EBodyEnd RelayTrailers();
    // Writes a framing line to the client and logs it as strLogged.
    EBodyEnd RelayLine(const CByteString& strLine, const CByteString& strLogged);
    // A framing line that the back end's close or failure cut off.
    EBodyEnd RelayCutLine(ELineEnd eEnd, const CByteString& strLine, const CByteString& strLogged);
    EBodyEnd WriteBlock(int nReceived);

    CRelayConnection& m_connection;
    char* m_pBlock;
};
