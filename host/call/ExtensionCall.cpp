#include "ExtensionCall.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <iostream>
#include <new>

#include "ErrorLog.h"
#include "PushTimer.h"
#include "RequestReader.h"
#include "WorkerPool.h"

namespace host {

namespace asio = boost::asio;

namespace {

// A worker's hand-over whose Asio operation lives in a slot of the call.
template <typename F>
struct SSlotHandler {
    using allocator_type = CHandlerSlot::CAllocator<void>;
    F fnHandler;
    CHandlerSlot* pSlot;
    allocator_type get_allocator() const noexcept { return allocator_type(*pSlot); }
    void operator()() { fnHandler(); }
};

SChannelSettings ChannelSettings(const SCallSettings& settings, int nClientSocket) {
    SChannelSettings channel;
    channel.response = settings.responseSpill;
    channel.nResponseLimit = settings.nMaxResponseSpill;
    channel.writeTimeout = settings.writeTimeout;
    channel.nClientSocket = nClientSocket;
    return channel;
}

}  // namespace

template <typename F>
void CExtensionCall::Guarded(const char* pszStep, F&& fnWork) {
    try {
        fnWork();
    } catch (const std::bad_alloc&) {
        OnOutOfMemory(pszStep);
    }
}

template <typename F>
void CExtensionCall::PostInSlot(CHandlerSlot& slot, F&& fnHandler) {
    asio::post(m_executor, SSlotHandler<std::decay_t<F>>{std::forward<F>(fnHandler), &slot});
}

CExtensionCall::CExtensionCall(const SCallServices& services, const SRequest& request,
                               const SConnectionInfo& connection, SCallBody body, int nClientSocket,
                               Executor executor)
    : m_services(services),
      m_request(request),
      m_connection(connection),
      m_executor(executor),
      // The socket stays open until the call is over: its driver is held so long.
      m_channel(ChannelSettings(services.settings, nClientSocket), std::move(body.pReceived),
                static_cast<CChannelWake&>(*this), services.pPushTimer) {}

bool CExtensionCall::Start(std::shared_ptr<CCallDriver> pDriver) {
    m_pDriver = std::move(pDriver);
    m_eState = EState::Running;
    m_pSelfForWorker = shared_from_this();
    bool bTaken = false;
    try {
        bTaken = m_services.pool.Submit(static_cast<CPoolTask&>(*this));
    } catch (...) {
        m_eState = EState::Created;
        m_pSelfForWorker.reset();
        m_pDriver.reset();
        throw;
    }
    if (!bTaken) {
        m_eState = EState::Created;
        m_pSelfForWorker.reset();
        m_pDriver.reset();
        return false;
    }
    return true;
}

void CExtensionCall::RunTask() {
    // Held until the run is over; the executor may let go of the call meanwhile.
    const std::shared_ptr<CExtensionCall> pSelf = std::move(m_pSelfForWorker);
    Run();
}

void CExtensionCall::Run() {
    // Worker thread. It touches the channel only; the fields it writes are
    // read on the executor after the hand-back.
    DWORD dwStatus = HSE_STATUS_ERROR;
    try {
        CControlBlock block(m_request, m_connection, m_channel, kReadAheadSize);
        const auto tCalled = std::chrono::steady_clock::now();
        try {
            dwStatus = m_services.extension.pfnHttpExtensionProc(block.Get());
        } catch (const std::bad_alloc&) {
            m_pszCallOutOfMemory = "the extension call";
            dwStatus = HSE_STATUS_ERROR;
        } catch (...) {
            std::cerr << "isapi-host: the extension threw out of HttpExtensionProc\n";
            dwStatus = HSE_STATUS_ERROR;
        }
        m_callTime = std::chrono::steady_clock::now() - tCalled;
        m_dwStatusAsked = block.Get()->dwHttpStatusCode;
        m_strLogParameter = block.TakeLogParameter();
        if (block.OutOfMemory() && m_pszCallOutOfMemory == nullptr) {
            m_pszCallOutOfMemory = "a call from the extension";
        }
    } catch (const std::bad_alloc&) {
        m_pszCallOutOfMemory = "preparing the call";
    } catch (const std::exception& e) {
        std::cerr << "isapi-host: request failed: " << e.what() << "\n";
    }
    try {
        m_channel.EndCall();
    } catch (const std::bad_alloc&) {
        m_pszCallOutOfMemory = "the call's end";
    }
    m_dwStatus = dwStatus;
    if (EndOnWorker()) {
        return;
    }
    PostInSlot(m_finishSlot, [self = shared_from_this()] {
        self->Guarded("the call's end", [&] { self->OnReturned(); });
    });
}

bool CExtensionCall::EndOnWorker() {
    // Worker thread, after the channel's EndCall. Only a response the worker
    // sent whole, its body read whole: the executor has no part left, and
    // none of its fields is read here.
    if (m_pszCallOutOfMemory != nullptr || m_dwStatus != HSE_STATUS_SUCCESS_AND_KEEP_CONN ||
        m_channel.UnreadBody() > 0 || !m_channel.Response().Drained() || m_channel.Failed() ||
        (m_nEndFlags.load(std::memory_order_acquire) & kDriverWaits) != 0) {
        return false;
    }
    SCallOutcome outcome;
    outcome.eEnd = SCallOutcome::EEnd::Sent;
    outcome.nStatus = m_channel.StatusCode();
    outcome.nBytesOut = m_channel.BytesWritten();
    outcome.callTime = m_callTime;
    outcome.bMayKeep = true;
    outcome.bSaysClose = m_channel.SaysClose();
    if (!m_pDriver->EndOnWorker(outcome)) {
        return false;
    }
    TellReason(outcome);
    m_bTakenOnWorker = true;
    // Once the flag is up the executor may be done with the call: the driver
    // is let go of first, here, unless the executor waits for the hand-back.
    std::shared_ptr<CCallDriver> pDriver = std::move(m_pDriver);
    if ((m_nEndFlags.fetch_or(kEndedOnWorker, std::memory_order_acq_rel) & kDriverWaits) == 0) {
        return true;
    }
    m_pDriver = std::move(pDriver);
    return false;
}

bool CExtensionCall::ClaimEnd() {
    if (m_eState != EState::Running) {
        return false;
    }
    if ((m_nEndFlags.fetch_or(kDriverWaits, std::memory_order_acq_rel) & kEndedOnWorker) == 0) {
        return false;
    }
    m_eState = EState::Done;
    return true;
}

void CExtensionCall::WakeDrain() {
    // At most one waits at a time: the buffer asks again only once drained.
    PostInSlot(m_drainSlot, [self = shared_from_this()] {
        self->Guarded("sending the answer", [&] { self->Drain(); });
    });
}

void CExtensionCall::OnReturned() {
    if (m_bTakenOnWorker) {
        // The driver took the outcome on the worker and asked for the end since.
        m_eState = EState::Done;
        SCallOutcome outcome;
        outcome.bTakenOnWorker = true;
        const std::shared_ptr<CCallDriver> pDriver = std::move(m_pDriver);
        pDriver->OnCallDone(outcome);
        return;
    }
    m_eState = EState::Ending;
    if (m_pszCallOutOfMemory != nullptr) {
        Abandon();  // the answer ends here (see Outcome): no more of it leaves
    }
    // Whatever is held is due since the worker's last append, and the end
    // waits until it has left.
    const bool bDrainHere = m_channel.Response().TakeLastDrain();
    if (bDrainHere) {
        Drain();
        return;
    }
    TryComplete();
}

void CExtensionCall::Drain() {
    if (m_eState == EState::Created || m_eState == EState::Done) {
        return;
    }
    iovec parts[kDrainParts];
    size_t nParts = 0;
    if (m_channel.Response().TakeForSend(parts, kDrainParts, nParts) == 0) {
        TryComplete();
        return;
    }
    m_pDriver->SendSome(parts, nParts);
}

void CExtensionCall::OnSent(size_t nSent, bool bFailed) {
    if (m_eState == EState::Created || m_eState == EState::Done) {
        return;
    }
    CResponseBuffer& response = m_channel.Response();
    if (bFailed) {
        response.SendFailed();  // later writes fail
    } else if (response.Sent(nSent)) {
        Drain();
        return;
    }
    TryComplete();
}

void CExtensionCall::TryComplete() {
    // The response leaves first.
    if (m_eState == EState::Created || m_eState == EState::Running || m_eState == EState::Done ||
        !m_channel.Response().Drained()) {
        return;
    }
    m_eState = EState::Done;
    const SCallOutcome outcome = Outcome();
    TellReason(outcome);
    const std::shared_ptr<CCallDriver> pDriver = std::move(m_pDriver);
    pDriver->OnCallDone(outcome);
}

SCallOutcome CExtensionCall::Outcome() {
    SCallOutcome outcome;
    outcome.nStatus = m_channel.StatusCode();
    outcome.nBytesOut = m_channel.BytesWritten();
    outcome.bBodyLeft = m_channel.UnreadBody() > 0;
    outcome.bSaysClose = m_channel.SaysClose();
    outcome.callTime = m_callTime;
    outcome.pszOutOfMemory = m_pszOutOfMemory != nullptr ? m_pszOutOfMemory : m_pszCallOutOfMemory;
    const bool bFailed = m_channel.Failed();
    const bool bSucceeded =
        m_dwStatus == HSE_STATUS_SUCCESS || m_dwStatus == HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    if (outcome.pszOutOfMemory != nullptr) {
        // 503 while nothing of the answer left yet.
        outcome.eEnd =
            outcome.nBytesOut == 0 ? SCallOutcome::EEnd::HostAnswers : SCallOutcome::EEnd::CutShort;
        if (outcome.nBytesOut == 0) {
            outcome.nStatus = 503;
        }
    } else if (!bSucceeded && outcome.nBytesOut == 0 && !bFailed) {
        // An extension that failed and names an error status means that one.
        const bool bNamed =
            m_dwStatus == HSE_STATUS_ERROR && m_dwStatusAsked >= 400 && m_dwStatusAsked <= 599;
        outcome.eEnd = SCallOutcome::EEnd::HostAnswers;
        outcome.nStatus = bNamed ? static_cast<unsigned>(m_dwStatusAsked) : 502;
    } else {
        outcome.eEnd = bFailed ? SCallOutcome::EEnd::ClientGone : SCallOutcome::EEnd::Sent;
        // Kept only for an extension that read its whole body (bBodyLeft).
        outcome.bMayKeep =
            m_dwStatus == HSE_STATUS_SUCCESS_AND_KEEP_CONN && !outcome.bBodyLeft && !bFailed;
    }
    return outcome;
}

void CExtensionCall::TellReason(const SCallOutcome& outcome) const {
    // A server error whose cause the extension named: the operator reads why
    // in the error log, as the Windows server's log would show it. An
    // extension that failed without a reason is told as such; a client that
    // left, or memory that ran out, has a line of its own or none.
    const bool bServerError = outcome.nStatus >= 500 && outcome.nStatus <= 599;
    const bool bToldWhy = !m_strLogParameter.empty() && bServerError;
    const bool bFailed = m_dwStatus == HSE_STATUS_ERROR &&
                         outcome.eEnd != SCallOutcome::EEnd::ClientGone &&
                         outcome.pszOutOfMemory == nullptr;
    if (!bToldWhy && !bFailed) {
        return;
    }
    try {
        std::string strWhat = std::to_string(outcome.nStatus) + " for " + m_request.strMethod +
                              " " + m_request.strPath + ": ";
        if (bToldWhy) {
            CErrorLog::Process().Report(EFailure::Backend, 0, strWhat + m_strLogParameter);
        } else {
            CErrorLog::Process().Report(EFailure::ExtensionError, 0,
                                        strWhat + "HttpExtensionProc returned HSE_STATUS_ERROR");
        }
    } catch (const std::bad_alloc&) {
        CErrorLog::Process().ReportOutOfMemory("the error log's line", "the line was dropped");
    }
}

void CExtensionCall::OnOutOfMemory(const char* pszStep) {
    if (m_eState == EState::Created || m_eState == EState::Done) {
        return;
    }
    if (m_pszOutOfMemory == nullptr) {
        m_pszOutOfMemory = pszStep;
    }
    // The worker may still use the channel: its reads and writes fail, and
    // the call's end answers or closes.
    Abandon();
    TryComplete();
}

void CExtensionCall::Abandon() {
    // A write still out keeps its bytes until it ends; the driver ends it now.
    m_channel.Response().Fail();
    m_channel.Body().Fail();
    m_pDriver->CancelIo();
}

}  // namespace host
