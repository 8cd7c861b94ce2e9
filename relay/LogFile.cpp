#include "LogFile.h"

#include <array>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace {
#ifdef _WIN32
constexpr std::string_view kLineEnd = "\r\n";
// Wine (8.0) runs an append-only write as "find the end, write there", so
// two threads can pick the same end and overwrite each other; the module's
// own appends take turns.
SRWLOCK g_appendLock = SRWLOCK_INIT;
#else
constexpr std::string_view kLineEnd = "\n";
#endif

// Most entries are single header lines; they are composed on the stack.
constexpr size_t kStackEntrySize = 512;

void WriteWhole(const char* pszPath, const char* pBytes, size_t nLength) {
#ifdef _WIN32
    // Append-only access makes every WriteFile land at the end in one piece.
    AcquireSRWLockExclusive(&g_appendLock);
    HANDLE hFile = CreateFileA(pszPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile != INVALID_HANDLE_VALUE) {
        DWORD dwWritten = 0;
        WriteFile(hFile, pBytes, static_cast<DWORD>(nLength), &dwWritten, nullptr);
        CloseHandle(hFile);
    }
    ReleaseSRWLockExclusive(&g_appendLock);
#else
    const int nFile = open(pszPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (nFile < 0) {
        return;
    }
    while (nLength != 0) {
        const ssize_t nWritten = write(nFile, pBytes, nLength);
        if (nWritten < 0 && errno == EINTR) {
            continue;
        }
        if (nWritten <= 0) {
            break;
        }
        pBytes += nWritten;
        nLength -= static_cast<size_t>(nWritten);
    }
    close(nFile);
#endif
}
}  // namespace

void CLogFile::AppendEntry(const char* pszPath, std::string_view text) {
    const size_t nLength = text.size() + kLineEnd.size();
    if (nLength <= kStackEntrySize) {
        std::array<char, kStackEntrySize> entry;
        text.copy(entry.data(), text.size());
        kLineEnd.copy(entry.data() + text.size(), kLineEnd.size());
        WriteWhole(pszPath, entry.data(), nLength);
        return;
    }
    std::string strEntry;
    strEntry.reserve(nLength);
    strEntry.append(text).append(kLineEnd);
    WriteWhole(pszPath, strEntry.data(), strEntry.size());
}
