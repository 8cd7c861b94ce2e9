/*
 * Carries one client connection through its requests: read, hand over to an extension, then reuse
 * or close the socket. Asio handlers on m_executor do the reading, the host's own error answers
 * and the closing; RunExtension blocks a pool thread and posts the session back. m_ePhase says who
 * may act, so late handlers and Shutdown or Evict calls do no harm to a later phase. Each pending
 * handler holds a shared_ptr, which keeps the session alive until the last has run.
 */
#include "Session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <ctime>
#include <exception>
#include <iostream>

#include "HostConstants.h"
#include "HostServer.h"

namespace host {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

const char* ReasonPhrase(unsigned nStatus) {
    switch (nStatus) {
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
        case 431:
            return "Request Header Fields Too Large";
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

}  // namespace

CSession::CSession(asio::ip::tcp::socket socket, asio::io_context& io, CIdleList& idle,
                   CServer& server)
    : m_server(server),
      m_idleList(idle),
      m_executor(io.get_executor()),
      m_socket(std::move(socket)),
      m_timer(m_executor) {}

CSession::~CSession() {
    m_idleList.Leave(m_idleEntry);
    m_server.Unregister(this);
}

// A shared_ptr must own the session already, so this cannot be done in the constructor. A client
// that has gone leaves its addresses unset, and the first read reports it.
void CSession::Start() {
    error_code ec;
    // The worker's blocking calls poll for readiness themselves; Asio is fine either way.
    m_socket.non_blocking(true, ec);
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
    asio::dispatch(m_executor, [self = shared_from_this()] { self->BeginRequest(); });
}

// Closes a session that is idle or still receiving. In other phases only the flag is set: a
// running extension finishes its response, and BeginRequest then refuses another request.
void CSession::Shutdown() {
    asio::post(m_executor, [self = shared_from_this()] {
        self->m_bStopRequested = true;
        if (self->m_ePhase == EPhase::kReading)
            self->Close();
    });
}

// The state is tested when the posted call runs, as the session may have moved on since it was
// chosen.
void CSession::Evict() {
    asio::post(m_executor, [self = shared_from_this()] {
        // Bytes that came meanwhile found the entry evicted and closed it already.
        if (self->m_ePhase == EPhase::kReading && self->m_bWaitingFirstByte)
            self->Close();
    });
}

// Call this before starting the operation it bounds, as it clears m_bTimedOut. A later deadline
// leaves the running wait alone: with the timer due at 10 s and the deadline moved to 40 s, the
// handler wakes at 10, sees time left and starts again for 40.
void CSession::ArmTimer(double dSeconds) {
    m_bTimedOut = false;
    m_tDeadline = std::chrono::steady_clock::now() +
                  std::chrono::microseconds(static_cast<long long>(dSeconds * 1e6));
    m_bDeadlineSet = true;
    if (m_bTimerPending && m_tTimerExpiry <= m_tDeadline)
        return;
    StartTimer();
}

// expires_at cancels the wait in progress, but a handler already queued still comes. The
// generation makes it return before it clears m_bTimerPending for the new wait.
void CSession::StartTimer() {
    const unsigned nGeneration = ++m_nTimerGeneration;
    m_bTimerPending = true;
    m_tTimerExpiry = m_tDeadline;
    m_timer.expires_at(m_tDeadline);
    m_timer.async_wait([self = shared_from_this(), nGeneration](const error_code& ec) {
        if (nGeneration != self->m_nTimerGeneration)
            return;
        self->m_bTimerPending = false;
        if (ec || !self->m_bDeadlineSet)
            return;
        if (std::chrono::steady_clock::now() < self->m_tDeadline) {
            self->StartTimer();  // the deadline moved on since
            return;
        }
        // Cancelling completes the pending read or write, and that handler picks the outcome, a
        // 408 or a close. The flag also reaches an operation that had just succeeded and can't be
        // cancelled.
        self->m_bTimedOut = true;
        error_code ignored;
        self->m_socket.cancel(ignored);
    });
}

void CSession::BeginRequest() {
    if (m_bStopRequested || m_server.IsStopping()) {
        LingerClose();
        return;
    }
    m_ePhase = EPhase::kReading;
    m_pReader = std::make_unique<CRequestReader>(m_server.Limits());
    m_pChannel.reset();
    m_bContinueSent = false;
    m_bHeaderTimerDue = false;
    const SHostSettings& settings = m_server.Settings();
    if (m_buffer.size() > 0) {
        // A pipelined request is already here.
        m_bWaitingFirstByte = false;
        ArmTimer(settings.dHeaderTimeout);
        Advance();
        return;
    }
    m_bWaitingFirstByte = true;
    // Entered before the read starts, because OnRead takes a false from Leave as an eviction.
    m_idleList.Enter(m_idleEntry, std::chrono::steady_clock::now());
    // On a new connection one header timeout covers the wait for the first byte and the header, so
    // OnRead does not restart it; a kept connection may first rest for the idle timeout.
    ArmTimer(m_bFirstRequest ? settings.dHeaderTimeout : settings.dIdleTimeout);
    ReadSome();
}

void CSession::ReadSome() {
    m_socket.async_read_some(
        m_buffer.prepare(kReadChunk),
        asio::bind_executor(m_executor,
                            [self = shared_from_this()](const error_code& ec, size_t nBytes) {
                                self->OnRead(ec, nBytes);
                            }));
}

void CSession::OnRead(const error_code& ec, size_t nBytes) {
    if (m_ePhase != EPhase::kReading)
        return;
    // Tested before ec: the timer's cancel arrives as an error too, and would pass for a client
    // that left.
    if (m_bTimedOut) {
        OnTimedOut();
        return;
    }
    if (ec) {
        // end_of_stream and resets alike: the client is gone, nobody to answer.
        Close();
        return;
    }
    m_buffer.commit(nBytes);
    if (m_bWaitingFirstByte) {
        m_bWaitingFirstByte = false;
        if (!m_idleList.Leave(m_idleEntry)) {
            Close();  // evicted: the listener gave its place to a new client
            return;
        }
        // A kept-alive client started its next request: the header deadline runs now.
        m_bHeaderTimerDue = !m_bFirstRequest;
    }
    Advance();
}

void CSession::OnTimedOut() {
    if (m_bWaitingFirstByte && m_buffer.size() == 0) {
        Close();  // idle: nothing to answer
        return;
    }
    Answer(408);
}

// Bytes the reader does not take stay in m_buffer and are offered again with the next read. Its
// header scan remembers an offset into them, so nothing else may consume from the front meanwhile.
void CSession::Advance() {
    for (;;) {
        const auto data = m_buffer.data();
        const size_t nUsed = m_pReader->Feed(static_cast<const char*>(data.data()), data.size());
        m_buffer.consume(nUsed);
        switch (m_pReader->State()) {
            case CRequestReader::EState::kFailed:
                Answer(m_pReader->ErrorStatus());
                return;
            case CRequestReader::EState::kReady:
                Dispatch();
                return;
            case CRequestReader::EState::kHeader:
                // Armed once per request; renewing it at each read would let a client sending
                // single bytes put the deadline off endlessly.
                if (m_bHeaderTimerDue)
                    ArmTimer(m_server.Settings().dHeaderTimeout);
                m_bHeaderTimerDue = false;
                ReadSome();
                return;
            case CRequestReader::EState::kBody:
                if (m_pReader->Request().bExpectContinue && !m_bContinueSent) {
                    SendContinue();
                    return;
                }
                // Header and body bytes can come in one read, so feed again. When nothing was used
                // the reader needs more, and looping would spin.
                if (nUsed > 0 && m_buffer.size() > 0)
                    continue;
                // Renewed at each read, so it bounds a pause in the body, not the whole upload.
                ArmTimer(m_server.Settings().dReadTimeout);
                ReadSome();
                return;
        }
    }
}

void CSession::SendContinue() {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    m_bContinueSent = true;
    ArmTimer(m_server.Settings().dWriteTimeout);
    asio::async_write(
        m_socket, asio::buffer(kContinue, sizeof kContinue - 1),
        asio::bind_executor(m_executor, [self = shared_from_this()](const error_code& ec, size_t) {
            if (ec || self->m_bTimedOut) {
                self->Close();
                return;
            }
            self->Advance();
        }));
}

// The phase changes and the timer is disarmed before Submit, so that Shutdown and Evict leave the
// socket alone while a worker uses it.
void CSession::Dispatch() {
    m_ePhase = EPhase::kExtension;
    DisarmTimer();

    // Body bytes past the read-ahead: what is already here, then the socket.
    const SRequest& request = m_pReader->Request();
    std::string strReceived;
    if (request.strBody.size() > kReadAheadSize)
        strReceived = request.strBody.substr(kReadAheadSize);
    const uint64_t nBeyond = m_pReader->BodyBeyondReadAhead();
    // The buffer may reach into the next pipelined request. With 100 bytes here and 60 still due
    // to this body, the channel gets 60 and a remainder of 0, and 40 stay for BeginRequest.
    const size_t nTake = static_cast<size_t>(std::min<uint64_t>(m_buffer.size(), nBeyond));
    strReceived.append(static_cast<const char*>(m_buffer.data().data()), nTake);
    m_buffer.consume(nTake);
    const SHostSettings& settings = m_server.Settings();
    m_pChannel = std::make_unique<CClientChannel>(m_socket.native_handle(), settings.dReadTimeout,
                                                  settings.dWriteTimeout, &m_server.PushTimer());
    m_pChannel->SetBody(std::move(strReceived), nBeyond - nTake);

    if (!m_server.Pool().Submit([self = shared_from_this()] { self->RunExtension(); })) {
        m_ePhase = EPhase::kReading;
        Answer(503);
    }
}

void CSession::RunExtension() {
    // Worker thread. Nothing runs for this session on its I/O thread until the hand-back.
    DWORD nStatus = HSE_STATUS_ERROR;
    // The inner try keeps block alive when the extension throws, so what it wrote before is still
    // recorded and FinishExtension can tell a broken response from one not begun. If building
    // block throws, nStatus still holds the error value.
    try {
        CControlBlock block(m_pReader->Request(), m_connection, *m_pChannel, kReadAheadSize);
        try {
            nStatus = m_server.Module().CallExtensionProc(block.Get());
        } catch (...) {
            std::cerr << "isapi-host: the extension threw out of HttpExtensionProc\n";
            nStatus = HSE_STATUS_ERROR;
        }
        m_nBytesWritten = block.BytesWritten();
        m_nStatusWritten = block.StatusCode();
    } catch (const std::exception& e) {
        std::cerr << "isapi-host: request failed: " << e.what() << "\n";
    }
    // Whatever is held leaves now, while the socket is surely open.
    m_pChannel->Flush();
    // Set before the post, after which the I/O thread owns the session again.
    m_nExtensionStatus = nStatus;
    asio::post(m_executor, [self = shared_from_this()] { self->FinishExtension(); });
}

void CSession::FinishExtension() {
    m_bFirstRequest = false;
    const bool bChannelFailed = m_pChannel->Failed();
    const bool bBodyLeft = m_pChannel->UnreadBody() > 0;
    // A 502 is possible only while no response bytes have gone out; later, its status line would
    // land inside the extension's response.
    if (m_nExtensionStatus != HSE_STATUS_SUCCESS &&
        m_nExtensionStatus != HSE_STATUS_SUCCESS_AND_KEEP_CONN && m_nBytesWritten == 0 &&
        !bChannelFailed) {
        m_ePhase = EPhase::kReading;
        Answer(502);
        return;
    }
    LogAccess(m_nStatusWritten, m_nBytesWritten);
    // A body the extension left unread would be taken for the next request.
    const bool bKeep = m_nExtensionStatus == HSE_STATUS_SUCCESS_AND_KEEP_CONN &&
                       m_pReader->Request().bKeepAlive && !bBodyLeft && !bChannelFailed;
    if (bKeep) {
        BeginRequest();
    } else if (bChannelFailed) {
        Close();
    } else {
        LingerClose();
    }
}

// Closes afterwards in every case, since after a refused request the start of the next one may be
// unknown. m_strAnswer is a member because the write refers to its bytes until it completes. For
// 400 the body, with its line feed, is 16 bytes.
void CSession::Answer(unsigned nStatus) {
    const char* pszReason = ReasonPhrase(nStatus);
    const std::string strBody = std::to_string(nStatus) + " " + pszReason + "\n";
    m_strAnswer =
        "HTTP/1.1 " + std::to_string(nStatus) + " " + pszReason +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(strBody.size()) +
        "\r\nConnection: close\r\n\r\n" + strBody;
    LogAccess(nStatus, m_strAnswer.size());
    m_ePhase = EPhase::kAnswering;
    ArmTimer(m_server.Settings().dWriteTimeout);
    asio::async_write(
        m_socket, asio::buffer(m_strAnswer),
        asio::bind_executor(m_executor, [self = shared_from_this()](const error_code& ec, size_t) {
            if (ec || self->m_bTimedOut) {
                self->Close();
                return;
            }
            self->LingerClose();
        }));
}

// Closing a socket with unread input makes TCP send a reset, which can destroy a response the
// client has not read yet. So only the sending side is shut, and input is discarded until the
// client closes.
void CSession::LingerClose() {
    m_ePhase = EPhase::kClosing;
    error_code ec;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        Close();
        return;
    }
    // Set once for the whole drain, so a client that keeps sending is still cut off.
    ArmTimer(kLingerTimeout);
    Drain();
}

void CSession::Drain() {
    m_buffer.clear();
    m_socket.async_read_some(
        m_buffer.prepare(kReadChunk),
        asio::bind_executor(m_executor, [self = shared_from_this()](const error_code& ec, size_t) {
            if (ec || self->m_bTimedOut) {
                self->Close();
                return;
            }
            self->Drain();
        }));
}

// Repeated calls do nothing. Closing aborts a pending read, whose handler then finds the phase
// changed; the new generation does the same for a timer handler already queued.
void CSession::Close() {
    if (m_ePhase == EPhase::kClosed)
        return;
    m_ePhase = EPhase::kClosed;
    m_idleList.Leave(m_idleEntry);
    DisarmTimer();
    m_bTimerPending = false;
    ++m_nTimerGeneration;
    m_timer.cancel();
    error_code ec;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    m_socket.close(ec);
}

void CSession::LogAccess(unsigned nStatus, uint64_t nBytes) const {
    if (!m_server.AccessLog().IsOn())
        return;  // spare the record's copies
    const SRequest* pRequest = m_pReader ? &m_pReader->Request() : nullptr;
    std::string strLine;
    // When the reader refuses a header before parsing it, it takes no bytes, so m_buffer still
    // holds them for the log.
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
    m_server.AccessLog().Write(record);
}

}  // namespace host
