// One client connection, from its accept to its close: the TLS first bytes
// and handshake, the choice of protocol, its place on the idle list, a stop or
// an eviction, and the lingering close. Its HTTP/1.1 requests are its
// CSession's; a connection that speaks HTTP/2 (ALPN h2, or a plain client's
// preface under --http2-prior-knowledge) is handed to a CHttp2Session, which
// this connection keeps the socket and the listings for.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>

#include "ClientStream.h"
#include "ControlBlock.h"
#include "Http2Session.h"
#include "IdleList.h"
#include "Session.h"
#include "SessionServices.h"
#include "SessionTimer.h"

namespace host {

class CClientConnection final : public std::enable_shared_from_this<CClientConnection> {
public:
    enum class EPhase {
        Idle,       // on the idle list, waiting for the first byte of a request or of TLS
        Handshake,  // TLS: the client's first bytes came, the handshake runs
        Reading,    // a request, its body whole
        Calling,    // its extension call runs
        Answering,  // the host's own answer leaves
        Closing,    // the last answer left; the client's bytes are drained before the close
        Closed,
        Http2,  // m_pHttp2 serves the connection
    };

    // The socket must belong to io, whose single thread runs the connection;
    // idle is that thread's list of connections waiting for a request.
    // A TLS context makes it an HTTPS connection.
    // pServices: the generation the connection begins with (see
    // SSessionServices::fnCurrent for those after).
    CClientConnection(boost::asio::ip::tcp::socket socket,
                      std::shared_ptr<boost::asio::ssl::context> pTlsContext,
                      boost::asio::io_context& io, CIdleList& idle,
                      std::shared_ptr<const SSessionServices> pServices);
    // Services that outlive the connection, as a test's.
    CClientConnection(boost::asio::ip::tcp::socket socket,
                      std::shared_ptr<boost::asio::ssl::context> pTlsContext,
                      boost::asio::io_context& io, CIdleList& idle,
                      const SSessionServices& services);
    ~CClientConnection();
    CClientConnection(const CClientConnection&) = delete;
    CClientConnection& operator=(const CClientConnection&) = delete;

    void Start();

    // Asks the connection to end: at once when it waits for a request, after the
    // extension call when one is running. Any thread.
    void Shutdown();

    // Closes the connection if it still waits for a request; for the listener,
    // which took it off the idle list to admit a new client. Any thread.
    void Evict();

    // What its HTTP/1.1 session uses, on the connection's thread (EnterIdle
    // on the worker too, see CSession::EndOnWorker).
    EPhase Phase() const { return m_ePhase; }
    void SetPhase(EPhase ePhase) { m_ePhase = ePhase; }
    bool StopRequested() const { return m_bStopRequested; }
    // At a stop: what is left of the wait for one more request on a kept
    // connection (SSessionSettings::stopGrace), counted from the first ask.
    std::chrono::steady_clock::duration StopGraceLeft();
    CClientStream& Stream() { return m_socket; }
    CSessionTimer& Timer() { return m_timer; }
    boost::beast::flat_buffer& Buffer() { return m_buffer; }
    boost::asio::io_context::executor_type Executor() const { return m_executor; }
    const SConnectionInfo& Info() const { return m_connection; }
    // Waits for a request from tSince on.
    void EnterIdle(std::chrono::steady_clock::time_point tSince) {
        m_idleList.Enter(m_idleEntry, tSince);
    }
    // False when the listener evicted it first: it must close.
    bool LeaveIdle() { return m_idleList.Leave(m_idleEntry); }
    // A plain client's first bytes under --http2-prior-knowledge: true when
    // they are, or may still become, the HTTP/2 preface, and were dealt with.
    bool TakesHttp2Preface();
    // Ends the connection after its last answer: at once when nothing is left
    // to read, else after the client's bytes are drained (kLinger*).
    void LingerClose(bool bUnreadLeft);
    void OnDrainRead(const boost::system::error_code& ec, size_t nBytes);
    void Close();
    // A handler's work; an allocation failing there ends this request only
    // (see OnOutOfMemory), and the I/O thread goes on.
    template <typename F>
    void Guarded(const char* pszStep, F&& fnWork) {
        try {
            fnWork();
        } catch (const std::bad_alloc&) {
            OnOutOfMemory(pszStep);
        }
    }
    // 503 when nothing of the answer left yet, else the connection closes.
    void OnOutOfMemory(const char* pszStep);

private:
    // TLS: the first bytes, then the handshake, before the first request.
    void Handshake();
    void OnFirstBytes(const boost::system::error_code& ec, EFirstBytes eFirst);
    void OnHandshake(const boost::system::error_code& ec);
    void RefusePlainHttp();
    void StartHttp2();
    void Drain();

    CIdleList& m_idleList;
    CIdleList::CEntry m_idleEntry;  // listed while Idle
    // The context has one thread, so its handlers for this connection never overlap.
    boost::asio::io_context::executor_type m_executor;
    // Every byte to and from the client, on this connection's I/O thread only.
    CClientStream m_socket;
    CSessionTimer m_timer;  // the phase's deadline, a lingering close's reads' and a call's drain's
    boost::beast::flat_buffer m_buffer;
    SConnectionInfo m_connection;
    EPhase m_ePhase = EPhase::Reading;
    bool m_bStopRequested = false;
    bool m_bStopGraceBegun = false;
    std::chrono::steady_clock::time_point m_tStopGraceEnd;
    uint64_t m_nLingerLeft = 0;  // what a lingering close may still drop
    // The first bytes of a plain connection may be the HTTP/2 preface.
    bool m_bPrefaceUndecided = false;
    // Holds this connection (and so the socket) as long as it lives.
    std::weak_ptr<CHttp2Session> m_pHttp2;
    // Its HTTP/1.1 requests; declared last, as it uses what is above.
    CSession m_session;
};

}  // namespace host
