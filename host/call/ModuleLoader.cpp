/*
 * Brings a shared object into the process and takes it out again, with its start and stop calls
 * kept in step. Load builds on Open, which maps the file and resolves the exports, and then asks
 * the module whether it accepts to start. Failures on either path leave a text in m_strError and
 * go through Unload, which is also the destructor's work. Whether the module's stop function gets
 * called hangs on m_pfnTerminate alone: null means there is nothing to stop.
 */
#include "ModuleLoader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace host {

namespace {
// dlsym gives an object pointer; the cast to a function pointer is what POSIX allows.
template <typename T>
T FindSymbol(void* pHandle, const char* pszName) {
    void* pSymbol = dlsym(pHandle, pszName);
    // A symbol that was not found stays null through the copy, which Open checks for each export.
    T pfn = nullptr;
    static_assert(sizeof(pfn) == sizeof(pSymbol));
    std::memcpy(&pfn, &pSymbol, sizeof(pfn));
    return pfn;
}
}  // namespace

CModuleLoader::~CModuleLoader() {
    Unload();
}

bool CModuleLoader::Open(const std::string& strPath, bool bAnew) {
    Unload();
    m_strPath = strPath;
    struct stat info {};
    if (::stat(strPath.c_str(), &info) == 0) {
        m_nDevice = info.st_dev;
        m_nInode = info.st_ino;
    }
    std::string strOpenAs = strPath;
    if (bAnew) {
        // dlopen knows a loaded module by the name it was given first.
        m_nFileFd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
        // If the open fails, the plain path goes to dlopen instead.
        if (m_nFileFd >= 0) {
            strOpenAs = "/proc/self/fd/" + std::to_string(m_nFileFd);
        }
    }
    m_pHandle = dlopen(strOpenAs.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_pHandle == nullptr) {
        const char* pszWhy = dlerror();
        m_strError = "cannot load " + strPath + ": " + (pszWhy ? pszWhy : "unknown reason");
        Unload();
        return false;
    }
    m_pfnVersion = FindSymbol<PFN_GETEXTENSIONVERSION>(m_pHandle, "GetExtensionVersion");
    m_pfnProc = FindSymbol<PFN_HTTPEXTENSIONPROC>(m_pHandle, "HttpExtensionProc");
    // Held apart until GetExtensionVersion has accepted: a module never started
    // is never terminated.
    m_pfnTerminateFound = FindSymbol<PFN_TERMINATEEXTENSION>(m_pHandle, "TerminateExtension");
    const char* pszMissing = m_pfnVersion == nullptr          ? "GetExtensionVersion"
                             : m_pfnProc == nullptr           ? "HttpExtensionProc"
                             : m_pfnTerminateFound == nullptr ? "TerminateExtension"
                                                              : nullptr;
    if (pszMissing != nullptr) {
        m_strError = strPath + " does not export " + pszMissing;
        Unload();
        return false;
    }
    return true;
}

bool CModuleLoader::IsFileAt(const std::string& strPath) const {
    struct stat info {};
    return m_pHandle != nullptr && ::stat(strPath.c_str(), &info) == 0 &&
           info.st_dev == m_nDevice && info.st_ino == m_nInode;
}

bool CModuleLoader::Load(const std::string& strPath, bool bAnew) {
    if (!Open(strPath, bAnew)) {
        return false;
    }
    // Must be set back to null on refusal before Unload runs, or Terminate would call into a
    // module that never started.
    m_pfnTerminate = m_pfnTerminateFound;
    m_versionInfo = {};
    bool bAccepted = false;
    try {
        bAccepted = m_pfnVersion(&m_versionInfo) != FALSE;
    } catch (...) {
        bAccepted = false;
    }
    if (!bAccepted) {
        m_strError = strPath + ": GetExtensionVersion refused to start the extension";
        m_pfnTerminate = nullptr;
        Unload();
        return false;
    }
    // The module filled this array itself and may have left no terminator.
    m_versionInfo.lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN - 1] = '\0';
    return true;
}

void CModuleLoader::Terminate() {
    if (m_pfnTerminate == nullptr) {
        return;
    }
    const PFN_TERMINATEEXTENSION pfnTerminate = m_pfnTerminate;
    // Cleared before the call, so a second Terminate, or the Unload after it, finds nothing to
    // call even if this one throws.
    m_pfnTerminate = nullptr;
    try {
        pfnTerminate(0);
    } catch (...) {
    }
}

void CModuleLoader::Unload() {
    if (m_pHandle != nullptr) {
        // Has to come before dlclose, since the function's code lies in the mapping that goes
        // away.
        Terminate();
        dlclose(m_pHandle);
    }
    if (m_nFileFd >= 0) {
        ::close(m_nFileFd);
        m_nFileFd = -1;
    }
    m_pHandle = nullptr;
    m_pfnVersion = nullptr;
    m_pfnProc = nullptr;
    m_pfnTerminate = nullptr;
    m_pfnTerminateFound = nullptr;
}

std::string CModuleLoader::DefaultPath() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        // Without a slash in the name, dlopen searches the library path for it.
        return kDefaultExtensionName;
    }
    const fs::path beside = self.parent_path() / kDefaultExtensionName;
    // With the default folder, a binary in /usr/sbin gives /usr/lib/corvane/libcorvane.so once the
    // ".." is folded away.
    const fs::path installed =
        (self.parent_path() / kInstalledModuleDir / kDefaultExtensionName).lexically_normal();
    // When neither file exists the path beside the binary is returned, and a later load error
    // names that one.
    if (!fs::exists(beside, ec) && fs::exists(installed, ec)) {
        return installed.string();
    }
    return beside.string();
}

std::string CModuleLoader::Description() const {
    return std::string(m_versionInfo.lpszExtensionDesc,
                       strnlen(m_versionInfo.lpszExtensionDesc, HSE_MAX_EXT_DLL_NAME_LEN));
}

}  // namespace host
