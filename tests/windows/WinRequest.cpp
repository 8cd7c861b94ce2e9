/*
 * Plays the web server's side of the extension interface from a request plan. The constructor
 * fills the control block, and Register publishes the table through which the static callbacks
 * find their request again from the connection id. The callbacks answer from the plan and record
 * the calls in the request's own members. Each request is meant to be driven by one thread, since
 * its counters and strings have no lock.
 */
#include "WinRequest.h"

#include <algorithm>
#include <cstring>

namespace {
// Read-only once the requests start, so the callbacks need no lock.
std::vector<CWinRequest*> g_requests;

// A variable missing from the plan becomes empty text here, while GetServerVariable reports it as
// an error. Planned failures are not looked at, so a variable that fails in the callback can still
// show its value in the control block.
std::string VariableOr(const SRequestPlan& plan, const char* pszName) {
    const auto it = plan.variables.find(pszName);
    return it == plan.variables.end() ? std::string() : it->second;
}
}  // namespace

// The plan is kept by reference and must outlive the request. nIndex must be the request's
// position in the table given to Register, or the callbacks would reach another request.
CWinRequest::CWinRequest(const SRequestPlan& plan, size_t nIndex)
    : m_plan(plan),
      m_strMethod(VariableOr(plan, "REQUEST_METHOD")),
      m_strQuery(VariableOr(plan, "QUERY_STRING")),
      m_strPath(VariableOr(plan, "PATH_INFO")),
      m_nBodyOffset(std::min<size_t>(plan.dwAvailable, plan.strBody.size())) {
    std::memset(&m_ecb, 0, sizeof(m_ecb));
    m_ecb.cbSize = sizeof(m_ecb);
    m_ecb.dwVersion = MAKELONG(HSE_VERSION_MINOR, HSE_VERSION_MAJOR);
    // One is added so that a null id never names a request: index 0 becomes id 1, which FromConn
    // maps back to g_requests[0].
    m_ecb.ConnID = reinterpret_cast<HCONN>(nIndex + 1);
    m_ecb.dwHttpStatusCode = 200;
    // These fields point into this object's own strings, which is why it cannot be copied.
    m_ecb.lpszMethod = m_strMethod.data();
    m_ecb.lpszQueryString = m_strQuery.data();
    m_ecb.lpszPathInfo = m_strPath.data();
    m_ecb.lpszPathTranslated = m_strEmpty.data();
    m_ecb.lpszContentType = m_strEmpty.data();
    m_ecb.cbTotalBytes =
        plan.bTotalGiven ? plan.dwTotalBytes : static_cast<DWORD>(plan.strBody.size());
    // With a 10-byte body and dwAvailable 4, the module finds 4 bytes here and the offset starts
    // at 4, leaving 6 for ReadClient. A dwAvailable beyond the body was already cut to the body's
    // length.
    m_ecb.cbAvailable = static_cast<DWORD>(m_nBodyOffset);
    m_ecb.lpbData = reinterpret_cast<LPBYTE>(const_cast<char*>(plan.strBody.data()));
    m_ecb.GetServerVariable = &CWinRequest::GetServerVariable;
    m_ecb.WriteClient = &CWinRequest::WriteClient;
    m_ecb.ReadClient = &CWinRequest::ReadClient;
    m_ecb.ServerSupportFunction = &CWinRequest::ServerSupportFunction;
}

void CWinRequest::Register(std::vector<CWinRequest*> requests) {
    g_requests = std::move(requests);
}

// With three requests, ids 1 to 3 are found; 0, 4 and above give null, which each callback turns
// into an error.
CWinRequest* CWinRequest::FromConn(HCONN hConn) {
    const auto nId = reinterpret_cast<uintptr_t>(hConn);
    return nId >= 1 && nId <= g_requests.size() ? g_requests[nId - 1] : nullptr;
}

// The size counts the terminating zero: "GET" needs 4, so a buffer of 3 fails with 4 stored in
// *lpdwSize. A null buffer with size 0 passes the argument check and thus serves to ask for the
// size.
BOOL WINAPI CWinRequest::GetServerVariable(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer,
                                           LPDWORD lpdwSize) {
    CWinRequest* pRequest = FromConn(hConn);
    if (pRequest == nullptr || lpszVariableName == nullptr || lpdwSize == nullptr ||
        (lpvBuffer == nullptr && *lpdwSize != 0)) {
        if (pRequest != nullptr) {
            pRequest->m_violations.push_back("GetServerVariable with a bad argument");
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SRequestPlan& plan = pRequest->m_plan;
    // Looked up before the values, so a planned failure wins when the same name also has a value.
    if (const auto failure = plan.failures.find(lpszVariableName); failure != plan.failures.end()) {
        SetLastError(failure->second);
        return FALSE;
    }
    const auto it = plan.variables.find(lpszVariableName);
    if (it == plan.variables.end()) {
        SetLastError(ERROR_INVALID_INDEX);
        return FALSE;
    }
    const DWORD dwNeeded = static_cast<DWORD>(it->second.size() + 1);
    if (*lpdwSize < dwNeeded) {
        // The host says how much it would take, and writes nothing.
        *lpdwSize = dwNeeded;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpvBuffer, it->second.c_str(), dwNeeded);
    *lpdwSize = dwNeeded;
    return TRUE;
}

BOOL WINAPI CWinRequest::WriteClient(HCONN hConn, LPVOID pBuffer, LPDWORD lpdwBytes,
                                     DWORD dwReserved) {
    CWinRequest* pRequest = FromConn(hConn);
    if (pRequest == nullptr || lpdwBytes == nullptr || (pBuffer == nullptr && *lpdwBytes != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Counted before the failure check, so nFailingWrite 1 means the first call, and 0 matches
    // none. Only that one call fails, and its bytes are not added to m_strClient; later writes are
    // accepted again.
    ++pRequest->m_nWrites;
    if (dwReserved != 0) {
        pRequest->m_violations.push_back("WriteClient not synchronous");
    }
    if (pRequest->m_nWrites == pRequest->m_plan.nFailingWrite) {
        // The client has gone.
        SetLastError(ERROR_NETNAME_DELETED);
        return FALSE;
    }
    pRequest->m_strClient.append(static_cast<const char*>(pBuffer), *lpdwBytes);
    return TRUE;
}

BOOL WINAPI CWinRequest::ReadClient(HCONN hConn, LPVOID lpvBuffer, LPDWORD lpdwSize) {
    CWinRequest* pRequest = FromConn(hConn);
    if (pRequest == nullptr || lpdwSize == nullptr || lpvBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ++pRequest->m_nReadCalls;
    // The first empty read is allowed, as a module may need it to find the end; a further call is
    // recorded but still answered.
    if (pRequest->m_nEmptyReads != 0) {
        pRequest->m_violations.push_back("ReadClient after the body's end");
    }
    // The subtraction cannot wrap, because the offset starts no higher than the body's size and
    // grows by at most what is left. With 6 bytes left, a piece limit of 4 and a large buffer, the
    // calls give 4, 2 and then 0.
    const std::string& strBody = pRequest->m_plan.strBody;
    // A host hands over what has arrived, which may be less than asked for;
    // nothing left reads as TRUE with zero bytes, which is how a body of
    // unknown length ends.
    const size_t nGiven = std::min<size_t>(
        {*lpdwSize, pRequest->m_plan.dwReadPiece, strBody.size() - pRequest->m_nBodyOffset});
    std::memcpy(lpvBuffer, strBody.data() + pRequest->m_nBodyOffset, nGiven);
    pRequest->m_nBodyOffset += nGiven;
    pRequest->m_nReadBytes += nGiven;
    pRequest->m_nEmptyReads += nGiven == 0 ? 1 : 0;
    *lpdwSize = static_cast<DWORD>(nGiven);
    return TRUE;
}

// Log text is read up to its zero byte, and repeated calls are joined with nothing between them.
// Other requests, and a log request with a null buffer, are counted and refused.
BOOL WINAPI CWinRequest::ServerSupportFunction(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer,
                                               LPDWORD /*lpdwSize*/, LPDWORD /*lpdwDataType*/) {
    CWinRequest* pRequest = FromConn(hConn);
    // As IIS: the text goes to the request's log entry.
    if (pRequest != nullptr && dwHSERequest == HSE_APPEND_LOG_PARAMETER && lpvBuffer != nullptr) {
        pRequest->m_strLogAppended += static_cast<const char*>(lpvBuffer);
        return TRUE;
    }
    if (pRequest != nullptr) {
        ++pRequest->m_nSupportCalls;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
