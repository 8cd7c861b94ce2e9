#include "ClientChannel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
      m_pPushTimer(pPushTimer) {
    m_held.nFd = nFd;
}

CClientChannel::~CClientChannel() {
    // No push here: the socket may be closed by now.
    if (m_pPushTimer != nullptr)
        m_pPushTimer->Remove(m_held);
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
}  // namespace

void CClientChannel::Flush() {
    if (m_pPushTimer != nullptr)
        m_pPushTimer->Remove(m_held);
    if (m_held.nHeldSince.exchange(0) != 0)
        CPushTimer::Push(m_nFd);
}

bool CClientChannel::Write(const void* pData, size_t nSize) {
    if (m_bFailed)
        return false;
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
    if (m_pPushTimer != nullptr)
        bHold = bHold || nBodyBytes == 0 || m_bBodyWritten;
    if (nBodyBytes > 0)
        m_bBodyWritten = true;
    if (bHold && m_pPushTimer != nullptr)
        m_pPushTimer->Add(m_held);
    const int nFlags = MSG_NOSIGNAL | (bHold ? MSG_MORE : 0);
    while (nSize > 0) {
        const ssize_t n = ::send(m_nFd, p, nSize, nFlags);
        if (n > 0) {
            p += n;
            nSize -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Held bytes would keep the send buffer full while we wait for room.
            if (bHold)
                MarkHeld();
            Flush();
            if (Wait(POLLOUT, m_nWriteTimeoutMs)) {
                if (bHold && m_pPushTimer != nullptr)
                    m_pPushTimer->Add(m_held);
                continue;
            }
        }
        m_bFailed = true;
        return false;
    }
    if (bHold) {
        MarkHeld();
    } else {
        // This send pushed everything queued before it.
        m_held.nHeldSince.store(0);
    }
    return true;
}

void CClientChannel::MarkHeld() {
    // After the send: the timer then either sees the hold or pushes after it.
    if (m_held.nHeldSince.load() == 0)
        m_held.nHeldSince.store(CPushTimer::Now());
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
    Flush();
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
