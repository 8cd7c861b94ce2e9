// The request body past the read-ahead, between the I/O thread that reads it
// from the client and the extension's ReadClient calls on a worker. A chunked
// body is here whole before the call (in memory up to a bound, the rest in a
// temporary file); a counted one comes from the client during the call, read
// by the I/O thread at most a window ahead of the extension.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ChannelWake.h"
#include "SpillBuffer.h"

namespace host {

// A chunked body past its read-ahead is held in memory up to this size and
// goes to a temporary file beyond it, so an upload of unknown length costs a
// connection little memory. A counted body beyond its read-ahead is read from
// the client at most this far ahead of the extension's ReadClient calls.
inline constexpr size_t kBodyMemoryPerRequest = 64 * 1024;

// Bytes asked of the socket per read of a request.
inline constexpr size_t kReadChunk = 16 * 1024;

class CRequestBody {
public:
    // The bytes already received (none when null), and how many more the
    // client is to send. wake asks the I/O thread to read on after a pause
    // (WakeBodyRead); it must outlive the body.
    CRequestBody(std::unique_ptr<CSpillBuffer> pReceived, uint64_t nFromClient,
                 std::chrono::microseconds readTimeout, CChannelWake& wake);
    CRequestBody(const CRequestBody&) = delete;
    CRequestBody& operator=(const CRequestBody&) = delete;

    // Worker: up to nSize bytes; 0 at the body's end; -1 when the client
    // failed, or sent nothing for the read time-out.
    long Read(void* pBuffer, size_t nSize);
    // Worker: true when Read would not wait.
    bool Ready();

    // I/O thread: how many bytes to ask the client for now; 0 when all came or
    // the window is full, and reading then pauses until the worker resumes it.
    size_t Wanted();
    // I/O thread: bytes from the client, at most Wanted() of them.
    void Put(const char* pData, size_t nSize);
    void Fail();

    // Body bytes the extension did not read, here or still with the client.
    uint64_t Unread();
    bool Failed();

private:
    uint64_t StoredLocked() const;

    std::mutex m_mutex;
    std::condition_variable m_cvData;
    std::unique_ptr<CSpillBuffer> m_pStored;
    uint64_t m_nFromClient;
    const std::chrono::microseconds m_readTimeout;
    CChannelWake& m_wake;
    bool m_bFailed = false;
    bool m_bPaused = false;
    bool m_bReaderWaiting = false;
};

}  // namespace host
