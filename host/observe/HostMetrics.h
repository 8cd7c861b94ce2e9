// The host's counters for the status page. Every thread counts into a shard of
// its own with relaxed atomic adds, so the request path shares no cache line
// with other threads; a scrape sums the shards. The host counts on its I/O
// threads only, so their shards never collide. Figures that are a state, not
// a count (workers, queue, connections), are read at the scrape.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ErrorLog.h"

namespace host {

// Why a client connection was refused or closed by the host to make room.
enum class EReject : unsigned {
    ConnectionLimit,  // accepted past --max-connections and answered 503
    QueueFull,        // no worker free and the queue full: 503
    EvictedIdle,      // an idle connection closed to admit a new one
    Handshake,        // a TLS handshake failed or timed out
    Count,
};

// What HTTP/2 connections count beside their requests.
enum class EHttp2 : unsigned {
    Connection,      // a connection that spoke HTTP/2
    Stream,          // a request on one of its streams
    ResetByClient,   // RST_STREAM received
    ResetByHost,     // RST_STREAM sent
    GoawayByClient,  // GOAWAY received
    GoawayByHost,    // GOAWAY sent
    Count,
};

// Figures the server reads at the moment of the scrape.
struct SHostGauges {
    uint64_t nCallsInFlight = 0;
    uint64_t nQueued = 0;
    uint64_t nBusyWorkers = 0;
    uint64_t nIdleWorkers = 0;
    uint64_t nOpenConnections = 0;
    uint64_t nIdleConnections = 0;
    uint64_t nMaxWorkers = 0;  // --max-threads: all busy, the queue fills, then 503
    // The error log's counts (CErrorLog::Counts), by cause.
    std::array<uint64_t, kFailureCauses> anFailures{};
};

class CHostMetrics {
public:
    // Upper bounds of the extension call time histogram, in seconds.
    static constexpr std::array<double, 14> kCallBuckets = {
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

    CHostMetrics() = default;
    CHostMetrics(const CHostMetrics&) = delete;
    CHostMetrics& operator=(const CHostMetrics&) = delete;

    // One answered request: its status (0 when none was written) and bytes.
    void CountRequest(unsigned nStatus, uint64_t nBytesIn, uint64_t nBytesOut);
    void CountCall(std::chrono::steady_clock::duration duration);
    void CountReject(EReject eCause);
    void CountHttp2(EHttp2 eWhat, uint64_t nCount = 1);

    struct SSnapshot {
        std::array<uint64_t, 6> anRequests{};  // by class: none, 1xx .. 5xx
        uint64_t nBytesIn = 0;
        uint64_t nBytesOut = 0;
        std::array<uint64_t, kCallBuckets.size() + 1> anCallBuckets{};  // last: +Inf
        uint64_t nCallNanoseconds = 0;
        uint64_t nCalls = 0;
        std::array<uint64_t, static_cast<size_t>(EReject::Count)> anRejects{};
        std::array<uint64_t, static_cast<size_t>(EHttp2::Count)> anHttp2{};
    };
    SSnapshot Snapshot() const;

    // The Prometheus text exposition format (version 0.0.4).
    static std::string Render(const SSnapshot& counters, const SHostGauges& gauges);

private:
    struct alignas(64) SShard {
        std::array<std::atomic<uint64_t>, 6> anRequests{};
        std::atomic<uint64_t> nBytesIn{0};
        std::atomic<uint64_t> nBytesOut{0};
        std::array<std::atomic<uint64_t>, kCallBuckets.size() + 1> anCallBuckets{};
        std::atomic<uint64_t> nCallNanoseconds{0};
        std::array<std::atomic<uint64_t>, static_cast<size_t>(EReject::Count)> anRejects{};
        std::array<std::atomic<uint64_t>, static_cast<size_t>(EHttp2::Count)> anHttp2{};
    };
    // More shards than a host has busy threads most of the time; a collision
    // only shares a line, the counts stay right.
    static constexpr size_t kShards = 64;

    SShard& Shard();

    std::array<SShard, kShards> m_shards;
};

}  // namespace host
