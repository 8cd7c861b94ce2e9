#include "Session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <iostream>
#include <new>

#include "AccessLog.h"
#include "HostMetrics.h"
#include "ModuleLoader.h"
#include "PushTimer.h"
#include "WorkerPool.h"

namespace host {

// After an answer that ends the connection while the client may still send (an
// early 413, 400 or 502, a body the extension left unread), its bytes are read
// and dropped before the close: a close with unread bytes resets the
// connection, and the reset destroys the answer the client has not read yet.
// As nginx's lingering_time and lingering_timeout: the whole drain, each wait
// for the client's next bytes, and at most this much dropped.
inline constexpr double kLingerTime = 30.0;
inline constexpr double kLingerReadTimeout = 5.0;
inline constexpr uint64_t kLingerMaxBytes = 256ull * 1024 * 1024;

// What a plain HTTP request on an HTTPS port is told, with 400, in clear text
// (nginx says much the same), rather than a TLS alert it cannot read.
inline constexpr const char* kPlainHttpOnTlsText =
    "400 Bad Request: a plain HTTP request was sent to the HTTPS port\n";

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

const char* ReasonPhrase(unsigned nStatus) {
    switch (nStatus) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 417:
            return "Expectation Failed";
        case 500:
            return "Internal Server Error";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

CSessionDeadline::TimePoint DeadlineIn(double dSeconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::microseconds(static_cast<long long>(dSeconds * 1e6));
}

// A worker's hand-over whose Asio operation lives in a slot of the session.
template <typename F>
struct SSlotHandler {
    using allocator_type = CHandlerSlot::CAllocator<void>;
    F fnHandler;
    CHandlerSlot* pSlot;
    allocator_type get_allocator() const noexcept { return allocator_type(*pSlot); }
    void operator()() { fnHandler(); }
};

}  // namespace

template <typename F>
void CSession::Guarded(const char* pszStep, F&& fnWork) {
    try {
        fnWork();
    } catch (const std::bad_alloc&) {
        OnOutOfMemory(pszStep);
    }
}

template <typename F>
void CSession::PostInSlot(CHandlerSlot& slot, F&& fnHandler) {
    asio::post(m_executor, SSlotHandler<std::decay_t<F>>{std::forward<F>(fnHandler), &slot});
}

CSession::CSession(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> pTlsContext,
                   asio::io_context& io, CIdleList& idle, const SSessionServices& services)
    : m_services(services),
      m_idleList(idle),
      m_executor(io.get_executor()),
      m_socket(std::move(socket), std::move(pTlsContext)),
      m_timer(m_executor) {}

CSession::~CSession() {
    m_idleList.Leave(m_idleEntry);
    m_services.fnUnregister(this);
}

void CSession::Start() {
    error_code ec;
    // Writes are already grouped where it matters (see CClientChannel::Write), so
    // Nagle would only add delayed-ACK stalls to a response's last small write.
    m_socket.set_option(asio::ip::tcp::no_delay(true), ec);
    const auto remote = m_socket.remote_endpoint(ec);
    if (!ec) {
        m_connection.strRemoteAddress = remote.address().to_string();
        m_connection.nRemotePort = remote.port();
    }
    const auto local = m_socket.local_endpoint(ec);
    if (!ec) {
        m_connection.strLocalAddress = local.address().to_string();
        m_connection.nLocalPort = local.port();
    }
    m_idleEntry.SetOwner(weak_from_this());
    asio::dispatch(m_executor, [self = shared_from_this()] {
        self->Guarded("starting the connection", [&] {
            if (self->m_socket.IsTls()) {
                self->Handshake();
            } else {
                self->BeginRequest();
            }
        });
    });
}

void CSession::Handshake() {
    // Silent so far: on the idle list, so it gives way at the connection limit.
    m_bWaitingFirstByte = true;
    m_idleList.Enter(m_idleEntry, std::chrono::steady_clock::now());
    ArmTimer(m_services.settings.dTlsHandshakeTimeout);
    m_socket.AsyncWaitFirstBytes(
        [self = shared_from_this()](const error_code& ec, EFirstBytes eFirst) {
            self->Guarded("the TLS handshake", [&] { self->OnFirstBytes(ec, eFirst); });
        });
}

void CSession::OnFirstBytes(const error_code& ec, EFirstBytes eFirst) {
    if (m_ePhase != EPhase::Reading) {
        return;
    }
    m_bWaitingFirstByte = false;
    if (m_deadline.TimedOut()) {
        m_services.metrics.CountReject(EReject::Handshake);
        Close();
        return;
    }
    if (ec || !m_idleList.Leave(m_idleEntry)) {
        Close();  // gone before a byte, or evicted for a new client
        return;
    }
    if (eFirst == EFirstBytes::PlainHttp) {
        RefusePlainHttp();
        return;
    }
    m_socket.AsyncHandshake([self = shared_from_this()](const error_code& ecShake) {
        self->Guarded("the TLS handshake", [&] { self->OnHandshake(ecShake); });
    });
}

void CSession::OnHandshake(const error_code& ec) {
    if (m_ePhase != EPhase::Reading) {
        return;
    }
    if (ec || m_deadline.TimedOut()) {
        // Stalled, an old protocol, no common cipher or ALPN protocol, or not TLS at all.
        m_services.metrics.CountReject(EReject::Handshake);
        Close();
        return;
    }
    m_connection.bSecure = true;
    m_connection.nCipherBits = m_socket.CipherBits();
    m_connection.nServerKeyBits = m_socket.ServerKeyBits();
    BeginRequest();
}

void CSession::RefusePlainHttp() {
    // As nginx does: a plain HTTP request on the HTTPS port learns why it
    // failed. What came is read first, so the access log shows its line.
    m_socket.async_read_some(
        m_buffer.prepare(kReadChunk),
        asio::bind_executor(m_executor,
                            [self = shared_from_this()](const error_code& ec, size_t nBytes) {
                                if (ec || self->m_deadline.TimedOut()) {
                                    self->Close();
                                    return;
                                }
                                self->m_buffer.commit(nBytes);
                                self->m_nBytesIn += nBytes;
                                self->Guarded("answering plain HTTP", [&] {
                                    SHostAnswer answer;
                                    answer.nStatus = 400;
                                    answer.strText = kPlainHttpOnTlsText;
                                    self->Answer(answer);
                                });
                            }));
}

void CSession::Shutdown() {
    asio::post(m_executor, [self = shared_from_this()] {
        self->m_bStopRequested = true;
        if (self->m_ePhase != EPhase::Reading) {
            return;
        }
        // A request whose header block came is in flight, a body the host
        // gathers before the call (chunked, or within the read-ahead) too:
        // it is answered, then the connection ends. Before its header block
        // is whole nothing is taken yet, and a stalled one must not hold
        // the stop up.
        if (self->m_pReader && !self->m_bWaitingFirstByte &&
            self->m_pReader->State() == CRequestReader::EState::Body) {
            return;
        }
        if (self->m_bWaitingFirstByte) {
            self->m_socket.SendCloseNotify();  // idle: no write in flight
        }
        self->Close();
    });
}

void CSession::Evict() {
    asio::post(m_executor, [self = shared_from_this()] {
        // Bytes that came meanwhile found the entry evicted and closed it already.
        if (self->m_ePhase == EPhase::Reading && self->m_bWaitingFirstByte) {
            self->m_socket.SendCloseNotify();
            self->Close();
        }
    });
}

void CSession::ArmTimer(double dSeconds) {
    if (m_deadline.ArmPhase(DeadlineIn(dSeconds))) {
        StartTimer();
    }
}

void CSession::ArmDeadline(CSessionDeadline::EKind eKind, double dSeconds) {
    if (m_deadline.Arm(eKind, DeadlineIn(dSeconds))) {
        StartTimer();
    }
}

void CSession::StartTimer() {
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
            case CSessionDeadline::EWaitEnd::Expired: {
                error_code ignored;
                self->m_socket.cancel(ignored);
                break;
            }
            case CSessionDeadline::EWaitEnd::Stale:
            case CSessionDeadline::EWaitEnd::Cancelled:
                break;
        }
    });
}

void CSession::BeginRequest() {
    if (m_bStopRequested || m_services.IsStopping()) {
        if (m_bFirstRequest) {
            // Nothing answered here, so no answer a reset could destroy: a
            // request that came at the stop is not waited for.
            m_socket.SendCloseNotify();
            Close();
        } else {
            LingerClose(false);
        }
        return;
    }
    // Made first: when it cannot be, the last request's phase still holds.
    auto pReader =
        std::make_unique<CRequestReader>(m_services.limits, m_services.settings.ePresentation);
    m_ePhase = EPhase::Reading;
    m_pReader = std::move(pReader);
    m_pChannel.reset();
    m_request = {};
    const SSessionSettings& settings = m_services.settings;
    if (m_buffer.size() > 0) {
        // A pipelined request is already here.
        m_bWaitingFirstByte = false;
        ArmTimer(settings.dHeaderTimeout);
        Advance();
        return;
    }
    m_bWaitingFirstByte = true;
    m_idleList.Enter(m_idleEntry, std::chrono::steady_clock::now());
    ArmTimer(m_bFirstRequest ? settings.dHeaderTimeout : settings.dIdleTimeout);
    ReadSome();
}

void CSession::ReadSome() {
    m_socket.async_read_some(
        m_buffer.prepare(kReadChunk),
        asio::bind_executor(
            m_executor, [self = shared_from_this()](const error_code& ec, size_t nBytes) {
                self->Guarded("reading the request", [&] { self->OnRead(ec, nBytes); });
            }));
}

void CSession::OnRead(const error_code& ec, size_t nBytes) {
    if (m_ePhase != EPhase::Reading) {
        return;
    }
    if (m_deadline.TimedOut()) {
        OnTimedOut();
        return;
    }
    if (ec) {
        // end_of_stream and resets alike: the client is gone, nobody to answer.
        Close();
        return;
    }
    m_buffer.commit(nBytes);
    m_nBytesIn += nBytes;
    if (m_bWaitingFirstByte) {
        m_bWaitingFirstByte = false;
        if (!m_idleList.Leave(m_idleEntry)) {
            Close();  // evicted: the listener gave its place to a new client
            return;
        }
        // A kept-alive client started its next request: the header deadline runs now.
        m_request.bHeaderTimerDue = !m_bFirstRequest;
    }
    Advance();
}

void CSession::OnTimedOut() {
    if (m_bWaitingFirstByte && m_buffer.size() == 0) {
        m_socket.SendCloseNotify();
        Close();  // idle: nothing to answer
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
                if (m_request.bHeaderTimerDue) {
                    ArmTimer(m_services.settings.dHeaderTimeout);
                }
                m_request.bHeaderTimerDue = false;
                ReadSome();
                return;
            case CRequestReader::EState::Body:
                if (m_pReader->Request().bExpectContinue && !m_request.bContinueSent) {
                    SendContinue();
                    return;
                }
                if (nUsed > 0 && m_buffer.size() > 0) {
                    continue;
                }
                ArmTimer(m_services.settings.dReadTimeout);
                ReadSome();
                return;
        }
    }
}

void CSession::SendContinue() {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    m_request.bContinueSent = true;
    ArmTimer(m_services.settings.dWriteTimeout);
    asio::async_write(
        m_socket, asio::buffer(kContinue, sizeof kContinue - 1),
        asio::bind_executor(m_executor, [self = shared_from_this()](const error_code& ec, size_t) {
            if (ec || self->m_deadline.TimedOut()) {
                self->Close();
                return;
            }
            self->Guarded("reading the request", [&] { self->Advance(); });
        }));
}

void CSession::Dispatch() {
    m_ePhase = EPhase::Extension;
    m_deadline.Disarm(CSessionDeadline::EKind::Phase);
    try {
        if (!HandToWorker()) {
            return;
        }
    } catch (const std::bad_alloc&) {
        m_ePhase = EPhase::Reading;  // no worker has it: answered as a read that failed
        throw;
    }
    ReadBody();
}

bool CSession::HandToWorker() {
    // Body bytes past the read-ahead: a chunked body's are all here; a counted
    // body's are what came with the read-ahead, and the rest is read from the
    // client during the call.
    std::unique_ptr<CSpillBuffer> pReceived = m_pReader->TakeBodyBeyondReadAhead();
    uint64_t nFromClient = 0;
    const uint64_t nBeyond = pReceived ? 0 : m_pReader->BodyBeyondReadAhead();
    if (nBeyond > 0) {
        pReceived = std::make_unique<CSpillBuffer>(m_services.limits.body);
        const size_t nTake = static_cast<size_t>(std::min<uint64_t>(m_buffer.size(), nBeyond));
        if (pReceived->Append(static_cast<const char*>(m_buffer.data().data()), nTake) < nTake) {
            m_ePhase = EPhase::Reading;
            Answer(500);
            return false;
        }
        m_buffer.consume(nTake);
        nFromClient = nBeyond - nTake;
    }
    OpenChannel(std::move(pReceived), nFromClient);

    if (!m_services.pool.Submit([self = shared_from_this()] { self->RunExtension(); })) {
        m_services.metrics.CountReject(EReject::QueueFull);
        m_ePhase = EPhase::Reading;
        Answer(503);
        return false;
    }
    return true;
}

void CSession::OpenChannel(std::unique_ptr<CSpillBuffer> pReceived, uint64_t nFromClient) {
    const SSessionSettings& settings = m_services.settings;
    SChannelSettings channel;
    channel.response = m_services.responseSpill;
    channel.nResponseLimit = settings.nMaxResponseSpill;
    channel.dReadTimeout = settings.dReadTimeout;
    channel.dWriteTimeout = settings.dWriteTimeout;
    // Open until the call ends (the session closes it only after the hand-back).
    // A TLS stream's bytes must pass through its record layer on the I/O thread.
    channel.nClientSocket = m_socket.IsTls() ? -1 : m_socket.Lowest().native_handle();
    // The session outlives every wake: the worker holds it for the whole call,
    // and the push timer lets go of the channel before the call ends.
    m_pChannel = std::make_unique<CClientChannel>(
        channel, std::move(pReceived), nFromClient,
        [this](CClientChannel::EWake eWake) { Wake(eWake); }, &m_services.pushTimer);
}

void CSession::RunExtension() {
    // Worker thread. It touches the channel only; this thread's fields are
    // written here and read on the I/O thread after the hand-back.
    DWORD dwStatus = HSE_STATUS_ERROR;
    try {
        CControlBlock block(m_pReader->Request(), m_connection, *m_pChannel, kReadAheadSize);
        const auto tCalled = std::chrono::steady_clock::now();
        try {
            dwStatus = m_services.module.CallExtensionProc(block.Get());
        } catch (const std::bad_alloc&) {
            m_request.pszCallOutOfMemory = "the extension call";
            dwStatus = HSE_STATUS_ERROR;
        } catch (...) {
            std::cerr << "isapi-host: the extension threw out of HttpExtensionProc\n";
            dwStatus = HSE_STATUS_ERROR;
        }
        m_request.callTime = std::chrono::steady_clock::now() - tCalled;
        m_request.nBytesWritten = block.BytesWritten();
        m_request.nStatusWritten = block.StatusCode();
        m_request.dwStatusAsked = block.Get()->dwHttpStatusCode;
        if (block.OutOfMemory() && m_request.pszCallOutOfMemory == nullptr) {
            m_request.pszCallOutOfMemory = "a call from the extension";
        }
    } catch (const std::bad_alloc&) {
        m_request.pszCallOutOfMemory = "preparing the call";
    } catch (const std::exception& e) {
        std::cerr << "isapi-host: request failed: " << e.what() << "\n";
    }
    try {
        m_pChannel->EndCall();
    } catch (const std::bad_alloc&) {
        m_request.pszCallOutOfMemory = "the call's end";
    }
    m_request.dwExtensionStatus = dwStatus;
    PostInSlot(m_finishSlot, [self = shared_from_this()] {
        self->Guarded("the call's end", [&] { self->FinishExtension(); });
    });
}

void CSession::Wake(CClientChannel::EWake eWake) {
    // Any thread; at most one drain wake waits at a time, and a body wake only
    // after the reading paused.
    auto fnWake = [self = shared_from_this(), eWake] {
        if (eWake == CClientChannel::EWake::Drain) {
            self->Guarded("sending the answer", [&] { self->StartDrain(); });
        } else {
            self->Guarded("reading the body", [&] { self->ReadBody(); });
        }
    };
    PostInSlot(eWake == CClientChannel::EWake::Drain ? m_drainSlot : m_bodySlot, std::move(fnWake));
}

void CSession::StartDrain() {
    if (m_request.bWriteInFlight || m_ePhase != EPhase::Extension) {
        return;
    }
    iovec parts[kDrainParts];
    SDrainBuffers drain;
    if (m_pChannel->Response().TakeForSend(parts, kDrainParts, drain.nParts) == 0) {
        if (m_request.bCallEnded) {
            Complete();
        }
        return;
    }
    for (size_t i = 0; i < drain.nParts; ++i) {
        drain.buffers[i] = asio::const_buffer(parts[i].iov_base, parts[i].iov_len);
    }
    m_request.bWriteInFlight = true;
    ArmDeadline(CSessionDeadline::EKind::Drain, m_services.settings.dWriteTimeout);
    m_socket.async_write_some(
        drain, asio::bind_executor(
                   m_executor, [self = shared_from_this()](const error_code& ec, size_t nBytes) {
                       self->Guarded("sending the answer", [&] { self->OnDrained(ec, nBytes); });
                   }));
}

void CSession::OnDrained(const error_code& ec, size_t nBytes) {
    m_request.bWriteInFlight = false;
    m_deadline.Disarm(CSessionDeadline::EKind::Drain);
    if (m_ePhase != EPhase::Extension) {
        return;
    }
    CResponseBuffer& response = m_pChannel->Response();
    if (ec || m_deadline.TimedOut()) {
        // The client is gone or stopped taking bytes: later writes fail.
        response.Fail();
    } else if (response.Sent(nBytes)) {
        StartDrain();
        return;
    }
    if (m_request.bCallEnded) {
        Complete();
    }
}

void CSession::ReadBody() {
    if (m_request.bReadInFlight || m_ePhase != EPhase::Extension) {
        return;
    }
    size_t nWanted = kReadChunk;
    if (m_request.bCallEnded) {
        if (!m_request.bDiscarding) {
            return;
        }
        // No deadline of its own: the response's drain has one.
    } else {
        nWanted = m_pChannel->Body().Wanted();
        if (nWanted == 0) {
            return;  // all came, or the window is full until the worker takes some
        }
        ArmDeadline(CSessionDeadline::EKind::Body, m_services.settings.dReadTimeout);
    }
    m_request.bReadInFlight = true;
    m_socket.async_read_some(
        m_buffer.prepare(nWanted),
        asio::bind_executor(
            m_executor, [self = shared_from_this()](const error_code& ec, size_t nBytes) {
                self->Guarded("reading the body", [&] { self->OnBodyRead(ec, nBytes); });
            }));
}

void CSession::OnBodyRead(const error_code& ec, size_t nBytes) {
    m_request.bReadInFlight = false;
    m_deadline.Disarm(CSessionDeadline::EKind::Body);
    if (m_ePhase == EPhase::Closing) {
        // A lingering close began while this read ran; it goes on from here.
        if (ec || m_deadline.TimedOut() || nBytes >= m_nLingerLeft) {
            Close();
        } else {
            m_nLingerLeft -= nBytes;
            Drain();
        }
        return;
    }
    if (m_ePhase != EPhase::Extension) {
        return;
    }
    if (m_request.bDiscarding) {
        // The client's end or failure stops the dropping; a failure reaches
        // the response's drain by itself.
        m_request.bDiscarding = !ec && !m_deadline.TimedOut();
        m_nBytesIn += ec ? 0 : nBytes;
        Complete();
        ReadBody();
        return;
    }
    if (ec || m_deadline.TimedOut()) {
        // The client closed before its body ended, failed, or went quiet too long.
        m_pChannel->Body().Fail();
    } else {
        m_buffer.commit(nBytes);
        m_nBytesIn += nBytes;
        m_pChannel->Body().Put(static_cast<const char*>(m_buffer.data().data()), nBytes);
        m_buffer.consume(nBytes);
    }
    if (m_request.bCallEnded) {
        Complete();
        return;
    }
    ReadBody();
}

void CSession::FinishExtension() {
    m_services.metrics.CountCall(m_request.callTime);
    m_bFirstRequest = false;
    m_request.bCallEnded = true;
    if (m_request.pszCallOutOfMemory != nullptr) {
        AbandonCall();  // the answer ends here (see Complete): no more of it leaves
    }
    // Whatever is held is due now, and the next step waits until it has left.
    const bool bDrainHere = m_pChannel->Response().EndCall();
    // A client that sends its whole body before it reads would wait for us
    // as we wait for it: the body the extension left is dropped while the
    // response leaves, and the connection ends after it.
    if (!m_pChannel->Response().Drained() && m_pChannel->UnreadBody() > 0 &&
        !m_pChannel->Failed()) {
        m_request.bDiscarding = true;
        m_deadline.Disarm(CSessionDeadline::EKind::Body);
        ReadBody();
    }
    if (bDrainHere) {
        StartDrain();
        return;
    }
    Complete();
}

void CSession::Complete() {
    // The response leaves first. A body read still running ends with the
    // connection, since a body left unread means no next request on it.
    if (m_ePhase != EPhase::Extension || m_request.bWriteInFlight ||
        !m_pChannel->Response().Drained()) {
        return;
    }
    const bool bChannelFailed = m_pChannel->Failed();
    const bool bBodyLeft = m_pChannel->UnreadBody() > 0;
    if (const char* pszStep = m_request.pszOutOfMemory != nullptr ? m_request.pszOutOfMemory
                                                                  : m_request.pszCallOutOfMemory) {
        if (m_request.nBytesWritten == 0) {
            ReportOutOfMemory(pszStep, "answered 503");
            m_ePhase = EPhase::Reading;
            Answer(503, bBodyLeft);
        } else {
            ReportOutOfMemory(pszStep, "the connection closed");
            Close();
        }
        return;
    }
    if (m_request.dwExtensionStatus != HSE_STATUS_SUCCESS &&
        m_request.dwExtensionStatus != HSE_STATUS_SUCCESS_AND_KEEP_CONN &&
        m_request.nBytesWritten == 0 && !bChannelFailed) {
        m_ePhase = EPhase::Reading;
        // An extension that failed and names an error status means that one.
        const bool bNamed = m_request.dwExtensionStatus == HSE_STATUS_ERROR &&
                            m_request.dwStatusAsked >= 400 && m_request.dwStatusAsked <= 599;
        Answer(bNamed ? static_cast<unsigned>(m_request.dwStatusAsked) : 502, bBodyLeft);
        return;
    }
    LogAccess(m_request.nStatusWritten, m_request.nBytesWritten);
    // A body the extension left unread would be taken for the next request.
    const bool bKeep = m_request.dwExtensionStatus == HSE_STATUS_SUCCESS_AND_KEEP_CONN &&
                       m_pReader->Request().bKeepAlive && !bBodyLeft && !bChannelFailed;
    if (bKeep) {
        BeginRequest();
    } else if (bChannelFailed) {
        Close();
    } else {
        LingerClose(bBodyLeft);
    }
}

void CSession::OnOutOfMemory(const char* pszStep) {
    switch (m_ePhase) {
        case EPhase::Reading:
            if (m_bWaitingFirstByte && m_buffer.size() == 0) {
                ReportOutOfMemory(pszStep, "the idle connection closed");
                Close();
                return;
            }
            ReportOutOfMemory(pszStep, "answered 503");
            try {
                Answer(503);
            } catch (const std::bad_alloc&) {
                Close();
            }
            return;
        case EPhase::Extension: {
            // The worker may still use the channel: its reads and writes fail,
            // and the end of the call (Complete) answers or closes.
            if (m_request.pszOutOfMemory == nullptr) {
                m_request.pszOutOfMemory = pszStep;
            }
            AbandonCall();
            if (m_request.bCallEnded) {
                try {
                    Complete();
                } catch (const std::bad_alloc&) {
                    Close();
                }
            }
            return;
        }
        case EPhase::Answering:
        case EPhase::Closing:
            ReportOutOfMemory(pszStep, "the connection closed");
            Close();
            return;
        case EPhase::Closed:
            return;
    }
}

void CSession::AbandonCall() {
    // A read or write in flight still uses its buffer: its handler fails it.
    if (!m_request.bWriteInFlight) {
        m_pChannel->Response().Fail();
    }
    if (!m_request.bReadInFlight) {
        m_pChannel->Body().Fail();
    }
    if (m_request.bWriteInFlight || m_request.bReadInFlight) {
        error_code ignored;
        m_socket.cancel(ignored);
    }
}

void CSession::ReportOutOfMemory(const char* pszStep, const char* pszOutcome) {
    // Pieces, not one string: nothing here may need memory.
    std::cerr << "isapi-host: out of memory in a request: " << pszStep << "; " << pszOutcome
              << "\n";
}

void CSession::Answer(unsigned nStatus, bool bUnreadLeft) {
    SHostAnswer answer;
    answer.nStatus = nStatus;
    Answer(answer, bUnreadLeft);
}

void CSession::Answer(const SHostAnswer& answer, bool bUnreadLeft) {
    const unsigned nStatus = answer.nStatus;
    const char* pszReason = ReasonPhrase(nStatus);
    // Errors say what they are in a line of text; a success has nothing to add.
    const std::string strBody = !answer.strText.empty() ? answer.strText
                                : nStatus >= 400 ? std::to_string(nStatus) + " " + pszReason + "\n"
                                                 : std::string();
    m_strAnswer = "HTTP/1.1 " + std::to_string(nStatus) + " " + pszReason + "\r\n" +
                  answer.strHeaders + (strBody.empty() ? "" : "Content-Type: text/plain\r\n") +
                  "Content-Length: " + std::to_string(strBody.size()) + "\r\n" +
                  (answer.bKeepAlive ? "" : "Connection: close\r\n") + "\r\n" + strBody;
    LogAccess(nStatus, m_strAnswer.size());
    m_ePhase = EPhase::Answering;
    ArmTimer(m_services.settings.dWriteTimeout);
    asio::async_write(
        m_socket, asio::buffer(m_strAnswer),
        asio::bind_executor(m_executor, [self = shared_from_this(), bKeep = answer.bKeepAlive,
                                         bUnreadLeft](const error_code& ec, size_t) {
            if (ec || self->m_deadline.TimedOut()) {
                self->Close();
                return;
            }
            self->Guarded("ending the answer", [&] {
                if (bKeep) {
                    self->m_bFirstRequest = false;
                    self->BeginRequest();
                } else {
                    self->LingerClose(bUnreadLeft);
                }
            });
        }));
}

void CSession::LingerClose(bool bUnreadLeft) {
    m_ePhase = EPhase::Closing;
    m_socket.SendCloseNotify();
    error_code ec;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        Close();
        return;
    }
    // The client has the answer and our end of the stream; a close now is
    // clean unless its bytes are here or on the way.
    const size_t nWaiting = m_socket.Lowest().available(ec);
    if (!bUnreadLeft && !m_request.bReadInFlight && m_buffer.size() == 0 && !ec && nWaiting == 0) {
        Close();
        return;
    }
    m_nLingerLeft = kLingerMaxBytes;
    ArmTimer(kLingerTime);
    // A body read still running waits for the client's next bytes as a drain does.
    ArmDeadline(CSessionDeadline::EKind::Body, kLingerReadTimeout);
    Drain();
}

void CSession::Drain() {
    if (m_request.bReadInFlight) {
        return;  // a body read still runs; its end comes back here
    }
    m_buffer.clear();
    ArmDeadline(CSessionDeadline::EKind::Body, kLingerReadTimeout);
    // Under TLS too the bytes are thrown away unread.
    m_socket.Lowest().async_read_some(
        m_buffer.prepare(kReadChunk),
        asio::bind_executor(
            m_executor, [self = shared_from_this()](const error_code& ec, size_t nBytes) {
                // The client's end (ec) is the clean close.
                if (ec || self->m_deadline.TimedOut() || nBytes >= self->m_nLingerLeft) {
                    self->Close();
                    return;
                }
                self->m_nLingerLeft -= nBytes;
                self->Guarded("the close", [&] { self->Drain(); });
            }));
}

void CSession::Close() {
    if (m_ePhase == EPhase::Closed) {
        return;
    }
    m_ePhase = EPhase::Closed;
    m_idleList.Leave(m_idleEntry);
    m_deadline.Clear();
    m_timer.cancel();
    error_code ec;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    m_socket.close(ec);
}

void CSession::LogAccess(unsigned nStatus, uint64_t nBytes) {
    m_services.metrics.CountRequest(nStatus, std::exchange(m_nBytesIn, 0), nBytes);
    if (!m_services.accessLog.IsOn()) {
        return;  // spare the record's copies
    }
    const SRequest* pRequest = m_pReader ? &m_pReader->Request() : nullptr;
    std::string strLine;
    if (pRequest != nullptr && !pRequest->strRequestLine.empty()) {
        strLine = pRequest->strRequestLine;
    } else {
        // A request that failed before its line was parsed: log what came, bounded.
        const auto data = m_buffer.data();
        const std::string_view strData(static_cast<const char*>(data.data()),
                                       std::min<size_t>(data.size(), 256));
        strLine = std::string(strData.substr(0, strData.find_first_of("\r\n")));
    }
    SAccessRecord record;
    record.strRemoteAddress = m_connection.strRemoteAddress;
    record.nTime = std::time(nullptr);
    record.strRequestLine = strLine;
    record.nStatus = nStatus;
    record.nBytes = nBytes;
    std::string strReferer;
    std::string strAgent;
    if (pRequest != nullptr) {
        strReferer = pRequest->Header("Referer");
        strAgent = pRequest->Header("User-Agent");
    }
    record.strReferer = strReferer;
    record.strUserAgent = strAgent;
    m_services.accessLog.Write(record);
}

}  // namespace host
