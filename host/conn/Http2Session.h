// One client connection that speaks HTTP/2, taken over from its
// CClientConnection once ALPN chose h2 or a plain client opened with the
// preface: the socket's bytes through CHttp2Connection and back, and one extension call per
// stream (CHttp2StreamCall) on the same workers and services as HTTP/1.1. It
// waits on the idle list while no stream has a call, and a stop or an
// eviction sends GOAWAY and lets the streams in flight finish.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "ClientStream.h"
#include "ControlBlock.h"
#include "Http2Connection.h"
#include "Http2StreamOwner.h"
#include "IdleList.h"
#include "SessionDeadline.h"
#include "SessionServices.h"

namespace host {

class CHttp2StreamCall;

class CHttp2Session final : public std::enable_shared_from_this<CHttp2Session>,
                            private IHttp2StreamOwner {
public:
    using Executor = boost::asio::io_context::executor_type;

    // What the connection lends: its stream, its place on the idle list
    // and what it learnt of the connection, kept alive by pOwner as long as
    // this session lives.
    struct SLease {
        std::shared_ptr<void> pOwner;
        CClientStream& stream;
        Executor executor;
        CIdleList& idleList;
        CIdleList::CEntry& idleEntry;
        const SConnectionInfo& connection;
        std::shared_ptr<const SSessionServices> pServices;
    };

    explicit CHttp2Session(SLease lease);
    ~CHttp2Session();
    CHttp2Session(const CHttp2Session&) = delete;
    CHttp2Session& operator=(const CHttp2Session&) = delete;

    // strReceived: what the client sent already (a prior-knowledge preface).
    // On the connection's thread, as everything here.
    void Start(std::string strReceived);
    // GOAWAY; the streams begun finish, then the connection closes.
    void Shutdown();
    // Closes the connection if no stream has a call (the listener wants its place).
    void Evict();

    // For the stream calls: each call into the engine, then its output written.
    CHttp2Connection::EWrite Write(int32_t nStreamId, const char* pData, size_t nSize);
    void ConsumeBody(int32_t nStreamId, size_t nSize);
    // The stream's part is over; the connection forgets its call.
    void EndStream(int32_t nStreamId, bool bFailed);
    Executor GetExecutor() const { return m_executor; }
    const SConnectionInfo& Connection() const { return m_connection; }
    // Bytes read from the client since the last stream was counted.
    uint64_t TakeBytesIn() { return std::exchange(m_nBytesIn, 0); }

private:
    // The engine's events (IHttp2StreamOwner).
    void OnStreamRequest(int32_t nStreamId, SRequest& request, bool bBodyFollows) override;
    void OnStreamBody(int32_t nStreamId, const char* pData, size_t nSize) override;
    void OnStreamBodyEnd(int32_t nStreamId) override;
    void OnStreamReset(int32_t nStreamId) override;
    void OnStreamWritable(int32_t nStreamId) override;
    void OnConnectionEnd() override;

    std::shared_ptr<CHttp2StreamCall> Find(int32_t nStreamId) const;
    void ReadSome();
    void OnRead(const boost::system::error_code& ec, size_t nBytes);
    void Receive(const char* pData, size_t nSize);
    // Writes what the engine framed, once the handlers queued before have
    // run: the answers of the streams that ended meanwhile leave in one write.
    void Flush();
    // Writes what the engine framed now, one write at a time.
    void WriteOutput();
    void OnWritten(const boost::system::error_code& ec);
    void CountFrames();
    void EnterIdle();
    void LeaveIdle();
    void GoAway();
    // The socket failed or the client stopped taking bytes: every stream is gone.
    void TransportGone();
    // The engine is through and its last bytes have left: the client's are
    // drained for a moment, so the close does not reset what it has not read.
    void LingerClose();
    void DrainSome();
    void Close();
    void ArmPhase(std::chrono::steady_clock::duration timeout);
    void ArmDeadline(CSessionDeadline::EKind eKind, std::chrono::steady_clock::duration timeout);
    void StartTimer();
    void OnTimedOut(CSessionDeadline::EKind eDue);
    template <typename F>
    void Guarded(const char* pszStep, F&& fnWork);

    std::shared_ptr<void> m_pOwner;
    CClientStream& m_stream;
    const Executor m_executor;
    CIdleList& m_idleList;
    CIdleList::CEntry& m_idleEntry;
    const SConnectionInfo& m_connection;
    // The generation of the last stream begun; each stream takes the one in force.
    std::shared_ptr<const SSessionServices> m_pServices;
    CHttp2Connection m_engine;
    std::unordered_map<int32_t, std::shared_ptr<CHttp2StreamCall>> m_calls;
    boost::asio::steady_timer m_timer;
    CSessionDeadline m_deadline;
    std::array<char, 16 * 1024> m_readBuffer{};
    // The bytes of the write in flight: the engine's output moves on meanwhile.
    std::string m_strWriting;
    SHttp2Counts m_counted;  // the engine's counts already on the status page
    uint64_t m_nBytesIn = 0;
    uint64_t m_nLingerLeft = 0;
    bool m_bReading = false;
    bool m_bReadStopped = false;  // the engine takes no more bytes
    bool m_bWriting = false;
    bool m_bFlushPosted = false;
    bool m_bIdle = false;  // on the idle list
    bool m_bFirstStream = true;
    bool m_bGoingAway = false;
    bool m_bEnded = false;  // the engine is through: its last bytes leave, then the close
    bool m_bLingering = false;
    bool m_bClosed = false;
};

}  // namespace host
