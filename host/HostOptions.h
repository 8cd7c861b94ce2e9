// The command line of isapi-host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "HostConstants.h"

namespace host {

struct SHostSettings {
    std::string strListenAddress = "127.0.0.1";
    unsigned short nListenPort = 8000;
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
};

class COptions {
public:
    // Fills the settings from the command line. Returns an exit code when the
    // program should end at once (help, version, bad flags), nothing to go on.
    std::optional<int> Parse(int argc, char** argv);

    const SHostSettings& Settings() const { return m_settings; }

    // Splits "ADDR:PORT"; false when it is not that shape.
    static bool SplitListen(const std::string& strText, std::string& strAddress,
                            unsigned short& nPort);

private:
    SHostSettings m_settings;
};

}  // namespace host
