// Extensions written in the host's tests: entry points that write, read the
// body, fail or take their time, handed to the host as function pointers.
#pragma once

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "HttpExtension.h"

namespace host::test {

inline bool WriteAll(EXTENSION_CONTROL_BLOCK* pECB, std::string_view str) {
    DWORD dwBytes = static_cast<DWORD>(str.size());
    return pECB->WriteClient(pECB->ConnID, const_cast<char*>(str.data()), &dwBytes, 0) &&
           dwBytes == str.size();
}

// A counted answer with the given status line and body.
inline std::string Answer(std::string_view strBody, std::string_view strStatus = "200 OK") {
    return "HTTP/1.1 " + std::string(strStatus) +
           "\r\nContent-Length: " + std::to_string(strBody.size()) + "\r\n\r\n" +
           std::string(strBody);
}

// The body as an extension sees it: the read-ahead, then ReadClient to its
// end in pieces of nPiece, with a pause before each read. False when a read
// failed or the body ended early.
inline bool ReadBody(EXTENSION_CONTROL_BLOCK* pECB, std::string& strBody, size_t nPiece = 16384,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    strBody.assign(reinterpret_cast<const char*>(pECB->lpbData), pECB->cbAvailable);
    std::string strPiece(nPiece, '\0');
    while (strBody.size() < pECB->cbTotalBytes) {
        if (pause.count() > 0) {
            std::this_thread::sleep_for(pause);
        }
        DWORD dwSize = static_cast<DWORD>(strPiece.size());
        if (!pECB->ReadClient(pECB->ConnID, strPiece.data(), &dwSize) || dwSize == 0) {
            return false;
        }
        strBody.append(strPiece.data(), dwSize);
    }
    return true;
}

// Answers with the body it read, and keeps the connection.
inline DWORD WINAPI EchoBody(EXTENSION_CONTROL_BLOCK* pECB) {
    std::string strBody;
    if (!ReadBody(pECB, strBody)) {
        return HSE_STATUS_ERROR;
    }
    return WriteAll(pECB, Answer(strBody)) ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : HSE_STATUS_ERROR;
}

// The same, reading 1,000 bytes each 2 ms: the client's sending waits for it.
inline DWORD WINAPI EchoBodySlowly(EXTENSION_CONTROL_BLOCK* pECB) {
    std::string strBody;
    if (!ReadBody(pECB, strBody, 1000, std::chrono::milliseconds(2))) {
        return HSE_STATUS_ERROR;
    }
    return WriteAll(pECB, Answer(strBody)) ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : HSE_STATUS_ERROR;
}

// Answers without reading the body, and keeps the connection if it may.
inline DWORD WINAPI IgnoresTheBody(EXTENSION_CONTROL_BLOCK* pECB) {
    return WriteAll(pECB, Answer("ignored")) ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : HSE_STATUS_ERROR;
}

// Fails with nothing written: the host answers for it.
inline DWORD WINAPI FailsSilently(EXTENSION_CONTROL_BLOCK*) {
    return HSE_STATUS_ERROR;
}

// Answers with the path it was given, reading no body, and keeps the connection.
inline DWORD WINAPI EchoPath(EXTENSION_CONTROL_BLOCK* pECB) {
    return WriteAll(pECB, Answer(pECB->lpszPathInfo)) ? HSE_STATUS_SUCCESS_AND_KEEP_CONN
                                                      : HSE_STATUS_ERROR;
}

}  // namespace host::test
