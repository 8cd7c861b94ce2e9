#include "Session.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <new>
#include <string_view>

#include "ClientConnection.h"
#include "ErrorLog.h"
#include "HostMetrics.h"
#include "SessionAnswer.h"
#include "SessionLog.h"

namespace host {

namespace asio = boost::asio;
using boost::system::error_code;
using EPhase = CClientConnection::EPhase;

template <typename F>
void CSession::Guarded(const char* pszStep, F&& fnWork) {
    m_conn.Guarded(pszStep, std::forward<F>(fnWork));
}

CSession::CSession(CClientConnection& connection, std::shared_ptr<const SSessionServices> pServices)
    : m_conn(connection),
      m_pServices(std::move(pServices)),
      m_socket(connection.Stream()),
      m_buffer(connection.Buffer()),
      m_timer(connection.Timer()),
      m_executor(connection.Executor()),
      m_call(m_socket, m_timer, m_executor),
      m_callEnd(*this, connection, m_call) {}

std::shared_ptr<CSession> CSession::Self() {
    return std::shared_ptr<CSession>(m_conn.shared_from_this(), this);
}

void CSession::Attach() {
    // Each of them runs on the connection's thread and holds it while it waits.
    m_call.SetOwner(
        {.pOwner = m_conn.weak_from_this(),
         .fnDone = [this](const SCallOutcome& outcome) { OnCallDone(outcome); },
         .fnOutOfMemory = [this](const char* pszStep) { m_conn.OnOutOfMemory(pszStep); },
         .fnEndOnWorker =
             [this](const SCallOutcome& outcome) { return m_callEnd.EndOnWorker(outcome); }});
}

bool CSession::Stopping() const {
    return m_conn.StopRequested() || m_pServices->IsStopping();
}

std::chrono::steady_clock::duration CSession::WaitLimit(
    std::chrono::steady_clock::duration timeout) {
    return Stopping() ? std::min(timeout, m_conn.StopGraceLeft()) : timeout;
}

void CSession::BeginRequest() {
    // At a stop a client not told the close yet may have sent its next request
    // already: one that comes within the grace is answered, with close.
    if (Stopping() && (m_bLastSaidClose ||
                       m_conn.StopGraceLeft() == std::chrono::steady_clock::duration::zero())) {
        if (m_bFirstRequest) {
            // Nothing answered here, so no answer a reset could destroy: a
            // request that came at the stop is not waited for.
            m_socket.SendCloseNotify();
            m_conn.Close();
        } else {
            m_conn.LingerClose(false);
        }
        return;
    }
    TakeCurrentServices();
    // Made first: when it cannot be, the last request's phase still holds.
    auto pReader =
        std::make_unique<CRequestReader>(m_pServices->limits, m_pServices->settings.ePresentation);
    m_pReader = std::move(pReader);
    m_bHeaderTimerDue = false;
    m_bContinueSent = false;
    const SSessionSettings& settings = m_pServices->settings;
    if (m_buffer.size() > 0) {
        // A pipelined request is already here.
        m_conn.SetPhase(EPhase::Reading);
        m_timer.ArmPhase(WaitLimit(settings.headerTimeout));
        Advance();
        return;
    }
    m_conn.SetPhase(EPhase::Idle);
    m_conn.EnterIdle(std::chrono::steady_clock::now());
    m_timer.ArmPhase(WaitLimit(m_bFirstRequest ? settings.headerTimeout : settings.idleTimeout));
    if (m_callEnd.ReadAheadEnded()) {
        m_conn.Close();  // the client ended or failed during the call
        return;
    }
    if (!m_callEnd.ReadingAhead()) {
        ReadSome();  // else the read out during the call brings it
    }
}

void CSession::BeginAfterCall(std::chrono::steady_clock::time_point tSince) {
    m_bFirstRequest = false;
    m_bLastSaidClose = false;
    TakeCurrentServices();
    m_pReader =
        std::make_unique<CRequestReader>(m_pServices->limits, m_pServices->settings.ePresentation);
    m_bHeaderTimerDue = false;
    m_bContinueSent = false;
    if (Stopping()) {
        m_timer.ArmPhase(WaitLimit(m_pServices->settings.idleTimeout));
    } else {
        m_timer.ArmPhaseFrom(tSince, m_pServices->settings.idleTimeout);
    }
    if (m_buffer.size() == 0) {
        if (!m_callEnd.ReadingAhead()) {
            ReadSome();
        }
        return;  // the read brings the next request, or the time-out passes
    }
    // The next request's first bytes came during the call.
    m_conn.SetPhase(EPhase::Reading);
    if (!m_conn.LeaveIdle()) {
        m_conn.Close();  // evicted
        return;
    }
    m_bHeaderTimerDue = true;
    Advance();
}

bool CSession::TakeCurrentServices() {
    // The last request's call has ended: nothing holds on to the old ones.
    if (!m_pServices->fnCurrent ||
        (m_pServices->pCurrentNumber != nullptr &&
         m_pServices->pCurrentNumber->load(std::memory_order_relaxed) == m_pServices->nNumber)) {
        return false;
    }
    auto pCurrent = m_pServices->fnCurrent();
    if (pCurrent == m_pServices) {
        return false;
    }
    m_pServices = std::move(pCurrent);
    return true;
}

void CSession::ReadSome() {
    m_socket.async_read_some(
        m_buffer.prepare(kReadChunk),
        asio::bind_executor(m_executor, [self = Self()](const error_code& ec, size_t nBytes) {
            self->Guarded("reading the request", [&] { self->OnRead(ec, nBytes); });
        }));
}

void CSession::OnRead(const error_code& ec, size_t nBytes) {
    if (m_callEnd.TakesRead(ec, nBytes)) {
        return;
    }
    const EPhase ePhase = m_conn.Phase();
    if (ePhase != EPhase::Idle && ePhase != EPhase::Reading) {
        return;
    }
    if (m_timer.TimedOut()) {
        OnTimedOut();
        return;
    }
    if (ec) {
        // end_of_stream and resets alike: the client is gone, nobody to answer.
        m_conn.Close();
        return;
    }
    m_buffer.commit(nBytes);
    m_nBytesIn += nBytes;
    if (ePhase == EPhase::Idle) {
        m_conn.SetPhase(EPhase::Reading);
        if (!m_conn.LeaveIdle()) {
            m_conn.Close();  // evicted: the listener gave its place to a new client
            return;
        }
        // A kept-alive client started its next request: the header deadline runs now.
        m_bHeaderTimerDue = !m_bFirstRequest;
        // Under the settings of a reload since it began to wait.
        if (TakeCurrentServices()) {
            m_pReader = std::make_unique<CRequestReader>(m_pServices->limits,
                                                         m_pServices->settings.ePresentation);
        }
    }
    if (m_conn.TakesHttp2Preface()) {
        return;
    }
    Advance();
}

void CSession::OnTimedOut() {
    if (m_conn.Phase() == EPhase::Idle && m_buffer.size() == 0) {
        m_socket.SendCloseNotify();
        m_conn.Close();  // idle: nothing to answer
        return;
    }
    Answer(408);
}
void CSession::Advance() {
    for (;;) {
        const auto data = m_buffer.data();
        const size_t nUsed = m_pReader->Feed(static_cast<const char*>(data.data()), data.size());
        m_buffer.consume(nUsed);
        switch (m_pReader->State()) {
            case CRequestReader::EState::Failed:
                Answer(m_pReader->ErrorStatus());
                return;
            case CRequestReader::EState::Answer:
                // Read whole: only what is pipelined behind it may be left.
                Answer(m_pReader->HostAnswer(), false);
                return;
            case CRequestReader::EState::Ready:
                Dispatch();
                return;
            case CRequestReader::EState::Header:
                if (m_bHeaderTimerDue) {
                    m_timer.ArmPhase(WaitLimit(m_pServices->settings.headerTimeout));
                }
                m_bHeaderTimerDue = false;
                ReadSome();
                return;
            case CRequestReader::EState::Body:
                if (m_pReader->Request().bExpectContinue && !m_bContinueSent) {
                    SendContinue();
                    return;
                }
                if (nUsed > 0 && m_buffer.size() > 0) {
                    continue;
                }
                m_timer.ArmPhase(m_pServices->call.settings.readTimeout);
                ReadSome();
                return;
        }
    }
}

void CSession::SendContinue() {
    m_bContinueSent = true;
    m_timer.ArmPhase(m_pServices->call.settings.writeTimeout);
    const std::string& strContinue = CSessionAnswer::Continue();
    asio::async_write(
        m_socket, asio::buffer(strContinue),
        asio::bind_executor(m_executor, [self = Self()](const error_code& ec, size_t) {
            if (ec || self->m_timer.TimedOut()) {
                self->m_conn.Close();
                return;
            }
            self->Guarded("reading the request", [&] { self->Advance(); });
        }));
}

void CSession::Dispatch() {
    m_timer.Disarm(CSessionDeadline::EKind::Phase);
    // The body is here whole, chunked or counted: past its read-ahead in the
    // reader's store, so the call never waits for the client.
    SCallBody body;
    body.pReceived = m_pReader->TakeBodyBeyondReadAhead();
    // With nothing more of this request to read and nothing behind it yet,
    // the next request's read goes out now: a call whose worker sends its
    // response whole then ends there, and this thread wakes for the client only.
    const bool bStopping = Stopping();
    const bool bMayEnd = !m_socket.IsTls() && !bStopping;
    const bool bReadAhead = bMayEnd && m_buffer.size() == 0;
    m_callEnd.Prepare(bMayEnd, bMayEnd && !bReadAhead, std::exchange(m_nBytesIn, 0));
    // Until it is taken, an allocation failing here is a read that failed.
    if (!m_call.Start(m_pServices->call, m_pReader->Request(), m_conn.Info(), std::move(body),
                      bStopping)) {
        m_nBytesIn += m_callEnd.TakeBytesIn();
        m_pServices->metrics.CountReject(EReject::QueueFull);
        Answer(503);
        return;
    }
    m_conn.SetPhase(EPhase::Calling);
    m_callEnd.Started(bReadAhead);
}

void CSession::OnCallDone(const SCallOutcome& outcome) {
    if (outcome.bTakenOnWorker) {
        Guarded("the call's end", [&] { m_callEnd.EndedOnWorker(); });
        return;
    }
    try {
        EndCall(outcome);
    } catch (const std::bad_alloc&) {
        // As an allocation failing in the call: 503 while nothing of the answer left.
        if (outcome.nBytesOut > 0) {
            CErrorLog::Process().ReportOutOfMemory("the call's end", "the connection closed");
            m_conn.Close();
            return;
        }
        CErrorLog::Process().ReportOutOfMemory("the call's end", "answered 503");
        try {
            Answer(503, outcome.bBodyLeft);
        } catch (const std::bad_alloc&) {
            m_conn.Close();
        }
    }
}

void CSession::EndCall(const SCallOutcome& outcome) {
    m_pServices->metrics.CountCall(outcome.callTime);
    m_bFirstRequest = false;
    m_nBytesIn += m_callEnd.TakeBytesIn();
    switch (outcome.eEnd) {
        case SCallOutcome::EEnd::HostAnswers:
            if (outcome.pszOutOfMemory != nullptr) {
                CErrorLog::Process().ReportOutOfMemory(outcome.pszOutOfMemory, "answered 503");
            }
            Answer(outcome.nStatus, outcome.bBodyLeft);
            return;
        case SCallOutcome::EEnd::CutShort:
            CErrorLog::Process().ReportOutOfMemory(outcome.pszOutOfMemory, "the connection closed");
            m_conn.Close();
            return;
        case SCallOutcome::EEnd::ClientGone:
            LogAccess(outcome.nStatus, outcome.nBytesOut);
            m_conn.Close();
            return;
        case SCallOutcome::EEnd::Sent:
            LogAccess(outcome.nStatus, outcome.nBytesOut);
            m_bLastSaidClose = outcome.bSaysClose;
            if (outcome.bMayKeep && m_pReader->Request().bKeepAlive) {
                BeginRequest();
            } else {
                m_conn.LingerClose(outcome.bBodyLeft);
            }
            return;
    }
}

void CSession::Answer(unsigned nStatus, bool bUnreadLeft) {
    SHostAnswer answer;
    answer.nStatus = nStatus;
    Answer(answer, bUnreadLeft);
}

void CSession::Answer(const SHostAnswer& answer, bool bUnreadLeft) {
    if (answer.bKeepAlive && Stopping()) {
        SHostAnswer closing = answer;
        closing.bKeepAlive = false;  // "Connection: close", then the close
        Answer(closing, bUnreadLeft);
        return;
    }
    m_strAnswer = CSessionAnswer::Build(answer);
    LogAccess(answer.nStatus, m_strAnswer.size());
    m_conn.SetPhase(EPhase::Answering);
    m_timer.ArmPhase(m_pServices->call.settings.writeTimeout);
    asio::async_write(m_socket, asio::buffer(m_strAnswer),
                      asio::bind_executor(m_executor, [self = Self(), bKeep = answer.bKeepAlive,
                                                       bUnreadLeft](const error_code& ec, size_t) {
                          if (ec || self->m_timer.TimedOut()) {
                              self->m_conn.Close();
                              return;
                          }
                          self->Guarded("ending the answer", [&] {
                              if (bKeep) {
                                  self->m_bFirstRequest = false;
                                  self->m_bLastSaidClose = false;
                                  self->BeginRequest();
                              } else {
                                  self->m_conn.LingerClose(bUnreadLeft);
                              }
                          });
                      }));
}

void CSession::LogAccess(unsigned nStatus, uint64_t nBytes) {
    const auto data = m_buffer.data();
    CSessionLog::Write(*m_pServices, m_conn.Info(), m_pReader ? &m_pReader->Request() : nullptr,
                       std::string_view(static_cast<const char*>(data.data()), data.size()),
                       nStatus, std::exchange(m_nBytesIn, 0), nBytes);
}

}  // namespace host
