#include "Session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <new>
#include <string_view>

#include "ErrorLog.h"
#include "HostMetrics.h"
#include "SessionAnswer.h"
#include "SessionLog.h"

namespace host {

// After an answer that ends the connection while the client may still send (an
// early 413, 400 or 502, a body the extension left unread), its bytes are read
// and dropped before the close: a close with unread bytes resets the
// connection, and the reset destroys the answer the client has not read yet.
// As nginx's lingering_time and lingering_timeout: the whole drain, each wait
// for the client's next bytes, and at most this much dropped.
inline constexpr std::chrono::seconds kLingerTime{30};
inline constexpr std::chrono::seconds kLingerReadTimeout{5};
inline constexpr uint64_t kLingerMaxBytes = 256ull * 1024 * 1024;

// A call with the next request already here (pipelined): how long the I/O
// thread looks for the worker to end it, taking the next request at once,
// before it leaves the end to the hand-back. A short call ends within it.
inline constexpr std::chrono::microseconds kPipelinedCallWait{30};

// What a plain HTTP request on an HTTPS port is told, with 400, in clear text
// (nginx says much the same), rather than a TLS alert it cannot read.
inline constexpr const char* kPlainHttpOnTlsText =
    "400 Bad Request: a plain HTTP request was sent to the HTTPS port\n";

// What an HTTP/2 client with prior knowledge sends first (RFC 9113 §3.4).
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

namespace asio = boost::asio;
using boost::system::error_code;

template <typename F>
void CSession::Guarded(const char* pszStep, F&& fnWork) {
    try {
        fnWork();
    } catch (const std::bad_alloc&) {
        OnOutOfMemory(pszStep);
    }
}

CSession::CSession(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> pTlsContext,
                   asio::io_context& io, CIdleList& idle, const SSessionServices& services)
    : CSession(std::move(socket), std::move(pTlsContext), io, idle,
               std::shared_ptr<const SSessionServices>(std::shared_ptr<void>(), &services)) {}

CSession::CSession(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> pTlsContext,
                   asio::io_context& io, CIdleList& idle,
                   std::shared_ptr<const SSessionServices> pServices)
    : m_pServices(std::move(pServices)),
      m_idleList(idle),
      m_executor(io.get_executor()),
      m_socket(std::move(socket), std::move(pTlsContext)),
      m_timer(m_executor, m_socket),
      m_call(m_socket, m_buffer, m_timer, m_executor) {}

CSession::~CSession() {
    m_idleList.Leave(m_idleEntry);
    m_pServices->fnUnregister(this);
}

void CSession::Start() {
    error_code ec;
    // Writes are already grouped where it matters (see CClientChannel::Write), so
    // Nagle would only add delayed-ACK stalls to a response's last small write.
    m_socket.set_option(asio::ip::tcp::no_delay(true), ec);
    // The read that follows a wait for the next request must not block.
    if (!m_socket.IsTls()) {
        m_socket.Lowest().non_blocking(true, ec);
    }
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
    // Each of them runs on this thread and holds the session while it waits.
    m_timer.SetOwner(
        weak_from_this(), [this](const char* pszStep) { OnOutOfMemory(pszStep); },
        [this] { ClaimCallEnd(); });
    m_call.SetOwner(
        {.pOwner = weak_from_this(),
         .fnDone = [this](const SCallOutcome& outcome) { OnCallDone(outcome); },
         .fnBodyReadAfter =
             [this](const error_code& ecRead, size_t nBytes) {
                 if (m_ePhase == EPhase::Closing) {
                     OnDrainRead(ecRead, nBytes);  // a lingering close began meanwhile
                 }
             },
         .fnOutOfMemory = [this](const char* pszStep) { OnOutOfMemory(pszStep); },
         .fnEndOnWorker = [this](const SCallOutcome& outcome) { return EndOnWorker(outcome); }});
    m_bPrefaceUndecided = !m_socket.IsTls() && m_pServices->settings.bHttp2PriorKnowledge;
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
    m_ePhase = EPhase::Idle;
    m_idleList.Enter(m_idleEntry, std::chrono::steady_clock::now());
    m_timer.ArmPhase(m_pServices->settings.tlsHandshakeTimeout);
    m_socket.AsyncWaitFirstBytes(
        [self = shared_from_this()](const error_code& ec, EFirstBytes eFirst) {
            self->Guarded("the TLS handshake", [&] { self->OnFirstBytes(ec, eFirst); });
        });
}

void CSession::OnFirstBytes(const error_code& ec, EFirstBytes eFirst) {
    if (m_ePhase != EPhase::Idle) {
        return;
    }
    m_ePhase = EPhase::Handshake;
    if (m_timer.TimedOut()) {
        m_pServices->metrics.CountReject(EReject::Handshake);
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
    if (m_ePhase != EPhase::Handshake) {
        return;
    }
    if (ec || m_timer.TimedOut()) {
        // Stalled, an old protocol, no common cipher or ALPN protocol, or not TLS at all.
        m_pServices->metrics.CountReject(EReject::Handshake);
        Close();
        return;
    }
    m_connection.bSecure = true;
    m_connection.nCipherBits = m_socket.CipherBits();
    m_connection.nServerKeyBits = m_socket.ServerKeyBits();
    if (m_socket.ChoseHttp2()) {
        StartHttp2();
        return;
    }
    BeginRequest();
}

bool CSession::TakesHttp2Preface() {
    const auto data = m_buffer.data();
    const std::string_view strCame(static_cast<const char*>(data.data()), data.size());
    if (!kHttp2Preface.starts_with(strCame.substr(0, kHttp2Preface.size()))) {
        m_bPrefaceUndecided = false;
        return false;  // an HTTP/1.1 request
    }
    if (strCame.size() < kHttp2Preface.size()) {
        ReadSome();
        return true;
    }
    m_bPrefaceUndecided = false;
    StartHttp2();
    return true;
}

void CSession::StartHttp2() {
    m_ePhase = EPhase::Http2;
    m_timer.Clear();
    m_idleList.Leave(m_idleEntry);
    // What came already is the HTTP/2 session's to read and count.
    const auto data = m_buffer.data();
    std::string strReceived(static_cast<const char*>(data.data()), data.size());
    m_buffer.consume(data.size());
    m_nBytesIn = 0;
    auto pHttp2 = std::make_shared<CHttp2Session>(
        CHttp2Session::SLease{shared_from_this(), m_socket, m_executor, m_idleList, m_idleEntry,
                              m_connection, m_pServices});
    m_pHttp2 = pHttp2;
    pHttp2->Start(std::move(strReceived));
}

void CSession::RefusePlainHttp() {
    // As nginx does: a plain HTTP request on the HTTPS port learns why it
    // failed. What came is read first, so the access log shows its line.
    m_ePhase = EPhase::Reading;
    m_socket.async_read_some(
        m_buffer.prepare(kReadChunk),
        asio::bind_executor(m_executor,
                            [self = shared_from_this()](const error_code& ec, size_t nBytes) {
                                if (ec || self->m_timer.TimedOut()) {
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
        switch (self->m_ePhase) {
            case EPhase::Idle:
                self->m_socket.SendCloseNotify();  // no write in flight
                self->Close();
                return;
            case EPhase::Handshake:
                self->Close();
                return;
            case EPhase::Reading:
                // A request whose header block came is in flight, a body the
                // host gathers before the call (chunked, or within the
                // read-ahead) too: it is answered, then the connection ends.
                // Before its header block is whole nothing is taken yet, and a
                // stalled one must not hold the stop up.
                if (!self->m_pReader || self->m_pReader->State() != CRequestReader::EState::Body) {
                    self->Close();
                }
                return;
            case EPhase::Http2:
                if (const auto pHttp2 = self->m_pHttp2.lock()) {
                    pHttp2->Shutdown();  // GOAWAY: the streams begun finish
                }
                return;
            case EPhase::Calling:
                self->ClaimCallEnd();  // a call the worker ended left the connection idle
                return;
            case EPhase::Answering:
            case EPhase::Closing:
            case EPhase::Closed:
                return;
        }
    });
}

void CSession::Evict() {
    asio::post(m_executor, [self = shared_from_this()] {
        if (self->m_ePhase == EPhase::Http2) {
            if (const auto pHttp2 = self->m_pHttp2.lock()) {
                pHttp2->Evict();
            }
            return;
        }
        if (self->m_ePhase == EPhase::Calling) {
            // Listed as idle by the worker that ended its call.
            self->m_bEvictAsked = true;
            self->ClaimCallEnd();
            return;
        }
        // Bytes that came meanwhile found the entry evicted and closed it already.
        if (self->m_ePhase == EPhase::Idle) {
            self->m_socket.SendCloseNotify();
            self->Close();
        }
    });
}

void CSession::BeginRequest() {
    if (m_bStopRequested || m_pServices->IsStopping()) {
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
        m_ePhase = EPhase::Reading;
        m_timer.ArmPhase(settings.headerTimeout);
        Advance();
        return;
    }
    m_ePhase = EPhase::Idle;
    m_idleList.Enter(m_idleEntry, std::chrono::steady_clock::now());
    m_timer.ArmPhase(m_bFirstRequest ? settings.headerTimeout : settings.idleTimeout);
    if (m_bReadAheadEnded) {
        Close();  // the client ended or failed during the call
        return;
    }
    if (!m_bReadAhead) {
        ReadSome();  // else the read out during the call brings it
    }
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
        asio::bind_executor(
            m_executor, [self = shared_from_this()](const error_code& ec, size_t nBytes) {
                self->Guarded("reading the request", [&] { self->OnRead(ec, nBytes); });
            }));
}

void CSession::OnRead(const error_code& ec, size_t nBytes) {
    const bool bReadAhead = std::exchange(m_bReadAhead, false);
    if (bReadAhead && m_ePhase == EPhase::Calling) {
        OnReadDuringCall(ec, nBytes);
        return;
    }
    if (bReadAhead && m_ePhase == EPhase::Closing) {
        OnDrainRead(ec, nBytes);  // a lingering close began while it ran
        return;
    }
    if (m_ePhase != EPhase::Idle && m_ePhase != EPhase::Reading) {
        return;
    }
    if (m_timer.TimedOut()) {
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
    if (m_ePhase == EPhase::Idle) {
        m_ePhase = EPhase::Reading;
        if (!m_idleList.Leave(m_idleEntry)) {
            Close();  // evicted: the listener gave its place to a new client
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
    if (m_bPrefaceUndecided && TakesHttp2Preface()) {
        return;
    }
    Advance();
}

void CSession::OnTimedOut() {
    if (m_ePhase == EPhase::Idle && m_buffer.size() == 0) {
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
                if (m_bHeaderTimerDue) {
                    m_timer.ArmPhase(m_pServices->settings.headerTimeout);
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
        asio::bind_executor(m_executor, [self = shared_from_this()](const error_code& ec, size_t) {
            if (ec || self->m_timer.TimedOut()) {
                self->Close();
                return;
            }
            self->Guarded("reading the request", [&] { self->Advance(); });
        }));
}

void CSession::Dispatch() {
    m_timer.Disarm(CSessionDeadline::EKind::Phase);
    // Body bytes past the read-ahead: a chunked body's are all here; a counted
    // body's are what came with the read-ahead, and the rest is read from the
    // client during the call.
    SCallBody body;
    body.pReceived = m_pReader->TakeBodyBeyondReadAhead();
    const uint64_t nBeyond = body.pReceived ? 0 : m_pReader->BodyBeyondReadAhead();
    if (nBeyond > 0) {
        body.pReceived = std::make_unique<CSpillBuffer>(m_pServices->limits.body);
        const size_t nTake = static_cast<size_t>(std::min<uint64_t>(m_buffer.size(), nBeyond));
        if (body.pReceived->Append(static_cast<const char*>(m_buffer.data().data()), nTake) <
            nTake) {
            Answer(500);
            return;
        }
        m_buffer.consume(nTake);
        body.nToCome = nBeyond - nTake;
    }
    // With nothing more of this request to read and nothing behind it yet,
    // the next request's read goes out now: a call whose worker sends its
    // response whole then ends there, and this thread wakes for the client only.
    const bool bMayEnd =
        !m_socket.IsTls() && body.nToCome == 0 && !m_bStopRequested && !m_pServices->IsStopping();
    const bool bReadAhead = bMayEnd && m_buffer.size() == 0;
    m_bMayEndOnWorker = bMayEnd;
    m_bPipelinedCall = bMayEnd && !bReadAhead;
    m_bEvictAsked = false;
    m_nCallBytesIn = std::exchange(m_nBytesIn, 0);
    // Until it is taken, an allocation failing here is a read that failed.
    if (!m_call.Start(m_pServices->call, m_pReader->Request(), m_connection, std::move(body))) {
        m_nBytesIn += std::exchange(m_nCallBytesIn, 0);
        m_pServices->metrics.CountReject(EReject::QueueFull);
        Answer(503);
        return;
    }
    m_ePhase = EPhase::Calling;
    if (bReadAhead) {
        // As if the call were over already; a wait that finds it running lets it be.
        m_timer.ArmPhaseBesideCall(m_pServices->settings.idleTimeout);
        m_bReadAhead = true;
        m_bReadAheadEnded = false;
        WaitForNextRequest();
    } else if (m_bPipelinedCall) {
        m_tAwaitUntil = std::chrono::steady_clock::now() + kPipelinedCallWait;
        AwaitPipelinedCall();
    }
}

void CSession::AwaitPipelinedCall() {
    // The next request is here: looks for the worker's end between this
    // thread's other handlers spare the hand-back's post and wake, which cost
    // more. Each look is a handler of its own, so no nesting however long the
    // pipeline, and the thread's other connections go on meanwhile.
    asio::post(m_executor, [self = shared_from_this()] {
        self->Guarded("the call's end", [&] {
            if (self->m_ePhase != EPhase::Calling) {
                return;
            }
            if (!self->m_call.EndedOnWorker() &&
                std::chrono::steady_clock::now() < self->m_tAwaitUntil) {
                self->AwaitPipelinedCall();
                return;
            }
            self->ClaimCallEnd();  // else the hand-back brings it
        });
    });
}

void CSession::WaitForNextRequest() {
    // The next request cannot have come yet: a wait, rather than a read that
    // would find nothing, saves a system call a request.
    m_socket.Lowest().async_wait(
        asio::ip::tcp::socket::wait_read,
        asio::bind_executor(m_executor, [self = shared_from_this()](const error_code& ec) {
            self->Guarded("reading the request", [&] { self->OnNextRequestReadable(ec); });
        }));
}

void CSession::OnNextRequestReadable(const error_code& ec) {
    error_code ecRead = ec;
    size_t nBytes = 0;
    if (!ec) {
        nBytes = m_socket.Lowest().read_some(m_buffer.prepare(kReadChunk), ecRead);
        if (ecRead == asio::error::would_block || ecRead == asio::error::try_again) {
            WaitForNextRequest();  // woken without bytes after all
            return;
        }
    }
    OnRead(ecRead, nBytes);
}

bool CSession::EndOnWorker(const SCallOutcome& outcome) {
    // The worker's thread: only what this thread leaves alone during the call.
    if (!m_bMayEndOnWorker || !m_pReader->Request().bKeepAlive || m_pServices->IsStopping()) {
        return false;
    }
    m_pServices->metrics.CountCall(outcome.callTime);
    try {
        CSessionLog::Write(*m_pServices, m_connection, &m_pReader->Request(), {}, outcome.nStatus,
                           m_nCallBytesIn, outcome.nBytesOut);
    } catch (const std::bad_alloc&) {
        ReportOutOfMemory("the access log", "its line is lost");  // counted all the same
    }
    m_tCallEnded = std::chrono::steady_clock::now();
    if (!m_bPipelinedCall) {
        m_idleList.Enter(m_idleEntry, m_tCallEnded);  // else the next request is here
    }
    return true;
}

bool CSession::ClaimCallEnd() {
    if (m_ePhase != EPhase::Calling || !m_call.ClaimEnd()) {
        return false;
    }
    EndedOnWorker();
    return true;
}

void CSession::OnReadDuringCall(const error_code& ec, size_t nBytes) {
    if (ec) {
        m_bReadAheadEnded = true;
    } else {
        m_buffer.commit(nBytes);
        m_nBytesIn += nBytes;
    }
    ClaimCallEnd();  // else the bytes wait for the call's end
}

void CSession::EndedOnWorker() {
    m_nCallBytesIn = 0;
    m_bFirstRequest = false;
    m_ePhase = EPhase::Idle;  // listed as idle by the worker since the call's end
    if (m_bPipelinedCall && (m_bStopRequested || m_pServices->IsStopping())) {
        LingerClose(false);  // what came behind is dropped before the close
        return;
    }
    if (m_bEvictAsked || m_bStopRequested || m_pServices->IsStopping() || m_bReadAheadEnded) {
        m_socket.SendCloseNotify();
        Close();  // as an idle connection is
        return;
    }
    TakeCurrentServices();
    m_pReader =
        std::make_unique<CRequestReader>(m_pServices->limits, m_pServices->settings.ePresentation);
    m_bHeaderTimerDue = false;
    m_bContinueSent = false;
    m_timer.ArmPhaseFrom(m_tCallEnded, m_pServices->settings.idleTimeout);
    if (m_buffer.size() == 0) {
        if (!m_bReadAhead) {
            ReadSome();
        }
        return;  // the read brings the next request, or the time-out passes
    }
    // The next request's first bytes came during the call.
    m_ePhase = EPhase::Reading;
    if (!m_idleList.Leave(m_idleEntry)) {
        Close();  // evicted
        return;
    }
    m_bHeaderTimerDue = true;
    Advance();
}

void CSession::OnCallDone(const SCallOutcome& outcome) {
    if (outcome.bTakenOnWorker) {
        Guarded("the call's end", [&] { EndedOnWorker(); });
        return;
    }
    try {
        EndCall(outcome);
    } catch (const std::bad_alloc&) {
        // As an allocation failing in the call: 503 while nothing of the answer left.
        if (outcome.nBytesOut > 0) {
            ReportOutOfMemory("the call's end", "the connection closed");
            Close();
            return;
        }
        ReportOutOfMemory("the call's end", "answered 503");
        try {
            Answer(503, outcome.bBodyLeft);
        } catch (const std::bad_alloc&) {
            Close();
        }
    }
}

void CSession::EndCall(const SCallOutcome& outcome) {
    m_pServices->metrics.CountCall(outcome.callTime);
    m_bFirstRequest = false;
    m_nBytesIn += std::exchange(m_nCallBytesIn, 0) + outcome.nBytesIn;
    switch (outcome.eEnd) {
        case SCallOutcome::EEnd::HostAnswers:
            if (outcome.pszOutOfMemory != nullptr) {
                ReportOutOfMemory(outcome.pszOutOfMemory, "answered 503");
            }
            Answer(outcome.nStatus, outcome.bBodyLeft);
            return;
        case SCallOutcome::EEnd::CutShort:
            ReportOutOfMemory(outcome.pszOutOfMemory, "the connection closed");
            Close();
            return;
        case SCallOutcome::EEnd::ClientGone:
            LogAccess(outcome.nStatus, outcome.nBytesOut);
            Close();
            return;
        case SCallOutcome::EEnd::Sent:
            LogAccess(outcome.nStatus, outcome.nBytesOut);
            if (outcome.bMayKeep && m_pReader->Request().bKeepAlive) {
                BeginRequest();
            } else {
                LingerClose(outcome.bBodyLeft);
            }
            return;
    }
}

void CSession::OnOutOfMemory(const char* pszStep) {
    switch (m_ePhase) {
        case EPhase::Idle:
            if (m_buffer.size() == 0) {
                ReportOutOfMemory(pszStep, "the idle connection closed");
                Close();
                return;
            }
            [[fallthrough]];
        case EPhase::Handshake:
        case EPhase::Reading:
            ReportOutOfMemory(pszStep, "answered 503");
            try {
                Answer(503);
            } catch (const std::bad_alloc&) {
                Close();
            }
            return;
        case EPhase::Calling:
            if (m_call.Running()) {
                m_call.OnOutOfMemory(pszStep);  // it ends alone, then answers or closes
                return;
            }
            ReportOutOfMemory(pszStep, "the connection closed");
            Close();
            return;
        case EPhase::Answering:
        case EPhase::Closing:
            ReportOutOfMemory(pszStep, "the connection closed");
            Close();
            return;
        case EPhase::Closed:
        case EPhase::Http2:  // its handlers guard themselves
            return;
    }
}

void CSession::ReportOutOfMemory(const char* pszStep, const char* pszOutcome) {
    CErrorLog::Process().ReportOutOfMemory(pszStep, pszOutcome);
}

void CSession::Answer(unsigned nStatus, bool bUnreadLeft) {
    SHostAnswer answer;
    answer.nStatus = nStatus;
    Answer(answer, bUnreadLeft);
}

void CSession::Answer(const SHostAnswer& answer, bool bUnreadLeft) {
    m_strAnswer = CSessionAnswer::Build(answer);
    LogAccess(answer.nStatus, m_strAnswer.size());
    m_ePhase = EPhase::Answering;
    m_timer.ArmPhase(m_pServices->call.settings.writeTimeout);
    asio::async_write(
        m_socket, asio::buffer(m_strAnswer),
        asio::bind_executor(m_executor, [self = shared_from_this(), bKeep = answer.bKeepAlive,
                                         bUnreadLeft](const error_code& ec, size_t) {
            if (ec || self->m_timer.TimedOut()) {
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
    // A read of a next request that may never come does not count: a close
    // ends it.
    if (!bUnreadLeft && !m_call.BodyReading() && m_buffer.size() == 0 && !ec && nWaiting == 0) {
        Close();
        return;
    }
    m_nLingerLeft = kLingerMaxBytes;
    m_timer.ArmPhase(kLingerTime);
    // A body read still running waits for the client's next bytes as a drain does.
    m_timer.Arm(CSessionDeadline::EKind::Body, kLingerReadTimeout);
    Drain();
}

void CSession::Drain() {
    if (m_call.BodyReading() || m_bReadAhead) {
        return;  // a read still runs; its end comes back here
    }
    m_buffer.clear();
    m_timer.Arm(CSessionDeadline::EKind::Body, kLingerReadTimeout);
    // Under TLS too the bytes are thrown away unread.
    m_socket.Lowest().async_read_some(
        m_buffer.prepare(kReadChunk),
        asio::bind_executor(m_executor,
                            [self = shared_from_this()](const error_code& ec, size_t nBytes) {
                                self->OnDrainRead(ec, nBytes);
                            }));
}

void CSession::OnDrainRead(const error_code& ec, size_t nBytes) {
    // The client's end (ec) is the clean close.
    if (ec || m_timer.TimedOut() || nBytes >= m_nLingerLeft) {
        Close();
        return;
    }
    m_nLingerLeft -= nBytes;
    Guarded("the close", [&] { Drain(); });
}

void CSession::Close() {
    if (m_ePhase == EPhase::Closed) {
        return;
    }
    m_ePhase = EPhase::Closed;
    m_idleList.Leave(m_idleEntry);
    m_timer.Clear();
    error_code ec;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    m_socket.close(ec);
}

void CSession::LogAccess(unsigned nStatus, uint64_t nBytes) {
    const auto data = m_buffer.data();
    CSessionLog::Write(*m_pServices, m_connection, m_pReader ? &m_pReader->Request() : nullptr,
                       std::string_view(static_cast<const char*>(data.data()), data.size()),
                       nStatus, std::exchange(m_nBytesIn, 0), nBytes);
}

}  // namespace host
