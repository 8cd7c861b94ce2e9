// The HTTP/1.1 requests of one client connection (CClientConnection): reads
// them on the I/O thread without a worker, drives an extension call for each
// complete one (the call's bytes go over the connection), answers what the
// host answers itself, then reads the next request or has the connection
// close. A member of its connection, on that connection's thread.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "CallDriver.h"
#include "ClientStream.h"
#include "RequestReader.h"
#include "SessionCall.h"
#include "SessionCallEnd.h"
#include "SessionServices.h"
#include "SessionTimer.h"

namespace host {

class CClientConnection;

class CSession {
public:
    // The connection's stream, buffer and timer serve the requests.
    // pServices: the generation the connection begins with.
    CSession(CClientConnection& connection, std::shared_ptr<const SSessionServices> pServices);
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // Once, from the connection's Start.
    void Attach();
    // The next request's wait, or the close at a stop.
    void BeginRequest();
    // The next request after a call its worker ended (CSessionCallEnd), which
    // waits from tSince on.
    void BeginAfterCall(std::chrono::steady_clock::time_point tSince);
    void ReadSome();
    void OnRead(const boost::system::error_code& ec, size_t nBytes);
    // An error, then the close; bUnreadLeft when the client may still be
    // sending the request (its body, or the rest of a bad one).
    void Answer(unsigned nStatus, bool bUnreadLeft = true);
    void Answer(const SHostAnswer& answer, bool bUnreadLeft = true);

    // For the connection.
    const std::shared_ptr<const SSessionServices>& Services() const { return m_pServices; }
    const SRequest& Request() const { return m_pReader->Request(); }
    // A request whose header block came reads its body before the call.
    bool ReadsBody() const {
        return m_pReader && m_pReader->State() == CRequestReader::EState::Body;
    }
    // Past the TLS handshake: a request may come.
    bool WaitsForRequest() const { return m_pReader != nullptr; }
    bool CallRunning() const { return m_call.Running(); }
    // A stop came during the call: its response tells the client the close.
    void AskCloseAfterCall() { m_call.AskClose(); }
    void CallOutOfMemory(const char* pszStep) { m_call.OnOutOfMemory(pszStep); }
    bool ReadingAhead() const { return m_callEnd.ReadingAhead(); }
    bool ClaimCallEnd() { return m_callEnd.ClaimCallEnd(); }
    void EvictAfterCall() { m_callEnd.EvictAfterCall(); }
    void CountBytesIn(uint64_t nBytes) { m_nBytesIn += nBytes; }
    void ForgetBytesIn() { m_nBytesIn = 0; }

private:
    // A reload's settings and extension for the request about to be read;
    // true when they are new.
    bool TakeCurrentServices();
    void OnTimedOut();
    void Advance();
    void SendContinue();
    void Dispatch();
    // After a call: the access log, then the next request, an answer or the close.
    void OnCallDone(const SCallOutcome& outcome);
    void EndCall(const SCallOutcome& outcome);
    void LogAccess(unsigned nStatus, uint64_t nBytes);
    // The host or this connection stops: each answer from now on says close.
    bool Stopping() const;
    // A wait for a request's bytes, at a stop no longer than the grace left.
    std::chrono::steady_clock::duration WaitLimit(std::chrono::steady_clock::duration timeout);
    // This session's handlers hold its connection.
    std::shared_ptr<CSession> Self();
    template <typename F>
    void Guarded(const char* pszStep, F&& fnWork);

    CClientConnection& m_conn;
    std::shared_ptr<const SSessionServices> m_pServices;
    // The connection's, on its I/O thread only.
    CClientStream& m_socket;
    boost::beast::flat_buffer& m_buffer;
    CSessionTimer& m_timer;
    boost::asio::io_context::executor_type m_executor;
    std::unique_ptr<CRequestReader> m_pReader;
    bool m_bFirstRequest = true;
    // A kept-alive request started; its header deadline is armed only when
    // the first read did not bring the whole block.
    bool m_bHeaderTimerDue = false;
    bool m_bContinueSent = false;
    bool m_bLastSaidClose = false;  // the last answer said "Connection: close"
    std::string m_strAnswer;
    uint64_t m_nBytesIn = 0;  // read since the last request was counted
    // The request's extension call, over the connection.
    CSessionCall m_call;
    // How that call ends when its worker may end it.
    CSessionCallEnd m_callEnd;
};

}  // namespace host
