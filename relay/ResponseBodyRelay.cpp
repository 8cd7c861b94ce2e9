/*
 * Moves a response body from the back end to the client and reports how it ended. The chunked path
 * repeats size line, data and closing line end, handing the parsed size from one step to the next,
 * until a size of zero leads to the trailers. The steps read from the same connection, so each
 * must take just its own bytes and they must run in this order. Bodies framed by a count or by the
 * close are plain read-and-write loops over the same block buffer. Within a step, Complete means
 * "go on"; another result stops the relay and goes up to the caller as it is.
 */
#include "ResponseBodyRelay.h"

#include <algorithm>
#include <cstdio>

#include "Constants.h"
#include "CredentialMask.h"
#include "Http1.h"

bool CResponseBodyRelay::ParseHexNumber(const CByteString& strLine, uint32_t& dwSize) {
    const std::string_view line = strLine.View();
    uint32_t dwValue = 0;
    size_t i = 0;
    for (; i < line.size(); ++i) {
        const int nDigit = CHttp1::HexDigitValue(line[i]);
        if (nDigit < 0) {
            break;
        }
        // Tested before the shift, while the lost bits can still be seen. "FFFFFFFF" passes, since
        // seven digits give 0x0FFFFFFF, the largest value allowed here; "100000000" fails at its
        // ninth digit, when the value is already 0x10000000.
        if (dwValue > (UINT32_MAX >> 4)) {
            return false;
        }
        dwValue = (dwValue << 4) | static_cast<uint32_t>(nDigit);
    }
    dwSize = dwValue;
    // "1a;x" stops at ';' with i = 2 and the size 26. Without a leading digit i is still 0, which
    // tells a malformed line from a real size of "0".
    return i != 0;
}

EBodyEnd CResponseBodyRelay::RelayLine(const CByteString& strLine, const CByteString& strLogged) {
    return m_connection.RelayLineToClient(strLine, strLogged.View()) ? EBodyEnd::Complete
                                                                     : EBodyEnd::ClientFailed;
}

EBodyEnd CResponseBodyRelay::RelayCutLine(ELineEnd eEnd, const CByteString& strLine,
                                          const CByteString& strLogged) {
    // An overlong line is given up without passing on any part of it.
    if (eEnd == ELineEnd::TooLong) {
        return EBodyEnd::Broken;
    }
    // What the back end sent of the line goes on, as in the header block;
    // the body is still cut short.
    if (!strLine.IsEmpty()) {
        // A failed client write outranks the truncation, so the caller learns that the client is
        // gone.
        if (const EBodyEnd eLine = RelayLine(strLine, strLogged); eLine != EBodyEnd::Complete) {
            return eLine;
        }
    }
    return EBodyEnd::Truncated;
}

EBodyEnd CResponseBodyRelay::WriteBlock(int nReceived) {
    if (!m_connection.WriteToClient(m_pBlock, static_cast<uint32_t>(nReceived))) {
        m_connection.Log("Unable to Write to remote entity");
        return EBodyEnd::ClientFailed;
    }
    return EBodyEnd::Complete;
}

EBodyEnd CResponseBodyRelay::RelayChunked() {
    for (;;) {
        uint32_t dwSize = 0;
        if (const EBodyEnd eSize = RelayChunkSize(dwSize); eSize != EBodyEnd::Complete) {
            return eSize;
        }
        // The last chunk has no data and no line end of its own, so RelayChunkEnd must not run for
        // it: it would take the first trailer or the final blank line.
        if (dwSize == 0) {
            return RelayTrailers();
        }
        if (const EBodyEnd eData = RelayChunkData(dwSize); eData != EBodyEnd::Complete) {
            return eData;
        }
        if (const EBodyEnd eEnd = RelayChunkEnd(); eEnd != EBodyEnd::Complete) {
            return eEnd;
        }
    }
}

EBodyEnd CResponseBodyRelay::RelayChunkSize(uint32_t& dwSize) {
    CByteString strLine;
    const ELineEnd eEnd = m_connection.ReceiveLine(strLine);
    if (eEnd != ELineEnd::Complete) {
        return RelayCutLine(eEnd, strLine, strLine);
    }
    // The line goes out before its size is parsed, so a malformed size line still reaches the
    // client and only then ends the relay as Broken.
    if (const EBodyEnd eLine = RelayLine(strLine, strLine); eLine != EBodyEnd::Complete) {
        return eLine;
    }
    return ParseHexNumber(strLine, dwSize) ? EBodyEnd::Complete : EBodyEnd::Broken;
}

EBodyEnd CResponseBodyRelay::RelayChunkData(uint32_t dwSize) {
    char szEntry[48];
    // The size is logged as signed decimal and as hex: 26 gives "26,1a", while 0x80000000 gives
    // "-2147483648,80000000".
    std::snprintf(szEntry, sizeof(szEntry), "Read : %d,%x", static_cast<int32_t>(dwSize), dwSize);
    m_connection.Log(szEntry);
    while (dwSize != 0) {
        // Asking for no more than the rest of the chunk leaves its line end unread for
        // RelayChunkEnd. A read may return less than asked, hence the loop.
        const int nReceived =
            m_connection.ReceiveFromBackend(m_pBlock, std::min<size_t>(dwSize, kBodyBlockSize));
        if (nReceived <= 0) {
            return EBodyEnd::Truncated;
        }
        std::snprintf(szEntry, sizeof(szEntry), "Size %d", nReceived);
        m_connection.Log(szEntry);
        if (const EBodyEnd eWrite = WriteBlock(nReceived); eWrite != EBodyEnd::Complete) {
            return eWrite;
        }
        dwSize -= static_cast<uint32_t>(nReceived);
    }
    return EBodyEnd::Complete;
}

EBodyEnd CResponseBodyRelay::RelayChunkEnd() {
    // The line end after the chunk's data, and nothing before it.
    CByteString strLine;
    const ELineEnd eEnd = m_connection.ReceiveLine(strLine);
    if (eEnd != ELineEnd::Complete) {
        return RelayCutLine(eEnd, strLine, strLine);
    }
    // Text here means the data did not end where the size line said. The line is not passed on.
    if (!strLine.IsEmpty()) {
        return EBodyEnd::Broken;
    }
    return RelayLine(strLine, strLine);
}

EBodyEnd CResponseBodyRelay::RelayTrailers() {
    // Trailer lines, if any, then the blank line that ends the body. They are
    // header lines, credentials among them.
    CByteString strLine;
    // One mask serves all trailers, because a folded line can only be masked by knowing which
    // header it continues.
    CCredentialMask mask;
    for (;;) {
        const ELineEnd eEnd = m_connection.ReceiveLine(strLine);
        // Masked before the end is checked, since a line that was cut off is logged too.
        const CByteString strLogged = mask.MaskNext(strLine);
        if (eEnd != ELineEnd::Complete) {
            return RelayCutLine(eEnd, strLine, strLogged);
        }
        if (const EBodyEnd eLine = RelayLine(strLine, strLogged); eLine != EBodyEnd::Complete) {
            return eLine;
        }
        if (strLine.IsEmpty()) {
            return EBodyEnd::Complete;
        }
    }
}

EBodyEnd CResponseBodyRelay::RelayCounted(uint32_t dwContentLength) {
    uint32_t dwRemaining = dwContentLength;
    while (dwRemaining != 0) {
        const int nReceived = m_connection.ReceiveFromBackend(
            m_pBlock, std::min<size_t>(dwRemaining, kBodyBlockSize));
        // Bytes are still owed here, so an orderly close is as much a truncation as an error. A
        // length of zero does not get this far and completes without a read.
        if (nReceived <= 0) {
            return EBodyEnd::Truncated;
        }
        if (const EBodyEnd eWrite = WriteBlock(nReceived); eWrite != EBodyEnd::Complete) {
            return eWrite;
        }
        dwRemaining -= static_cast<uint32_t>(nReceived);
    }
    return EBodyEnd::Complete;
}

EBodyEnd CResponseBodyRelay::RelayUntilClose() {
    for (;;) {
        const int nReceived = m_connection.ReceiveFromBackend(m_pBlock, kBodyBlockSize);
        // Only in this framing is a close the regular end. With no length to compare against, a
        // negative result is the one sign of a body cut short.
        if (nReceived == 0) {
            return EBodyEnd::EndedByClose;
        }
        if (nReceived < 0) {
            return EBodyEnd::Truncated;
        }
        if (const EBodyEnd eWrite = WriteBlock(nReceived); eWrite != EBodyEnd::Complete) {
            return eWrite;
        }
    }
}
