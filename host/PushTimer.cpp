#include "PushTimer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace host {

CPushTimer::CPushTimer(std::chrono::microseconds holdLimit)
    : m_nHoldLimitNs(std::chrono::duration_cast<std::chrono::nanoseconds>(holdLimit).count()),
      m_thread([this] { Run(); }) {}

CPushTimer::~CPushTimer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
    }
    m_cv.notify_one();
    m_thread.join();
}

// bRegistered changes only in Add and Remove, which the socket's owner calls, so
// the owner reads it without the lock.
void CPushTimer::Add(SHeldSocket& socket) {
    if (socket.bRegistered)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    socket.bRegistered = true;
    socket.nSlot = m_sockets.size();
    m_sockets.push_back(&socket);
    if (m_sockets.size() == 1)
        m_cv.notify_one();
}

void CPushTimer::Remove(SHeldSocket& socket) {
    if (!socket.bRegistered)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    socket.bRegistered = false;
    SHeldSocket* pLast = m_sockets.back();
    m_sockets[socket.nSlot] = pLast;
    pLast->nSlot = socket.nSlot;
    m_sockets.pop_back();
}

void CPushTimer::Push(int nFd) {
    // Setting TCP_NODELAY, even to the value it has, pushes what MSG_MORE queued.
    const int nOn = 1;
    (void)::setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
}

int64_t CPushTimer::Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void CPushTimer::Run() {
    // Half the limit between looks: nothing waits much beyond the limit.
    const auto tick = std::chrono::nanoseconds(m_nHoldLimitNs / 2);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return m_bStopping || !m_sockets.empty(); });
        if (m_bStopping)
            return;
        m_cv.wait_for(lock, tick, [this] { return m_bStopping; });
        if (m_bStopping)
            return;
        const int64_t nNow = Now();
        for (SHeldSocket* pSocket : m_sockets) {
            int64_t nSince = pSocket->nHeldSince.load();
            // Registered sockets stay open while the lock is held; a writer that
            // pushed or began a new hold meanwhile makes the exchange fail.
            if (nSince != 0 && nNow - nSince >= m_nHoldLimitNs &&
                pSocket->nHeldSince.compare_exchange_strong(nSince, 0)) {
                Push(pSocket->nFd);
            }
        }
    }
}

}  // namespace host
