// The command line of isapi-host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "HostConstants.h"
#include "Request.h"

namespace host {

struct SListenAddress {
    std::string strAddress;
    unsigned short nPort = 0;
    bool bTls = false;

    bool operator==(const SListenAddress&) const = default;
};

struct SHostSettings {
    // Plain and TLS listeners; at least one.
    std::vector<SListenAddress> listeners;
    std::string strTlsCert;  // PEM chain, server's first; with a TLS listener
    std::string strTlsKey;   // PEM key, without a pass phrase
    double dTlsHandshakeTimeout = kDefaultTlsHandshakeTimeout;
    // The status page; off when strStatusAddress is empty.
    std::string strStatusAddress;
    unsigned short nStatusPort = 0;
    std::string strExtension;  // empty: the module beside the host binary, or installed
    unsigned nThreads = kDefaultWorkerThreads;
    unsigned nMaxThreads = kDefaultMaxWorkerThreads;
    size_t nWorkerStack = kDefaultWorkerStack;
    unsigned nIoThreads = kDefaultIoThreads;
    size_t nQueueLimit = kDefaultQueueLimit;
    size_t nMaxConnections = kDefaultMaxConnections;
    size_t nMaxRequestLine = kDefaultMaxRequestLine;
    size_t nMaxHeaderBlock = kDefaultMaxHeaderBlock;
    uint64_t nMaxBody = kDefaultMaxBody;
    std::string strAccessLog = "-";  // "-" is standard output, "" none
    double dHeaderTimeout = kDefaultHeaderTimeout;
    double dIdleTimeout = kDefaultIdleTimeout;
    double dReadTimeout = kDefaultReadTimeout;
    double dWriteTimeout = kDefaultWriteTimeout;
    double dStopTimeout = kDefaultStopTimeout;
    std::string strTempDir;  // empty: the system's temporary folder
    uint64_t nMaxResponseSpill = kDefaultMaxResponseSpill;
    size_t nBodyMemory = kDefaultBodyMemory;
    size_t nResponseMemory = kDefaultResponseMemory;
    EPresentation ePresentation = EPresentation::Raw;

    bool operator==(const SHostSettings&) const = default;
};

// The folder of the unlinked temporary files: --temp-dir, else the system's.
std::string TempFolderFor(const SHostSettings& settings);

class CHostOptions {
public:
    // Fills the settings from the command line and the configuration file it
    // names (-c), the command line winning. Returns an exit code when the
    // program should end at once (help, version, bad flags or settings, the
    // template printed), nothing to go on. Help goes to out, faults to err.
    std::optional<int> Parse(int argc, char** argv, std::ostream& out = std::cout,
                             std::ostream& err = std::cerr);

    const SHostSettings& Settings() const { return m_settings; }
    // -t: check the settings and exit.
    bool TestOnly() const { return m_bTestOnly; }
    const std::string& ConfigFile() const { return m_strConfigFile; }

    // Where a setting (its long name, "tls-cert") came from, to start a message:
    // "FILE:LINE: tls-cert" when the file gave it, else "--tls-cert".
    std::string Label(const std::string& strSetting) const;

    // Splits "ADDR:PORT"; false when it is not that shape.
    static bool SplitListen(const std::string& strText, std::string& strAddress,
                            unsigned short& nPort);
    // "ADDR:PORT", or "PORT" alone for loopback.
    static bool SplitStatusListen(const std::string& strText, std::string& strAddress,
                                  unsigned short& nPort);

private:
    SHostSettings m_settings;
    bool m_bTestOnly = false;
    std::string m_strConfigFile;
    std::map<std::string, int> m_fileLines;  // settings the file gave, by line
};

}  // namespace host
