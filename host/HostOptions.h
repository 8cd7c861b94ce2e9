// The command line of isapi-host.
#pragma once

#include <cstddef>
#include <cstdint>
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
};

class CHostOptions {
public:
    // Fills the settings from the command line. Returns an exit code when the
    // program should end at once (help, version, bad flags), nothing to go on.
    std::optional<int> Parse(int argc, char** argv);

    const SHostSettings& Settings() const { return m_settings; }

    // Splits "ADDR:PORT"; false when it is not that shape.
    static bool SplitListen(const std::string& strText, std::string& strAddress,
                            unsigned short& nPort);
    // "ADDR:PORT", or "PORT" alone for loopback.
    static bool SplitStatusListen(const std::string& strText, std::string& strAddress,
                                  unsigned short& nPort);

private:
    SHostSettings m_settings;
};

}  // namespace host
