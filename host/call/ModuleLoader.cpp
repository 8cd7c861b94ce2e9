#include "ModuleLoader.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>

namespace host {

namespace {
// dlsym gives an object pointer; the cast to a function pointer is what POSIX allows.
template <typename T>
T FindSymbol(void* pHandle, const char* pszName) {
    void* pSymbol = dlsym(pHandle, pszName);
    T pfn = nullptr;
    static_assert(sizeof(pfn) == sizeof(pSymbol));
    std::memcpy(&pfn, &pSymbol, sizeof(pfn));
    return pfn;
}
}  // namespace

CModuleLoader::~CModuleLoader() {
    Unload();
}

bool CModuleLoader::Open(const std::string& strPath) {
    Unload();
    m_pHandle = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_pHandle == nullptr) {
        const char* pszWhy = dlerror();
        m_strError = "cannot load " + strPath + ": " + (pszWhy ? pszWhy : "unknown reason");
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

bool CModuleLoader::Load(const std::string& strPath) {
    if (!Open(strPath)) {
        return false;
    }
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
    m_versionInfo.lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN - 1] = '\0';
    return true;
}

void CModuleLoader::Terminate() {
    if (m_pfnTerminate == nullptr) {
        return;
    }
    const PFN_TERMINATEEXTENSION pfnTerminate = m_pfnTerminate;
    m_pfnTerminate = nullptr;
    try {
        pfnTerminate(0);
    } catch (...) {
    }
}

void CModuleLoader::Unload() {
    if (m_pHandle == nullptr) {
        return;
    }
    Terminate();
    dlclose(m_pHandle);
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
        return kDefaultExtensionName;
    }
    const fs::path beside = self.parent_path() / kDefaultExtensionName;
    const fs::path installed =
        (self.parent_path() / kInstalledModuleDir / kDefaultExtensionName).lexically_normal();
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
