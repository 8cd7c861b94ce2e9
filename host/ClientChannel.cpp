#include "ClientChannel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "HostConstants.h"

namespace host {

namespace {
int ToMilliseconds(double dSeconds) {
    const double dMs = dSeconds * 1000.0;
    return dMs >= 2e9 ? 2000000000 : std::max(1, static_cast<int>(dMs));
}
}  // namespace

CClientChannel::CClientChannel(int nFd, double dReadTimeout, double dWriteTimeout,
                               CPushTimer* pPushTimer)
    : m_nFd(nFd),
      m_nReadTimeoutMs(ToMilliseconds(dReadTimeout)),
      m_nWriteTimeoutMs(ToMilliseconds(dWriteTimeout)),
      m_pPushTimer(pPushTimer) {}

CClientChannel::~CClientChannel() {
    // No send here: the socket may be closed by now.
    if (m_pPushTimer != nullptr)
        m_pPushTimer->Remove(*this);
}

void CClientChannel::SetBody(std::string strReceived, uint64_t nFromSocket) {
    m_strReceived = std::move(strReceived);
    m_nReceivedPos = 0;
    m_nFromSocket = nFromSocket;
}

bool CClientChannel::Wait(short nEvents, int nTimeoutMs) const {
    pollfd pfd{m_nFd, nEvents, 0};
    for (;;) {
        const int n = ::poll(&pfd, 1, nTimeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        // A hang-up or error still counts as ready: the next call reports it.
        return n > 0;
    }
}

namespace {

constexpr char kHeaderEnd[] = "\r\n\r\n";
constexpr unsigned kHeaderEndSize = 4;

// Setting TCP_NODELAY, even to the value it has, pushes what MSG_MORE queued.
void PushCorked(int nFd) {
    const int nOn = 1;
    (void)::setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
}

}  // namespace

void CClientChannel::MarkHeldLocked() {
    if (m_nHeldSince != 0)
        return;
    m_nHeldSince = CPushTimer::Now();
    if (m_pPushTimer != nullptr)
        m_pPushTimer->HoldBegun();
}

bool CClientChannel::SendLocked(const char* p, size_t nSize, bool bMore) {
    size_t nHeldSent = 0;
    const int nFlags = MSG_NOSIGNAL | (bMore ? MSG_MORE : 0);
    while (nHeldSent < m_held.size() || nSize > 0) {
        iovec parts[2];
        int nParts = 0;
        if (nHeldSent < m_held.size())
            parts[nParts++] = {m_held.data() + nHeldSent, m_held.size() - nHeldSent};
        if (nSize > 0)
            parts[nParts++] = {const_cast<char*>(p), nSize};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(nParts);
        const ssize_t n = ::sendmsg(m_nFd, &message, nFlags);
        if (n > 0) {
            const size_t nFromHeld = std::min(static_cast<size_t>(n), m_held.size() - nHeldSent);
            nHeldSent += nFromHeld;
            p += static_cast<size_t>(n) - nFromHeld;
            nSize -= static_cast<size_t>(n) - nFromHeld;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Corked bytes would keep the send buffer full while we wait for room.
            if (m_bCorked)
                PushCorked(m_nFd);
            m_bCorked = false;
            if (Wait(POLLOUT, m_nWriteTimeoutMs))
                continue;
        }
        m_bFailed = true;
        m_held.clear();
        return false;
    }
    m_held.clear();
    // A send without MSG_MORE pushed whatever was corked before it.
    m_bCorked = bMore;
    return true;
}

bool CClientChannel::Write(const void* pData, size_t nSize) {
    const char* p = static_cast<const char*>(pData);
    size_t nBodyBytes = m_nHeaderEndMatched == kHeaderEndSize ? nSize : 0;
    for (size_t i = 0; i < nSize && m_nHeaderEndMatched < kHeaderEndSize; ++i) {
        if (p[i] == kHeaderEnd[m_nHeaderEndMatched]) {
            if (++m_nHeaderEndMatched == kHeaderEndSize)
                nBodyBytes = nSize - i - 1;
        } else {
            m_nHeaderEndMatched = p[i] == '\r' ? 1 : 0;
        }
    }
    bool bHold = m_nHeaderEndMatched < kHeaderEndSize;
    if (m_pPushTimer != nullptr) {
        bHold = bHold || nBodyBytes == 0 || m_bBodyWritten;
        if (bHold)
            m_pPushTimer->Add(*this);
    }
    if (nBodyBytes > 0)
        m_bBodyWritten = true;

    std::lock_guard<std::mutex> lock(m_mutex);
    m_bFailed = m_bFailed || m_bPushFailed;
    if (m_bFailed)
        return false;
    if (bHold && m_pPushTimer != nullptr && m_held.size() + nSize <= kResponseGatherSize) {
        if (m_held.capacity() == 0)
            m_held.reserve(kResponseGatherSize);
        m_held.insert(m_held.end(), p, p + nSize);
        MarkHeldLocked();
        return true;
    }
    if (!SendLocked(p, nSize, bHold))
        return false;
    if (bHold) {
        MarkHeldLocked();
    } else {
        m_nHeldSince = 0;
    }
    return true;
}

bool CClientChannel::Flush() {
    if (m_pPushTimer != nullptr)
        m_pPushTimer->Remove(*this);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nHeldSince = 0;
    m_bFailed = m_bFailed || m_bPushFailed;
    if (m_bFailed)
        return false;
    if (!m_held.empty())
        return SendLocked(nullptr, 0, false);
    if (m_bCorked)
        PushCorked(m_nFd);
    m_bCorked = false;
    return true;
}

bool CClientChannel::PushIfHeldSince(int64_t nHeldBefore) {
    // The owner is sending or waiting for room: it pushes itself before it waits.
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return true;
    if (m_bFailed || m_bPushFailed || m_nHeldSince == 0)
        return false;
    if (m_nHeldSince > nHeldBefore)
        return true;
    if (m_held.empty()) {
        PushCorked(m_nFd);
        m_bCorked = false;
        m_nHeldSince = 0;
        return false;
    }
    // Without MSG_MORE this pushes what was corked too. What the socket does not
    // take now waits for the next look or the owner.
    const ssize_t n = ::send(m_nFd, m_held.data(), m_held.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
        m_held.erase(m_held.begin(), m_held.begin() + n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The client is gone: nothing to retry; the owner's next write or flush fails.
        m_bPushFailed = true;
        m_held.clear();
        m_nHeldSince = 0;
        return false;
    }
    if (!m_held.empty())
        return true;
    m_bCorked = false;
    m_nHeldSince = 0;
    return false;
}

bool CClientChannel::MayHold() {
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    return !lock.owns_lock() || (!m_bFailed && !m_bPushFailed && m_nHeldSince != 0);
}

long CClientChannel::Read(void* pBuffer, size_t nSize) {
    if (m_bFailed)
        return -1;
    if (nSize == 0)
        return 0;
    if (m_nReceivedPos < m_strReceived.size()) {
        const size_t nTake = std::min(nSize, m_strReceived.size() - m_nReceivedPos);
        std::memcpy(pBuffer, m_strReceived.data() + m_nReceivedPos, nTake);
        m_nReceivedPos += nTake;
        return static_cast<long>(nTake);
    }
    if (m_nFromSocket == 0)
        return 0;
    if (!Flush())
        return -1;
    // Never past the body: what follows is the next request on the connection.
    const size_t nWant = static_cast<size_t>(std::min<uint64_t>(nSize, m_nFromSocket));
    for (;;) {
        const ssize_t n = ::recv(m_nFd, pBuffer, nWant, 0);
        if (n > 0) {
            m_nFromSocket -= static_cast<uint64_t>(n);
            return static_cast<long>(n);
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Wait(POLLIN, m_nReadTimeoutMs)) {
            continue;
        }
        // The client closed before its body ended, failed, or went quiet too long.
        m_bFailed = true;
        return -1;
    }
}

}  // namespace host
