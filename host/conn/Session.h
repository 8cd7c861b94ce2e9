// One HTTP/1.1 client connection: reads requests on the I/O threads without a
// worker, drives an extension call for each complete one (the call's bytes go
// over this connection), answers what the host answers itself, then reads
// the next request or closes. A connection that speaks HTTP/2 (ALPN h2, or a
// plain client's preface under --http2-prior-knowledge) is handed to a
// CHttp2Session, which this session keeps the socket and the listings for.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "CallDriver.h"
#include "ClientStream.h"
#include "ControlBlock.h"
#include "Http2Session.h"
#include "IdleList.h"
#include "RequestReader.h"
#include "SessionCall.h"
#include "SessionServices.h"
#include "SessionTimer.h"

namespace host {

class CSession final : public std::enable_shared_from_this<CSession> {
public:
    // The socket must belong to io, whose single thread runs the session;
    // idle is that thread's list of connections waiting for a request.
    // A TLS context makes it an HTTPS connection.
    // pServices: the generation the connection begins with (see
    // SSessionServices::fnCurrent for those after).
    CSession(boost::asio::ip::tcp::socket socket,
             std::shared_ptr<boost::asio::ssl::context> pTlsContext, boost::asio::io_context& io,
             CIdleList& idle, std::shared_ptr<const SSessionServices> pServices);
    // Services that outlive the session, as a test's.
    CSession(boost::asio::ip::tcp::socket socket,
             std::shared_ptr<boost::asio::ssl::context> pTlsContext, boost::asio::io_context& io,
             CIdleList& idle, const SSessionServices& services);
    ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    void Start();

    // Asks the connection to end: at once when it waits for a request, after the
    // extension call when one is running. Any thread.
    void Shutdown();

    // Closes the connection if it still waits for a request; for the listener,
    // which took it off the idle list to admit a new client. Any thread.
    void Evict();

private:
    enum class EPhase {
        Idle,       // on the idle list, waiting for the first byte of a request or of TLS
        Handshake,  // TLS: the client's first bytes came, the handshake runs
        Reading,    // a request, up to its read-ahead (a chunked body whole)
        Calling,    // its extension call runs
        Answering,  // the host's own answer leaves
        Closing,    // the last answer left; the client's bytes are drained before the close
        Closed,
        Http2,  // m_pHttp2 serves the connection
    };
    using Duration = std::chrono::steady_clock::duration;

    // TLS: the first bytes, then the handshake, before the first request.
    void Handshake();
    void OnFirstBytes(const boost::system::error_code& ec, EFirstBytes eFirst);
    void OnHandshake(const boost::system::error_code& ec);
    void RefusePlainHttp();
    // A plain client's first bytes under --http2-prior-knowledge: true when
    // they are, or may still become, the HTTP/2 preface, and were dealt with.
    bool TakesHttp2Preface();
    void StartHttp2();
    void BeginRequest();
    // A reload's settings and extension for the request about to be read;
    // true when they are new.
    bool TakeCurrentServices();
    void ReadSome();
    void OnRead(const boost::system::error_code& ec, size_t nBytes);
    void OnTimedOut();
    void Advance();
    void SendContinue();
    void Dispatch();
    // After a call: the access log, then the next request, an answer or the close.
    void OnCallDone(const SCallOutcome& outcome);
    // On the worker (CSessionCall's fnEndOnWorker): a call whose response left
    // whole, of a connection kept, is counted and logged there, and the
    // connection listed as idle; true when the call may end so.
    bool EndOnWorker(const SCallOutcome& outcome);
    // After such a call: the connection waits for its next request from the
    // call's end on, with the read of it already out.
    void EndedOnWorker();
    // Something for after the call came on this thread (bytes, a time-out, a
    // stop, an eviction): the call's end now when the worker ended it already
    // (true), else when its hand-back comes.
    bool ClaimCallEnd();
    void OnReadDuringCall(const boost::system::error_code& ec, size_t nBytes);
    // The read of the next request during a call: a wait for bytes, then the
    // read (OnRead).
    void WaitForNextRequest();
    // A call with the next request already here: looks for its end on the
    // worker for a short while, then the end claimed.
    void AwaitPipelinedCall();
    void OnNextRequestReadable(const boost::system::error_code& ec);
    void EndCall(const SCallOutcome& outcome);
    // An error, then the close; bUnreadLeft when the client may still be
    // sending the request (its body, or the rest of a bad one).
    void Answer(unsigned nStatus, bool bUnreadLeft = true);
    void Answer(const SHostAnswer& answer, bool bUnreadLeft = true);
    // Ends the connection after its last answer: at once when nothing is left
    // to read, else after the client's bytes are drained (kLinger*).
    void LingerClose(bool bUnreadLeft);
    void Drain();
    void OnDrainRead(const boost::system::error_code& ec, size_t nBytes);
    void Close();
    void LogAccess(unsigned nStatus, uint64_t nBytes);
    // A handler's work; an allocation failing there ends this request only
    // (see OnOutOfMemory), and the I/O thread goes on.
    template <typename F>
    void Guarded(const char* pszStep, F&& fnWork);
    // 503 when nothing of the answer left yet, else the connection closes.
    void OnOutOfMemory(const char* pszStep);
    void ReportOutOfMemory(const char* pszStep, const char* pszOutcome);

    std::shared_ptr<const SSessionServices> m_pServices;
    CIdleList& m_idleList;
    CIdleList::CEntry m_idleEntry;  // listed while Idle
    // The context has one thread, so its handlers for this session never overlap.
    boost::asio::io_context::executor_type m_executor;
    // Every byte to and from the client, on this session's I/O thread only.
    CClientStream m_socket;
    CSessionTimer m_timer;  // the phase's deadline, and the call's body read's and drain's
    boost::beast::flat_buffer m_buffer;
    std::unique_ptr<CRequestReader> m_pReader;
    SConnectionInfo m_connection;
    EPhase m_ePhase = EPhase::Reading;
    bool m_bFirstRequest = true;
    bool m_bStopRequested = false;
    // A kept-alive request started; its header deadline is armed only when
    // the first read did not bring the whole block.
    bool m_bHeaderTimerDue = false;
    bool m_bContinueSent = false;
    std::string m_strAnswer;
    uint64_t m_nBytesIn = 0;     // read since the last request was counted
    uint64_t m_nLingerLeft = 0;  // what a lingering close may still drop
    // During a call with nothing more of the client's to read, a read of the
    // next request is out, so the worker may end the call without a hand-back
    // (EndOnWorker); and that read ended with the client's end or a failure.
    bool m_bReadAhead = false;
    bool m_bReadAheadEnded = false;
    bool m_bEvictAsked = false;  // an eviction came while the call ran
    // Set before the call is handed to its worker, which reads them: whether
    // it may end there, and the request's bytes. Then, written by the worker
    // that ended it: when.
    bool m_bMayEndOnWorker = false;
    bool m_bPipelinedCall = false;  // the next request is here: not idle when it ends
    std::chrono::steady_clock::time_point m_tAwaitUntil;  // how long AwaitPipelinedCall looks
    uint64_t m_nCallBytesIn = 0;
    std::chrono::steady_clock::time_point m_tCallEnded;
    // The request's extension call, over this connection.
    CSessionCall m_call;
    // The first bytes of a plain connection may be the HTTP/2 preface.
    bool m_bPrefaceUndecided = false;
    // Holds this session (and so the socket) as long as it lives.
    std::weak_ptr<CHttp2Session> m_pHttp2;
};

}  // namespace host
