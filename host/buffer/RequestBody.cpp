#include "RequestBody.h"

#include <algorithm>

namespace host {

CRequestBody::CRequestBody(std::unique_ptr<CSpillBuffer> pReceived, uint64_t nFromClient,
                           std::chrono::microseconds readTimeout, CChannelWake& wake)
    : m_pStored(std::move(pReceived)),
      m_nFromClient(nFromClient),
      m_readTimeout(readTimeout),
      m_wake(wake) {}

uint64_t CRequestBody::StoredLocked() const {
    return m_pStored ? m_pStored->Size() : 0;
}

long CRequestBody::Read(void* pBuffer, size_t nSize) {
    if (nSize == 0) {
        return 0;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto tGiveUp = std::chrono::steady_clock::now() + m_readTimeout;
    for (;;) {
        if (StoredLocked() > 0) {
            const size_t nRead = m_pStored->Read(pBuffer, nSize);
            if (m_pStored->Broken()) {
                m_bFailed = true;
                return -1;
            }
            // Half the window free: the client may send on.
            if (m_bPaused && m_pStored->Size() <= kBodyMemoryPerRequest / 2) {
                m_bPaused = false;
                m_wake.WakeBodyRead();
            }
            return static_cast<long>(nRead);
        }
        if (m_bFailed) {
            return -1;
        }
        if (m_nFromClient == 0) {
            return 0;
        }
        m_bReaderWaiting = true;
        const bool bTimedOut = m_cvData.wait_until(lock, tGiveUp) == std::cv_status::timeout;
        m_bReaderWaiting = false;
        if (bTimedOut && StoredLocked() == 0 && !m_bFailed) {
            // The I/O thread's own deadline ends the connection as well.
            m_bFailed = true;
            return -1;
        }
    }
}

bool CRequestBody::Ready() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return StoredLocked() > 0 || m_nFromClient == 0 || m_bFailed;
}

size_t CRequestBody::Wanted() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bFailed || m_nFromClient == 0) {
        return 0;
    }
    const uint64_t nStored = StoredLocked();
    if (nStored >= kBodyMemoryPerRequest) {
        m_bPaused = true;
        return 0;
    }
    return static_cast<size_t>(
        std::min<uint64_t>({m_nFromClient, kBodyMemoryPerRequest - nStored, kReadChunk}));
}

void CRequestBody::Put(const char* pData, size_t nSize) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bFailed) {
        return;
    }
    nSize = static_cast<size_t>(std::min<uint64_t>(nSize, m_nFromClient));
    m_nFromClient -= nSize;
    // A body the client sends during the call always comes with its store.
    if (!m_pStored || m_pStored->Append(pData, nSize) < nSize) {
        m_bFailed = true;
    }
    if (m_bReaderWaiting) {
        m_cvData.notify_one();
    }
}

void CRequestBody::Fail() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bFailed = true;
    if (m_bReaderWaiting) {
        m_cvData.notify_one();
    }
}

uint64_t CRequestBody::Unread() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return StoredLocked() + m_nFromClient;
}

bool CRequestBody::Failed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bFailed;
}

}  // namespace host
