// Blocking reads and writes on a client socket, for a worker thread inside an
// extension call. The I/O threads leave the socket alone meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "PushTimer.h"

namespace host {

class CClientChannel {
public:
    // With a push timer, body bytes after the first body write are held back too
    // (see Write); without one, only the header block is.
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
    // timer every write is held except the first that carries body bytes: a
    // small response leaves as one segment, a body written in many small blocks
    // in full ones, and the timer pushes whatever waits longer than its limit.
    bool Write(const void* pData, size_t nSize);

    // Sends what Write held back. Before any wait and at the call's end, before
    // the socket may close.
    void Flush();

    // Up to nSize body bytes; 0 at the body's end, -1 on a failure or time-out.
    long Read(void* pBuffer, size_t nSize);

    // Body bytes the extension did not read.
    uint64_t UnreadBody() const { return m_strReceived.size() - m_nReceivedPos + m_nFromSocket; }

    bool Failed() const { return m_bFailed; }

private:
    // Waits until the socket is ready for the events; false on time-out or error.
    bool Wait(short nEvents, int nTimeoutMs) const;
    void MarkHeld();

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
    SHeldSocket m_held;
};

}  // namespace host
