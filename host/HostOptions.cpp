#include "HostOptions.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <iostream>

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "0"
#endif

namespace host {

bool CHostOptions::SplitListen(const std::string& strText, std::string& strAddress,
                               unsigned short& nPort) {
    const size_t nColon = strText.rfind(':');
    if (nColon == std::string::npos || nColon == 0 || nColon + 1 == strText.size()) {
        return false;
    }
    const char* pBegin = strText.data() + nColon + 1;
    const char* pEnd = strText.data() + strText.size();
    unsigned nValue = 0;
    auto [pStop, ec] = std::from_chars(pBegin, pEnd, nValue);
    if (ec != std::errc() || pStop != pEnd || nValue > 65535) {
        return false;
    }
    strAddress = strText.substr(0, nColon);
    nPort = static_cast<unsigned short>(nValue);
    return true;
}

bool CHostOptions::SplitStatusListen(const std::string& strText, std::string& strAddress,
                                     unsigned short& nPort) {
    if (strText.find(':') != std::string::npos) {
        return SplitListen(strText, strAddress, nPort);
    }
    return SplitListen(std::string(kDefaultStatusAddress) + ":" + strText, strAddress, nPort);
}

std::optional<int> CHostOptions::Parse(int argc, char** argv) {
    CLI::App app{
        "isapi-host: an HTTP/1.1 front server that loads an extension module and calls it "
        "once per request"};
    app.set_version_flag("--version", std::string("isapi-host ") + CORVANE_VERSION);

    std::vector<std::string> plainListens;
    std::vector<std::string> tlsListens;
    std::string strStatusListen;
    app.add_option("--listen", plainListens,
                   std::string("Address and port to serve HTTP on (ADDR:PORT), repeatable; "
                               "default ") +
                       kDefaultListen + " when no --listen-tls is given either")
        ->type_size(1)
        ->allow_extra_args(false);
    app.add_option("--listen-tls", tlsListens,
                   "Address and port to serve HTTPS on (ADDR:PORT), repeatable; needs "
                   "--tls-cert and --tls-key")
        ->type_size(1)
        ->allow_extra_args(false);
    app.add_option("--tls-cert", m_settings.strTlsCert,
                   "PEM file with the server's certificate, then any intermediate ones; "
                   "read again on SIGHUP");
    app.add_option("--tls-key", m_settings.strTlsKey,
                   "PEM file with the certificate's private key (no pass phrase); read again "
                   "on SIGHUP");
    app.add_option("--tls-handshake-timeout", m_settings.dTlsHandshakeTimeout,
                   "Seconds from a TLS client's connect to the end of its handshake")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--status-listen", strStatusListen,
                   "[ADDR:]PORT for the status page (GET /metrics, Prometheus text format); "
                   "loopback when only a port is given; off by default");
    app.add_option("--extension", m_settings.strExtension,
                   std::string("Extension module to load (default: libcorvane.so beside this "
                               "program, else in ") +
                       kInstalledModuleDir + " from its folder)");
    app.add_option("--threads", m_settings.nThreads,
                   "Worker threads that run extension calls, always kept")
        ->capture_default_str()
        ->check(CLI::Range(1u, kMaxWorkerThreadsCeiling));
    app.add_option("--max-threads", m_settings.nMaxThreads,
                   "Worker threads at most, while every worker is busy and requests wait "
                   "(at least --threads)")
        ->capture_default_str()
        ->check(CLI::Range(1u, kMaxWorkerThreadsCeiling));
    app.add_option("--worker-stack", m_settings.nWorkerStack,
                   "Stack of each worker thread in bytes")
        ->capture_default_str()
        ->check(CLI::Range(kMinWorkerStack, kMaxWorkerStack));
    app.add_option("--io-threads", m_settings.nIoThreads, "Threads that accept and read requests")
        ->capture_default_str()
        ->check(CLI::Range(1u, 256u));
    app.add_option("--queue", m_settings.nQueueLimit,
                   "Requests that may wait for a worker; past it clients get 503")
        ->capture_default_str()
        ->check(CLI::Range(size_t{1}, size_t{1} << 24));
    app.add_option("--max-connections", m_settings.nMaxConnections,
                   "Open client connections; past it new clients get 503")
        ->capture_default_str()
        ->check(CLI::Range(size_t{1}, size_t{1} << 24));
    app.add_option("--access-log", m_settings.strAccessLog,
                   "Access log file in Combined Log Format, - for standard output, "
                   "'' for none")
        ->capture_default_str();
    app.add_option("--max-request-line", m_settings.nMaxRequestLine,
                   "Longest request line in bytes; longer gets 414")
        ->capture_default_str()
        ->check(CLI::Range(size_t{16}, size_t{1} << 20));
    app.add_option("--max-header", m_settings.nMaxHeaderBlock,
                   "Largest header block in bytes after the request line; larger gets 431")
        ->capture_default_str()
        ->check(CLI::Range(size_t{64}, size_t{1} << 22));
    app.add_option("--max-body", m_settings.nMaxBody,
                   "Largest request body in bytes; larger gets 413")
        ->capture_default_str()
        ->check(CLI::Range(uint64_t{0}, kMaxBodyCeiling));
    const auto positive = CLI::PositiveNumber;
    app.add_option("--header-timeout", m_settings.dHeaderTimeout,
                   "Seconds to receive a whole header block")
        ->capture_default_str()
        ->check(positive);
    app.add_option("--idle-timeout", m_settings.dIdleTimeout,
                   "Seconds a kept-alive connection may wait for its next request")
        ->capture_default_str()
        ->check(positive);
    app.add_option("--read-timeout", m_settings.dReadTimeout,
                   "Seconds to wait for more body bytes from a client")
        ->capture_default_str()
        ->check(positive);
    app.add_option("--write-timeout", m_settings.dWriteTimeout,
                   "Seconds to wait for a client to take response bytes")
        ->capture_default_str()
        ->check(positive);
    app.add_option("--stop-timeout", m_settings.dStopTimeout,
                   "Seconds a stop waits for requests in flight")
        ->capture_default_str()
        ->check(positive);

    app.add_option("--temp-dir", m_settings.strTempDir,
                   "Folder for the unlinked files that hold request bodies and responses "
                   "past their memory bounds (default: the system's temporary folder)");
    app.add_option("--max-response-spill", m_settings.nMaxResponseSpill,
                   "Bytes of a response that may wait for one slow client, in memory and "
                   "file; past it the extension's writes wait for the client")
        ->capture_default_str()
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 50));
    app.add_option("--body-memory", m_settings.nBodyMemory,
                   "Request body bytes held in memory by all connections together; "
                   "past it bodies go to files")
        ->capture_default_str()
        ->check(CLI::Range(size_t{0}, size_t{1} << 40));
    app.add_option("--response-memory", m_settings.nResponseMemory,
                   "Response bytes waiting for clients held in memory by all connections "
                   "together; past it responses go to files")
        ->capture_default_str()
        ->check(CLI::Range(size_t{0}, size_t{1} << 40));

    std::string strPresentation = "raw";
    app.add_option("--presentation", strPresentation,
                   "How requests reach the extension: raw (the path as sent, a chunked upload "
                   "as a counted body) or windows (as the Windows web server: the path "
                   "percent-decoded, UNENCODED_URL as sent, a chunked upload of unknown length)")
        ->capture_default_str()
        ->check(CLI::IsMember({"raw", "windows"}));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    m_settings.ePresentation =
        strPresentation == "windows" ? EPresentation::Windows : EPresentation::Raw;
    if (plainListens.empty() && tlsListens.empty()) {
        plainListens.push_back(kDefaultListen);
    }
    for (const auto* pList : {&plainListens, &tlsListens}) {
        const bool bTls = pList == &tlsListens;
        for (const std::string& strListen : *pList) {
            SListenAddress listen;
            listen.bTls = bTls;
            if (!SplitListen(strListen, listen.strAddress, listen.nPort)) {
                std::cerr << "isapi-host: " << (bTls ? "--listen-tls" : "--listen")
                          << " wants ADDR:PORT, got '" << strListen << "'\n";
                return 2;
            }
            m_settings.listeners.push_back(listen);
        }
    }
    const bool bCertGiven = !m_settings.strTlsCert.empty() || !m_settings.strTlsKey.empty();
    if (!tlsListens.empty() && (m_settings.strTlsCert.empty() || m_settings.strTlsKey.empty())) {
        std::cerr << "isapi-host: --listen-tls needs --tls-cert FILE and --tls-key FILE\n";
        return 2;
    }
    if (tlsListens.empty() && bCertGiven) {
        std::cerr << "isapi-host: --tls-cert and --tls-key serve --listen-tls, which is not "
                     "given\n";
        return 2;
    }
    if (!strStatusListen.empty() &&
        !SplitStatusListen(strStatusListen, m_settings.strStatusAddress, m_settings.nStatusPort)) {
        std::cerr << "isapi-host: --status-listen wants [ADDR:]PORT, got '" << strStatusListen
                  << "'\n";
        return 2;
    }
    return std::nullopt;
}

}  // namespace host
