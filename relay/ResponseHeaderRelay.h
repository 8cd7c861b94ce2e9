// Relays the back end's status line and header lines to the client, each
// header block in one write once its blank line has come, and notes how the
// body that follows is framed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ByteString.h"
#include "CredentialMask.h"
#include "RelayConnection.h"

class CResponseHeaderRelay {
public:
    explicit CResponseHeaderRelay(CRelayConnection& connection) : m_connection(connection) {}

    // Relays interim (1xx) header blocks and then the final one. False when
    // the request must end as failed: a client write failed, a line or the
    // block was too long, the back end ended its response inside a header
    // block, or its Content-Length cannot frame the body.
    bool Relay();

    // Whether HTTP says the final response carries no body at all.
    bool HasNoBody() const;
    // Whether the final response's body is framed by the back end's close.
    bool EndsWithClose() const;

    bool m_bChunked = false;
    // The Content-Length, when every one the block gave is the same plain
    // number (a list of them too).
    uint32_t m_dwContentLength = 0;
    bool m_bContentLengthSeen = false;
    // A Content-Length that is no number, or two that differ.
    bool m_bContentLengthInvalid = false;
    int m_nStatusCode = 0;

private:
    enum class EBlockEnd { Interim, Final, Failed };

    // A line of the block as it waits for the block's end.
    struct SBlockLine {
        CByteString strLine;
        CByteString strLogged;
        // A Connection or Keep-Alive line (or a folded line of one), which
        // speaks for the back end's connection only.
        bool bConnection = false;
    };

    // Clears what the previous block said.
    void StartBlock();
    EBlockEnd RelayBlock();
    // The blank line that ends a block has arrived.
    EBlockEnd FinishBlock();
    // False when the block grows past its bound. bComplete: the line ended
    // with its CR LF.
    bool AddLine(const CByteString& strLine, bool bComplete);
    CByteString RewriteLocation(const CByteString& strName, CByteString strValue) const;
    // A valid Content-Length line as the client gets it (bRepeat: one came
    // before it); false when the line goes.
    bool ShapeLengthLine(SBlockLine& line, const CByteString& strName, const CByteString& strValue,
                         bool bRepeat) const;
    // Notes what a header line says about how the body is framed.
    void NoteFraming(const CByteString& strName, const CByteString& strValue);
    bool IsFramingInvalid() const;
    // Writes the block: the relay's keep-alive line before the blank line
    // when bAnswer, the back end's connection lines only when bConnection.
    bool WriteBlock(bool bAnswer, bool bConnection);

    CRelayConnection& m_connection;
    CCredentialMask m_mask;
    std::vector<SBlockLine> m_lines;
    size_t m_nBlockBytes = 0;
};
