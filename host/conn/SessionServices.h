// What a session uses of the server: a generation of its settings and its
// extension, which a reload replaces; each request takes the one in force when
// it begins, and a generation ends with the last session or call that holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "CallServices.h"
#include "Request.h"
#include "RequestReader.h"

namespace host {

class CAccessLog;
class CHostMetrics;
class CClientConnection;

// The settings a connection reads, taken from the host's at its start; the
// read and write time-outs are the calls' (SCallSettings).
struct SSessionSettings {
    std::chrono::microseconds tlsHandshakeTimeout{};
    std::chrono::microseconds headerTimeout{};
    std::chrono::microseconds idleTimeout{};
    // At a stop, how long a kept connection waits for one more request, which
    // is answered with "Connection: close"; none closes it at once.
    std::chrono::microseconds stopGrace{};
    size_t nMaxConnections = 0;
    EPresentation ePresentation = EPresentation::Raw;
    // A plain connection whose client starts with the HTTP/2 preface speaks HTTP/2.
    bool bHttp2PriorKnowledge = false;
    uint32_t nHttp2MaxStreams = 100;  // SETTINGS_MAX_CONCURRENT_STREAMS
};

struct SSessionServices {
    SSessionSettings settings;
    SRequestLimits limits;
    // The extension's entry points and what its calls use.
    SCallServices call;
    CHostMetrics& metrics;  // counted on the I/O threads only (see CHostMetrics)
    const CAccessLog& accessLog;
    const std::atomic<bool>& bStopping;
    // A session's last step, from its destructor.
    std::function<void(CClientConnection*)> fnUnregister;
    // The generation in force now, for a request after the first; empty keeps
    // this one. Asked only once the number in force differs from this one's,
    // so a request costs one relaxed load while no reload came.
    std::function<std::shared_ptr<const SSessionServices>()> fnCurrent;
    const std::atomic<unsigned>* pCurrentNumber = nullptr;
    unsigned nNumber = 0;

    bool IsStopping() const { return bStopping.load(std::memory_order_acquire); }
};

}  // namespace host
