#include "ClientChannel.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "Http1.h"

namespace host {

namespace {
constexpr char kHeaderEnd[] = "\r\n\r\n";
constexpr unsigned kHeaderEndSize = 4;
}  // namespace

CClientChannel::CClientChannel(const SChannelSettings& settings,
                               std::unique_ptr<CSpillBuffer> pBodyReceived,
                               uint64_t nBodyFromClient, CChannelWake& wake, CPushTimer* pPushTimer)
    : m_pPushTimer(pPushTimer),
      m_response(settings.response, settings.nResponseLimit, settings.writeTimeout, wake,
                 pPushTimer, settings.nClientSocket),
      m_body(std::move(pBodyReceived), nBodyFromClient, settings.readTimeout, wake) {}

CClientChannel::~CClientChannel() {
    LeaveTimer();
}

void CClientChannel::EndCall() {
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
    return m_pPushTimer != nullptr || m_nHeaderEndMatched < kHeaderEndSize;
}

void CClientChannel::Scan(const char* pData, size_t nSize) {
    const size_t nKeep = std::min(nSize, m_statusLine.size() - m_nStatusLineSize);
    std::memcpy(m_statusLine.data() + m_nStatusLineSize, pData, nKeep);
    m_nStatusLineSize += nKeep;
    for (size_t i = 0; i < nSize && m_nHeaderEndMatched < kHeaderEndSize; ++i) {
        if (pData[i] == kHeaderEnd[m_nHeaderEndMatched]) {
            ++m_nHeaderEndMatched;
        } else {
            m_nHeaderEndMatched = pData[i] == '\r' ? 1 : 0;
        }
    }
}

unsigned CClientChannel::StatusCode() const {
    // The status line as far as it came: its line end is no part of it.
    const std::string_view start(m_statusLine.data(), m_nStatusLineSize);
    return static_cast<unsigned>(
        CHttp1::ParseStatusCode(start.substr(0, start.find_first_of("\r\n"))));
}

bool CClientChannel::Write(const void* pData, size_t nSize) {
    const char* p = static_cast<const char*>(pData);
    Scan(p, nSize);
    const bool bHold = HoldsWrite();
    if (m_pPushTimer != nullptr) {
        m_pPushTimer->Add(m_response, m_timerSlot);
    }
    if (!m_response.Append(p, nSize, bHold)) {
        return false;
    }
    m_nBytesWritten += nSize;
    return true;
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
