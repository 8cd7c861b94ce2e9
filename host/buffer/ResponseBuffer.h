// The response bytes of one connection between the extension's WriteClient
// calls on a worker and the I/O thread that sends them to the client. The
// worker only appends, so its call ends at the back end's pace; a slow client
// costs memory up to a bound, then, once it took nothing for a short grace, a
// temporary file up to a limit, and only past that limit does WriteClient
// wait for it.
//
// Bytes due while nothing drains are sent at once by the writer itself, with a
// send that never waits (given the client's socket): a client that keeps up
// costs no hand-over. What the socket does not take is left to the I/O
// thread, asked once (one post); while it drains, later appends join its next
// write, and once it is idle again the writer sends in place. Held bytes are
// due once they fill a gather, when the call ends, or when the push timer
// finds them held at two looks in a row.
#pragma once

#include <sys/uio.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ChannelWake.h"
#include "PushTimer.h"
#include "SpillBuffer.h"

namespace host {

// Response bytes an extension writes are gathered until this many wait, then
// the I/O thread is asked to send them; when nothing follows, the push timer
// asks after at most about kResponseHoldLimit, so a body that pauses
// mid-stream is late by no more than that.
inline constexpr size_t kResponseGatherSize = 64 * 1024;
inline constexpr std::chrono::microseconds kResponseHoldLimit{1000};

// A response up to this size waits in its connection's channel itself, with
// no block taken from the host's pool: most answers of a header block and a
// short body. Held only during the call, so idle connections do not pay it.
inline constexpr size_t kResponseInlineSize = 4096;

// Pieces the I/O thread gives the socket per write of a waiting response.
inline constexpr size_t kDrainParts = 32;

class CResponseBuffer {
public:
    // wake asks the I/O thread to drain (WakeDrain); it must outlive the
    // buffer. pPushTimer may be null. nSocket, when not -1, is the client's
    // socket, for the writer's sends that never wait; it must stay open until
    // the call ends.
    CResponseBuffer(SSpillSettings settings, uint64_t nLimit,
                    std::chrono::microseconds writeTimeout, CChannelWake& wake,
                    CPushTimer* pPushTimer = nullptr, int nSocket = -1);
    CResponseBuffer(const CResponseBuffer&) = delete;
    CResponseBuffer& operator=(const CResponseBuffer&) = delete;

    // Worker. Keeps every byte, or fails: once the client is known to be gone,
    // or when the buffer stayed full for the write time-out. With bHold the
    // bytes may wait to be gathered with later ones; without, they are due now.
    bool Append(const char* pData, size_t nSize, bool bHold);
    // Worker: held bytes are due now. False once the client is gone.
    bool Push();
    // Worker, after its last append: what is held is due, and with a socket
    // sent or left to the I/O thread now.
    void EndAppends();

    // Push timer: makes bytes due that were held at its last look already
    // and still are, when the drainer is idle. Never waits for the lock.
    // True while bytes may still be held.
    bool PushIfHeldSinceLastLook();
    bool MayHold();

    // I/O thread. The pieces to write next, which stay valid until Sent or
    // SendFailed; 0 when nothing is due, and the drainer is then idle, or
    // while such a write is still out.
    size_t TakeForSend(iovec* pParts, size_t nMaxParts, size_t& nParts);
    // The write ended with nSent of them taken; true when the drainer goes on
    // (take again).
    bool Sent(size_t nSent);
    // The write failed: the client is gone.
    void SendFailed();
    // The client is gone: later appends fail and the bytes are dropped, those
    // of a write still out once it ends.
    void Fail();
    // Once the worker's appends ended (EndAppends) and it handed the call
    // back: true when bytes are left and the caller, the I/O thread, is to
    // drain them, no drain being asked for.
    bool TakeLastDrain();
    // No write is out, and nothing waits with the drainer idle or the client is gone.
    bool Drained();

    bool Failed();
    uint64_t Size();
    uint64_t BytesInFile();
    // Worker: an append of its had to start a file, the client having taken
    // nothing for the grace time. Stays so.
    bool SpilledToFile() const { return m_bSpilledToFile; }

private:
    // Who moves the bytes: nobody, the I/O thread asked to (or about to take
    // them), or a write of the I/O thread's that is out with them.
    enum class EDrain { Idle, Asked, Writing };

    // bInPlace: the writer, which may send on the socket itself.
    void StartDrainLocked(bool bInPlace = false);
    // Bytes held, and the store, peek and consume over the small store and
    // the blocks behind it.
    uint64_t SizeLocked() const;
    size_t StoreLocked(const char* pData, size_t nSize, bool bMayStartFile);
    size_t PeekLocked(iovec* pParts, size_t nMaxParts, size_t& nParts);
    void ConsumeLocked(size_t nSize);
    // Sends without waiting; true when nothing is left for the I/O thread.
    bool SendInPlaceLocked();
    void FailLocked();
    void NoteHeldLocked();

    std::mutex m_mutex;
    std::condition_variable m_cvRoom;
    CSpillBuffer m_buffer;
    // A small response waits here whole, with no block taken for it.
    std::array<char, kResponseInlineSize> m_small;
    size_t m_nSmallBegin = 0;
    size_t m_nSmallEnd = 0;
    const uint64_t m_nLimit;
    const std::chrono::microseconds m_writeTimeout;
    CChannelWake& m_wake;
    CPushTimer* const m_pPushTimer;
    const int m_nSocket;
    bool m_bFailed = false;
    EDrain m_eDrain = EDrain::Idle;
    bool m_bEnded = false;  // no more appends: whatever is held is due
    bool m_bWriterWaiting = false;
    uint64_t m_nSentWhileWaiting = 0;
    size_t m_nOffered = 0;  // bytes of the write in flight
    // Bytes not yet taken wait; and the push timer saw them at a look, so they
    // are due at its next. No clock is read for each write.
    bool m_bHeld = false;
    bool m_bSeenHeld = false;
    bool m_bSpilledToFile = false;  // the worker's own
};

}  // namespace host
