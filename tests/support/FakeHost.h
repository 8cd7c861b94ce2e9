// A host for tests, fuzz targets and the micro-benchmark: a control block whose
// callbacks serve a table of request variables with the real failure
// behaviour, record every client write (and fail the Nth one when told), and
// play back the rest of a posted body.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "HttpExtension.h"

class CFakeHost {
public:
    CFakeHost();
    CFakeHost(const CFakeHost&) = delete;
    CFakeHost& operator=(const CFakeHost&) = delete;

    // A GET of strPath with the given header block (each line ending in CR LF).
    void MakeGet(const std::string& strPath, const std::string& strQuery,
                 const std::string& strAllRaw);

    void SetVariable(const std::string& strName, const std::string& strValue);
    void RemoveVariable(const std::string& strName);
    // Every read of strName fails with dwError (122 also reports a size).
    void FailVariable(const std::string& strName, DWORD dwError);

    // Posted body: strAvailable is already read into lpbData, strRest comes
    // through ReadClient in pieces of at most nReadPiece bytes. cbTotalBytes
    // is the sum unless dwTotalOverride is given.
    void SetBody(const std::string& strAvailable, const std::string& strRest,
                 size_t nReadPiece = 4096);
    void SetTotalBytes(DWORD dwTotal) { m_ecb.cbTotalBytes = dwTotal; }
    void FailReadClient() { m_bFailReadClient = true; }

    // Makes the nth WriteClient call (1-based) fail, and every one after it:
    // a client that has gone stays gone.
    void FailWrite(int nCall) { m_nFailWrite = nCall; }
    // Makes WriteClient report fewer bytes than it was given.
    void ShortWrites() { m_bShortWrites = true; }
    // Counts what is written without keeping it, for the benchmark.
    void DiscardWrites() { m_bDiscardWrites = true; }

    EXTENSION_CONTROL_BLOCK* GetECB() { return &m_ecb; }

    std::string Written() const;
    std::vector<std::string> Writes() const;
    size_t BytesWritten() const;
    bool ClientGone() const;
    int ReadClientCalls() const { return m_nReadClientCalls; }
    // Names asked for, in order.
    std::vector<std::string> VariablesAsked() const { return m_variablesAsked; }
    // What the extension appended to the log entry (HSE_APPEND_LOG_PARAMETER),
    // in order; other support functions are refused.
    std::string LogAppended() const;

private:
    static BOOL WINAPI GetServerVariableThunk(HCONN hConn, LPSTR pszName, LPVOID pBuffer,
                                              LPDWORD pdwSize);
    static BOOL WINAPI WriteClientThunk(HCONN hConn, LPVOID pBuffer, LPDWORD pdwBytes,
                                        DWORD dwReserved);
    static BOOL WINAPI ReadClientThunk(HCONN hConn, LPVOID pBuffer, LPDWORD pdwSize);
    static BOOL WINAPI ServerSupportFunctionThunk(HCONN hConn, DWORD dwRequest, LPVOID pBuffer,
                                                  LPDWORD pdwSize, LPDWORD pdwDataType);

    EXTENSION_CONTROL_BLOCK m_ecb{};
    std::map<std::string, std::string> m_variables;
    std::map<std::string, DWORD> m_failures;
    std::vector<std::string> m_variablesAsked;
    std::string m_strLogAppended;
    std::string m_strAvailable;
    std::string m_strRest;
    size_t m_nRestOffset = 0;
    size_t m_nReadPiece = 4096;
    bool m_bFailReadClient = false;
    int m_nReadClientCalls = 0;
    int m_nFailWrite = 0;
    bool m_bClientGone = false;
    bool m_bShortWrites = false;
    bool m_bDiscardWrites = false;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_writes;
    int m_nWriteCalls = 0;
    size_t m_nBytesWritten = 0;
};
