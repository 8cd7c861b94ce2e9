// The request body past the read-ahead, gathered whole on the I/O thread
// before the call (in memory up to a bound, the rest in a temporary file), for
// the extension's ReadClient calls on a worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "SpillBuffer.h"

namespace host {

// A body past its read-ahead is held in memory up to this size and goes to a
// temporary file beyond it, so a large upload costs a connection little memory.
inline constexpr size_t kBodyMemoryPerRequest = 64 * 1024;

// Bytes asked of the socket per read of a request.
inline constexpr size_t kReadChunk = 16 * 1024;

class CRequestBody {
public:
    // The body's bytes past the read-ahead; none when null.
    explicit CRequestBody(std::unique_ptr<CSpillBuffer> pReceived);
    CRequestBody(const CRequestBody&) = delete;
    CRequestBody& operator=(const CRequestBody&) = delete;

    // Worker: up to nSize bytes; 0 at the body's end; -1 when the body's file
    // broke, or at its end once the call was abandoned (Fail). Never waits.
    long Read(void* pBuffer, size_t nSize);
    // The call is abandoned: reads fail from now on.
    void Fail();

    // Body bytes the extension did not read.
    uint64_t Unread();
    bool Failed();

private:
    // The executor's Fail may come while the worker reads.
    std::mutex m_mutex;
    std::unique_ptr<CSpillBuffer> m_pStored;
    bool m_bFailed = false;
};

}  // namespace host
