// isapi-host -t: what would stop the server from starting, or fail it later,
// found without serving: addresses, the TLS pair, the extension's entry points,
// the temporary folder; the module's log folder only warned about.
#pragma once

#include <string>
#include <vector>

#include "HostOptions.h"

namespace host {

// Where the module built with this host writes its logs (CORVANE_LOG_DIR at
// build); a check of the settings warns when it cannot.
#ifndef CORVANE_MODULE_LOG_DIR
#define CORVANE_MODULE_LOG_DIR "/var/log/corvane"
#endif
inline constexpr const char* kModuleLogDir = CORVANE_MODULE_LOG_DIR;

class CConfigCheck {
public:
    // strLogFolder: the module's log folder; tests give their own.
    explicit CConfigCheck(const CHostOptions& options, std::string strLogFolder = kModuleLogDir);

    // Runs every check; true when none failed (warnings do not fail).
    bool Run();

    // Lines for standard error, each naming the setting and where it was given.
    const std::vector<std::string>& Errors() const { return m_errors; }
    const std::vector<std::string>& Warnings() const { return m_warnings; }

    // Why the module cannot write its logs in the folder, as the user this
    // process runs as; empty when it can.
    static std::string LogFolderProblem(const std::string& strFolder);

private:
    void CheckAddresses();
    void CheckTls();
    void CheckExtension();
    void CheckTempFolder();
    void CheckLogFolder();

    const CHostOptions& m_options;
    std::string m_strLogFolder;
    std::vector<std::string> m_errors;
    std::vector<std::string> m_warnings;
};

}  // namespace host
