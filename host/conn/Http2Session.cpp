#include "Http2Session.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <iostream>
#include <new>
#include <vector>

#include "HostMetrics.h"
#include "Http2StreamCall.h"

namespace host {

// After a GOAWAY on a connection without calls, how long the client has to
// end its streams (those the host answers itself, headers still coming)
// before the connection closes anyway.
inline constexpr std::chrono::seconds kGoawayGrace{5};

// Once the last frames left: the client's bytes are read and dropped this
// long, and at most this many, so the close does not reset the GOAWAY away.
inline constexpr std::chrono::seconds kLingerTime{2};
inline constexpr uint64_t kLingerMaxBytes = 1024 * 1024;

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

SHttp2Settings Http2Settings(const SSessionServices& services) {
    SHttp2Settings settings;
    settings.nMaxConcurrentStreams = services.settings.nHttp2MaxStreams;
    settings.nMaxCallsInFlight = services.settings.nHttp2MaxStreams;
    // The request line and header block of HTTP/1.1 together.
    settings.nMaxHeaderList =
        static_cast<uint32_t>(services.limits.nMaxRequestLine + services.limits.nMaxHeaderBlock);
    return settings;
}

}  // namespace

template <typename F>
void CHttp2Session::Guarded(const char* pszStep, F&& fnWork) {
    try {
        fnWork();
    } catch (const std::bad_alloc&) {
        std::cerr << "isapi-host: out of memory in an HTTP/2 connection: " << pszStep
                  << "; the connection closed\n";
        try {
            TransportGone();
        } catch (const std::bad_alloc&) {
            Close();
        }
    }
}

CHttp2Session::CHttp2Session(SLease lease)
    : m_pOwner(std::move(lease.pOwner)),
      m_stream(lease.stream),
      m_executor(lease.executor),
      m_idleList(lease.idleList),
      m_idleEntry(lease.idleEntry),
      m_connection(lease.connection),
      m_pServices(std::move(lease.pServices)),
      m_engine(*this, Http2Settings(*m_pServices)),
      m_timer(m_executor) {}

CHttp2Session::~CHttp2Session() {
    if (m_bIdle) {
        m_idleList.Leave(m_idleEntry);
    }
}

void CHttp2Session::Start(std::string strReceived) {
    m_pServices->metrics.CountHttp2(EHttp2::Connection);
    Guarded("starting HTTP/2", [&] {
        if (!m_engine.Start()) {
            Close();
            return;
        }
        EnterIdle();
        if (m_pServices->IsStopping()) {
            GoAway();
        }
        if (!strReceived.empty()) {
            m_nBytesIn += strReceived.size();
            Receive(strReceived.data(), strReceived.size());
        }
        Flush();
        if (!m_bReadStopped && !m_bClosed && !m_bEnded) {
            ReadSome();
        }
    });
}

void CHttp2Session::Shutdown() {
    Guarded("the stop", [&] { GoAway(); });
}

void CHttp2Session::Evict() {
    if (m_bIdle) {
        Guarded("the eviction", [&] { GoAway(); });
    }
}

CHttp2Connection::EWrite CHttp2Session::Write(int32_t nStreamId, const char* pData, size_t nSize) {
    const CHttp2Connection::EWrite eWrite = m_engine.WriteResponse(nStreamId, pData, nSize);
    Flush();
    return eWrite;
}

void CHttp2Session::ConsumeBody(int32_t nStreamId, size_t nSize) {
    m_engine.ConsumeBody(nStreamId, nSize);
    Flush();
}

void CHttp2Session::EndStream(int32_t nStreamId, bool bFailed) {
    // Held until the engine is through with it: the call's driver may be the
    // last holder, and the engine's events reach the others meanwhile.
    const std::shared_ptr<CHttp2StreamCall> pCall = Find(nStreamId);
    m_calls.erase(nStreamId);
    m_engine.EndCall(nStreamId, bFailed);
    EnterIdle();
    Flush();
}

std::shared_ptr<CHttp2StreamCall> CHttp2Session::Find(int32_t nStreamId) const {
    const auto it = m_calls.find(nStreamId);
    return it == m_calls.end() ? nullptr : it->second;
}

void CHttp2Session::OnStreamRequest(int32_t nStreamId, SRequest& request, bool bBodyFollows) {
    // Each stream under the settings in force when it began, as each request
    // of an HTTP/1.1 connection.
    // The number in force is looked at first: no lock while no reload came.
    if (m_pServices->fnCurrent &&
        (m_pServices->pCurrentNumber == nullptr ||
         m_pServices->pCurrentNumber->load(std::memory_order_relaxed) != m_pServices->nNumber)) {
        if (auto pCurrent = m_pServices->fnCurrent()) {
            m_pServices = std::move(pCurrent);
        }
    }
    LeaveIdle();
    m_bFirstStream = false;
    m_pServices->metrics.CountHttp2(EHttp2::Stream);
    auto pCall =
        std::make_shared<CHttp2StreamCall>(shared_from_this(), nStreamId, request, m_pServices);
    m_calls.emplace(nStreamId, pCall);
    pCall->Begin(bBodyFollows);
}

void CHttp2Session::OnStreamBody(int32_t nStreamId, const char* pData, size_t nSize) {
    if (const auto pCall = Find(nStreamId)) {
        pCall->OnBody(pData, nSize);
    }
}

void CHttp2Session::OnStreamBodyEnd(int32_t nStreamId) {
    if (const auto pCall = Find(nStreamId)) {
        pCall->OnBodyEnd();
    }
}

void CHttp2Session::OnStreamReset(int32_t nStreamId) {
    if (const auto pCall = Find(nStreamId)) {
        pCall->OnReset();
    }
}

void CHttp2Session::OnStreamWritable(int32_t nStreamId) {
    if (const auto pCall = Find(nStreamId)) {
        pCall->OnWritable();
    }
}

void CHttp2Session::OnConnectionEnd() {
    // The calls still running were told their streams are gone; the last
    // frames leave, then the close.
    m_bEnded = true;
    LeaveIdle();
    Flush();
}

void CHttp2Session::ReadSome() {
    m_bReading = true;
    m_stream.async_read_some(
        asio::buffer(m_readBuffer),
        asio::bind_executor(m_executor,
                            [self = shared_from_this()](const error_code& ec, size_t nBytes) {
                                self->Guarded("reading HTTP/2", [&] { self->OnRead(ec, nBytes); });
                            }));
}

void CHttp2Session::OnRead(const error_code& ec, size_t nBytes) {
    m_bReading = false;
    if (m_bClosed) {
        return;
    }
    if (m_bLingering) {
        if (ec || nBytes >= m_nLingerLeft) {
            Close();
            return;
        }
        m_nLingerLeft -= nBytes;
        DrainSome();
        return;
    }
    if (ec) {
        // The client closed or the connection broke: nobody to answer.
        TransportGone();
        return;
    }
    m_nBytesIn += nBytes;
    Receive(m_readBuffer.data(), nBytes);
    // Else the engine takes no more; a lingering close reads on by itself.
    if (!m_bReadStopped && !m_bClosed && !m_bEnded) {
        ReadSome();
    }
}

void CHttp2Session::Receive(const char* pData, size_t nSize) {
    if (m_bReadStopped || m_bEnded) {
        return;
    }
    if (!m_engine.Receive(pData, nSize)) {
        m_bReadStopped = true;
    }
    Flush();
}

void CHttp2Session::Flush() {
    CountFrames();
    if (m_bWriting || m_bClosed || m_bLingering || m_bFlushPosted) {
        return;
    }
    m_bFlushPosted = true;
    asio::post(m_executor, [self = shared_from_this()] {
        self->m_bFlushPosted = false;
        self->Guarded("sending HTTP/2", [&] { self->WriteOutput(); });
    });
}

void CHttp2Session::WriteOutput() {
    if (m_bWriting || m_bClosed || m_bLingering) {
        return;
    }
    // The engine frames on while the socket takes these.
    if (!m_engine.TakeOutput(m_strWriting)) {
        if (m_bEnded) {
            LingerClose();
        }
        return;
    }
    m_bWriting = true;
    ArmDeadline(CSessionDeadline::EKind::Drain, m_pServices->call.settings.writeTimeout);
    asio::async_write(
        m_stream, asio::buffer(m_strWriting),
        asio::bind_executor(m_executor, [self = shared_from_this()](const error_code& ec, size_t) {
            self->Guarded("sending HTTP/2", [&] { self->OnWritten(ec); });
        }));
}

void CHttp2Session::OnWritten(const error_code& ec) {
    m_bWriting = false;
    m_deadline.Disarm(CSessionDeadline::EKind::Drain);
    if (m_bClosed) {
        return;
    }
    if (ec) {
        TransportGone();
        return;
    }
    CountFrames();
    WriteOutput();
}

void CHttp2Session::CountFrames() {
    const SHttp2Counts& counts = m_engine.Counts();
    CHostMetrics& metrics = m_pServices->metrics;
    const auto count = [&metrics](EHttp2 eWhat, uint64_t nNow, uint64_t& nCounted) {
        if (nNow != nCounted) {
            metrics.CountHttp2(eWhat, nNow - nCounted);
            nCounted = nNow;
        }
    };
    count(EHttp2::ResetByClient, counts.nResetsReceived, m_counted.nResetsReceived);
    count(EHttp2::ResetByHost, counts.nResetsSent, m_counted.nResetsSent);
    count(EHttp2::GoawayByClient, counts.nGoawaysReceived, m_counted.nGoawaysReceived);
    count(EHttp2::GoawayByHost, counts.nGoawaysSent, m_counted.nGoawaysSent);
}

void CHttp2Session::EnterIdle() {
    if (m_bIdle || m_bEnded || m_bClosed || !m_calls.empty()) {
        return;
    }
    if (m_bGoingAway) {
        ArmPhase(kGoawayGrace);
        return;
    }
    // No stream has a call: the connection gives way at the connection limit.
    m_bIdle = true;
    m_idleList.Enter(m_idleEntry, std::chrono::steady_clock::now());
    const SSessionSettings& settings = m_pServices->settings;
    ArmPhase(m_bFirstStream ? settings.headerTimeout : settings.idleTimeout);
}

void CHttp2Session::LeaveIdle() {
    if (!m_bIdle) {
        return;
    }
    m_bIdle = false;
    m_deadline.Disarm(CSessionDeadline::EKind::Phase);
    if (!m_idleList.Leave(m_idleEntry)) {
        GoAway();  // taken for eviction meanwhile: this stream is the last
    }
}

void CHttp2Session::GoAway() {
    if (m_bGoingAway || m_bClosed || m_bEnded) {
        return;
    }
    m_bGoingAway = true;
    if (m_bIdle) {
        m_bIdle = false;
        m_idleList.Leave(m_idleEntry);
    }
    m_engine.Shutdown();
    if (m_calls.empty()) {
        ArmPhase(kGoawayGrace);
    }
    Flush();
}

void CHttp2Session::TransportGone() {
    if (m_bClosed) {
        return;
    }
    Close();
    std::vector<std::shared_ptr<CHttp2StreamCall>> calls;
    calls.reserve(m_calls.size());
    for (const auto& [nStreamId, pCall] : m_calls) {
        calls.push_back(pCall);
    }
    for (const auto& pCall : calls) {
        pCall->OnReset();
    }
}

void CHttp2Session::LingerClose() {
    if (m_bLingering || m_bClosed) {
        return;
    }
    m_bLingering = true;
    LeaveIdle();
    m_stream.SendCloseNotify();
    error_code ec;
    m_stream.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        Close();
        return;
    }
    m_nLingerLeft = kLingerMaxBytes;
    m_deadline.Disarm(CSessionDeadline::EKind::Drain);
    ArmPhase(kLingerTime);
    if (!m_bReading) {
        DrainSome();
    }
}

void CHttp2Session::DrainSome() {
    m_bReading = true;
    // Under TLS too the bytes are thrown away unread.
    m_stream.Lowest().async_read_some(
        asio::buffer(m_readBuffer),
        asio::bind_executor(m_executor,
                            [self = shared_from_this()](const error_code& ec, size_t nBytes) {
                                self->Guarded("the close", [&] { self->OnRead(ec, nBytes); });
                            }));
}

void CHttp2Session::Close() {
    if (m_bClosed) {
        return;
    }
    m_bClosed = true;
    if (m_bIdle) {
        m_bIdle = false;
        m_idleList.Leave(m_idleEntry);
    }
    m_deadline.Clear();
    m_timer.cancel();
    error_code ec;
    m_stream.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    m_stream.close(ec);
}

void CHttp2Session::ArmPhase(std::chrono::steady_clock::duration timeout) {
    if (m_deadline.ArmPhase(std::chrono::steady_clock::now() + timeout)) {
        StartTimer();
    }
}

void CHttp2Session::ArmDeadline(CSessionDeadline::EKind eKind,
                                std::chrono::steady_clock::duration timeout) {
    if (m_deadline.Arm(eKind, std::chrono::steady_clock::now() + timeout)) {
        StartTimer();
    }
}

void CHttp2Session::StartTimer() {
    CSessionDeadline::TimePoint tAt;
    unsigned nGeneration = 0;
    if (!m_deadline.StartWait(tAt, nGeneration)) {
        return;
    }
    m_timer.expires_at(tAt);
    m_timer.async_wait([self = shared_from_this(), nGeneration](const error_code& ec) {
        CSessionDeadline::EKind eDue{};
        switch (self->m_deadline.WaitEnded(nGeneration, static_cast<bool>(ec),
                                           std::chrono::steady_clock::now(), eDue)) {
            case CSessionDeadline::EWaitEnd::Rearm:
                self->Guarded("a time-out", [&] { self->StartTimer(); });
                break;
            case CSessionDeadline::EWaitEnd::Expired:
                self->Guarded("a time-out", [&] {
                    self->OnTimedOut(eDue);
                    self->StartTimer();
                });
                break;
            case CSessionDeadline::EWaitEnd::Stale:
            case CSessionDeadline::EWaitEnd::Cancelled:
                break;
        }
    });
}

void CHttp2Session::OnTimedOut(CSessionDeadline::EKind eDue) {
    m_deadline.Disarm(eDue);
    if (m_bClosed) {
        return;
    }
    if (eDue == CSessionDeadline::EKind::Drain) {
        TransportGone();  // the client took no bytes for the write time-out
        return;
    }
    if (m_bLingering) {
        Close();
        return;
    }
    if (!m_calls.empty()) {
        return;  // a stream's call holds the connection; its end arms the wait again
    }
    if (!m_bGoingAway) {
        GoAway();  // idle, or no request since the handshake: the connection ends
        return;
    }
    TransportGone();  // the client did not end after the GOAWAY
}

}  // namespace host
