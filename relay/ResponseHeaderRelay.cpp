#include "ResponseHeaderRelay.h"

#include "Constants.h"
#include "CredentialMask.h"
#include "HeaderLine.h"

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

CResponseHeaderRelay::EBlockEnd CResponseHeaderRelay::RelayBlock() {
    m_bChunked = false;
    m_dwContentLength = 0;
    m_bContentLengthSeen = false;
    m_nStatusCode = 0;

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
            m_nStatusCode = ParseStatusCode(strLine);
        }
        if (!strLine.IsEmpty() && !RelayHeaderLine(strLine)) {
            return EBlockEnd::Failed;
        }
        if (eEnd != ELineEnd::Complete) {
            // The back end stopped inside the block: finish it for the client,
            // but the response is incomplete.
            EndBlock(false);
            return EBlockEnd::Failed;
        }
        if (strLine.IsEmpty()) {
            const bool bInterim = IsInterimStatus(m_nStatusCode);
            if (!EndBlock(bInterim)) {
                return EBlockEnd::Failed;
            }
            return bInterim ? EBlockEnd::Interim : EBlockEnd::Final;
        }
    }
}

bool CResponseHeaderRelay::RelayHeaderLine(const CByteString& strLine) {
    CByteString strName;
    CByteString strValue;
    if (SplitHeaderLine(strLine, strName, strValue)) {
        if (strName.CompareNoCase("Transfer-Encoding") == 0 &&
            strValue.CompareNoCase("chunked") == 0) {
            m_bChunked = true;
        }
        if (strName.CompareNoCase("Location") == 0) {
            // Redirects must name the front server, not the back end's port.
            strValue.Replace(kBackendPortText, "");
            CByteString strRebuilt = strName;
            strRebuilt.Append(": ");
            strRebuilt.Append(strValue);
            if (!m_connection.WriteClientLine(strRebuilt)) {
                return false;
            }
            m_connection.Log(strRebuilt.View());
            return true;
        }
        if (strName.CompareNoCase("content-length") == 0) {
            m_dwContentLength = CByteString::ParseDecimal(strValue.View());
            m_bContentLengthSeen = true;
        }
    }
    if (!m_connection.WriteClientLine(strLine)) {
        return false;
    }
    m_connection.Log(CCredentialMask::MaskLine(strLine).View());
    return true;
}

bool CResponseHeaderRelay::EndBlock(bool bInterim) {
    // The kept-alive answer belongs to the final response only.
    if (m_connection.m_bKeepAlive && !bInterim) {
        if (!m_connection.WriteClientLine(kKeepAliveHeader)) {
            return false;
        }
        m_connection.Log(kKeepAliveHeader);
    }
    if (!m_connection.WriteClientLine(CByteString())) {
        return false;
    }
    m_connection.Log("");
    return true;
}
