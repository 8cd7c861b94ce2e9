// Blocking reads and writes on a client socket, for a worker thread inside an
// extension call. The I/O threads leave the socket alone meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "PushTimer.h"

namespace host {

class CClientChannel {
public:
    // With a push timer, response bytes are gathered and sent in large writes
    // (see Write); without one, only the header block is held back.
    CClientChannel(int nFd, double dReadTimeout, double dWriteTimeout,
                   CPushTimer* pPushTimer = nullptr);
    ~CClientChannel();
    CClientChannel(const CClientChannel&) = delete;
    CClientChannel& operator=(const CClientChannel&) = delete;

    // The body still to be read: bytes already received after the read-ahead, and
    // a count that comes from the socket after them.
    void SetBody(std::string strReceived, uint64_t nFromSocket);

    // Sends every byte or fails; each wait for the client is bounded by the write
    // time-out. Never raises SIGPIPE. Writes inside the response's header block
    // are held back until it ends, so its lines leave as one segment. With a push
    // timer every write is held except the first that carries body bytes: a small
    // response leaves in one send, a body written in many small blocks in large
    // ones, and the timer sends whatever waits longer than its limit. A held
    // write that fails shows at the next write or flush.
    bool Write(const void* pData, size_t nSize);

    // Sends what Write held back. Before any wait and at the call's end, before
    // the socket may close; false when that send failed.
    bool Flush();

    // Up to nSize body bytes; 0 at the body's end, -1 on a failure or time-out.
    long Read(void* pBuffer, size_t nSize);

    // Body bytes the extension did not read.
    uint64_t UnreadBody() const { return m_strReceived.size() - m_nReceivedPos + m_nFromSocket; }

    bool Failed() const { return m_bFailed; }

private:
    friend class CPushTimer;

    // Waits until the socket is ready for the events; false on time-out or error.
    bool Wait(short nEvents, int nTimeoutMs) const;
    // Sends the held bytes, then these; with bMore the kernel may hold the tail
    // for a fuller segment. Waits for room. Under m_mutex.
    bool SendLocked(const char* p, size_t nSize, bool bMore);
    void MarkHeldLocked();
    // The timer's part: sends what has waited since before nHeldBefore, as far as
    // the socket takes it without waiting. True when bytes may still be held.
    bool PushIfHeldSince(int64_t nHeldBefore);
    // False only when surely nothing is held.
    bool MayHold();

    int m_nFd;
    int m_nReadTimeoutMs;
    int m_nWriteTimeoutMs;
    std::string m_strReceived;
    size_t m_nReceivedPos = 0;
    uint64_t m_nFromSocket = 0;
    bool m_bFailed = false;
    // Bytes of the CR LF CR LF that ends the header block seen so far, 4 once past it.
    unsigned m_nHeaderEndMatched = 0;
    bool m_bBodyWritten = false;

    CPushTimer* m_pPushTimer;
    size_t m_nTimerSlot = 0;
    bool m_bTimerRegistered = false;

    // Between the owner's writes and the timer's pushes.
    std::mutex m_mutex;
    std::vector<char> m_held;  // bytes not yet given to the socket
    bool m_bCorked = false;    // bytes given to the socket with MSG_MORE
    int64_t m_nHeldSince = 0;  // since when either has waited; 0 when neither
    // The timer's send failed; the owner turns it into m_bFailed, which only it writes.
    bool m_bPushFailed = false;
};

}  // namespace host
