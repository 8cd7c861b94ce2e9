// What a session uses of the server, built once by the server, which outlives
// every session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "Request.h"
#include "RequestReader.h"
#include "SpillBuffer.h"

namespace host {

class CAccessLog;
class CHostMetrics;
class CModuleLoader;
class CPushTimer;
class CSession;
class CWorkerPool;

// The settings a connection reads, taken from the host's at its start.
struct SSessionSettings {
    double dTlsHandshakeTimeout = 0;
    double dHeaderTimeout = 0;
    double dIdleTimeout = 0;
    double dReadTimeout = 0;
    double dWriteTimeout = 0;
    uint64_t nMaxResponseSpill = 0;
    size_t nMaxConnections = 0;
    EPresentation ePresentation = EPresentation::Raw;
};

struct SSessionServices {
    SSessionSettings settings;
    SRequestLimits limits;
    // Where a response that waits for its client is kept.
    SSpillSettings responseSpill;
    CHostMetrics& metrics;  // counted on the I/O threads only (see CHostMetrics)
    CWorkerPool& pool;
    CPushTimer& pushTimer;
    const CModuleLoader& module;
    const CAccessLog& accessLog;
    const std::atomic<bool>& bStopping;
    // A session's last step, from its destructor.
    std::function<void(CSession*)> fnUnregister;

    bool IsStopping() const { return bStopping.load(std::memory_order_acquire); }
};

}  // namespace host
