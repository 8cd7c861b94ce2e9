#include "ResponseHeaderRelay.h"

#include "Constants.h"
#include "CredentialMask.h"
#include "HeaderLine.h"
#include "Http1.h"

namespace {
constexpr const char* kKeepAliveHeader = "Connection: Keep-Alive";

// 101 switches protocols and is the final answer; other 1xx are interim.
bool IsInterimStatus(int nStatus) {
    return nStatus >= 100 && nStatus < 200 && nStatus != 101;
}
}  // namespace

bool CResponseHeaderRelay::Relay() {
    for (;;) {
        switch (RelayBlock()) {
            case EBlockEnd::Interim:
                continue;
            case EBlockEnd::Final:
                return true;
            case EBlockEnd::Failed:
                return false;
        }
    }
}

bool CResponseHeaderRelay::HasNoBody() const {
    if (m_connection.m_bHeadRequest || m_nStatusCode == 204 || m_nStatusCode == 304) {
        return true;
    }
    return !m_bChunked && m_bContentLengthSeen && m_dwContentLength == 0;
}

bool CResponseHeaderRelay::EndsWithClose() const {
    return !HasNoBody() && !m_bChunked && !m_bContentLengthSeen;
}

void CResponseHeaderRelay::StartBlock() {
    m_bChunked = false;
    m_dwContentLength = 0;
    m_bContentLengthSeen = false;
    m_nStatusCode = 0;
    m_mask = CCredentialMask();
}

CResponseHeaderRelay::EBlockEnd CResponseHeaderRelay::RelayBlock() {
    StartBlock();
    CByteString strLine;
    for (bool bStatusLine = true;; bStatusLine = false) {
        const ELineEnd eEnd = m_connection.ReceiveLine(strLine);
        if (eEnd == ELineEnd::TooLong) {
            return EBlockEnd::Failed;
        }
        if (eEnd != ELineEnd::Complete && bStatusLine && strLine.IsEmpty()) {
            // Nothing of this response arrived: leave the answer to the host.
            return EBlockEnd::Failed;
        }
        if (bStatusLine) {
            m_nStatusCode = CHttp1::ParseStatusCode(strLine.View());
        }
        if (!strLine.IsEmpty() && !RelayHeaderLine(strLine)) {
            return EBlockEnd::Failed;
        }
        if (eEnd != ELineEnd::Complete) {
            // The back end stopped inside the block: finish it for the client,
            // but the response is incomplete.
            EndBlock(IsInterimStatus(m_nStatusCode) ? EAnswer::None : EAnswer::KeepAlive);
            return EBlockEnd::Failed;
        }
        if (strLine.IsEmpty()) {
            return FinishBlock();
        }
    }
}

CResponseHeaderRelay::EBlockEnd CResponseHeaderRelay::FinishBlock() {
    const bool bInterim = IsInterimStatus(m_nStatusCode);
    // A body that ends with the back end's close ends the client's connection
    // too: telling the client Keep-Alive would make it take the body's end for
    // the next response.
    const bool bAnswer = !bInterim && !EndsWithClose();
    if (!EndBlock(bAnswer ? EAnswer::KeepAlive : EAnswer::None)) {
        return EBlockEnd::Failed;
    }
    return bInterim ? EBlockEnd::Interim : EBlockEnd::Final;
}

bool CResponseHeaderRelay::RelayHeaderLine(const CByteString& strLine) {
    // Every line goes through the mask, so it knows what a folded line continues.
    const CByteString strLogged = m_mask.MaskNext(strLine);
    CByteString strName;
    CByteString strValue;
    if (SplitHeaderLine(strLine, strName, strValue)) {
        if (strName.CompareNoCase("Location") == 0) {
            return RelayLocation(strName, strValue);
        }
        NoteFraming(strName, strValue);
    }
    return m_connection.RelayLineToClient(strLine, strLogged.View());
}

bool CResponseHeaderRelay::RelayLocation(const CByteString& strName, CByteString strValue) {
    // Redirects must name the front server, not the back end's port.
    strValue.Replace(kBackendPortText, "");
    CByteString strRebuilt = strName;
    strRebuilt.Append(": ");
    strRebuilt.Append(strValue);
    return m_connection.RelayLineToClient(strRebuilt, strRebuilt.View());
}

void CResponseHeaderRelay::NoteFraming(const CByteString& strName, const CByteString& strValue) {
    if (strName.CompareNoCase("Transfer-Encoding") == 0 && strValue.CompareNoCase("chunked") == 0) {
        m_bChunked = true;
    }
    if (strName.CompareNoCase("content-length") == 0) {
        // Not a number: no length to trust, and no reason to drop the body.
        m_bContentLengthSeen = ParseContentLength(strValue, m_dwContentLength);
        if (!m_bContentLengthSeen) {
            m_dwContentLength = 0;
        }
    }
}

bool CResponseHeaderRelay::EndBlock(EAnswer eAnswer) {
    // The kept-alive answer belongs to the final response only.
    if (m_connection.m_bKeepAlive && eAnswer == EAnswer::KeepAlive &&
        !m_connection.RelayLineToClient(kKeepAliveHeader, kKeepAliveHeader)) {
        return false;
    }
    return m_connection.RelayLineToClient(CByteString(), "");
}
