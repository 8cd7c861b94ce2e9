#include "SessionCallEnd.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <new>

#include "ClientConnection.h"
#include "ErrorLog.h"
#include "HostMetrics.h"
#include "SessionLog.h"

namespace host {

// A call with the next request already here (pipelined): how long the I/O
// thread looks for the worker to end it, taking the next request at once,
// before it leaves the end to the hand-back. A short call ends within it.
inline constexpr std::chrono::microseconds kPipelinedCallWait{30};

namespace asio = boost::asio;
using boost::system::error_code;
using EPhase = CClientConnection::EPhase;

CSessionCallEnd::CSessionCallEnd(CSession& session, CClientConnection& connection,
                                 CSessionCall& call)
    : m_session(session), m_conn(connection), m_call(call) {}

void CSessionCallEnd::Prepare(bool bMayEnd, bool bPipelined, uint64_t nBytesIn) {
    m_bMayEndOnWorker = bMayEnd;
    m_bPipelinedCall = bPipelined;
    m_bEvictAsked = false;
    m_nCallBytesIn = nBytesIn;
}

void CSessionCallEnd::Started(bool bReadAhead) {
    if (bReadAhead) {
        // As if the call were over already; a wait that finds it running lets it be.
        m_conn.Timer().ArmPhaseBesideCall(m_session.Services()->settings.idleTimeout);
        m_bReadAhead = true;
        m_bReadAheadEnded = false;
        WaitForNextRequest();
    } else if (m_bPipelinedCall) {
        m_tAwaitUntil = std::chrono::steady_clock::now() + kPipelinedCallWait;
        AwaitPipelinedCall();
    }
}

void CSessionCallEnd::AwaitPipelinedCall() {
    // The next request is here: looks for the worker's end between this
    // thread's other handlers spare the hand-back's post and wake, which cost
    // more. Each look is a handler of its own, so no nesting however long the
    // pipeline, and the thread's other connections go on meanwhile.
    asio::post(m_conn.Executor(), [this, pHold = m_conn.shared_from_this()] {
        m_conn.Guarded("the call's end", [&] {
            if (m_conn.Phase() != EPhase::Calling) {
                return;
            }
            if (!m_call.EndedOnWorker() && std::chrono::steady_clock::now() < m_tAwaitUntil) {
                AwaitPipelinedCall();
                return;
            }
            ClaimCallEnd();  // else the hand-back brings it
        });
    });
}

void CSessionCallEnd::WaitForNextRequest() {
    // The next request cannot have come yet: a wait, rather than a read that
    // would find nothing, saves a system call a request.
    m_conn.Stream().Lowest().async_wait(
        asio::ip::tcp::socket::wait_read,
        asio::bind_executor(
            m_conn.Executor(), [this, pHold = m_conn.shared_from_this()](const error_code& ec) {
                m_conn.Guarded("reading the request", [&] { OnNextRequestReadable(ec); });
            }));
}

void CSessionCallEnd::OnNextRequestReadable(const error_code& ec) {
    error_code ecRead = ec;
    size_t nBytes = 0;
    if (!ec) {
        nBytes = m_conn.Stream().Lowest().read_some(m_conn.Buffer().prepare(kReadChunk), ecRead);
        if (ecRead == asio::error::would_block || ecRead == asio::error::try_again) {
            WaitForNextRequest();  // woken without bytes after all
            return;
        }
    }
    m_session.OnRead(ecRead, nBytes);
}

bool CSessionCallEnd::EndOnWorker(const SCallOutcome& outcome) {
    // The worker's thread: only what the I/O thread leaves alone during the call.
    const SSessionServices& services = *m_session.Services();
    if (!m_bMayEndOnWorker || !m_session.Request().bKeepAlive || services.IsStopping()) {
        return false;
    }
    services.metrics.CountCall(outcome.callTime);
    try {
        CSessionLog::Write(services, m_conn.Info(), &m_session.Request(), {}, outcome.nStatus,
                           m_nCallBytesIn, outcome.nBytesOut);
    } catch (const std::bad_alloc&) {
        // Counted all the same.
        CErrorLog::Process().ReportOutOfMemory("the access log", "its line is lost");
    }
    m_bSaidClose = outcome.bSaysClose;
    m_tCallEnded = std::chrono::steady_clock::now();
    if (!m_bPipelinedCall) {
        m_conn.EnterIdle(m_tCallEnded);  // else the next request is here
    }
    return true;
}

bool CSessionCallEnd::ClaimCallEnd() {
    if (m_conn.Phase() != EPhase::Calling || !m_call.ClaimEnd()) {
        return false;
    }
    EndedOnWorker();
    return true;
}

void CSessionCallEnd::EvictAfterCall() {
    m_bEvictAsked = true;
    ClaimCallEnd();
}

bool CSessionCallEnd::TakesRead(const error_code& ec, size_t nBytes) {
    if (!std::exchange(m_bReadAhead, false)) {
        return false;
    }
    if (m_conn.Phase() == EPhase::Calling) {
        OnReadDuringCall(ec, nBytes);
        return true;
    }
    if (m_conn.Phase() == EPhase::Closing) {
        m_conn.OnDrainRead(ec, nBytes);  // a lingering close began while it ran
        return true;
    }
    return false;
}

void CSessionCallEnd::OnReadDuringCall(const error_code& ec, size_t nBytes) {
    if (ec) {
        m_bReadAheadEnded = true;
    } else {
        m_conn.Buffer().commit(nBytes);
        m_session.CountBytesIn(nBytes);
    }
    ClaimCallEnd();  // else the bytes wait for the call's end
}

void CSessionCallEnd::EndedOnWorker() {
    m_nCallBytesIn = 0;
    m_conn.SetPhase(EPhase::Idle);  // listed as idle by the worker since the call's end
    // At a stop a client that was not told the close gets one more request
    // answered within the grace, as an idle connection does.
    const bool bStopping = m_conn.StopRequested() || m_session.Services()->IsStopping();
    const bool bCloseNow =
        bStopping &&
        (m_bSaidClose || m_conn.StopGraceLeft() == std::chrono::steady_clock::duration::zero());
    if (m_bPipelinedCall && bCloseNow) {
        m_conn.LingerClose(false);  // what came behind is dropped before the close
        return;
    }
    if (m_bEvictAsked || bCloseNow || m_bReadAheadEnded) {
        m_conn.Stream().SendCloseNotify();
        m_conn.Close();  // as an idle connection is
        return;
    }
    m_session.BeginAfterCall(m_tCallEnded);
}

}  // namespace host
