// The command line of isapi-host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Request.h"

namespace host {

// Extension calls block on a back end for most of their time, so the pool is far
// larger than the core count; each idle worker costs only its stack.
inline constexpr unsigned kDefaultWorkerThreads = 64;

// The pool grows past that while tasks wait and calls block, as when a back end
// stops answering and each call waits out the relay's 60 s time-out, and for
// every request past the queue: 4,096 workers hold 68 such calls a second,
// beyond that the queue and its 503 take over. A blocked worker of the relay
// costs 25 KiB of RSS (its stack's touched pages and a little heap) and 1 MiB
// and a guard page of address space: 4,096 of them about 100 MiB and 4 GiB.
// It stays below systemd's default task limit for a service (15% of 32,768).
inline constexpr unsigned kDefaultMaxWorkerThreads = 4096;

// Stack of each worker. The relay blocked on a back end has touched 16 KiB of
// its stack, thread data included; the system's default of 8 MiB would reserve
// 8 GiB of address space for 1,024 workers (the touched pages, and so the RSS,
// are the same either way).
inline constexpr size_t kDefaultWorkerStack = 1024 * 1024;
inline constexpr size_t kMinWorkerStack = 64 * 1024;
inline constexpr size_t kMaxWorkerStack = 256ull * 1024 * 1024;

// Accepting, parsing and the hand-backs from workers; 4 measured 20-30% more
// requests/s than 2 with a trivial extension at 64 connections.
inline constexpr unsigned kDefaultIoThreads = 4;

// Requests waiting for a worker once --max-threads workers are busy; beyond this
// they get 503 rather than ever-growing latency. Below the maximum a request
// past it gets a worker of its own, so a burst of blocking calls waits in
// threads rather than in 503s.
inline constexpr size_t kDefaultQueueLimit = 1024;

// Open client connections; past it a new client gets 503 at once. Idle kept-alive
// connections cost a socket and a few KiB each, no thread.
inline constexpr size_t kDefaultMaxConnections = 10000;

// A request line longer than this is answered 414. Common servers allow 4-8 KiB.
inline constexpr size_t kDefaultMaxRequestLine = 8192;

// The header lines after the request line; past it 431. Cookies make the largest
// real header blocks at a few KiB.
inline constexpr size_t kDefaultMaxHeaderBlock = 16384;

// Posted bodies larger than this get 413. It must stay below 4 GiB, since the
// control block counts body bytes in 32 bits.
inline constexpr uint64_t kDefaultMaxBody = 64ull * 1024 * 1024;
inline constexpr uint64_t kMaxBodyCeiling = 0xFFFFFFFFull;

// Time-outs; the flags and the file give them in seconds.
// Whole header block, from its first byte: a client trickling bytes cannot hold
// a connection.
inline constexpr std::chrono::seconds kDefaultHeaderTimeout{10};

// A kept-alive connection with no request started yet.
inline constexpr std::chrono::seconds kDefaultIdleTimeout{30};

// Each wait for body bytes, in the read-ahead and in ReadClient.
inline constexpr std::chrono::seconds kDefaultReadTimeout{30};

// Each wait for a client to take response bytes; frees the worker from a client
// that stopped reading.
inline constexpr std::chrono::seconds kDefaultWriteTimeout{30};

// How long a stop waits for requests in flight before it gives up on them.
inline constexpr std::chrono::seconds kDefaultStopTimeout{10};

// Body bytes in memory across all connections; past it new bytes go to files.
inline constexpr size_t kDefaultBodyMemory = 32 * 1024 * 1024;

// Response bytes in memory across all connections; past it they go to files.
inline constexpr size_t kDefaultResponseMemory = 64 * 1024 * 1024;

// Response bytes one connection may have waiting, memory and file together;
// past it WriteClient waits for the client, as nginx's proxy temp file limit.
inline constexpr uint64_t kDefaultMaxResponseSpill = 1024ull * 1024 * 1024;

// TLS. A client has this long from its connect to the end of the handshake: a
// client that stalls in it holds a connection no longer than one that trickles
// a header block (the handshake costs the server a signature, the client
// nothing). A silent connection waits on the idle list meanwhile and gives way
// at the connection limit like any other.
inline constexpr std::chrono::seconds kDefaultTlsHandshakeTimeout{10};

// HTTP/2: streams a client may have open on one connection at once
// (SETTINGS_MAX_CONCURRENT_STREAMS), each with a call of its own; nginx's and
// the RFC's suggested least.
inline constexpr unsigned kDefaultHttp2MaxStreams = 100;
inline constexpr unsigned kMaxHttp2MaxStreams = 1000;

inline constexpr unsigned kMaxWorkerThreadsCeiling = 16384;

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
    std::chrono::microseconds tlsHandshakeTimeout = kDefaultTlsHandshakeTimeout;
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
    std::string strErrorLog;         // "" or "-": standard error
    std::chrono::microseconds headerTimeout = kDefaultHeaderTimeout;
    std::chrono::microseconds idleTimeout = kDefaultIdleTimeout;
    std::chrono::microseconds readTimeout = kDefaultReadTimeout;
    std::chrono::microseconds writeTimeout = kDefaultWriteTimeout;
    std::chrono::microseconds stopTimeout = kDefaultStopTimeout;
    std::string strTempDir;  // empty: the system's temporary folder
    uint64_t nMaxResponseSpill = kDefaultMaxResponseSpill;
    size_t nBodyMemory = kDefaultBodyMemory;
    size_t nResponseMemory = kDefaultResponseMemory;
    EPresentation ePresentation = EPresentation::Raw;
    // Plain listeners also take HTTP/2 from a client that starts with its
    // connection preface (TLS listeners offer it through ALPN).
    bool bHttp2PriorKnowledge = false;
    unsigned nHttp2MaxStreams = kDefaultHttp2MaxStreams;

    bool operator==(const SHostSettings&) const = default;
};

// The folder of the unlinked temporary files: --temp-dir, else the system's.
std::string TempFolderFor(const SHostSettings& settings);

// The settings (long flag names, "tls-cert") whose values differ, in the
// order of the flags; listen and listen-tls each stand for their list.
std::vector<std::string> ChangedSettings(const SHostSettings& before, const SHostSettings& after);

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
