/*
 * Plays the web server's side of an ISAPI request in memory. The control block carries the
 * object's own address as ConnID, and the static callbacks cast it back to reach the settings and
 * records. A test fills in variables, failures and body first, hands out the block, then looks at
 * what the callbacks kept. Writes and log text are guarded by m_mutex, so they can be read while
 * another thread writes; the variables and the body are used without it and must be in place
 * before the request runs.
 */
#include "FakeHost.h"

#include <algorithm>
#include <cstring>

CFakeHost::CFakeHost() {
    m_ecb.cbSize = sizeof(m_ecb);
    m_ecb.dwVersion = 0x00050000;
    m_ecb.ConnID = this;
    m_ecb.dwHttpStatusCode = 200;  // what hosts start it at
    m_ecb.GetServerVariable = &GetServerVariableThunk;
    m_ecb.WriteClient = &WriteClientThunk;
    m_ecb.ReadClient = &ReadClientThunk;
    m_ecb.ServerSupportFunction = &ServerSupportFunctionThunk;
}

// Goes through SetVariable, which clears failures, so a FailVariable on one of these five names
// has to come after this call.
void CFakeHost::MakeGet(const std::string& strPath, const std::string& strQuery,
                        const std::string& strAllRaw) {
    SetVariable("REQUEST_METHOD", "GET");
    SetVariable("PATH_INFO", strPath);
    SetVariable("QUERY_STRING", strQuery);
    SetVariable("ALL_RAW", strAllRaw);
    SetVariable("CONTENT_LENGTH", "0");
}

void CFakeHost::SetVariable(const std::string& strName, const std::string& strValue) {
    m_variables[strName] = strValue;
    m_failures.erase(strName);
}

void CFakeHost::RemoveVariable(const std::string& strName) {
    // Leaves m_failures alone: a failure set for the name still wins over ERROR_INVALID_INDEX.
    m_variables.erase(strName);
}

void CFakeHost::FailVariable(const std::string& strName, DWORD dwError) {
    m_failures[strName] = dwError;
}

void CFakeHost::SetBody(const std::string& strAvailable, const std::string& strRest,
                        size_t nReadPiece) {
    m_strAvailable = strAvailable;
    m_strRest = strRest;
    m_nRestOffset = 0;
    m_nReadPiece = nReadPiece;
    // Points into the member copy, not the argument, so the block's data lasts until the next
    // SetBody.
    m_ecb.lpbData = reinterpret_cast<LPBYTE>(m_strAvailable.data());
    m_ecb.cbAvailable = static_cast<DWORD>(m_strAvailable.size());
    // Overwrites the total, so SetTotalBytes takes effect only when called after SetBody.
    m_ecb.cbTotalBytes = static_cast<DWORD>(m_strAvailable.size() + m_strRest.size());
}

std::string CFakeHost::Written() const {
    std::lock_guard lock(m_mutex);
    std::string strAll;
    for (const std::string& strWrite : m_writes) {
        strAll += strWrite;
    }
    return strAll;
}

std::vector<std::string> CFakeHost::Writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

size_t CFakeHost::BytesWritten() const {
    std::lock_guard lock(m_mutex);
    return m_nBytesWritten;
}

std::string CFakeHost::LogAppended() const {
    std::lock_guard lock(m_mutex);
    return m_strLogAppended;
}

bool CFakeHost::ClientGone() const {
    std::lock_guard lock(m_mutex);
    return m_bClientGone;
}

BOOL WINAPI CFakeHost::GetServerVariableThunk(HCONN hConn, LPSTR pszName, LPVOID pBuffer,
                                              LPDWORD pdwSize) {
    auto* pHost = static_cast<CFakeHost*>(hConn);
    if (pszName == nullptr || pdwSize == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pHost->m_variablesAsked.emplace_back(pszName);
    if (const auto failure = pHost->m_failures.find(pszName); failure != pHost->m_failures.end()) {
        SetLastError(failure->second);
        return FALSE;
    }
    const auto found = pHost->m_variables.find(pszName);
    if (found == pHost->m_variables.end()) {
        SetLastError(ERROR_INVALID_INDEX);
        return FALSE;
    }
    // The size counts the closing NUL: "GET" needs 4 bytes, and a 3-byte buffer is refused with 4
    // reported back.
    const DWORD dwNeeded = static_cast<DWORD>(found->second.size() + 1);
    if (pBuffer == nullptr || *pdwSize < dwNeeded) {
        *pdwSize = dwNeeded;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(pBuffer, found->second.c_str(), dwNeeded);
    *pdwSize = dwNeeded;
    return TRUE;
}

BOOL WINAPI CFakeHost::WriteClientThunk(HCONN hConn, LPVOID pBuffer, LPDWORD pdwBytes,
                                        DWORD /*dwReserved*/) {
    auto* pHost = static_cast<CFakeHost*>(hConn);
    std::lock_guard lock(pHost->m_mutex);
    const int nCall = ++pHost->m_nWriteCalls;
    // Calls are counted from 1, so the default m_nFailWrite of 0 matches none.
    if (pHost->m_bClientGone || nCall == pHost->m_nFailWrite) {
        pHost->m_bClientGone = true;
        return FALSE;
    }
    DWORD dwTaken = *pdwBytes;
    // Five bytes are taken as 2; a single byte is taken whole, so a caller that loops over the
    // remainder still gets to the end.
    if (pHost->m_bShortWrites && dwTaken > 1) {
        dwTaken /= 2;
    }
    if (!pHost->m_bDiscardWrites) {
        pHost->m_writes.emplace_back(static_cast<const char*>(pBuffer), dwTaken);
    }
    pHost->m_nBytesWritten += dwTaken;
    *pdwBytes = dwTaken;
    return TRUE;
}

BOOL WINAPI CFakeHost::ReadClientThunk(HCONN hConn, LPVOID pBuffer, LPDWORD pdwSize) {
    auto* pHost = static_cast<CFakeHost*>(hConn);
    ++pHost->m_nReadClientCalls;
    if (pHost->m_bFailReadClient) {
        return FALSE;
    }
    const size_t nLeft = pHost->m_strRest.size() - pHost->m_nRestOffset;
    // The smallest of three limits: 10 bytes left, read with a large buffer in pieces of 4, come
    // as 4, 4 and 2. After that each call succeeds with 0 bytes.
    const size_t nCopy = std::min({nLeft, static_cast<size_t>(*pdwSize), pHost->m_nReadPiece});
    std::memcpy(pBuffer, pHost->m_strRest.data() + pHost->m_nRestOffset, nCopy);
    pHost->m_nRestOffset += nCopy;
    *pdwSize = static_cast<DWORD>(nCopy);
    return TRUE;
}

BOOL WINAPI CFakeHost::ServerSupportFunctionThunk(HCONN hConn, DWORD dwRequest, LPVOID pBuffer,
                                                  LPDWORD /*pdwSize*/, LPDWORD /*pdwDataType*/) {
    auto* pHost = static_cast<CFakeHost*>(hConn);
    if (dwRequest != HSE_APPEND_LOG_PARAMETER || pBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(pHost->m_mutex);
    pHost->m_strLogAppended += static_cast<const char*>(pBuffer);
    return TRUE;
}
