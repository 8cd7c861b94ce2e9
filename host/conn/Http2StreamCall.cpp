#include "Http2StreamCall.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <ctime>
#include <new>
#include <string>

#include "AccessLog.h"
#include "ErrorLog.h"
#include "HostMetrics.h"
#include "Http1.h"
#include "Http2Session.h"
#include "SessionAnswer.h"

namespace host {

// Answer bytes a stream's call keeps in memory while its client does not take
// them, beyond the engine's queue of the stream; past it they go to its file.
// A connection of 100 streams then holds what a few HTTP/1.1 ones would.
inline constexpr size_t kStreamResponseMemory = 64 * 1024;

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

SCallServices StreamCallServices(const SCallServices& services) {
    SCallServices stream = services;
    stream.settings.responseSpill.nMemoryLimit =
        std::min(stream.settings.responseSpill.nMemoryLimit, kStreamResponseMemory);
    return stream;
}

}  // namespace

template <typename F>
void CHttp2StreamCall::Guarded(const char* pszStep, F&& fnWork) {
    try {
        fnWork();
    } catch (const std::bad_alloc&) {
        OnOutOfMemory(pszStep);
    }
}

CHttp2StreamCall::CHttp2StreamCall(std::shared_ptr<CHttp2Session> pSession, int32_t nStreamId,
                                   SRequest& request,
                                   std::shared_ptr<const SSessionServices> pServices)
    : m_pSession(std::move(pSession)),
      m_nStreamId(nStreamId),
      m_request(request),
      m_pServices(std::move(pServices)),
      m_callServices(StreamCallServices(m_pServices->call)),
      m_readTimer(m_pSession->GetExecutor()),
      m_writeTimer(m_pSession->GetExecutor()) {}

void CHttp2StreamCall::Begin(bool bBodyFollows) {
    if (m_pServices->settings.ePresentation == EPresentation::Windows) {
        // As over HTTP/1.1: the path decoded, a NUL refused.
        std::string strDecoded;
        if (!CHttp1::PercentDecode(m_request.strPath, strDecoded)) {
            Answer(400);
            return;
        }
        m_request.strPath = std::move(strDecoded);
    }
    if (m_request.nBodyLength > m_pServices->limits.nMaxBody) {
        Answer(413);
        return;
    }
    if (bBodyFollows && (m_request.bUnknownLength || m_request.nBodyLength > 0)) {
        // Whole before the call, counted or not: a client that sends its body
        // slowly holds no worker. No read-ahead: it comes through ReadClient.
        m_pGathered = std::make_unique<CSpillBuffer>(m_pServices->limits.body);
        ArmReadTimer(m_pServices->call.settings.readTimeout);
        return;
    }
    StartCall({});
}

void CHttp2StreamCall::StartCall(SCallBody body) {
    m_eState = EState::Calling;
    auto pCall =
        std::make_shared<CExtensionCall>(m_callServices, m_request, m_pSession->Connection(),
                                         std::move(body), -1, m_pSession->GetExecutor());
    if (!pCall->Start(shared_from_this())) {
        m_pServices->metrics.CountReject(EReject::QueueFull);
        Answer(503);
        return;
    }
    m_pCall = std::move(pCall);
}

void CHttp2StreamCall::OnBody(const char* pData, size_t nSize) {
    Guarded("reading the body", [&] {
        if (m_eState == EState::Gathering) {
            if (m_pGathered->Size() + nSize > m_pServices->limits.nMaxBody) {
                Answer(413);
                return;
            }
            if (!m_request.bUnknownLength && m_pGathered->Size() + nSize > m_request.nBodyLength) {
                Answer(400);  // more than its content-length (the engine resets it too)
                return;
            }
            if (m_pGathered->Append(pData, nSize) < nSize) {
                Answer(500);  // the body cannot be kept
                return;
            }
            m_pSession->ConsumeBody(m_nStreamId, nSize);
            ArmReadTimer(m_pServices->call.settings.readTimeout);
            return;
        }
        // Past a body the call began without (the engine resets the stream):
        // dropped, its credit given back so the connection's window stays open.
        m_pSession->ConsumeBody(m_nStreamId, nSize);
    });
}

void CHttp2StreamCall::OnBodyEnd() {
    Guarded("reading the body", [&] {
        if (m_eState == EState::Gathering) {
            ++m_nReadGeneration;
            m_readTimer.cancel();
            if (!m_request.bUnknownLength) {
                if (m_pGathered->Size() != m_request.nBodyLength) {
                    Answer(400);  // shorter than its content-length
                    return;
                }
                SCallBody body;
                body.pReceived = std::move(m_pGathered);
                StartCall(std::move(body));
                return;
            }
            m_request.nBodyLength = m_pGathered->Size();
            if (m_pServices->settings.ePresentation == EPresentation::Raw) {
                // As a chunked upload over HTTP/1.1: a counted body.
                const std::string strLength = std::to_string(m_request.nBodyLength);
                m_request.bUnknownLength = false;
                m_request.strAllRaw.append("content-length: ").append(strLength).append("\r\n");
                m_request.headers.emplace_back("content-length", strLength);
            }
            SCallBody body;
            body.pReceived = std::move(m_pGathered);
            StartCall(std::move(body));
        }
    });
}

void CHttp2StreamCall::OnReset() {
    Guarded("the stream's reset", [&] {
        m_bIoFailed = true;
        if (m_eState == EState::Gathering) {
            End(true);
            return;
        }
        if (m_bWriteWaiting) {
            m_bWriteWaiting = false;
            ++m_nWriteGeneration;
            m_writeTimer.cancel();
            CompleteWrite(0, true);
        }
    });
}

void CHttp2StreamCall::OnWritable() {
    if (!m_bWriteWaiting) {
        return;
    }
    Guarded("sending the answer", [&] {
        m_bWriteWaiting = false;
        ++m_nWriteGeneration;
        m_writeTimer.cancel();
        CompleteWrite(m_nWriteTaken, false);
    });
}

void CHttp2StreamCall::SendSome(const iovec* pParts, size_t nParts) {
    if (m_bIoFailed || m_eState != EState::Calling) {
        CompleteWrite(0, true);
        return;
    }
    size_t nTaken = 0;
    for (size_t i = 0; i < nParts; ++i) {
        const auto eWrite = m_pSession->Write(
            m_nStreamId, static_cast<const char*>(pParts[i].iov_base), pParts[i].iov_len);
        if (eWrite == CHttp2Connection::EWrite::Gone) {
            m_bIoFailed = true;
            CompleteWrite(0, true);
            return;
        }
        nTaken += pParts[i].iov_len;
        if (eWrite == CHttp2Connection::EWrite::Full) {
            // Taken, but the stream's queue holds enough: the rest waits in the
            // call's response buffer, which spills, until the client reads.
            m_bWriteWaiting = true;
            m_nWriteTaken = nTaken;
            const unsigned nGeneration = ++m_nWriteGeneration;
            m_writeTimer.expires_after(m_pServices->call.settings.writeTimeout);
            m_writeTimer.async_wait([self = shared_from_this(), nGeneration](const error_code& ec) {
                if (!ec) {
                    self->Guarded("a time-out", [&] { self->OnWriteTimedOut(nGeneration); });
                }
            });
            return;
        }
    }
    CompleteWrite(nTaken, false);
}

void CHttp2StreamCall::CompleteWrite(size_t nSent, bool bFailed) {
    // At once: the call's drain ends in its SendSome, so its next write nests
    // only as deep as its buffer has pieces past the stream's queue.
    if (const std::shared_ptr<CExtensionCall> pCall = m_pCall) {
        pCall->OnSent(nSent, bFailed);
    }
}

void CHttp2StreamCall::OnWriteTimedOut(unsigned nGeneration) {
    if (nGeneration != m_nWriteGeneration || !m_bWriteWaiting) {
        return;
    }
    // The client left its window shut for the write time-out.
    m_bWriteWaiting = false;
    m_bIoFailed = true;
    CompleteWrite(0, true);
}

void CHttp2StreamCall::ArmReadTimer(std::chrono::microseconds timeout) {
    const unsigned nGeneration = ++m_nReadGeneration;
    m_readTimer.expires_after(timeout);
    m_readTimer.async_wait([self = shared_from_this(), nGeneration](const error_code& ec) {
        if (!ec) {
            self->Guarded("a time-out", [&] { self->OnReadTimedOut(nGeneration); });
        }
    });
}

void CHttp2StreamCall::OnReadTimedOut(unsigned nGeneration) {
    if (nGeneration != m_nReadGeneration) {
        return;
    }
    if (m_eState == EState::Gathering) {
        Answer(408);  // the body's bytes stopped coming
    }
}

void CHttp2StreamCall::CancelIo() {
    m_bIoFailed = true;
    if (m_bWriteWaiting) {
        m_bWriteWaiting = false;
        ++m_nWriteGeneration;
        m_writeTimer.cancel();
        // Later: the call is in the middle of giving up.
        asio::post(m_pSession->GetExecutor(),
                   [self = shared_from_this()] { self->CompleteWrite(0, true); });
    }
}

void CHttp2StreamCall::OnCallDone(const SCallOutcome& outcome) {
    m_pCall.reset();  // its caller holds it while this runs
    Guarded("the call's end", [&] {
        m_pServices->metrics.CountCall(outcome.callTime);
        switch (outcome.eEnd) {
            case SCallOutcome::EEnd::HostAnswers:
                if (outcome.pszOutOfMemory != nullptr) {
                    CErrorLog::Process().ReportOutOfMemory(outcome.pszOutOfMemory, "answered 503");
                }
                Answer(outcome.nStatus);
                return;
            case SCallOutcome::EEnd::CutShort:
                CErrorLog::Process().ReportOutOfMemory(outcome.pszOutOfMemory,
                                                       "the stream was reset");
                End(true);
                return;
            case SCallOutcome::EEnd::ClientGone:
                LogAccess(outcome.nStatus, outcome.nBytesOut);
                End(true);
                return;
            case SCallOutcome::EEnd::Sent:
                LogAccess(outcome.nStatus, outcome.nBytesOut);
                End(false);
                return;
        }
    });
}

void CHttp2StreamCall::Answer(unsigned nStatus) {
    const std::string strAnswer = CSessionAnswer::Build(nStatus);
    LogAccess(nStatus, strAnswer.size());
    // Whole: the stream's queue takes a small answer at once, or it is gone.
    m_pSession->Write(m_nStreamId, strAnswer.data(), strAnswer.size());
    End(false);
}

void CHttp2StreamCall::End(bool bFailed) {
    if (m_eState == EState::Done) {
        return;
    }
    m_eState = EState::Done;
    m_pGathered.reset();
    ++m_nReadGeneration;
    ++m_nWriteGeneration;
    m_readTimer.cancel();
    m_writeTimer.cancel();
    m_pSession->EndStream(m_nStreamId, bFailed);
}

void CHttp2StreamCall::OnOutOfMemory(const char* pszStep) {
    if (const std::shared_ptr<CExtensionCall> pCall = m_pCall) {
        pCall->OnOutOfMemory(pszStep);  // it ends alone, then answers or resets
        return;
    }
    CErrorLog::Process().ReportOutOfMemory(pszStep, "the stream was reset");
    End(true);
}

void CHttp2StreamCall::LogAccess(unsigned nStatus, uint64_t nBytes) {
    m_pServices->metrics.CountRequest(nStatus, m_pSession->TakeBytesIn(), nBytes);
    if (!m_pServices->accessLog.IsOn()) {
        return;
    }
    const std::string strReferer = m_request.Header("Referer");
    const std::string strAgent = m_request.Header("User-Agent");
    SAccessRecord record;
    record.strRemoteAddress = m_pSession->Connection().strRemoteAddress;
    record.nTime = std::time(nullptr);
    record.strRequestLine = m_request.strRequestLine;
    record.nStatus = nStatus;
    record.nBytes = nBytes;
    record.strReferer = strReferer;
    record.strUserAgent = strAgent;
    m_pServices->accessLog.Write(record);
}

}  // namespace host
