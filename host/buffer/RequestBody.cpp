/*
 * Hands a stored body to its reader and latches failure, one mutex serializing reads against a
 * Fail from another thread.
 */
#include "RequestBody.h"

namespace host {

CRequestBody::CRequestBody(std::unique_ptr<CSpillBuffer> pReceived)
    : m_pStored(std::move(pReceived)) {}

long CRequestBody::Read(void* pBuffer, size_t nSize) {
    if (nSize == 0) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Bytes still stored are served even after Fail; the flag gives -1 only once none are left.
    if (!m_pStored || m_pStored->Size() == 0) {
        return m_bFailed ? -1 : 0;
    }
    const size_t nRead = m_pStored->Read(pBuffer, nSize);
    // A break found here drops nRead and stays visible through Failed.
    if (m_pStored->Broken()) {
        m_bFailed = true;
        return -1;
    }
    return static_cast<long>(nRead);
}

void CRequestBody::Fail() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bFailed = true;
}

uint64_t CRequestBody::Unread() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pStored ? m_pStored->Size() : 0;
}

bool CRequestBody::Failed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bFailed;
}

}  // namespace host
