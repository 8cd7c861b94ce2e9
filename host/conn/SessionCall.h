// An extension call on an HTTP/1.1 connection, as the call's driver: its
// response goes to the connection's stream under the connection's drain
// deadline (its body was read before the call). One call at a time, on the
// connection's thread.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/io_context.hpp>

#include <array>
#include <functional>
#include <memory>

#include "CallDriver.h"
#include "CallServices.h"
#include "ClientStream.h"
#include "ControlBlock.h"
#include "ExtensionCall.h"
#include "Request.h"
#include "SessionTimer.h"

namespace host {

class CSessionCall final : public CCallDriver {
public:
    // What the connection is told.
    struct SOwner {
        std::weak_ptr<void> pOwner;  // kept alive while a read or write runs
        std::function<void(const SCallOutcome&)> fnDone;
        // An allocation failed in a handler with no call left to end.
        std::function<void(const char*)> fnOutOfMemory;
        // On the worker: the connection's part of a call that may end there
        // (CCallDriver::EndOnWorker); none: every call ends through fnDone.
        std::function<bool(const SCallOutcome&)> fnEndOnWorker;
    };

    // The connection's stream and its timer.
    CSessionCall(CClientStream& stream, CSessionTimer& timer,
                 boost::asio::io_context::executor_type executor);
    CSessionCall(const CSessionCall&) = delete;
    CSessionCall& operator=(const CSessionCall&) = delete;

    // Once, before the first call.
    void SetOwner(SOwner owner) { m_owner = std::move(owner); }

    // Hands the request to the extension (CExtensionCall); false, with nothing
    // started, when the pool refused it. What the call refers to must
    // outlive it: its end is told through fnDone. bClose: the connection
    // closes after it (AskClose).
    bool Start(const SCallServices& services, const SRequest& request,
               const SConnectionInfo& connection, SCallBody body, bool bClose);
    bool Running() const { return m_pCall != nullptr; }
    // The connection closes after the running call, if any: its response says so.
    void AskClose() {
        if (m_pCall) {
            m_pCall->AskClose();
        }
    }
    // Something for after the call came: true when the worker ended the call
    // already (fnEndOnWorker), and it is over now; else its end comes through
    // fnDone.
    bool ClaimEnd();
    // The worker ended the call already (ClaimEnd then takes the end); a look only.
    bool EndedOnWorker() const { return m_pCall && m_pCall->EndedOnWorker(); }
    // An allocation failed in the connection's work for the call: it ends alone.
    void OnOutOfMemory(const char* pszStep);

private:
    void SendSome(const iovec* pParts, size_t nParts) override;
    void CancelIo() override;
    void OnCallDone(const SCallOutcome& outcome) override;
    bool EndOnWorker(const SCallOutcome& outcome) override;
    void OnSent(const boost::system::error_code& ec, size_t nBytes);
    template <typename F>
    void Guarded(const char* pszStep, F&& fnWork);

    // The pieces of a drain's write, copied into the write operation itself.
    struct SDrainBuffers {
        std::array<boost::asio::const_buffer, kDrainParts> buffers;
        size_t nParts = 0;
        const boost::asio::const_buffer* begin() const { return buffers.data(); }
        const boost::asio::const_buffer* end() const { return buffers.data() + nParts; }
    };

    CClientStream& m_stream;
    CSessionTimer& m_timer;
    const boost::asio::io_context::executor_type m_executor;
    SOwner m_owner;
    const SCallSettings* m_pSettings = nullptr;  // the running call's time-outs
    std::shared_ptr<CExtensionCall> m_pCall;     // from its start until it is over
};

}  // namespace host
