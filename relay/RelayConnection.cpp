#include "RelayConnection.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Constants.h"
#include "CredentialMask.h"
#include "HeaderLine.h"
#include "Http1.h"
#include "LogFile.h"
#include "LogLocation.h"
#include "RequestBuilder.h"

namespace {
// What the host answers for a request the relay refuses before sending it.
constexpr DWORD kStatusBadRequest = 400;
constexpr DWORD kStatusTargetTooLong = 414;
constexpr DWORD kStatusHeadersTooLarge = 431;

// cbTotalBytes of a body whose length the host does not know (a chunked
// upload): ReadClient gives it until it gives no more.
constexpr DWORD kUnknownBodyLength = 0xFFFFFFFF;

// Room before a chunk's data for its size line: eight hex digits and CR LF.
constexpr size_t kChunkHeadRoom = 16;

// A failure's text for the server's log, and the system's error text in it.
constexpr size_t kFailureTextSize = 256;
constexpr size_t kErrorTextSize = 160;

bool IsReadOrMissing(EVariable eVariable) {
    return eVariable == EVariable::Read || eVariable == EVariable::Missing;
}
}  // namespace

bool CRelayConnection::ReadRequest(SForwardedRequest& request) {
    bool bUsableLength = false;
    request.dwContentLength = ReadContentLength(bUsableLength);
    const bool bUnknownLength = m_pECB->cbTotalBytes == kUnknownBodyLength && !bUsableLength;
    // The request line first: the header block's reading of persistence
    // depends on the client's HTTP version.
    bool bHeadersRead = false;
    if (!ReadRequestLine(request.strLine) ||
        !ReadRequestHeaders(request.strHeaders, request.dwContentLength != 0 || bUnknownLength,
                            bHeadersRead)) {
        return false;
    }
    // A chunked upload reaches an extension decoded, so it goes on in chunks
    // of the relay's own, whatever the host says of its length.
    if (bUnknownLength ||
        (bHeadersRead && CRequestBuilder::HasChunkedTransferEncoding(request.strHeaders.View()))) {
        request.eFraming = EPostedFraming::Chunked;
    } else if (request.dwContentLength != 0) {
        request.eFraming = EPostedFraming::Counted;
    }
    m_bSecure = ReadIsSecure();
    if (bHeadersRead) {
        PrepareHeaderBlock(request.strHeaders, request.eFraming);
    }
    return true;
}

EVariable CRelayConnection::ReadVariable(const char* pszName, char* pBuffer, uint32_t dwSize,
                                         CByteString& strValue) {
    // The interface takes the name as a mutable string.
    char szName[32];
    std::strncpy(szName, pszName, sizeof(szName) - 1);
    szName[sizeof(szName) - 1] = '\0';

    DWORD dwLength = dwSize;
    if (!m_pECB->GetServerVariable(m_pECB->ConnID, szName, pBuffer, &dwLength)) {
        switch (GetLastError()) {
            case ERROR_INVALID_INDEX:
                return EVariable::Missing;
            case ERROR_INSUFFICIENT_BUFFER:
                return EVariable::TooLarge;
            default:
                return EVariable::Failed;
        }
    }
    // Take no byte the host did not write, even if it reports a larger size.
    const size_t nWritten = std::min<size_t>(dwLength, dwSize);
    strValue = CByteString(pBuffer, strnlen(pBuffer, nWritten));
    return EVariable::Read;
}

uint32_t CRelayConnection::ReadContentLength(bool& bUsable) {
    char szLength[kContentLengthBufferSize];
    CByteString strLength;
    bUsable = false;
    if (ReadVariable("CONTENT_LENGTH", szLength, sizeof(szLength), strLength) != EVariable::Read) {
        return 0;
    }
    uint32_t dwPlain = 0;
    bUsable = ParseContentLength(strLength, dwPlain);
    return CByteString::ParseDecimal(strLength.View());
}

bool CRelayConnection::ReadRequestLine(CByteString& strLine) {
    // A value that does not fit is never forwarded cut short.
    CByteString strMethod;
    CByteString strPath;
    CByteString strQuery;
    if (!ReadMethod(strMethod) || !ReadTarget(strPath, strQuery)) {
        return false;
    }
    if (!CHttp1::IsToken(strMethod.View())) {
        m_pECB->dwHttpStatusCode = kStatusBadRequest;
        return false;
    }
    m_bHttp10 = ReadIsHttp10();
    m_bHeadRequest = strMethod.View() == "HEAD";
    strLine = CRequestBuilder::BuildRequestLine(strMethod.View(), strPath.View(), strQuery.View(),
                                                m_bHttp10);
    return true;
}

bool CRelayConnection::ReadMethod(CByteString& strMethod) {
    // A method is required.
    char szMethod[kMethodBufferSize] = {};
    const EVariable eMethod = ReadVariable("REQUEST_METHOD", szMethod, sizeof(szMethod), strMethod);
    if (eMethod == EVariable::TooLarge) {
        m_pECB->dwHttpStatusCode = kStatusBadRequest;
    }
    return eMethod == EVariable::Read;
}

bool CRelayConnection::ReadTarget(CByteString& strPath, CByteString& strQuery) {
    // A path or query the host does not have is empty.
    char szPath[kPathInfoBufferSize] = {};
    char szQuery[kQueryStringBufferSize] = {};
    const EVariable ePath = ReadVariable("PATH_INFO", szPath, sizeof(szPath), strPath);
    const EVariable eQuery = ReadVariable("QUERY_STRING", szQuery, sizeof(szQuery), strQuery);
    if (ePath == EVariable::TooLarge || eQuery == EVariable::TooLarge) {
        m_pECB->dwHttpStatusCode = kStatusTargetTooLong;
        return false;
    }
    return IsReadOrMissing(ePath) && IsReadOrMissing(eQuery);
}

bool CRelayConnection::ReadIsHttp10() {
    // A host that does not say counts as HTTP/1.1.
    char szProtocol[kServerProtocolBufferSize] = {};
    CByteString strProtocol;
    return ReadVariable("SERVER_PROTOCOL", szProtocol, sizeof(szProtocol), strProtocol) ==
               EVariable::Read &&
           strProtocol.CompareNoCase("HTTP/1.0") == 0;
}

bool CRelayConnection::ReadIsSecure() {
    char szHttps[kHttpsBufferSize] = {};
    CByteString strHttps;
    return ReadVariable("HTTPS", szHttps, sizeof(szHttps), strHttps) == EVariable::Read &&
           strHttps.CompareNoCase("on") == 0;
}

bool CRelayConnection::ReadRequestHeaders(CByteString& strHeaders, bool bHasBody, bool& bRead) {
    char szHeaders[kAllRawBufferSize];
    strHeaders.Empty();
    bRead = false;
    switch (ReadVariable("ALL_RAW", szHeaders, sizeof(szHeaders), strHeaders)) {
        case EVariable::Read:
            bRead = true;
            return true;
        case EVariable::TooLarge:
            // Forwarding without the client's headers would let the back end
            // read the body as a request of its own.
            Log("Insufficient Buffer size");
            m_pECB->dwHttpStatusCode = kStatusHeadersTooLarge;
            return false;
        case EVariable::Missing:
            Log("Invalid index");
            break;
        case EVariable::Failed:
            if (GetLastError() == ERROR_INVALID_PARAMETER) {
                Log("Invalid Parameter");
            }
            break;
    }
    // Without headers the back end cannot frame a body, and whether the
    // client asked to close is unknown, so its connection is not kept.
    strHeaders = "\r\n";
    return !bHasBody;
}

void CRelayConnection::PrepareHeaderBlock(CByteString& strHeaders, EPostedFraming eFraming) {
    // A last line without its line end would swallow the blank line.
    if (!strHeaders.IsEmpty() && !strHeaders.View().ends_with("\r\n")) {
        strHeaders.Append("\r\n");
    }
    // "close" wins over a keep-alive line, which still goes.
    const bool bClose = CRequestBuilder::HasCloseOption(strHeaders.View());
    const bool bKeepAliveLine = CRequestBuilder::RemoveKeepAliveLines(strHeaders) != 0;
    m_bKeepAlive = bKeepAliveLine && !bClose;
    m_bPersistent = CHttp1::IsPersistent(m_bHttp10, bClose, bKeepAliveLine);
    // The relay cannot carry another protocol after a 101, so the back end
    // answers the plain request instead.
    CRequestBuilder::RemoveHeader(strHeaders, "Upgrade");
    CRequestBuilder::RemoveHeader(strHeaders, "HTTP2-Settings");
    if (eFraming == EPostedFraming::Chunked) {
        // The chunks are the body's only framing: a Content-Length beside
        // them would let the back end read the body another way.
        CRequestBuilder::RemoveHeader(strHeaders, "Content-Length");
        if (!CRequestBuilder::HasChunkedTransferEncoding(strHeaders.View())) {
            strHeaders.Append("Transfer-Encoding: chunked\r\n");
        }
    }
    m_strHost = CByteString(CRequestBuilder::HeaderValue(strHeaders.View(), "Host"));
    Log(CCredentialMask::MaskBlock(strHeaders).View());
    strHeaders.Append("\r\n");
}

void CRelayConnection::OpenBackend(CBackendConnector& connector) {
    CloseBackend();
    m_hSocket = connector.Open();
    if (m_hSocket == INVALID_SOCKET) {
        m_nOpenError = CSocketPlatform::GetLastSocketError();
        m_pszOpenStep = connector.FailedStep();
    }
}

bool CRelayConnection::SendRequest(const SForwardedRequest& request) {
    // An unreachable back end shows when the header block cannot be sent.
    SendToBackend(request.strLine.GetString(), request.strLine.GetLength());
    return SendToBackend(request.strHeaders.GetString(), request.strHeaders.GetLength());
}

EPostedBody CRelayConnection::SendPostedBody(EPostedFraming eFraming) {
    if (eFraming == EPostedFraming::Chunked) {
        return SendChunkedBody();
    }
    const uint32_t dwTotal = m_pECB->cbTotalBytes;
    // DWORD is unsigned long on Windows, so name the type.
    const uint32_t dwAvailable = std::min<uint32_t>(m_pECB->cbAvailable, dwTotal);
    if (dwAvailable != 0 &&
        !SendToBackend(reinterpret_cast<const char*>(m_pECB->lpbData), dwAvailable)) {
        return EPostedBody::BackendFailed;
    }
    return SendBodyFromHost(dwTotal - dwAvailable);
}

EPostedBody CRelayConnection::SendBodyFromHost(uint32_t dwRemaining) {
    // The rest of the body is still with the host.
    if (dwRemaining == 0) {
        return EPostedBody::Sent;
    }
    std::vector<char> block(std::min(dwRemaining, kPostedBlockSize));
    while (dwRemaining != 0) {
        DWORD dwRead = std::min<uint32_t>(dwRemaining, static_cast<uint32_t>(block.size()));
        if (m_pECB->ReadClient == nullptr ||
            !m_pECB->ReadClient(m_pECB->ConnID, block.data(), &dwRead) || dwRead == 0 ||
            dwRead > block.size()) {
            return EPostedBody::HostFailed;
        }
        if (!SendToBackend(block.data(), dwRead)) {
            return EPostedBody::BackendFailed;
        }
        dwRemaining -= std::min<uint32_t>(dwRead, dwRemaining);
    }
    return EPostedBody::Sent;
}

EPostedBody CRelayConnection::SendChunkedBody() {
    std::vector<char> chunk(kChunkHeadRoom + kPostedBlockSize + 2);
    char* const pData = chunk.data() + kChunkHeadRoom;
    // The host's read-ahead first, then what ReadClient gives until it gives
    // nothing: each piece one chunk.
    const uint32_t dwAvailable = m_pECB->lpbData == nullptr ? 0 : m_pECB->cbAvailable;
    for (uint32_t dwAt = 0; dwAt < dwAvailable;) {
        const uint32_t dwPiece = std::min(dwAvailable - dwAt, kPostedBlockSize);
        std::memcpy(pData, m_pECB->lpbData + dwAt, dwPiece);
        if (!SendChunk(chunk, dwPiece)) {
            return EPostedBody::BackendFailed;
        }
        dwAt += dwPiece;
    }
    for (;;) {
        DWORD dwRead = kPostedBlockSize;
        if (m_pECB->ReadClient == nullptr || !m_pECB->ReadClient(m_pECB->ConnID, pData, &dwRead) ||
            dwRead > kPostedBlockSize) {
            return EPostedBody::HostFailed;
        }
        if (dwRead == 0) {
            break;
        }
        if (!SendChunk(chunk, dwRead)) {
            return EPostedBody::BackendFailed;
        }
    }
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    return SendToBackend(kLastChunk.data(), kLastChunk.size()) ? EPostedBody::Sent
                                                               : EPostedBody::BackendFailed;
}

bool CRelayConnection::SendChunk(std::vector<char>& chunk, uint32_t dwLength) {
    // The size line goes right before the data, so the chunk leaves in one send.
    char szSize[kChunkHeadRoom];
    const int nSize = std::snprintf(szSize, sizeof(szSize), "%X\r\n", dwLength);
    char* const pStart = chunk.data() + kChunkHeadRoom - nSize;
    std::memcpy(pStart, szSize, static_cast<size_t>(nSize));
    std::memcpy(chunk.data() + kChunkHeadRoom + dwLength, "\r\n", 2);
    return SendToBackend(pStart, static_cast<size_t>(nSize) + dwLength + 2);
}

void CRelayConnection::AbandonPostedBody() {
    m_bKeepAlive = false;
    m_bPersistent = false;
    if (m_hSocket != INVALID_SOCKET) {
        CSocketPlatform::Shutdown(m_hSocket, SD_SEND);
    }
}

bool CRelayConnection::SendToBackend(const char* pBytes, size_t nLength) {
    if (nLength > INT_MAX) {
        return false;
    }
    const int nLengthAsked = static_cast<int>(nLength);
    if (CSocketPlatform::Send(m_hSocket, pBytes, nLengthAsked) == nLengthAsked) {
        return true;
    }
    m_nTransferError = CSocketPlatform::GetLastSocketError();
    return false;
}

int CRelayConnection::ReceiveFromBackend(char* pBuffer, size_t nSize) {
    if (m_hSocket == INVALID_SOCKET) {
        return -1;
    }
    return CSocketPlatform::Receive(m_hSocket, pBuffer,
                                    static_cast<int>(std::min<size_t>(nSize, INT_MAX)));
}

ELineEnd CRelayConnection::ReceiveLine(CByteString& strLine) {
    strLine.Empty();
    if (m_hSocket == INVALID_SOCKET) {
        return ELineEnd::Closed;
    }
    // One byte per call: nothing past the line is taken from the socket.
    for (;;) {
        char ch;
        const int nReceived = CSocketPlatform::Receive(m_hSocket, &ch, 1);
        if (nReceived <= 0) {
            m_nTransferError = nReceived < 0 ? CSocketPlatform::GetLastSocketError() : 0;
            CloseAfterStreamEnd();
            return nReceived == 0 ? ELineEnd::Closed : ELineEnd::Failed;
        }
        if (ch == '\n' && !strLine.IsEmpty() && strLine.View().back() == '\r') {
            strLine.Truncate(strLine.GetLength() - 1);
            return ELineEnd::Complete;
        }
        // Room for the line's own CR, which only the LF after it removes.
        if (strLine.GetLength() >= kMaxLineLength + (ch == '\r' ? 1 : 0)) {
            CloseAfterStreamEnd();
            return ELineEnd::TooLong;
        }
        strLine.AppendChar(ch);
    }
}

bool CRelayConnection::WriteToClient(const char* pBytes, uint32_t dwLength) {
    DWORD dwWritten = dwLength;
    const bool bWritten =
        m_pECB->WriteClient(m_pECB->ConnID, const_cast<char*>(pBytes), &dwWritten, 0) != FALSE;
    // A synchronous write takes every byte; anything less loses data.
    return bWritten && dwWritten == dwLength;
}

bool CRelayConnection::WriteLineToClient(const CByteString& strText) {
    CByteString strLine;
    strLine.Reserve(strText.GetLength() + 2);
    strLine.Append(strText);
    strLine.Append("\r\n");
    return WriteToClient(strLine.GetString(), static_cast<uint32_t>(strLine.GetLength()));
}

bool CRelayConnection::RelayLineToClient(const CByteString& strLine, std::string_view logged) {
    if (!WriteLineToClient(strLine)) {
        return false;
    }
    Log(logged);
    return true;
}

void CRelayConnection::Log(std::string_view text) {
    CLogFile::AppendEntry(GetRelayLogPath(), text);
}

void CRelayConnection::TellBackendFailure(const char* pszWhat, int nError) {
    if (m_pECB->ServerSupportFunction == nullptr) {
        return;
    }
    char szText[kFailureTextSize];
    if (nError != 0) {
        char szError[kErrorTextSize];
        CSocketPlatform::ErrorText(nError, szError, sizeof(szError));
        std::snprintf(szText, sizeof(szText), "%s: %s (%d)", pszWhat,
                      szError[0] != '\0' ? szError : "socket error", nError);
    } else {
        std::snprintf(szText, sizeof(szText), "%s", pszWhat);
    }
    DWORD dwSize = static_cast<DWORD>(std::strlen(szText));
    // Nothing more can be done when the host refuses it.
    (void)m_pECB->ServerSupportFunction(m_pECB->ConnID, HSE_APPEND_LOG_PARAMETER, szText, &dwSize,
                                        nullptr);
}

void CRelayConnection::TellSendFailure() {
    if (m_pszOpenStep != nullptr) {
        char szWhat[64];
        std::snprintf(szWhat, sizeof(szWhat), "backend %s failed", m_pszOpenStep);
        TellBackendFailure(szWhat, m_nOpenError);
        return;
    }
    TellBackendFailure(CSocketPlatform::IsTimeout(m_nTransferError) ? "backend send timed out"
                                                                    : "backend send failed",
                       m_nTransferError);
}

void CRelayConnection::TellNoAnswer(ELineEnd eEnd) {
    if (eEnd == ELineEnd::Closed) {
        TellBackendFailure("backend closed the connection before answering", 0);
    } else if (CSocketPlatform::IsTimeout(m_nTransferError)) {
        TellBackendFailure("backend answer timed out", m_nTransferError);
    } else {
        TellBackendFailure("backend receive failed", m_nTransferError);
    }
}

void CRelayConnection::CloseBackend() {
    if (m_hSocket != INVALID_SOCKET) {
        CSocketPlatform::Shutdown(m_hSocket, SD_BOTH);
        CloseAfterStreamEnd();
    }
}

void CRelayConnection::CloseAfterStreamEnd() {
    if (m_hSocket != INVALID_SOCKET) {
        CSocketPlatform::Close(m_hSocket);
        m_hSocket = INVALID_SOCKET;
    }
}
