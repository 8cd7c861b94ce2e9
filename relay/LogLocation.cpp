/*
 * Chooses each log's path: the one set for tests, or else the built-in constant.
 */
#include "LogLocation.h"

#include <string>

#include "Constants.h"

namespace {
// Empty means the built-in path. Changing these strings can invalidate pointers the getters
// returned earlier, so callers should not keep them.
std::string g_strRelayLogPath;
std::string g_strEntryLogPath;
}  // namespace

const char* GetRelayLogPath() {
    return g_strRelayLogPath.empty() ? kRelayLogPath : g_strRelayLogPath.c_str();
}

const char* GetEntryLogPath() {
    return g_strEntryLogPath.empty() ? kEntryLogPath : g_strEntryLogPath.c_str();
}

void SetLogFolderForTests(const char* pszFolder) {
    if (pszFolder == nullptr) {
        g_strRelayLogPath.clear();
        g_strEntryLogPath.clear();
        return;
    }
    g_strRelayLogPath = std::string(pszFolder) + "/" + kRelayLogName;
    g_strEntryLogPath = std::string(pszFolder) + "/" + kEntryLogName;
}
