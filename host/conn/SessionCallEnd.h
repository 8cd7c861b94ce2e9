// How a kept HTTP/1.1 connection's call ends when its worker may end it: the
// worker counts and logs the call and lists the connection as idle
// (EndOnWorker) while the I/O thread already waits for the next request, or,
// with that request here already (pipelined), looks for the end a short
// while. Whatever comes on the I/O thread meanwhile (bytes, a time-out, a
// stop, an eviction) claims the end; else the call's hand-back brings it.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "CallDriver.h"
#include "SessionCall.h"

namespace host {

class CClientConnection;
class CSession;

class CSessionCallEnd {
public:
    CSessionCallEnd(CSession& session, CClientConnection& connection, CSessionCall& call);
    CSessionCallEnd(const CSessionCallEnd&) = delete;
    CSessionCallEnd& operator=(const CSessionCallEnd&) = delete;

    // Before the call is handed to its worker, which reads them: whether it
    // may end there, whether the next request is here already, and the
    // request's bytes.
    void Prepare(bool bMayEnd, bool bPipelined, uint64_t nBytesIn);
    // The call runs: the read of the next request goes out (bReadAhead), or,
    // pipelined, the looks for its end begin.
    void Started(bool bReadAhead);
    // The request's bytes, for a call that ends through its hand-back.
    uint64_t TakeBytesIn() { return std::exchange(m_nCallBytesIn, 0); }

    // On the worker (CSessionCall's fnEndOnWorker): a call whose response left
    // whole, of a connection kept, is counted and logged there, and the
    // connection listed as idle; true when the call may end so.
    bool EndOnWorker(const SCallOutcome& outcome);
    // Something for after the call came on the I/O thread: the call's end now
    // when the worker ended it already (true), else when its hand-back comes.
    bool ClaimCallEnd();
    // An eviction came while the call ran.
    void EvictAfterCall();
    // After a call the worker ended: the connection waits for its next request
    // from the call's end on, with the read of it already out.
    void EndedOnWorker();

    // A read that ended: true when it was the read ahead, and it is dealt with.
    bool TakesRead(const boost::system::error_code& ec, size_t nBytes);
    bool ReadingAhead() const { return m_bReadAhead; }
    // The read ahead ended with the client's end or a failure.
    bool ReadAheadEnded() const { return m_bReadAheadEnded; }

private:
    // The read of the next request during a call: a wait for bytes, then the
    // read (CSession::OnRead).
    void WaitForNextRequest();
    void OnNextRequestReadable(const boost::system::error_code& ec);
    void OnReadDuringCall(const boost::system::error_code& ec, size_t nBytes);
    // A call with the next request already here: looks for its end on the
    // worker for a short while, then the end claimed.
    void AwaitPipelinedCall();

    CSession& m_session;
    CClientConnection& m_conn;
    CSessionCall& m_call;
    // During a call with nothing more of the client's to read, a read of the
    // next request is out, so the worker may end the call without a hand-back;
    // and that read ended with the client's end or a failure.
    bool m_bReadAhead = false;
    bool m_bReadAheadEnded = false;
    bool m_bEvictAsked = false;  // an eviction came while the call ran
    // Set before the call is handed to its worker, which reads them. Then,
    // written by the worker that ended it: when.
    bool m_bMayEndOnWorker = false;
    bool m_bPipelinedCall = false;  // the next request is here: not idle when it ends
    bool m_bSaidClose = false;      // its response said "Connection: close"
    std::chrono::steady_clock::time_point m_tAwaitUntil;  // how long AwaitPipelinedCall looks
    uint64_t m_nCallBytesIn = 0;
    std::chrono::steady_clock::time_point m_tCallEnded;
};

}  // namespace host
