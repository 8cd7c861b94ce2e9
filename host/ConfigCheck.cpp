/*
 * Tests the settings by parsing addresses, loading the TLS pair, opening the extension and
 * creating a temporary file, without binding a port. Run empties both lists and goes through the
 * checks in turn; each reads the shared options and appends what it finds. A failed check does not
 * stop the next, so one run can tell several problems. Errors decide the result, while a log
 * folder that cannot be written is a warning. The options are held by reference and must outlive
 * this object.
 */
#include "ConfigCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ModuleLoader.h"
#include "TempFile.h"
#include "TlsContext.h"

namespace host {

namespace {

bool IsIpAddress(const std::string& strAddress) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(strAddress, ec);
    return !ec;
}

}  // namespace

CConfigCheck::CConfigCheck(const CHostOptions& options, std::string strLogFolder)
    : m_options(options), m_strLogFolder(std::move(strLogFolder)) {}

bool CConfigCheck::Run() {
    m_errors.clear();
    m_warnings.clear();
    CheckAddresses();
    CheckTls();
    CheckExtension();
    CheckTempFolder();
    CheckLogFolder();
    return m_errors.empty();
}

// Only parsed: the running server holds its ports, so binding would fail.
void CConfigCheck::CheckAddresses() {
    const SHostSettings& settings = m_options.Settings();
    for (const SListenAddress& listen : settings.listeners) {
        if (!IsIpAddress(listen.strAddress)) {
            m_errors.push_back(m_options.Label(listen.bTls ? "listen-tls" : "listen") + ": '" +
                               listen.strAddress + "' is not an IP address");
        }
    }
    if (!settings.strStatusAddress.empty() && !IsIpAddress(settings.strStatusAddress)) {
        m_errors.push_back(m_options.Label("status-listen") + ": '" + settings.strStatusAddress +
                           "' is not an IP address");
    }
}

void CConfigCheck::CheckTls() {
    const SHostSettings& settings = m_options.Settings();
    const bool bTls = std::any_of(settings.listeners.begin(), settings.listeners.end(),
                                  [](const SListenAddress& listen) { return listen.bTls; });
    // Without a TLS listener the certificate and key are not looked at, even when they are set.
    if (!bTls) {
        return;
    }
    CTlsContext context(settings.strTlsCert, settings.strTlsKey);
    if (std::string strError; !context.Load(strError)) {
        // rfind from position 0 is a starts-with test. Any other load error is put down to the
        // certificate, so this text must stay in step with the one CTlsContext gives.
        const bool bKey = strError.rfind("cannot read the key", 0) == 0;
        m_errors.push_back(m_options.Label(bKey ? "tls-key" : "tls-cert") + ": " + strError);
    }
}

void CConfigCheck::CheckExtension() {
    const std::string& strGiven = m_options.Settings().strExtension;
    CModuleLoader module;
    if (!module.Open(strGiven.empty() ? CModuleLoader::DefaultPath() : strGiven)) {
        // With no path given the default was tried, so there is no setting to name.
        m_errors.push_back((strGiven.empty() ? "" : m_options.Label("extension") + ": ") +
                           module.Error());
    }
}

void CConfigCheck::CheckTempFolder() {
    const SHostSettings& settings = m_options.Settings();
    const std::string strFolder = TempFolderFor(settings);
    CTempFile probe;
    if (!probe.Open(strFolder)) {
        // Saved first, since building the message allocates and may change errno.
        const int nError = errno;
        m_errors.push_back(
            (settings.strTempDir.empty() ? std::string() : m_options.Label("temp-dir") + ": ") +
            "cannot create temporary files in " + strFolder + " (" + std::strerror(nError) + ")");
    }
}

std::string CConfigCheck::LogFolderProblem(const std::string& strFolder) {
    struct stat info {};
    std::string strWhy;
    // The first test that fails gives the reason. Creating a file in a folder takes both write and
    // search permission, hence W_OK with X_OK.
    if (::stat(strFolder.c_str(), &info) != 0) {
        strWhy = std::strerror(errno);
    } else if (!S_ISDIR(info.st_mode)) {
        strWhy = "not a folder";
    } else if (::access(strFolder.c_str(), W_OK | X_OK) != 0) {
        strWhy = std::strerror(errno);
    }
    if (strWhy.empty()) {
        return "";
    }
    return "the module's log folder " + strFolder + " cannot be written (" + strWhy +
           "); its log entries will be dropped";
}

// The module drops its entries then, and requests are still served.
void CConfigCheck::CheckLogFolder() {
    if (std::string strProblem = LogFolderProblem(m_strLogFolder); !strProblem.empty()) {
        m_warnings.push_back(std::move(strProblem));
    }
}

}  // namespace host
