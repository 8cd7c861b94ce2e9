#include "SessionCall.h"

#include <boost/asio/bind_executor.hpp>

#include <algorithm>
#include <new>

namespace host {

namespace asio = boost::asio;
using boost::system::error_code;

template <typename F>
void CSessionCall::Guarded(const char* pszStep, F&& fnWork) {
    try {
        fnWork();
    } catch (const std::bad_alloc&) {
        OnOutOfMemory(pszStep);
    }
}

CSessionCall::CSessionCall(CClientStream& stream, CSessionTimer& timer,
                           asio::io_context::executor_type executor)
    : m_stream(stream), m_timer(timer), m_executor(executor) {}

bool CSessionCall::Start(const SCallServices& services, const SRequest& request,
                         const SConnectionInfo& connection, SCallBody body, bool bClose) {
    // A TLS stream's bytes must pass through its record layer on this thread.
    const int nClientSocket = m_stream.IsTls() ? -1 : m_stream.Lowest().native_handle();
    auto pCall = std::make_shared<CExtensionCall>(services, request, connection, std::move(body),
                                                  nClientSocket, m_executor);
    m_pSettings = &services.settings;
    if (bClose) {
        pCall->AskClose();  // before its worker may write the head
    }
    // The call holds the connection until it is over.
    if (!pCall->Start(std::shared_ptr<CCallDriver>(m_owner.pOwner.lock(), this))) {
        return false;
    }
    m_pCall = std::move(pCall);
    return true;
}

void CSessionCall::OnOutOfMemory(const char* pszStep) {
    if (const std::shared_ptr<CExtensionCall> pCall = m_pCall) {
        pCall->OnOutOfMemory(pszStep);  // it ends alone, then tells fnDone
        return;
    }
    m_owner.fnOutOfMemory(pszStep);
}

void CSessionCall::SendSome(const iovec* pParts, size_t nParts) {
    SDrainBuffers drain;
    drain.nParts = std::min(nParts, kDrainParts);
    for (size_t i = 0; i < drain.nParts; ++i) {
        drain.buffers[i] = asio::const_buffer(pParts[i].iov_base, pParts[i].iov_len);
    }
    m_timer.Arm(CSessionDeadline::EKind::Drain, m_pSettings->writeTimeout);
    m_stream.async_write_some(
        drain, asio::bind_executor(m_executor, [this, pOwner = m_owner.pOwner.lock()](
                                                   const error_code& ec, size_t nBytes) {
            Guarded("sending the answer", [&] { OnSent(ec, nBytes); });
        }));
}

void CSessionCall::OnSent(const error_code& ec, size_t nBytes) {
    m_timer.Disarm(CSessionDeadline::EKind::Drain);
    // The call is held until its last write ended. The client is gone, or
    // stopped taking bytes: later writes fail.
    if (const std::shared_ptr<CExtensionCall> pCall = m_pCall) {
        pCall->OnSent(ec ? 0 : nBytes, ec || m_timer.TimedOut());
    }
}

void CSessionCall::CancelIo() {
    error_code ignored;
    m_stream.cancel(ignored);
}

bool CSessionCall::EndOnWorker(const SCallOutcome& outcome) {
    return m_owner.fnEndOnWorker && m_owner.fnEndOnWorker(outcome);
}

bool CSessionCall::ClaimEnd() {
    if (!m_pCall || !m_pCall->ClaimEnd()) {
        return false;
    }
    m_pCall.reset();
    return true;
}

void CSessionCall::OnCallDone(const SCallOutcome& outcome) {
    m_pCall.reset();  // its caller holds it while this runs
    m_owner.fnDone(outcome);
}

}  // namespace host
