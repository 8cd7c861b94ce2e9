#include "ClientConnection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <string>
#include <string_view>

#include "ErrorLog.h"
#include "HostMetrics.h"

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

// What a plain HTTP request on an HTTPS port is told, with 400, in clear text
// (nginx says much the same), rather than a TLS alert it cannot read.
inline constexpr const char* kPlainHttpOnTlsText =
    "400 Bad Request: a plain HTTP request was sent to the HTTPS port\n";

// What an HTTP/2 client with prior knowledge sends first (RFC 9113 §3.4).
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

namespace asio = boost::asio;
using boost::system::error_code;

CClientConnection::CClientConnection(asio::ip::tcp::socket socket,
                                     std::shared_ptr<asio::ssl::context> pTlsContext,
                                     asio::io_context& io, CIdleList& idle,
                                     const SSessionServices& services)
    : CClientConnection(
          std::move(socket), std::move(pTlsContext), io, idle,
          std::shared_ptr<const SSessionServices>(std::shared_ptr<void>(), &services)) {}

CClientConnection::CClientConnection(asio::ip::tcp::socket socket,
                                     std::shared_ptr<asio::ssl::context> pTlsContext,
                                     asio::io_context& io, CIdleList& idle,
                                     std::shared_ptr<const SSessionServices> pServices)
    : m_idleList(idle),
      m_executor(io.get_executor()),
      m_socket(std::move(socket), std::move(pTlsContext)),
      m_timer(m_executor, m_socket),
      m_session(*this, std::move(pServices)) {}

CClientConnection::~CClientConnection() {
    m_idleList.Leave(m_idleEntry);
    m_session.Services()->fnUnregister(this);
}

void CClientConnection::Start() {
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
    // Each of them runs on this thread and holds the connection while it waits.
    m_timer.SetOwner(
        weak_from_this(), [this](const char* pszStep) { OnOutOfMemory(pszStep); },
        [this] { m_session.ClaimCallEnd(); });
    m_session.Attach();
    m_bPrefaceUndecided = !m_socket.IsTls() && m_session.Services()->settings.bHttp2PriorKnowledge;
    asio::dispatch(m_executor, [self = shared_from_this()] {
        self->Guarded("starting the connection", [&] {
            if (self->m_socket.IsTls()) {
                self->Handshake();
            } else {
                self->m_session.BeginRequest();
            }
        });
    });
}

void CClientConnection::Handshake() {
    // Silent so far: on the idle list, so it gives way at the connection limit.
    m_ePhase = EPhase::Idle;
    m_idleList.Enter(m_idleEntry, std::chrono::steady_clock::now());
    m_timer.ArmPhase(m_session.Services()->settings.tlsHandshakeTimeout);
    m_socket.AsyncWaitFirstBytes(
        [self = shared_from_this()](const error_code& ec, EFirstBytes eFirst) {
            self->Guarded("the TLS handshake", [&] { self->OnFirstBytes(ec, eFirst); });
        });
}

void CClientConnection::OnFirstBytes(const error_code& ec, EFirstBytes eFirst) {
    if (m_ePhase != EPhase::Idle) {
        return;
    }
    m_ePhase = EPhase::Handshake;
    if (m_timer.TimedOut()) {
        m_session.Services()->metrics.CountReject(EReject::Handshake);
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

void CClientConnection::OnHandshake(const error_code& ec) {
    if (m_ePhase != EPhase::Handshake) {
        return;
    }
    if (ec || m_timer.TimedOut()) {
        // Stalled, an old protocol, no common cipher or ALPN protocol, or not TLS at all.
        m_session.Services()->metrics.CountReject(EReject::Handshake);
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
    m_session.BeginRequest();
}

bool CClientConnection::TakesHttp2Preface() {
    if (!m_bPrefaceUndecided) {
        return false;
    }
    const auto data = m_buffer.data();
    const std::string_view strCame(static_cast<const char*>(data.data()), data.size());
    if (!kHttp2Preface.starts_with(strCame.substr(0, kHttp2Preface.size()))) {
        m_bPrefaceUndecided = false;
        return false;  // an HTTP/1.1 request
    }
    if (strCame.size() < kHttp2Preface.size()) {
        m_session.ReadSome();
        return true;
    }
    m_bPrefaceUndecided = false;
    StartHttp2();
    return true;
}

void CClientConnection::StartHttp2() {
    m_ePhase = EPhase::Http2;
    m_timer.Clear();
    m_idleList.Leave(m_idleEntry);
    // What came already is the HTTP/2 session's to read and count.
    const auto data = m_buffer.data();
    std::string strReceived(static_cast<const char*>(data.data()), data.size());
    m_buffer.consume(data.size());
    m_session.ForgetBytesIn();
    auto pHttp2 = std::make_shared<CHttp2Session>(
        CHttp2Session::SLease{shared_from_this(), m_socket, m_executor, m_idleList, m_idleEntry,
                              m_connection, m_session.Services()});
    m_pHttp2 = pHttp2;
    pHttp2->Start(std::move(strReceived));
}

void CClientConnection::RefusePlainHttp() {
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
                                self->m_session.CountBytesIn(nBytes);
                                self->Guarded("answering plain HTTP", [&] {
                                    SHostAnswer answer;
                                    answer.nStatus = 400;
                                    answer.strText = kPlainHttpOnTlsText;
                                    self->m_session.Answer(answer);
                                });
                            }));
}

void CClientConnection::Shutdown() {
    asio::post(m_executor, [self = shared_from_this()] {
        self->m_bStopRequested = true;
        switch (self->m_ePhase) {
            case EPhase::Idle:
                // Its client may have sent a request as the stop came: one that
                // comes within the grace is answered with close (RFC 9112 §9.6).
                if (self->m_session.WaitsForRequest() &&
                    self->StopGraceLeft() > std::chrono::steady_clock::duration::zero()) {
                    self->m_timer.ArmPhase(self->StopGraceLeft());
                    return;
                }
                self->m_socket.SendCloseNotify();  // no write in flight
                self->Close();
                return;
            case EPhase::Handshake:
                self->Close();
                return;
            case EPhase::Reading:
                // A request whose header block came is in flight, its body,
                // which the host gathers before the call, too: it is
                // answered, then the connection ends.
                // Before its header block is whole nothing is taken yet, and a
                // stalled one must not hold the stop up past the grace.
                if (!self->m_session.ReadsBody()) {
                    if (self->StopGraceLeft() > std::chrono::steady_clock::duration::zero()) {
                        self->m_timer.ArmPhase(self->StopGraceLeft());
                    } else {
                        self->Close();
                    }
                }
                return;
            case EPhase::Http2:
                if (const auto pHttp2 = self->m_pHttp2.lock()) {
                    pHttp2->Shutdown();  // GOAWAY: the streams begun finish
                }
                return;
            case EPhase::Calling:
                self->m_session.AskCloseAfterCall();
                self->m_session.ClaimCallEnd();  // a call the worker ended left it idle
                return;
            case EPhase::Answering:
            case EPhase::Closing:
            case EPhase::Closed:
                return;
        }
    });
}

std::chrono::steady_clock::duration CClientConnection::StopGraceLeft() {
    const auto tNow = std::chrono::steady_clock::now();
    if (!m_bStopGraceBegun) {
        m_bStopGraceBegun = true;
        m_tStopGraceEnd = tNow + m_session.Services()->settings.stopGrace;
    }
    return std::max(m_tStopGraceEnd - tNow, std::chrono::steady_clock::duration::zero());
}

void CClientConnection::Evict() {
    asio::post(m_executor, [self = shared_from_this()] {
        if (self->m_ePhase == EPhase::Http2) {
            if (const auto pHttp2 = self->m_pHttp2.lock()) {
                pHttp2->Evict();
            }
            return;
        }
        if (self->m_ePhase == EPhase::Calling) {
            // Listed as idle by the worker that ended its call.
            self->m_session.EvictAfterCall();
            return;
        }
        // Bytes that came meanwhile found the entry evicted and closed it already.
        if (self->m_ePhase == EPhase::Idle) {
            self->m_socket.SendCloseNotify();
            self->Close();
        }
    });
}

void CClientConnection::LingerClose(bool bUnreadLeft) {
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
    if (!bUnreadLeft && m_buffer.size() == 0 && !ec && nWaiting == 0) {
        Close();
        return;
    }
    m_nLingerLeft = kLingerMaxBytes;
    m_timer.ArmPhase(kLingerTime);
    // A read ahead still running waits for the client's next bytes as a drain does.
    m_timer.Arm(CSessionDeadline::EKind::Linger, kLingerReadTimeout);
    Drain();
}

void CClientConnection::Drain() {
    if (m_session.ReadingAhead()) {
        return;  // a read still runs; its end comes back here
    }
    m_buffer.clear();
    m_timer.Arm(CSessionDeadline::EKind::Linger, kLingerReadTimeout);
    // Under TLS too the bytes are thrown away unread.
    m_socket.Lowest().async_read_some(
        m_buffer.prepare(kReadChunk),
        asio::bind_executor(m_executor,
                            [self = shared_from_this()](const error_code& ec, size_t nBytes) {
                                self->OnDrainRead(ec, nBytes);
                            }));
}

void CClientConnection::OnDrainRead(const error_code& ec, size_t nBytes) {
    // The client's end (ec) is the clean close.
    if (ec || m_timer.TimedOut() || nBytes >= m_nLingerLeft) {
        Close();
        return;
    }
    m_nLingerLeft -= nBytes;
    Guarded("the close", [&] { Drain(); });
}

void CClientConnection::OnOutOfMemory(const char* pszStep) {
    CErrorLog& log = CErrorLog::Process();
    switch (m_ePhase) {
        case EPhase::Idle:
            if (m_buffer.size() == 0) {
                log.ReportOutOfMemory(pszStep, "the idle connection closed");
                Close();
                return;
            }
            [[fallthrough]];
        case EPhase::Handshake:
        case EPhase::Reading:
            log.ReportOutOfMemory(pszStep, "answered 503");
            try {
                m_session.Answer(503);
            } catch (const std::bad_alloc&) {
                Close();
            }
            return;
        case EPhase::Calling:
            if (m_session.CallRunning()) {
                m_session.CallOutOfMemory(pszStep);  // it ends alone, then answers or closes
                return;
            }
            log.ReportOutOfMemory(pszStep, "the connection closed");
            Close();
            return;
        case EPhase::Answering:
        case EPhase::Closing:
            log.ReportOutOfMemory(pszStep, "the connection closed");
            Close();
            return;
        case EPhase::Closed:
        case EPhase::Http2:  // its handlers guard themselves
            return;
    }
}

void CClientConnection::Close() {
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

}  // namespace host
