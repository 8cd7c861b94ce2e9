// One client connection: reads requests on the I/O threads without a worker,
// hands each complete one to a worker for the extension call, then reads the next
// or closes.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ClientChannel.h"
#include "ClientStream.h"
#include "ControlBlock.h"
#include "HandlerSlot.h"
#include "HttpExtension.h"
#include "IdleList.h"
#include "RequestReader.h"
#include "SessionDeadline.h"
#include "SessionServices.h"

namespace host {

class CSession : public std::enable_shared_from_this<CSession> {
public:
    // The socket must belong to io, whose single thread runs the session;
    // idle is that thread's list of connections waiting for a request.
    // A TLS context makes it an HTTPS connection.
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
    enum class EPhase { Reading, Extension, Answering, Closing, Closed };

    // What one request leaves behind; starting the next clears it.
    struct SRequestState {
        // A kept-alive request started; its header deadline is armed only when
        // the first read did not bring the whole block.
        bool bHeaderTimerDue = false;
        bool bContinueSent = false;
        // During an extension call: the I/O thread's reads and writes for it.
        bool bReadInFlight = false;
        bool bWriteInFlight = false;
        bool bCallEnded = false;
        // After the call, while its response leaves: unread body bytes are dropped.
        bool bDiscarding = false;
        // Written by the worker, read on the I/O thread after the hand-back.
        DWORD dwExtensionStatus = HSE_STATUS_ERROR;
        uint64_t nBytesWritten = 0;
        unsigned nStatusWritten = 0;
        DWORD dwStatusAsked = 0;  // the control block's dwHttpStatusCode after the call
        std::chrono::steady_clock::duration callTime{};
        // Where an allocation failed: on the worker during the call, on the
        // I/O thread while the call ran. The request then ends alone.
        const char* pszCallOutOfMemory = nullptr;
        const char* pszOutOfMemory = nullptr;
    };

    // TLS: the first bytes, then the handshake, before the first request.
    void Handshake();
    void OnFirstBytes(const boost::system::error_code& ec, EFirstBytes eFirst);
    void OnHandshake(const boost::system::error_code& ec);
    void RefusePlainHttp();
    void BeginRequest();
    void ReadSome();
    void OnRead(const boost::system::error_code& ec, size_t nBytes);
    void OnTimedOut();
    void Advance();
    void SendContinue();
    void Dispatch();
    // Dispatch's part before the body is read; false when it answered instead.
    bool HandToWorker();
    // The worker's view of the client for the call: body bytes received
    // (none when null) and how many more the client is to send.
    void OpenChannel(std::unique_ptr<CSpillBuffer> pReceived, uint64_t nFromClient);
    void RunExtension();
    void Wake(CClientChannel::EWake eWake);
    void StartDrain();
    void OnDrained(const boost::system::error_code& ec, size_t nBytes);
    void ReadBody();
    void OnBodyRead(const boost::system::error_code& ec, size_t nBytes);
    void FinishExtension();
    void Complete();
    // An error, then the close; bUnreadLeft when the client may still be
    // sending the request (its body, or the rest of a bad one).
    void Answer(unsigned nStatus, bool bUnreadLeft = true);
    void Answer(const SHostAnswer& answer, bool bUnreadLeft = true);
    // Ends the connection after its last answer: at once when nothing is left
    // to read, else after the client's bytes are drained (kLinger*).
    void LingerClose(bool bUnreadLeft);
    void Drain();
    void Close();
    // The phase's deadline, or the body read's or the drain's beside it.
    void ArmTimer(double dSeconds);
    void ArmDeadline(CSessionDeadline::EKind eKind, double dSeconds);
    void StartTimer();
    void LogAccess(unsigned nStatus, uint64_t nBytes);
    // A handler's work; an allocation failing there ends this request only
    // (see OnOutOfMemory), and the I/O thread goes on.
    template <typename F>
    void Guarded(const char* pszStep, F&& fnWork);
    // 503 when nothing of the answer left yet, else the connection closes.
    void OnOutOfMemory(const char* pszStep);
    void ReportOutOfMemory(const char* pszStep, const char* pszOutcome);
    // The call's reads and writes fail, the worker's and the I/O thread's.
    void AbandonCall();
    // A worker's hand-over to the I/O thread, in memory set aside for it.
    template <typename F>
    void PostInSlot(CHandlerSlot& slot, F&& fnHandler);

    const SSessionServices& m_services;
    CIdleList& m_idleList;
    CIdleList::CEntry m_idleEntry;  // listed while m_bWaitingFirstByte
    // The context has one thread, so its handlers for this session never overlap.
    boost::asio::io_context::executor_type m_executor;
    // Every byte to and from the client, on this session's I/O thread only.
    CClientStream m_socket;
    boost::asio::steady_timer m_timer;
    boost::beast::flat_buffer m_buffer;
    std::unique_ptr<CRequestReader> m_pReader;
    SConnectionInfo m_connection;
    EPhase m_ePhase = EPhase::Reading;
    CSessionDeadline m_deadline;  // when m_timer is to fire, and what it means
    bool m_bWaitingFirstByte = false;
    bool m_bFirstRequest = true;
    bool m_bStopRequested = false;
    std::string m_strAnswer;
    uint64_t m_nBytesIn = 0;     // read since the last request was counted
    uint64_t m_nLingerLeft = 0;  // what a lingering close may still drop
    SRequestState m_request;
    // The pieces of a drain's write, copied into the write operation itself.
    struct SDrainBuffers {
        std::array<boost::asio::const_buffer, kDrainParts> buffers;
        size_t nParts = 0;
        const boost::asio::const_buffer* begin() const { return buffers.data(); }
        const boost::asio::const_buffer* end() const { return buffers.data() + nParts; }
    };

    // Shared with the worker through its own locks.
    std::unique_ptr<CClientChannel> m_pChannel;
    // One per kind of hand-over, of which one at a time is on its way.
    CHandlerSlot m_finishSlot;
    CHandlerSlot m_drainSlot;
    CHandlerSlot m_bodySlot;
};

}  // namespace host
