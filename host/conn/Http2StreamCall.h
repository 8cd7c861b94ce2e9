// One HTTP/2 stream's request and its extension call, as the call's driver:
// the stream's DATA is gathered whole before the call, counted or of unknown
// length, as a body is over HTTP/1.1; the answer goes into the stream through
// the connection's engine, and a write the stream's queue cannot hold more of
// waits for its room. Lives on the connection's thread, from the stream's
// request until its call is over.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "CallDriver.h"
#include "ExtensionCall.h"
#include "Request.h"
#include "SessionServices.h"
#include "SpillBuffer.h"

namespace host {

class CHttp2Session;

class CHttp2StreamCall final : public std::enable_shared_from_this<CHttp2StreamCall>,
                               public CCallDriver {
public:
    // The request is the engine's, valid until the stream's EndCall.
    CHttp2StreamCall(std::shared_ptr<CHttp2Session> pSession, int32_t nStreamId, SRequest& request,
                     std::shared_ptr<const SSessionServices> pServices);
    CHttp2StreamCall(const CHttp2StreamCall&) = delete;
    CHttp2StreamCall& operator=(const CHttp2StreamCall&) = delete;

    // The engine's events for the stream.
    void Begin(bool bBodyFollows);
    void OnBody(const char* pData, size_t nSize);
    void OnBodyEnd();
    // Reset by the client, or the connection is gone.
    void OnReset();
    void OnWritable();

    // The call's driver (CCallDriver).
    void SendSome(const iovec* pParts, size_t nParts) override;
    void CancelIo() override;
    void OnCallDone(const SCallOutcome& outcome) override;

private:
    enum class EState {
        Gathering,  // the body comes before the call
        Calling,    // the extension call runs
        Done,       // the stream's end is told to the engine
    };

    void StartCall(SCallBody body);
    // The host's own answer, without a call or in place of one.
    void Answer(unsigned nStatus);
    // The end of the stream's part: EndCall, and the connection forgets it.
    void End(bool bFailed);
    void CompleteWrite(size_t nSent, bool bFailed);
    void ArmReadTimer(std::chrono::microseconds timeout);
    void OnReadTimedOut(unsigned nGeneration);
    void OnWriteTimedOut(unsigned nGeneration);
    void LogAccess(unsigned nStatus, uint64_t nBytes);
    // A handler's work; an allocation failing there ends the stream's call alone.
    template <typename F>
    void Guarded(const char* pszStep, F&& fnWork);
    void OnOutOfMemory(const char* pszStep);

    std::shared_ptr<CHttp2Session> m_pSession;  // until the stream's end
    const int32_t m_nStreamId;
    SRequest& m_request;
    std::shared_ptr<const SSessionServices> m_pServices;
    // The generation's, with a stream's share of memory for its answer.
    const SCallServices m_callServices;
    EState m_eState = EState::Gathering;
    std::shared_ptr<CExtensionCall> m_pCall;
    // The body while it is gathered.
    std::unique_ptr<CSpillBuffer> m_pGathered;
    // Reset, gone with the connection, cancelled by the call, or timed out:
    // what the call does with the stream from now on fails.
    bool m_bIoFailed = false;
    // A write the engine took whole, its OnSent held until the stream has room.
    bool m_bWriteWaiting = false;
    size_t m_nWriteTaken = 0;
    boost::asio::steady_timer m_readTimer;
    boost::asio::steady_timer m_writeTimer;
    unsigned m_nReadGeneration = 0;
    unsigned m_nWriteGeneration = 0;
};

}  // namespace host
