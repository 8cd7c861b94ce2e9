// One request as the Windows web server hands it to an extension: the control
// block, the callbacks behind it, and a record of everything the module did
// through them. The connection id is an index, so a wrong id is caught
// instead of followed.
#pragma once

#include <string>
#include <vector>

#include "HttpExtension.h"
#include "Scenario.h"

class CWinRequest {
public:
    CWinRequest(const SRequestPlan& plan, size_t nIndex);

    CWinRequest(const CWinRequest&) = delete;
    CWinRequest& operator=(const CWinRequest&) = delete;

    // Makes the requests reachable from the callbacks; call before any runs.
    static void Register(std::vector<CWinRequest*> requests);

    EXTENSION_CONTROL_BLOCK m_ecb;
    const SRequestPlan& m_plan;
    DWORD m_dwStatus = 0;

    // What the module did.
    std::string m_strClient;
    unsigned m_nWrites = 0;
    unsigned m_nReadCalls = 0;
    size_t m_nReadBytes = 0;
    // ReadClient calls that gave no byte: the body's end.
    unsigned m_nEmptyReads = 0;
    // Support functions asked for other than HSE_APPEND_LOG_PARAMETER, and
    // what that one appended to the log entry.
    unsigned m_nSupportCalls = 0;
    std::string m_strLogAppended;
    std::vector<std::string> m_violations;

private:
    static CWinRequest* FromConn(HCONN hConn);

    static BOOL WINAPI GetServerVariable(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer,
                                         LPDWORD lpdwSize);
    static BOOL WINAPI WriteClient(HCONN hConn, LPVOID pBuffer, LPDWORD lpdwBytes,
                                   DWORD dwReserved);
    static BOOL WINAPI ReadClient(HCONN hConn, LPVOID lpvBuffer, LPDWORD lpdwSize);
    static BOOL WINAPI ServerSupportFunction(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer,
                                             LPDWORD lpdwSize, LPDWORD lpdwDataType);

    // Mutable copies the control block's text fields point at.
    std::string m_strMethod;
    std::string m_strQuery;
    std::string m_strPath;
    std::string m_strEmpty;
    size_t m_nBodyOffset;
};
