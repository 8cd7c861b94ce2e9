// What an extension call uses of the host, built once by the server, which
// outlives every call.
#pragma once

#include <chrono>
#include <cstdint>

#include "ExtensionEntryPoints.h"
#include "SpillBuffer.h"

namespace host {

class CPushTimer;
class CWorkerPool;

struct SCallSettings {
    // Each wait for body bytes, and for a client to take response bytes.
    std::chrono::microseconds readTimeout{};
    std::chrono::microseconds writeTimeout{};
    // Where a response that waits for its client is kept, and how much of it
    // may wait, memory and file together.
    SSpillSettings responseSpill;
    uint64_t nMaxResponseSpill = 0;
};

struct SCallServices {
    SCallSettings settings;
    SExtensionEntryPoints extension;  // HttpExtensionProc is called once per request
    CWorkerPool& pool;
    CPushTimer* pPushTimer = nullptr;  // none: only a response's header block is held back
};

}  // namespace host
