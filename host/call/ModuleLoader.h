// Loads an extension module and finds its three entry points.
#pragma once

#include <string>

#include "ExtensionEntryPoints.h"
#include "HttpExtension.h"

namespace host {

// The module beside the host binary, so a build folder runs as it is; else, for an
// installed host, in the module folder, given by the build relative to the
// binary's own folder (../lib/corvane from /usr/sbin).
inline constexpr const char* kDefaultExtensionName = "libcorvane.so";

#ifndef CORVANE_INSTALLED_MODULE_DIR
#define CORVANE_INSTALLED_MODULE_DIR "../lib/corvane"
#endif
inline constexpr const char* kInstalledModuleDir = CORVANE_INSTALLED_MODULE_DIR;

class CModuleLoader {
public:
    CModuleLoader() = default;
    ~CModuleLoader();
    CModuleLoader(const CModuleLoader&) = delete;
    CModuleLoader& operator=(const CModuleLoader&) = delete;

    // Loads the module, resolves the entry points and calls GetExtensionVersion.
    // False with Error() set when any step fails; the module is then unloaded.
    // bAnew: the file replaced one loaded under the same name, which dlopen
    // would give again; it is opened under a name of its own.
    bool Load(const std::string& strPath, bool bAnew = false);

    // Loads the module and resolves the entry points without calling any of
    // them, for a check of the settings: GetExtensionVersion may start threads
    // or open files. False with Error() set; Unload() then calls nothing.
    bool Open(const std::string& strPath, bool bAnew = false);

    // The path it was loaded from, and whether the file there now is the one
    // loaded (the same device and inode).
    const std::string& Path() const { return m_strPath; }
    bool IsFileAt(const std::string& strPath) const;

    // libcorvane.so beside this program, else in the installed module folder.
    static std::string DefaultPath();

    // Calls TerminateExtension once and unloads the module. Safe to repeat.
    void Unload();

    // Calls TerminateExtension once and leaves the module mapped, for an exit
    // while workers may still be inside it.
    void Terminate();

    // What the server calls: HttpExtensionProc per request. The other two
    // are this loader's to call.
    SExtensionEntryPoints EntryPoints() const {
        return SExtensionEntryPoints{m_pfnVersion, m_pfnProc, m_pfnTerminateFound};
    }

    DWORD Version() const { return m_versionInfo.dwExtensionVersion; }
    std::string Description() const;
    const std::string& Error() const { return m_strError; }

private:
    void* m_pHandle = nullptr;
    std::string m_strPath;
    // The file loaded anew, open while it is loaded: its /proc/self/fd name
    // must not pass to another file meanwhile.
    int m_nFileFd = -1;
    unsigned long long m_nDevice = 0;
    unsigned long long m_nInode = 0;
    PFN_GETEXTENSIONVERSION m_pfnVersion = nullptr;
    PFN_HTTPEXTENSIONPROC m_pfnProc = nullptr;
    PFN_TERMINATEEXTENSION m_pfnTerminate = nullptr;  // set once started
    PFN_TERMINATEEXTENSION m_pfnTerminateFound = nullptr;
    HSE_VERSION_INFO m_versionInfo{};
    std::string m_strError;
};

}  // namespace host
