#include "ResponseBuffer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace host {

// A response whose memory is full goes to a file only when the client took no
// bytes for this long: a client that keeps up, even a little late, costs no
// file writes, and one that reads slower than about a block per grace time
// (3 MB/s) holds the worker for no more than this at a time.
inline constexpr std::chrono::microseconds kResponseSpillGrace{5000};

// A writer waiting for room in a full response buffer is woken when this much
// left, not for every send: fewer wakes, and a block or more to write at once.
inline constexpr size_t kResponseWakeRoom = 64 * 1024;

CResponseBuffer::CResponseBuffer(SSpillSettings settings, uint64_t nLimit,
                                 std::chrono::microseconds writeTimeout, CChannelWake& wake,
                                 CPushTimer* pPushTimer, int nSocket)
    : m_buffer(std::move(settings)),
      m_nLimit(std::max<uint64_t>(nLimit, 1)),
      m_writeTimeout(writeTimeout),
      m_wake(wake),
      m_pPushTimer(pPushTimer),
      m_nSocket(nSocket) {}

void CResponseBuffer::StartDrainLocked(bool bInPlace) {
    if (m_eDrain != EDrain::Idle || m_bFailed || SizeLocked() == 0) {
        return;
    }
    if (bInPlace && m_nSocket >= 0 && SendInPlaceLocked()) {
        return;
    }
    m_eDrain = EDrain::Asked;
    m_wake.WakeDrain();
}

uint64_t CResponseBuffer::SizeLocked() const {
    return (m_nSmallEnd - m_nSmallBegin) + m_buffer.Size();
}

size_t CResponseBuffer::StoreLocked(const char* pData, size_t nSize, bool bMayStartFile) {
    // The small store serves while the blocks are empty, so the bytes stay in
    // order: a response that outgrows it moves there first.
    if (m_buffer.Size() == 0 && m_nSmallEnd + nSize <= kResponseInlineSize) {
        std::memcpy(m_small.data() + m_nSmallEnd, pData, nSize);
        m_nSmallEnd += nSize;
        return nSize;
    }
    if (m_nSmallEnd > m_nSmallBegin) {
        // Fits the first block, which a buffer always gets.
        m_buffer.Append(m_small.data() + m_nSmallBegin, m_nSmallEnd - m_nSmallBegin);
        m_nSmallBegin = m_nSmallEnd = 0;
    }
    return m_buffer.Append(pData, nSize, bMayStartFile);
}

size_t CResponseBuffer::PeekLocked(iovec* pParts, size_t nMaxParts, size_t& nParts) {
    if (m_nSmallEnd > m_nSmallBegin && nMaxParts > 0) {
        // A write in flight from here stays valid: appends go behind it, or
        // to the blocks, until it is consumed.
        pParts[0] = {m_small.data() + m_nSmallBegin, m_nSmallEnd - m_nSmallBegin};
        nParts = 1;
        return pParts[0].iov_len;
    }
    return m_buffer.Peek(pParts, nMaxParts, nParts);
}

void CResponseBuffer::ConsumeLocked(size_t nSize) {
    if (m_nSmallEnd > m_nSmallBegin) {
        m_nSmallBegin += nSize;
        if (m_nSmallBegin == m_nSmallEnd) {
            m_nSmallBegin = m_nSmallEnd = 0;
        }
        return;
    }
    m_buffer.Consume(nSize);
}

bool CResponseBuffer::SendInPlaceLocked() {
    // Only while nothing drains, so this is the one send on the socket; under
    // the lock, which nobody waits for meanwhile (the timer only tries it).
    for (;;) {
        iovec parts[kDrainParts];
        size_t nParts = 0;
        const size_t nBytes = PeekLocked(parts, kDrainParts, nParts);
        if (m_buffer.Broken()) {
            FailLocked();
            return true;
        }
        if (nBytes == 0) {
            m_bHeld = false;
            return true;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = nParts;
        const ssize_t nSent = ::sendmsg(m_nSocket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (nSent < 0 && errno == EINTR) {
            continue;
        }
        if (nSent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;  // a full socket: the I/O thread waits for room
        }
        if (nSent < 0) {
            FailLocked();  // the client is gone
            return true;
        }
        ConsumeLocked(static_cast<size_t>(nSent));
        if (static_cast<size_t>(nSent) < nBytes) {
            return false;
        }
    }
}

void CResponseBuffer::NoteHeldLocked() {
    if (!m_bHeld) {
        m_bHeld = true;
        m_bSeenHeld = false;
    }
    if (m_eDrain == EDrain::Idle && m_pPushTimer != nullptr) {
        m_pPushTimer->HoldBegun();
    }
}

bool CResponseBuffer::Append(const char* pData, size_t nSize, bool bHold) {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::chrono::steady_clock::time_point tGiveUp;  // set at the first wait
    bool bWaited = false;
    bool bMayStartFile = false;
    while (nSize > 0) {
        if (m_bFailed) {
            return false;
        }
        const uint64_t nSizeNow = SizeLocked();
        const uint64_t nRoom = m_nLimit > nSizeNow ? m_nLimit - nSizeNow : 0;
        const size_t nTaken =
            nRoom > 0 ? StoreLocked(pData, static_cast<size_t>(std::min<uint64_t>(nSize, nRoom)),
                                    bMayStartFile)
                      : 0;
        if (nTaken > 0) {
            pData += nTaken;
            nSize -= nTaken;
            bWaited = false;
            continue;
        }
        // Memory is full, the limit reached, or no file to spill to: only the
        // client can make room. A file is started only once the client took
        // nothing for the grace time.
        if (m_eDrain == EDrain::Idle) {
            StartDrainLocked(true);
            if (m_bFailed || SizeLocked() < nSizeNow) {
                continue;  // gone, or the socket took some at once
            }
        }
        const bool bGrace = nRoom > 0 && !bMayStartFile && !m_buffer.Spilling();
        const auto tNow = std::chrono::steady_clock::now();
        if (!bWaited) {
            tGiveUp = tNow + m_writeTimeout;
        }
        bWaited = true;
        m_bWriterWaiting = true;
        m_nSentWhileWaiting = 0;
        const auto tUntil = bGrace ? std::min(tGiveUp, tNow + kResponseSpillGrace) : tGiveUp;
        const bool bTimedOut = m_cvRoom.wait_until(lock, tUntil) == std::cv_status::timeout;
        m_bWriterWaiting = false;
        if (bTimedOut && bGrace) {
            bMayStartFile = true;
            continue;
        }
        if (bTimedOut && std::chrono::steady_clock::now() >= tGiveUp) {
            m_bFailed = true;
            return false;
        }
    }
    m_bSpilledToFile = m_bSpilledToFile || m_buffer.Spilling();
    if (!bHold || m_bEnded || SizeLocked() >= kResponseGatherSize) {
        StartDrainLocked(true);
    }
    if (m_bFailed) {
        return false;
    }
    if (SizeLocked() > 0) {
        NoteHeldLocked();
    }
    return true;
}

bool CResponseBuffer::Push() {
    std::lock_guard<std::mutex> lock(m_mutex);
    StartDrainLocked(true);
    return !m_bFailed;
}

void CResponseBuffer::EndAppends() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bEnded = true;
    // Without a socket the I/O thread drains what is left when the call's end
    // reaches it, with no post of its own.
    if (m_nSocket >= 0) {
        StartDrainLocked(true);
    }
}

bool CResponseBuffer::PushIfHeldSinceLastLook() {
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return true;
    }
    if (m_bFailed || m_eDrain != EDrain::Idle || !m_bHeld) {
        return false;
    }
    if (!m_bSeenHeld) {
        m_bSeenHeld = true;
        return true;
    }
    StartDrainLocked();
    return false;
}

bool CResponseBuffer::MayHold() {
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    return !lock.owns_lock() || (!m_bFailed && m_eDrain == EDrain::Idle && m_bHeld);
}

size_t CResponseBuffer::TakeForSend(iovec* pParts, size_t nMaxParts, size_t& nParts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    nParts = 0;
    if (m_eDrain == EDrain::Writing) {
        return 0;  // one write at a time: its end takes the next
    }
    size_t nBytes = m_bFailed ? 0 : PeekLocked(pParts, nMaxParts, nParts);
    if (m_buffer.Broken()) {
        m_bFailed = true;
        nBytes = 0;
        m_cvRoom.notify_all();
    }
    if (nBytes == 0) {
        m_eDrain = EDrain::Idle;
        m_bHeld = false;
        nParts = 0;
        return 0;
    }
    if (nBytes == SizeLocked()) {
        m_bHeld = false;
    }
    m_nOffered = nBytes;
    m_eDrain = EDrain::Writing;
    return nBytes;
}

bool CResponseBuffer::Sent(size_t nSent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ConsumeLocked(nSent);
    m_eDrain = EDrain::Asked;
    if (m_bFailed) {
        FailLocked();  // while the write was out: its bytes go now
        return false;
    }
    // A waiting writer is woken once a fair share is free, not for each write.
    m_nSentWhileWaiting += nSent;
    if (m_bWriterWaiting && (m_nSentWhileWaiting >= kResponseWakeRoom || SizeLocked() == 0)) {
        m_cvRoom.notify_all();
    }
    const uint64_t nLeft = SizeLocked();
    if (nLeft == 0) {
        m_eDrain = EDrain::Idle;
        m_bHeld = false;
        return false;
    }
    // A short write means a full socket: the next waits for room, with more.
    if (m_bEnded || nLeft >= kResponseGatherSize || nSent < m_nOffered || m_bWriterWaiting) {
        return true;
    }
    m_eDrain = EDrain::Idle;
    NoteHeldLocked();
    return false;
}

void CResponseBuffer::SendFailed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eDrain = EDrain::Asked;
    FailLocked();
}

void CResponseBuffer::Fail() {
    std::lock_guard<std::mutex> lock(m_mutex);
    FailLocked();
}

void CResponseBuffer::FailLocked() {
    m_bFailed = true;
    m_bHeld = false;
    m_cvRoom.notify_all();
    if (m_eDrain == EDrain::Writing) {
        return;  // the write out still reads its bytes; its end drops them
    }
    m_eDrain = EDrain::Idle;
    m_buffer.Clear();
    m_nSmallBegin = m_nSmallEnd = 0;
}

bool CResponseBuffer::TakeLastDrain() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_eDrain != EDrain::Idle || m_bFailed || SizeLocked() == 0) {
        return false;
    }
    m_eDrain = EDrain::Asked;  // the caller is the drainer
    return true;
}

bool CResponseBuffer::Drained() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eDrain != EDrain::Writing &&
           (m_bFailed || (m_eDrain == EDrain::Idle && SizeLocked() == 0));
}

bool CResponseBuffer::Failed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bFailed;
}

uint64_t CResponseBuffer::Size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return SizeLocked();
}

uint64_t CResponseBuffer::BytesInFile() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_buffer.BytesInFile();
}

}  // namespace host
