// One HTTP/2 stream of a CHttp2Connection: its request as it is gathered, the
// state of its call, and its answer, read from the extension's HTTP/1.1 bytes
// and submitted to nghttp2 as HEADERS and DATA from a bounded queue.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Http2RequestBuilder.h"
#include "Http2ResponseReader.h"
#include "Request.h"

namespace host {

class CHttp2Stream {
public:
    enum class ECall {
        None,     // no call: headers still coming, or the host answered itself
        Pending,  // dispatched, the owner not told yet
        Running,  // the owner has the request
        Ended,    // the owner said the call returned
    };

    // fnRead is nghttp2's reader of the answer's DATA; its source is this stream.
    CHttp2Stream(int32_t nId, size_t nMaxHeaderList, nghttp2_data_source_read_callback fnRead);
    CHttp2Stream(const CHttp2Stream&) = delete;
    CHttp2Stream& operator=(const CHttp2Stream&) = delete;

    int32_t Id() const { return m_nId; }
    CHttp2RequestBuilder* Builder() { return m_pBuilder.get(); }
    void DropBuilder() { m_pBuilder.reset(); }
    SRequest& Request() { return m_request; }

    ECall Call() const { return m_eCall; }
    void SetCall(ECall eCall) { m_eCall = eCall; }
    bool HasCall() const { return m_eCall == ECall::Pending || m_eCall == ECall::Running; }

    bool BodyFollows() const { return m_bBodyFollows; }
    void SetBodyFollows(bool bFollows) { m_bBodyFollows = bFollows; }
    bool BodyEnded() const { return !m_bBodyFollows || m_bBodyEnded; }
    void SetBodyEnded() { m_bBodyEnded = true; }
    bool Closed() const { return m_bClosed; }
    void SetClosed() { m_bClosed = true; }
    bool EndStreamSent() const { return m_bEndStreamSent; }
    void SetEndStreamSent() { m_bEndStreamSent = true; }
    bool ResetReported() const { return m_bResetReported; }
    void SetResetReported() { m_bResetReported = true; }
    bool WaitingForRoom() const { return m_bWaitingForRoom; }
    void SetWaitingForRoom(bool bWaiting) { m_bWaitingForRoom = bWaiting; }

    // Request body bytes handed to the owner and not given back yet.
    void AddUnconsumed(size_t nSize) { m_nUnconsumed += nSize; }
    size_t TakeUnconsumed(size_t nSize);
    size_t TakeAllUnconsumed() { return TakeUnconsumed(m_nUnconsumed); }

    // Reads answer bytes and submits what they make; false when they are
    // malformed, after which FailAnswer is due.
    bool Answer(nghttp2_session* pSession, const char* pData, size_t nSize);
    // The call ended: completes an answer that runs to the call's end; false
    // when the answer was cut short (or never written).
    bool FinishAnswer(nghttp2_session* pSession);
    // 502 while no final head is submitted, else RST_STREAM INTERNAL_ERROR
    // once the heads have gone.
    void FailAnswer(nghttp2_session* pSession);
    // The host answers an expectation of 100-continue.
    void SubmitContinue(nghttp2_session* pSession);
    // nghttp2 has sent one of the stream's HEADERS frames.
    void HeadSent(nghttp2_session* pSession);
    // The host's own answer, without a call.
    void AnswerItself(nghttp2_session* pSession, unsigned nStatus, const std::string& strFields);
    // The answer needs nothing more from the call: read whole, or given up.
    bool AnswerDone() const { return m_bAbandoned || (m_pReader && m_pReader->IsComplete()); }
    bool Abandoned() const { return m_bAbandoned; }

    // Body bytes waiting for the client's window.
    size_t Queued() const { return m_strData.size() - m_nDataOffset; }
    // nghttp2 takes up to nLength bytes of DATA: it is told how many, and
    // they stay queued until it asks for the frame (AppendData).
    ssize_t ReadData(uint8_t* pBuffer, size_t nLength, uint32_t* pFlags);
    // The DATA frame ReadData sized: its header and nLength bytes onto strOut.
    void AppendData(std::string& strOut, const uint8_t* pHeader, size_t nLength);

private:
    bool Submit(nghttp2_session* pSession, const std::vector<SResponseHead>& heads);
    bool SubmitHead(nghttp2_session* pSession, const SResponseHead& head);
    void ResumeData(nghttp2_session* pSession);

    int32_t m_nId;
    nghttp2_data_source_read_callback m_fnRead;
    std::unique_ptr<CHttp2RequestBuilder> m_pBuilder;
    SRequest m_request;
    ECall m_eCall = ECall::None;
    bool m_bBodyFollows = false;
    bool m_bBodyEnded = false;
    bool m_bClosed = false;  // nghttp2 is done with it
    bool m_bEndStreamSent = false;
    bool m_bResetReported = false;
    bool m_bWaitingForRoom = false;
    size_t m_nUnconsumed = 0;

    std::unique_ptr<CHttp2ResponseReader> m_pReader;
    bool m_bFinalSubmitted = false;
    bool m_bDataEnd = false;    // the last DATA byte is in m_strData
    bool m_bDeferred = false;   // nghttp2 waits for resume
    bool m_bAbandoned = false;  // no more of the call's bytes are taken
    // The answer failed after its head: no more DATA, and a reset once the
    // heads submitted have gone (a reset would overtake them and drop them).
    bool m_bCutOff = false;
    int m_nHeadsQueued = 0;
    std::string m_strData;
    size_t m_nDataOffset = 0;
};

}  // namespace host
