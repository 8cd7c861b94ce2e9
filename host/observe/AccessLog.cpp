#include "AccessLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace host {

namespace {
constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
constexpr mode_t kFileMode = 0644;

// Quoted fields must stay one field: quotes, backslashes and control bytes are
// escaped so a hostile User-Agent cannot forge a log line.
void AppendQuoted(std::string& strOut, std::string_view strValue) {
    strOut += '"';
    if (strValue.empty()) {
        strOut += '-';
    }
    for (const char c : strValue) {
        const auto uc = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += c;
        } else if (uc < 0x20 || uc == 0x7f) {
            char szHex[5];
            std::snprintf(szHex, sizeof szHex, "\\x%02x", uc);
            strOut += szHex;
        } else {
            strOut += c;
        }
    }
    strOut += '"';
}
}  // namespace

CAccessLog::~CAccessLog() {
    if (m_nOwnFd >= 0) {
        ::close(m_nOwnFd);
    }
}

bool CAccessLog::Open(const std::string& strTarget) {
    return Retarget(strTarget);
}

bool CAccessLog::Reopen() {
    std::lock_guard lock(m_mutex);
    if (!m_bToFile) {
        return true;
    }
    return PutFileBeneath(m_strPath);
}

bool CAccessLog::Retarget(const std::string& strTarget) {
    std::lock_guard lock(m_mutex);
    if (strTarget.empty() || strTarget == "-") {
        m_nFd.store(strTarget.empty() ? -1 : STDOUT_FILENO, std::memory_order_release);
        m_bToFile = false;
        m_strTarget = strTarget;
        return true;
    }
    if (!PutFileBeneath(strTarget)) {
        return false;
    }
    m_nFd.store(m_nOwnFd, std::memory_order_release);
    m_bToFile = true;
    m_strPath = strTarget;
    m_strTarget = strTarget;
    return true;
}

bool CAccessLog::PutFileBeneath(const std::string& strPath) {
    const int nNewFd = ::open(strPath.c_str(), kOpenFlags, kFileMode);
    if (nNewFd < 0) {
        return false;
    }
    if (m_nOwnFd < 0) {
        m_nOwnFd = nNewFd;
        return true;
    }
    // dup3 replaces the file atomically: a write running now keeps its reference
    // to the old file and finishes there, every later write goes to the new one.
    // Closing and opening instead would leave a moment with no log, or a reused
    // descriptor number.
    int nResult = 0;
    do {
        nResult = ::dup3(nNewFd, m_nOwnFd, O_CLOEXEC);
    } while (nResult < 0 && errno == EINTR);
    const int nError = errno;
    ::close(nNewFd);
    errno = nError;
    return nResult >= 0;
}

std::string CAccessLog::Format(const SAccessRecord& record) {
    std::string strLine;
    strLine.reserve(256);
    strLine += record.strRemoteAddress.empty() ? std::string_view("-") : record.strRemoteAddress;
    strLine += " - - [";
    std::tm tmLocal{};
    localtime_r(&record.nTime, &tmLocal);
    char szTime[64];
    const size_t nTime = std::strftime(szTime, sizeof szTime, "%d/%b/%Y:%H:%M:%S %z", &tmLocal);
    strLine.append(szTime, nTime);
    strLine += "] ";
    AppendQuoted(strLine, record.strRequestLine);
    strLine += ' ';
    strLine += record.nStatus == 0 ? std::string("-") : std::to_string(record.nStatus);
    strLine += ' ';
    strLine += record.nBytes == 0 ? std::string("-") : std::to_string(record.nBytes);
    strLine += ' ';
    AppendQuoted(strLine, record.strReferer);
    strLine += ' ';
    AppendQuoted(strLine, record.strUserAgent);
    strLine += '\n';
    return strLine;
}

void CAccessLog::Write(const SAccessRecord& record) const {
    const int nFd = m_nFd.load(std::memory_order_acquire);
    if (nFd < 0) {
        return;
    }
    const std::string strLine = Format(record);
    const char* p = strLine.data();
    size_t nLeft = strLine.size();
    while (nLeft > 0) {
        const ssize_t n = ::write(nFd, p, nLeft);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // a full disk must not stop the server
        }
        p += n;
        nLeft -= static_cast<size_t>(n);
    }
}

}  // namespace host
