#include "ClientChannel.h"

#include <string_view>
#include <utility>

#include "WorkerPool.h"

namespace host {

namespace {
// What a response is given at a stop: its client must not send another
// request on the connection (RFC 9112 §9.6).
constexpr std::string_view kCloseField = "Connection: close\r\n";
constexpr std::string_view kCr = "\r";
}  // namespace

CClientChannel::CClientChannel(const SChannelSettings& settings,
                               std::unique_ptr<CSpillBuffer> pBodyReceived, CChannelWake& wake,
                               CPushTimer* pPushTimer)
    : m_pPushTimer(pPushTimer),
      m_response(settings.response, settings.nResponseLimit, settings.writeTimeout, wake,
                 pPushTimer, settings.nClientSocket),
      m_body(std::move(pBodyReceived)) {}

CClientChannel::~CClientChannel() {
    LeaveTimer();
}

void CClientChannel::EndCall() {
    if (std::exchange(m_bCrHeld, false)) {
        Append(kCr.data(), kCr.size());  // a head that never ended
    }
    m_response.EndAppends();
    LeaveTimer();
}

void CClientChannel::LeaveTimer() {
    if (m_pPushTimer != nullptr) {
        m_pPushTimer->Remove(m_timerSlot);
    }
}

bool CClientChannel::HoldsWrite() const {
    // With a timer every write is held, since the timer bounds the wait: a
    // small response leaves when the call ends, in one send and with no wake of
    // the I/O thread of its own. Without one only the header block's are, so
    // its lines leave as one segment.
    return m_pPushTimer != nullptr || !m_head.Ended();
}

bool CClientChannel::Write(const void* pData, size_t nSize) {
    const char* p = static_cast<const char*>(pData);
    if (m_pPushTimer != nullptr) {
        m_pPushTimer->Add(m_response, m_timerSlot);
    }
    if (m_head.Ended()) {
        return Append(p, nSize);
    }
    return WriteHead(p, nSize);
}

bool CClientChannel::WriteHead(const char* p, size_t nSize) {
    const std::string_view held = std::exchange(m_bCrHeld, false) ? kCr : std::string_view();
    const size_t nEnd = m_head.Scan(p, nSize);
    if (nEnd == CResponseHead::kNotEnded) {
        // Its last byte may be the blank line's CR: it waits for what follows.
        m_bCrHeld = m_head.AtBlankLine();
        const size_t nNow = m_bCrHeld ? nSize - 1 : nSize;
        return Append(held.data(), held.size()) && Append(p, nNow);
    }
    if (!m_bCloseAsked.load(std::memory_order_relaxed) || m_head.SaysClose()) {
        return Append(held.data(), held.size()) && Append(p, nSize);
    }
    // The field goes last, before the blank line: the CR held back begins it
    // when these bytes start with its line feed.
    m_bAddedClose = true;
    if (nEnd < 2) {
        return Append(kCloseField.data(), kCloseField.size()) && Append(held.data(), held.size()) &&
               Append(p, nSize);
    }
    const size_t nBefore = nEnd - 2;
    return Append(held.data(), held.size()) && Append(p, nBefore) &&
           Append(kCloseField.data(), kCloseField.size()) && Append(p + nBefore, nSize - nBefore);
}

bool CClientChannel::Append(const char* pData, size_t nSize) {
    if (nSize == 0) {
        return true;
    }
    if (!m_response.Append(pData, nSize, HoldsWrite())) {
        return false;
    }
    m_nBytesWritten += nSize;
    if (!m_bToldClientWait && m_response.SpilledToFile()) {
        // A client that does not read holds this call as a back end that
        // does not answer would: calls waiting behind it must not wait for it.
        m_bToldClientWait = true;
        CWorkerPool::CallWaitsForClient();
    }
    return true;
}

bool CClientChannel::Flush() {
    return m_response.Push();
}

long CClientChannel::Read(void* pBuffer, size_t nSize) {
    if (m_response.Failed()) {
        return -1;
    }
    return m_body.Read(pBuffer, nSize);
}

}  // namespace host
