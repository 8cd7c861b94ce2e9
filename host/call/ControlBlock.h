// The EXTENSION_CONTROL_BLOCK of one request and the host callbacks behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ClientChannel.h"
#include "HttpExtension.h"
#include "Request.h"

namespace host {

struct SConnectionInfo {
    std::string strRemoteAddress;
    unsigned short nRemotePort = 0;
    std::string strLocalAddress;
    unsigned short nLocalPort = 0;
    // TLS: the cipher's secret bits and the server key's bits; 0 on plain HTTP.
    bool bSecure = false;
    unsigned nCipherBits = 0;
    unsigned nServerKeyBits = 0;
};

class CControlBlock {
public:
    CControlBlock(const SRequest& request, const SConnectionInfo& connection,
                  CClientChannel& channel, size_t nReadAhead);
    CControlBlock(const CControlBlock&) = delete;
    CControlBlock& operator=(const CControlBlock&) = delete;

    EXTENSION_CONTROL_BLOCK* Get() { return &m_ecb; }

    // A callback failed for want of memory: the request ends with the call.
    bool OutOfMemory() const { return m_bOutOfMemory; }

    // What the extension appended to the request's log entry
    // (HSE_APPEND_LOG_PARAMETER), taken once the call is over.
    std::string TakeLogParameter() { return std::move(m_strLogParameter); }
    // Bytes of it kept; the rest of a longer one is dropped.
    static constexpr size_t kMaxLogParameter = 1024;

    // The value of a request variable; nothing for an unknown name.
    std::optional<std::string> Variable(const char* pszName) const;
    // The same for a variable that is a field as it stands (and a header sent
    // once), seen where it is; nothing for the others, and for an unknown name.
    std::optional<std::string_view> VariableView(const char* pszName) const;

private:
    BOOL GetVariable(LPSTR pszName, LPVOID pBuffer, LPDWORD pdwSize);
    BOOL Write(LPVOID pBuffer, LPDWORD pdwBytes);
    BOOL Read(LPVOID pBuffer, LPDWORD pdwSize);
    BOOL SupportFunction(DWORD dwRequest, LPVOID pBuffer, LPDWORD pdwSize);

    // Runs a callback's work on its block, turning what it throws into FALSE.
    template <typename F>
    static BOOL Guarded(HCONN hConn, F&& fnCall);
    static BOOL WINAPI GetServerVariableCallback(HCONN hConn, LPSTR pszName, LPVOID pBuffer,
                                                 LPDWORD pdwSize);
    static BOOL WINAPI WriteClientCallback(HCONN hConn, LPVOID pBuffer, LPDWORD pdwBytes,
                                           DWORD dwReserved);
    static BOOL WINAPI ReadClientCallback(HCONN hConn, LPVOID pBuffer, LPDWORD pdwSize);
    static BOOL WINAPI ServerSupportFunctionCallback(HCONN hConn, DWORD dwRequest, LPVOID pBuffer,
                                                     LPDWORD pdwSize, LPDWORD pdwDataType);

    const SRequest& m_request;
    const SConnectionInfo& m_connection;
    CClientChannel& m_channel;
    // Writable copies: the control block's text members are not const.
    std::string m_strMethod;
    std::string m_strQuery;
    std::string m_strPath;
    std::string m_strPathTranslated;
    std::string m_strContentType;
    EXTENSION_CONTROL_BLOCK m_ecb{};
    bool m_bOutOfMemory = false;
    std::string m_strLogParameter;
};

}  // namespace host
