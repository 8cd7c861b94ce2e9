#include "ClientChannel.h"

namespace host {

namespace {
constexpr char kHeaderEnd[] = "\r\n\r\n";
constexpr unsigned kHeaderEndSize = 4;
}  // namespace

CClientChannel::CClientChannel(const SChannelSettings& settings,
                               std::unique_ptr<CSpillBuffer> pBodyReceived,
                               uint64_t nBodyFromClient, std::function<void(EWake)> fnWake,
                               CPushTimer* pPushTimer)
    : m_fnWake(std::move(fnWake)),
      m_pPushTimer(pPushTimer),
      m_response(
          settings.response, settings.nResponseLimit, settings.dWriteTimeout,
          [this] { m_fnWake(EWake::Drain); }, pPushTimer, settings.nClientSocket),
      m_body(std::move(pBodyReceived), nBodyFromClient, settings.dReadTimeout,
             [this] { m_fnWake(EWake::ReadBody); }) {}

CClientChannel::~CClientChannel() {
    LeaveTimer();
}

void CClientChannel::EndCall() {
    m_response.Finish();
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
    return m_pPushTimer != nullptr || m_nHeaderEndMatched < kHeaderEndSize;
}

bool CClientChannel::Write(const void* pData, size_t nSize) {
    const char* p = static_cast<const char*>(pData);
    for (size_t i = 0; i < nSize && m_nHeaderEndMatched < kHeaderEndSize; ++i) {
        if (p[i] == kHeaderEnd[m_nHeaderEndMatched]) {
            ++m_nHeaderEndMatched;
        } else {
            m_nHeaderEndMatched = p[i] == '\r' ? 1 : 0;
        }
    }
    const bool bHold = HoldsWrite();
    if (m_pPushTimer != nullptr) {
        m_pPushTimer->Add(m_response, m_timerSlot);
    }
    return m_response.Append(p, nSize, bHold);
}

bool CClientChannel::Flush() {
    return m_response.Push();
}

long CClientChannel::Read(void* pBuffer, size_t nSize) {
    if (m_response.Failed()) {
        return -1;
    }
    // A response written so far must not wait while the client is waited for.
    if (!m_body.Ready()) {
        m_response.Push();
    }
    return m_body.Read(pBuffer, nSize);
}

}  // namespace host
