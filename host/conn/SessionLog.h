// One answered request of a connection, in the host's counters and its access log.
#pragma once

#include <cstdint>
#include <string_view>

#include "ControlBlock.h"
#include "Request.h"
#include "SessionServices.h"

namespace host {

class CSessionLog {
public:
    // pRequest is null, or its request line empty, for a request that failed
    // before its line was read: what came (strReceived) stands for it.
    static void Write(const SSessionServices& services, const SConnectionInfo& connection,
                      const SRequest* pRequest, std::string_view strReceived, unsigned nStatus,
                      uint64_t nBytesIn, uint64_t nBytesOut);
};

}  // namespace host
