// One extension call from its dispatch to its end: HttpExtensionProc on a
// worker with the request's control block, the channel that carries its
// response and serves its gathered body, the response's drain on the driver's
// executor, and the one outcome its driver is told at the end.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "CallDriver.h"
#include "CallServices.h"
#include "ChannelWake.h"
#include "ClientChannel.h"
#include "ControlBlock.h"
#include "HandlerSlot.h"
#include "HttpExtension.h"
#include "PoolTask.h"
#include "Request.h"

namespace host {

// The request body past the read-ahead, read whole before the call (none
// when null).
struct SCallBody {
    std::unique_ptr<CSpillBuffer> pReceived;
};

class CExtensionCall final : public std::enable_shared_from_this<CExtensionCall>,
                             private CChannelWake,
                             private CPoolTask {
public:
    using Executor = boost::asio::io_context::executor_type;

    // The request and the connection must outlive the call; the driver's
    // completions reach the call on executor. nClientSocket: a socket the
    // worker may send due bytes on itself (-1: none, everything goes through
    // the driver).
    CExtensionCall(const SCallServices& services, const SRequest& request,
                   const SConnectionInfo& connection, SCallBody body, int nClientSocket,
                   Executor executor);
    CExtensionCall(const CExtensionCall&) = delete;
    CExtensionCall& operator=(const CExtensionCall&) = delete;

    // Hands the call to a worker; false when the pool refuses it, and nothing
    // was started. The driver is held until the
    // call is over.
    bool Start(std::shared_ptr<CCallDriver> pDriver);

    // The driver's write ended, nSent bytes taken; bFailed: the client is
    // gone or took nothing for the write time-out.
    void OnSent(size_t nSent, bool bFailed);
    // An allocation failed in the driver's work for the call: the call's
    // reads and writes fail, and it ends alone (see SCallOutcome).
    void OnOutOfMemory(const char* pszStep);

    // The driver wants the call's end on its executor (bytes of the next
    // request came, a time-out, a stop): true when the worker ended the call
    // already (CCallDriver::EndOnWorker), and it is over now; false while it
    // runs, and its end then comes through OnCallDone.
    bool ClaimEnd();
    // Whether the worker ended the call already, without asking for the end
    // as ClaimEnd does: a look that leaves the worker free to end it.
    bool EndedOnWorker() const {
        return (m_nEndFlags.load(std::memory_order_acquire) & kEndedOnWorker) != 0;
    }
    // The connection closes after this call: its response says so (see
    // CClientChannel::AskClose). Any thread.
    void AskClose() { m_channel.AskClose(); }

private:
    enum class EState {
        Created,  // not handed to a worker yet
        Running,  // the worker is inside HttpExtensionProc
        Ending,   // it returned; the rest of the response leaves
        Done,     // the driver has the outcome
    };

    // The worker's part: the pool runs the call itself (CPoolTask), with no
    // function object made for it.
    void RunTask() override;
    void Run();
    // The end without a hand-back, when the driver takes it; true when taken.
    bool EndOnWorker();
    // The executor's part.
    void OnReturned();
    void Drain();
    void TryComplete();
    SCallOutcome Outcome();
    // The error log's line for a 5xx the extension told the reason of.
    void TellReason(const SCallOutcome& outcome) const;
    void Abandon();

    // The response buffer's wake, from the worker or the push timer.
    void WakeDrain() override;

    template <typename F>
    void Guarded(const char* pszStep, F&& fnWork);
    // A hand-over to the executor, in memory set aside for it.
    template <typename F>
    void PostInSlot(CHandlerSlot& slot, F&& fnHandler);

    const SCallServices& m_services;
    const SRequest& m_request;
    const SConnectionInfo& m_connection;
    const Executor m_executor;
    std::shared_ptr<CCallDriver> m_pDriver;  // from Start to the end
    // The worker's hold on the call, from Start until its run takes it.
    std::shared_ptr<CExtensionCall> m_pSelfForWorker;
    CClientChannel m_channel;
    EState m_eState = EState::Created;
    // Written by the worker, read on the executor after the hand-back.
    DWORD m_dwStatus = HSE_STATUS_ERROR;
    DWORD m_dwStatusAsked = 0;      // the control block's dwHttpStatusCode after the call
    std::string m_strLogParameter;  // HSE_APPEND_LOG_PARAMETER's text, from the call
    std::chrono::steady_clock::duration m_callTime{};
    // Where an allocation failed: on the worker during the call, on the
    // executor while it ran. The call then ends alone.
    const char* m_pszCallOutOfMemory = nullptr;
    const char* m_pszOutOfMemory = nullptr;
    // Who ended the call first: the worker on its own (kEndedOnWorker), or the
    // driver asked for the end before that (kDriverWaits).
    static constexpr unsigned kEndedOnWorker = 1;
    static constexpr unsigned kDriverWaits = 2;
    std::atomic<unsigned> m_nEndFlags{0};
    // The driver's EndOnWorker took the outcome, then the driver asked anyway:
    // the hand-back only tells it so. Written by the worker before the flags.
    bool m_bTakenOnWorker = false;
    // One per kind of hand-over, of which one at a time is on its way.
    CHandlerSlot m_finishSlot;
    CHandlerSlot m_drainSlot;
};

}  // namespace host
