// The extension interface between a web server and a module it loads, as the
// server publishes it: the control block of one request, the version record and
// the status values. On Windows the layout matches the real host's; elsewhere
// the same definitions let a host of our own load the module.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdint>

typedef uint32_t DWORD;  // 32 bits on every platform, as on Windows
typedef DWORD* LPDWORD;
typedef int BOOL;
typedef char CHAR;
typedef char* LPSTR;
typedef unsigned char BYTE;
typedef BYTE* LPBYTE;
typedef void* LPVOID;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define WINAPI

// Last-error codes a host sets when GetServerVariable fails.
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_INDEX 1413
#endif

typedef LPVOID HCONN;

#define HSE_VERSION_MAJOR 4
#define HSE_VERSION_MINOR 0
#define HSE_LOG_BUFFER_LEN 80
#define HSE_MAX_EXT_DLL_NAME_LEN 256

#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2
#define HSE_STATUS_PENDING 3
#define HSE_STATUS_ERROR 4

// ServerSupportFunction requests. HSE_APPEND_LOG_PARAMETER: lpvBuffer is a
// zero-terminated string the server appends to its log entry for the request
// (why a request failed, say).
#ifndef HSE_APPEND_LOG_PARAMETER
#define HSE_APPEND_LOG_PARAMETER 1003
#endif

typedef struct _HSE_VERSION_INFO {
    DWORD dwExtensionVersion;
    CHAR lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO, *LPHSE_VERSION_INFO;

typedef struct _EXTENSION_CONTROL_BLOCK {
    DWORD cbSize;
    DWORD dwVersion;
    HCONN ConnID;
    DWORD dwHttpStatusCode;
    CHAR lpszLogData[HSE_LOG_BUFFER_LEN];
    LPSTR lpszMethod;
    LPSTR lpszQueryString;
    LPSTR lpszPathInfo;
    LPSTR lpszPathTranslated;
    DWORD cbTotalBytes;
    DWORD cbAvailable;
    LPBYTE lpbData;
    LPSTR lpszContentType;

    BOOL(WINAPI* GetServerVariable)
    (HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize);
    BOOL(WINAPI* WriteClient)(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
    BOOL(WINAPI* ReadClient)(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
    BOOL(WINAPI* ServerSupportFunction)
    (HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD lpdwSize, LPDWORD lpdwDataType);
} EXTENSION_CONTROL_BLOCK, *LPEXTENSION_CONTROL_BLOCK;

// The three entry points a module exports.
typedef BOOL(WINAPI* PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO* pVer);
typedef DWORD(WINAPI* PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK* pECB);
typedef BOOL(WINAPI* PFN_TERMINATEEXTENSION)(DWORD dwFlags);

#ifndef _WIN32
// The thread's last error. Windows keeps it in the thread; here one per-thread
// slot lives in a small shared library that the host and the module both load,
// so a host sets it in a callback and the module reads it after the call.
extern "C" {
__attribute__((visibility("default"))) void SetLastError(DWORD dwErrCode);
__attribute__((visibility("default"))) DWORD GetLastError(void);
}
#endif
