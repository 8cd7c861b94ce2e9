// A test extension that tells the client what the host handed it. The path picks
// a behaviour, so one module drives every host test without a back end.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "HttpExtension.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string Variable(EXTENSION_CONTROL_BLOCK* pECB, const char* pszName) {
    // Ask with a small buffer first, so the host's size report is used as it would be.
    char szSmall[8];
    DWORD dwSize = sizeof szSmall;
    if (pECB->GetServerVariable(pECB->ConnID, const_cast<char*>(pszName), szSmall, &dwSize)) {
        return std::string(szSmall, dwSize - 1);
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return "<error " + std::to_string(GetLastError()) + ">";
    }
    std::string strValue(dwSize, '\0');
    if (!pECB->GetServerVariable(pECB->ConnID, const_cast<char*>(pszName), strValue.data(),
                                 &dwSize)) {
        return "<error " + std::to_string(GetLastError()) + ">";
    }
    strValue.resize(dwSize - 1);
    return strValue;
}

std::string Hex(const std::string& s) {
    static const char kDigits[] = "0123456789abcdef";
    std::string strOut;
    for (const char c : s) {
        strOut += kDigits[static_cast<unsigned char>(c) >> 4];
        strOut += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return strOut;
}

bool Write(EXTENSION_CONTROL_BLOCK* pECB, const std::string& s) {
    DWORD dwBytes = static_cast<DWORD>(s.size());
    return pECB->WriteClient(pECB->ConnID, const_cast<char*>(s.data()), &dwBytes, 0) &&
           dwBytes == s.size();
}

bool WriteResponse(EXTENSION_CONTROL_BLOCK* pECB, const std::string& strBody) {
    return Write(pECB, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(strBody.size()) + "\r\n\r\n" + strBody);
}

// cbTotalBytes of a body whose length the host does not tell (a chunked upload
// in the windows presentation): it ends where ReadClient gives nothing.
constexpr DWORD kUnknownLength = 0xFFFFFFFF;

// The body as the extension sees it: the read-ahead, then ReadClient to the end.
bool ReadBody(EXTENSION_CONTROL_BLOCK* pECB, std::string& strBody, unsigned& nReads) {
    strBody.assign(reinterpret_cast<const char*>(pECB->lpbData), pECB->cbAvailable);
    nReads = 0;
    const bool bUnknownLength = pECB->cbTotalBytes == kUnknownLength;
    while (bUnknownLength || strBody.size() < pECB->cbTotalBytes) {
        char buffer[16384];
        DWORD dwSize = sizeof buffer;
        if (!pECB->ReadClient(pECB->ConnID, buffer, &dwSize)) {
            return false;
        }
        if (dwSize == 0) {
            if (bUnknownLength) {
                break;
            }
            return false;  // the host ended the body early
        }
        ++nReads;
        strBody.append(buffer, dwSize);
    }
    char probe[16];
    DWORD dwSize = sizeof probe;
    // At the end ReadClient succeeds with nothing, and again on a later call.
    return pECB->ReadClient(pECB->ConnID, probe, &dwSize) && dwSize == 0;
}

DWORD Echo(EXTENSION_CONTROL_BLOCK* pECB) {
    std::string strBody;
    unsigned nReads = 0;
    const auto tRead = std::chrono::steady_clock::now();
    const bool bBodyOk = ReadBody(pECB, strBody, nReads);
    // How long the reads waited: a body gathered before the call takes none.
    const auto readTime = std::chrono::steady_clock::now() - tRead;
    std::string strOut;
    const auto add = [&strOut](const char* pszKey, const std::string& strValue) {
        strOut.append(pszKey).append("=").append(strValue).append("\n");
    };
    add("method", pECB->lpszMethod);
    add("ecb_path", pECB->lpszPathInfo);
    add("ecb_query", pECB->lpszQueryString);
    add("ecb_content_type", pECB->lpszContentType);
    add("total", std::to_string(pECB->cbTotalBytes));
    add("available", std::to_string(pECB->cbAvailable));
    for (const char* pszName :
         {"REQUEST_METHOD", "PATH_INFO", "QUERY_STRING", "CONTENT_LENGTH", "CONTENT_TYPE",
          "SERVER_PROTOCOL", "REMOTE_ADDR", "REMOTE_PORT", "SERVER_NAME", "SERVER_PORT",
          "HTTP_USER_AGENT", "HTTP_X_TEST", "HTTPS", "SERVER_PORT_SECURE", "HTTPS_KEYSIZE",
          "HTTPS_SECRETKEYSIZE", "NO_SUCH_VARIABLE"}) {
        add(pszName, Variable(pECB, pszName));
    }
    // Those the presentation (raw or windows) tells apart.
    for (const char* pszName :
         {"URL", "UNENCODED_URL", "HTTP_CONTENT_LENGTH", "HTTP_TRANSFER_ENCODING"}) {
        add(pszName, Variable(pECB, pszName));
    }
    add("ALL_RAW_HEX", Hex(Variable(pECB, "ALL_RAW")));
    add("body_ok", bBodyOk ? "1" : "0");
    add("body_reads", std::to_string(nReads));
    add("body_read_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(readTime).count()));
    add("body_hex", Hex(strBody));
    return WriteResponse(pECB, strOut) ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : HSE_STATUS_ERROR;
}

}  // namespace

EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) {
#ifdef ECHO_REFUSE
    (void)pVer;
    return FALSE;
#else
    pVer->dwExtensionVersion = 0x40000;
    std::snprintf(pVer->lpszExtensionDesc, HSE_MAX_EXT_DLL_NAME_LEN, "Echo for tests");
    return TRUE;
#endif
}

EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
    const std::string strPath = pECB->lpszPathInfo;
    const std::string strQuery = pECB->lpszQueryString;
    if (strPath == "/error-empty") {
        return HSE_STATUS_ERROR;
    }
    if (strPath == "/error-status") {
        // Fails with nothing written, naming the status the query gives.
        pECB->dwHttpStatusCode = static_cast<DWORD>(std::stoul(strQuery));
        return HSE_STATUS_ERROR;
    }
    if (strPath == "/success-status") {
        pECB->dwHttpStatusCode = static_cast<DWORD>(std::stoul(strQuery));
        return HSE_STATUS_SUCCESS;
    }
    if (strPath == "/error-partial") {
        Write(pECB, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
        return HSE_STATUS_ERROR;
    }
    if (strPath == "/throw") {
        throw std::runtime_error("thrown by the test extension");
    }
    if (strPath == "/close") {
        return WriteResponse(pECB, "closing\n") ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
    }
    if (strPath == "/sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(strQuery)));
        return WriteResponse(pECB, "slept\n") ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : HSE_STATUS_ERROR;
    }
    if (strPath == "/drip") {
        // Half the body, a pause of the given milliseconds, the other half.
        if (!Write(pECB, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nfirst ")) {
            return HSE_STATUS_ERROR;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(strQuery)));
        return Write(pECB, "second") ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : HSE_STATUS_ERROR;
    }
    if (strPath == "/flood") {
        // Far more than socket buffers hold, for a client that does not read:
        // the query's MiB (256 without), each MiB of a letter of its own.
        const int nMiB = strQuery.empty() ? 256 : std::stoi(strQuery);
        if (!Write(pECB, "HTTP/1.1 200 OK\r\nContent-Length: " +
                             std::to_string(static_cast<long long>(nMiB) << 20) + "\r\n\r\n")) {
            return HSE_STATUS_ERROR;
        }
        for (int i = 0; i < nMiB; ++i) {
            if (!Write(pECB, std::string(1 << 20, static_cast<char>('a' + i % 26)))) {
                return HSE_STATUS_ERROR;
            }
        }
        return HSE_STATUS_SUCCESS;
    }
    if (strPath == "/blocks") {
        // The query's MiB in writes of 64 KiB from one block, so a call that
        // waits for its client holds no memory of the extension's own.
        static const std::string strBlock(64 * 1024, 'b');
        const long long nBytes = static_cast<long long>(std::stoi(strQuery)) << 20;
        if (!Write(pECB,
                   "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(nBytes) + "\r\n\r\n")) {
            return HSE_STATUS_ERROR;
        }
        for (long long n = 0; n < nBytes; n += static_cast<long long>(strBlock.size())) {
            if (!Write(pECB, strBlock)) {
                return HSE_STATUS_ERROR;
            }
        }
        return HSE_STATUS_SUCCESS;
    }
    if (strPath == "/ignore-body") {
        return WriteResponse(pECB, "ignored\n") ? HSE_STATUS_SUCCESS_AND_KEEP_CONN
                                                : HSE_STATUS_ERROR;
    }
    return Echo(pECB);
}

#ifndef ECHO_NO_TERMINATE
EXPORT BOOL TerminateExtension(DWORD) {
    // Lets a test see that the host called it at the stop.
    if (const char* pszMark = std::getenv("ECHO_TERMINATE_MARK")) {
        if (FILE* pFile = std::fopen(pszMark, "w")) {
            std::fputs("terminated\n", pFile);
            std::fclose(pFile);
        }
    }
    return TRUE;
}
#endif
