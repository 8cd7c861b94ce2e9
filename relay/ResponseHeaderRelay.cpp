#include "ResponseHeaderRelay.h"

#include <string>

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

bool IsConnectionHeader(const CByteString& strName) {
    return strName.CompareNoCase("Connection") == 0 || strName.CompareNoCase("Keep-Alive") == 0;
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
    m_bContentLengthInvalid = false;
    m_nStatusCode = 0;
    m_mask = CCredentialMask();
    m_lines.clear();
    m_nBlockBytes = 0;
}

CResponseHeaderRelay::EBlockEnd CResponseHeaderRelay::RelayBlock() {
    StartBlock();
    CByteString strLine;
    for (bool bStatusLine = true;; bStatusLine = false) {
        const ELineEnd eEnd = m_connection.ReceiveLine(strLine);
        if (eEnd == ELineEnd::TooLong) {
            m_connection.TellBackendFailure("backend header line too long", 0);
            return EBlockEnd::Failed;
        }
        if (eEnd != ELineEnd::Complete && bStatusLine && strLine.IsEmpty()) {
            // Nothing of this response arrived: leave the answer to the host.
            m_connection.TellNoAnswer(eEnd);
            return EBlockEnd::Failed;
        }
        if (bStatusLine) {
            m_nStatusCode = CHttp1::ParseStatusCode(strLine.View());
        }
        if (!strLine.IsEmpty() && !AddLine(strLine, eEnd == ELineEnd::Complete)) {
            m_connection.TellBackendFailure("backend header block too large", 0);
            return EBlockEnd::Failed;
        }
        if (eEnd != ELineEnd::Complete) {
            // The back end stopped inside the block: finish it for the client,
            // but the response is incomplete.
            WriteBlock(!IsInterimStatus(m_nStatusCode), true);
            return EBlockEnd::Failed;
        }
        if (strLine.IsEmpty()) {
            return FinishBlock();
        }
    }
}

CResponseHeaderRelay::EBlockEnd CResponseHeaderRelay::FinishBlock() {
    const bool bInterim = IsInterimStatus(m_nStatusCode);
    if (!bInterim && IsFramingInvalid()) {
        // No one can tell where this body ends; nothing of it has reached the client.
        m_connection.TellBackendFailure("backend Content-Length invalid", 0);
        return EBlockEnd::Failed;
    }
    // A body that ends with the back end's close ends the client's connection
    // too: telling the client Keep-Alive would make it take the body's end for
    // the next response.
    const bool bMayKeep = !bInterim && !EndsWithClose();
    // On a connection the relay keeps, the back end's Connection lines would
    // speak for the wrong connection ("close" on one that stays open).
    const bool bKept = bMayKeep && m_connection.m_bPersistent;
    if (!WriteBlock(bMayKeep, !bKept)) {
        return EBlockEnd::Failed;
    }
    return bInterim ? EBlockEnd::Interim : EBlockEnd::Final;
}

bool CResponseHeaderRelay::AddLine(const CByteString& strLine, bool bComplete) {
    // Every line goes through the mask, so it knows what a folded line continues.
    SBlockLine line{strLine, m_mask.MaskNext(strLine), false};
    // The status line is never a header, whatever it holds.
    const bool bStatusLine = m_lines.empty();
    CByteString strName;
    CByteString strValue;
    if (CHttp1::IsFoldedLine(strLine.View())) {
        line.bConnection = !bStatusLine && m_lines.back().bConnection;
    } else if (SplitHeaderLine(strLine, strName, strValue)) {
        if (strName.CompareNoCase("Location") == 0) {
            line.strLine = RewriteLocation(strName, strValue);
            line.strLogged = line.strLine;
        }
        line.bConnection = !bStatusLine && IsConnectionHeader(strName);
        const bool bLengthBefore = m_bContentLengthSeen;
        NoteFraming(strName, strValue);
        // A line the back end cut off goes as it came: the response fails anyway.
        if (bComplete && !bStatusLine && !ShapeLengthLine(line, strName, strValue, bLengthBefore)) {
            return true;
        }
    }
    // A back end must not grow our memory without end, one line at a time.
    m_nBlockBytes += line.strLine.GetLength() + 2;
    if (m_nBlockBytes > kMaxHeaderBlockLength) {
        return false;
    }
    m_lines.push_back(std::move(line));
    return true;
}

bool CResponseHeaderRelay::ShapeLengthLine(SBlockLine& line, const CByteString& strName,
                                           const CByteString& strValue, bool bRepeat) const {
    if (strName.CompareNoCase("content-length") != 0 || !m_bContentLengthSeen ||
        m_bContentLengthInvalid) {
        return true;
    }
    // Clients read one number: a list of it or a repeat becomes it, once.
    if (bRepeat) {
        return false;
    }
    if (strValue.Find(',') != CByteString::npos) {
        line.strLine = strName;
        line.strLine.Append(": ");
        line.strLine.Append(std::to_string(m_dwContentLength));
        line.strLogged = line.strLine;
    }
    return true;
}

CByteString CResponseHeaderRelay::RewriteLocation(const CByteString& strName,
                                                  CByteString strValue) const {
    // Redirects must name the front server, not the back end's port, and keep
    // a client that came over TLS on it.
    strValue.Replace(kBackendPortText, "");
    if (m_connection.m_bSecure) {
        PromoteToHttps(strValue, m_connection.m_strHost.View());
    }
    CByteString strRebuilt = strName;
    strRebuilt.Append(": ");
    strRebuilt.Append(strValue);
    return strRebuilt;
}

void CResponseHeaderRelay::NoteFraming(const CByteString& strName, const CByteString& strValue) {
    if (strName.CompareNoCase("Transfer-Encoding") == 0 && strValue.CompareNoCase("chunked") == 0) {
        m_bChunked = true;
    }
    if (strName.CompareNoCase("content-length") == 0) {
        uint32_t dwLength = 0;
        if (!ParseContentLengthList(strValue, dwLength) ||
            (m_bContentLengthSeen && dwLength != m_dwContentLength)) {
            m_bContentLengthInvalid = true;
            return;
        }
        m_bContentLengthSeen = true;
        m_dwContentLength = dwLength;
    }
}

bool CResponseHeaderRelay::IsFramingInvalid() const {
    // Chunking frames the body whatever the Content-Length says, and a
    // response without a body needs no framing.
    const bool bNoBodyByStatus =
        m_connection.m_bHeadRequest || m_nStatusCode == 204 || m_nStatusCode == 304;
    return m_bContentLengthInvalid && !m_bChunked && !bNoBodyByStatus;
}

bool CResponseHeaderRelay::WriteBlock(bool bAnswer, bool bConnection) {
    CByteString strBlock;
    strBlock.Reserve(m_nBlockBytes + 32);
    for (const SBlockLine& line : m_lines) {
        if (bConnection || !line.bConnection) {
            strBlock.Append(line.strLine);
            strBlock.Append("\r\n");
        }
    }
    // The kept-alive answer belongs to the final response only.
    const bool bKeepAliveLine = bAnswer && m_connection.m_bKeepAlive;
    if (bKeepAliveLine) {
        strBlock.Append(kKeepAliveHeader);
        strBlock.Append("\r\n");
    }
    strBlock.Append("\r\n");
    if (!m_connection.WriteToClient(strBlock.GetString(),
                                    static_cast<uint32_t>(strBlock.GetLength()))) {
        return false;
    }
    for (const SBlockLine& line : m_lines) {
        if (bConnection || !line.bConnection) {
            m_connection.Log(line.strLogged.View());
        }
    }
    if (bKeepAliveLine) {
        m_connection.Log(kKeepAliveHeader);
    }
    m_connection.Log("");
    return true;
}
