#include "Http2Connection.h"

#include <algorithm>
#include <new>

namespace host {

// Streams refused at the bound of calls in flight, with none of them returning
// in between, before the client is taken for one that resets streams on purpose.
inline constexpr size_t kMaxRefusedAtBound = 100;

// The least a stream queues of its answer, however many share the
// connection's queue: one DATA frame of the default size.
inline constexpr size_t kMinStreamQueue = 16 * 1024;

// DATA frames in a row that carry no byte and do not end their stream: they
// cost work and move nothing.
inline constexpr size_t kMaxEmptyData = 100;

// SETTINGS and PING acknowledgements waiting for a client that does not read,
// and entries in one SETTINGS frame: past either the session is flooded.
inline constexpr size_t kMaxOutboundAck = 1000;
inline constexpr size_t kMaxSettingsEntries = 32;

// Ranges of stream numbers a client skipped that are remembered: one that
// opens a stream below its last one (RFC 9113 §5.1.1) uses one of the last
// few gaps, and nghttp2 would only ignore it.
inline constexpr size_t kSkippedRangesKept = 16;

namespace {

CHttp2Connection& Of(void* pUser) {
    return *static_cast<CHttp2Connection*>(pUser);
}

// No exception may cross nghttp2's C frames: an allocation that fails ends
// the connection instead.
template <typename F>
int Guarded(F&& fn) {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

bool IsRequestHeaders(const nghttp2_frame& frame) {
    return frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST;
}

}  // namespace

CHttp2Connection::CHttp2Connection(IHttp2StreamOwner& owner, const SHttp2Settings& settings)
    : m_owner(owner), m_settings(settings) {}

CHttp2Connection::~CHttp2Connection() {
    // nghttp2 frees its streams without callbacks; ours go after it, as their
    // answers are its data sources.
    nghttp2_session_del(m_pSession);
}

bool CHttp2Connection::Start() {
    nghttp2_session_callbacks* pCallbacks = nullptr;
    if (nghttp2_session_callbacks_new(&pCallbacks) != 0) {
        return false;
    }
    nghttp2_session_callbacks_set_on_begin_frame_callback(pCallbacks, &OnBeginFrame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(pCallbacks, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(pCallbacks, &OnHeader);
    nghttp2_session_callbacks_set_on_invalid_header_callback(pCallbacks, &OnInvalidHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(pCallbacks, &OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(pCallbacks, &OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(pCallbacks, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(pCallbacks, &OnFrameSend);
    // DATA goes from the stream's queue into the output with no copy between.
    nghttp2_session_callbacks_set_send_data_callback(pCallbacks, &SendData);
    nghttp2_option* pOption = nullptr;
    if (nghttp2_option_new(&pOption) != 0) {
        nghttp2_session_callbacks_del(pCallbacks);
        return false;
    }
    // The window opens as the owner takes the body, not as nghttp2 reads it.
    nghttp2_option_set_no_auto_window_update(pOption, 1);
    nghttp2_option_set_no_closed_streams(pOption, 1);
    nghttp2_option_set_max_outbound_ack(pOption, kMaxOutboundAck);
    nghttp2_option_set_max_settings(pOption, kMaxSettingsEntries);
    const int nResult = nghttp2_session_server_new2(&m_pSession, pCallbacks, this, pOption);
    nghttp2_option_del(pOption);
    nghttp2_session_callbacks_del(pCallbacks);
    if (nResult != 0) {
        m_pSession = nullptr;
        return false;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, m_settings.nMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, m_settings.nStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, m_settings.nMaxHeaderList},
    };
    // A stream whose owner does not read holds its window only, never the others'.
    const uint64_t nConnectionWindow =
        std::min<uint64_t>(uint64_t{m_settings.nMaxConcurrentStreams} * m_settings.nStreamWindow,
                           NGHTTP2_MAX_WINDOW_SIZE);
    if (nghttp2_submit_settings(m_pSession, NGHTTP2_FLAG_NONE, settings, std::size(settings)) !=
            0 ||
        nghttp2_session_set_local_window_size(m_pSession, NGHTTP2_FLAG_NONE, 0,
                                              static_cast<int32_t>(nConnectionWindow)) != 0) {
        return false;
    }
    CEntry entry(*this);
    Settle();
    return true;
}

bool CHttp2Connection::Receive(const char* pData, size_t nSize) {
    CEntry entry(*this);
    if (m_pSession == nullptr || m_bStopReading || m_bEnded) {
        return false;
    }
    const ssize_t nRead =
        nghttp2_session_mem_recv(m_pSession, reinterpret_cast<const uint8_t*>(pData), nSize);
    if (nRead < 0) {
        Fail(nRead);
    }
    if (entry.Outermost()) {
        Settle();
    }
    return !m_bEnded && !m_bStopReading;
}

std::string_view CHttp2Connection::PendingOutput() const {
    return std::string_view(m_strOutput).substr(m_nOutputOffset);
}

void CHttp2Connection::OutputSent(size_t nSize) {
    CEntry entry(*this);
    m_nOutputOffset = std::min(m_nOutputOffset + nSize, m_strOutput.size());
    if (m_nOutputOffset == m_strOutput.size()) {
        m_strOutput.clear();
        m_nOutputOffset = 0;
    } else if (m_nOutputOffset > m_strOutput.size() / 2) {
        m_strOutput.erase(0, m_nOutputOffset);
        m_nOutputOffset = 0;
    }
    if (entry.Outermost()) {
        Settle();
    }
}

bool CHttp2Connection::TakeOutput(std::string& strOut) {
    CEntry entry(*this);
    if (m_strOutput.size() == m_nOutputOffset) {
        return false;
    }
    if (m_nOutputOffset > 0) {
        m_strOutput.erase(0, m_nOutputOffset);
        m_nOutputOffset = 0;
    }
    // The buffers change places: neither is copied, and each keeps its room.
    strOut.swap(m_strOutput);
    m_strOutput.clear();
    if (entry.Outermost()) {
        Settle();
    }
    return true;
}

CHttp2Connection::EWrite CHttp2Connection::WriteResponse(int32_t nStreamId, const char* pData,
                                                         size_t nSize) {
    CEntry entry(*this);
    CHttp2Stream* pStream = Find(nStreamId);
    if (pStream == nullptr || pStream->Call() != CHttp2Stream::ECall::Running ||
        pStream->Closed() || pStream->Abandoned()) {
        return EWrite::Gone;
    }
    // Bytes past a complete answer are dropped, as Beast would read them as another.
    if (!pStream->AnswerDone() && !pStream->Answer(m_pSession, pData, nSize)) {
        pStream->FailAnswer(m_pSession);
    }
    if (entry.Outermost()) {
        Settle();
    }
    // A running call keeps its stream; what the framing did since is looked at anew.
    pStream = Find(nStreamId);
    if (pStream == nullptr || pStream->Abandoned() ||
        (pStream->Closed() && !pStream->EndStreamSent())) {
        return EWrite::Gone;
    }
    if (!pStream->Closed() && pStream->Queued() >= StreamQueueLimit()) {
        pStream->SetWaitingForRoom(true);
        return EWrite::Full;
    }
    return EWrite::Taken;
}

size_t CHttp2Connection::QueuedResponse(int32_t nStreamId) const {
    const CHttp2Stream* pStream = Find(nStreamId);
    return pStream == nullptr ? 0 : pStream->Queued();
}

void CHttp2Connection::ConsumeBody(int32_t nStreamId, size_t nSize) {
    CEntry entry(*this);
    CHttp2Stream* pStream = Find(nStreamId);
    if (pStream == nullptr || !pStream->HasCall()) {
        return;
    }
    const size_t nTaken = pStream->TakeUnconsumed(nSize);
    if (nTaken == 0) {
        return;
    }
    if (pStream->Closed()) {
        nghttp2_session_consume_connection(m_pSession, nTaken);
    } else {
        nghttp2_session_consume(m_pSession, nStreamId, nTaken);
    }
    if (entry.Outermost()) {
        Settle();
    }
}

void CHttp2Connection::EndCall(int32_t nStreamId, bool bFailed) {
    CEntry entry(*this);
    CHttp2Stream* pStream = Find(nStreamId);
    if (pStream == nullptr || pStream->Call() != CHttp2Stream::ECall::Running) {
        return;
    }
    const bool bClosed = pStream->Closed();
    ReleaseCall(*pStream);
    if (!bClosed) {
        if (!pStream->AnswerDone() && (bFailed || !pStream->FinishAnswer(m_pSession))) {
            pStream->FailAnswer(m_pSession);
        }
        // The client would send the rest of its body into nothing.
        if (pStream->EndStreamSent() && !pStream->BodyEnded()) {
            nghttp2_submit_rst_stream(m_pSession, NGHTTP2_FLAG_NONE, nStreamId, NGHTTP2_NO_ERROR);
        }
    }
    if (entry.Outermost()) {
        Settle();
    }
}

void CHttp2Connection::Shutdown() {
    CEntry entry(*this);
    if (m_pSession == nullptr || m_bShutdown || m_bEnded) {
        return;
    }
    m_bShutdown = true;
    nghttp2_submit_goaway(m_pSession, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(m_pSession), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    if (entry.Outermost()) {
        Settle();
    }
}

int CHttp2Connection::OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* pHeader, void* pUser) {
    return Guarded([&] { return Of(pUser).BeginFrame(*pHeader); });
}

int CHttp2Connection::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* pFrame, void* pUser) {
    if (!IsRequestHeaders(*pFrame)) {
        return 0;
    }
    return Guarded([&] { return Of(pUser).BeginStream(pFrame->hd.stream_id); });
}

int CHttp2Connection::OnHeader(nghttp2_session*, const nghttp2_frame* pFrame, const uint8_t* pName,
                               size_t nNameLength, const uint8_t* pValue, size_t nValueLength,
                               uint8_t, void* pUser) {
    if (!IsRequestHeaders(*pFrame)) {
        return 0;  // trailers: nghttp2 has checked them, and nothing carries them on
    }
    CHttp2Stream* pStream = Of(pUser).Find(pFrame->hd.stream_id);
    if (pStream == nullptr || pStream->Builder() == nullptr) {
        return 0;  // refused
    }
    return Guarded([&] {
        pStream->Builder()->AddField(
            std::string_view(reinterpret_cast<const char*>(pName), nNameLength),
            std::string_view(reinterpret_cast<const char*>(pValue), nValueLength));
        return 0;
    });
}

int CHttp2Connection::OnInvalidHeader(nghttp2_session* pSession, const nghttp2_frame* pFrame,
                                      const uint8_t*, size_t, const uint8_t*, size_t, uint8_t,
                                      void*) {
    // nghttp2 would drop the field and go on; RFC 9113 §8.2.1 calls the
    // request malformed, and a field the back end never sees could have mattered.
    nghttp2_submit_rst_stream(pSession, NGHTTP2_FLAG_NONE, pFrame->hd.stream_id,
                              NGHTTP2_PROTOCOL_ERROR);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

int CHttp2Connection::OnFrameRecv(nghttp2_session*, const nghttp2_frame* pFrame, void* pUser) {
    return Guarded([&] { return Of(pUser).FrameReceived(*pFrame); });
}

int CHttp2Connection::OnDataChunk(nghttp2_session* pSession, uint8_t, int32_t nStreamId,
                                  const uint8_t* pData, size_t nSize, void* pUser) {
    CHttp2Connection& connection = Of(pUser);
    connection.m_nEmptyData = 0;
    CHttp2Stream* pStream = connection.Find(nStreamId);
    if (pStream == nullptr || !pStream->HasCall()) {
        // No call takes it: its window opens at once.
        nghttp2_session_consume(pSession, nStreamId, nSize);
        return 0;
    }
    return Guarded([&] {
        connection.m_events.push_back(
            {EEvent::Body, nStreamId, std::string(reinterpret_cast<const char*>(pData), nSize)});
        pStream->AddUnconsumed(nSize);
        return 0;
    });
}

int CHttp2Connection::OnStreamClose(nghttp2_session*, int32_t nStreamId, uint32_t, void* pUser) {
    return Guarded([&] {
        Of(pUser).StreamClosed(nStreamId);
        return 0;
    });
}

int CHttp2Connection::OnFrameSend(nghttp2_session*, const nghttp2_frame* pFrame, void* pUser) {
    Of(pUser).FrameSent(*pFrame);
    return 0;
}

ssize_t CHttp2Connection::ReadData(nghttp2_session*, int32_t nStreamId, uint8_t* pBuffer,
                                   size_t nLength, uint32_t* pFlags, nghttp2_data_source* pSource,
                                   void* pUser) {
    CHttp2Connection& connection = Of(pUser);
    auto* pStream = static_cast<CHttp2Stream*>(pSource->ptr);
    const ssize_t nRead = pStream->ReadData(pBuffer, nLength, pFlags);
    // Room again once half the queue has gone, so the owner is not woken for every frame.
    if (pStream->WaitingForRoom() && pStream->Queued() <= connection.StreamQueueLimit() / 2) {
        const int nResult = Guarded([&] {
            connection.m_events.push_back({EEvent::Writable, nStreamId, {}});
            return 0;
        });
        if (nResult != 0) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        pStream->SetWaitingForRoom(false);
    }
    return nRead;
}

int CHttp2Connection::SendData(nghttp2_session*, nghttp2_frame*, const uint8_t* pHeader,
                               size_t nLength, nghttp2_data_source* pSource, void* pUser) {
    CHttp2Connection& connection = Of(pUser);
    return Guarded([&] {
        static_cast<CHttp2Stream*>(pSource->ptr)
            ->AppendData(connection.m_strOutput, pHeader, nLength);
        // One call of nghttp2_session_mem_send would frame every stream's DATA
        // the windows let through: it returns once the output is at its bound.
        const bool bFull = connection.m_strOutput.size() - connection.m_nOutputOffset >=
                           connection.m_settings.nMaxOutput;
        return bFull ? int{NGHTTP2_ERR_PAUSE} : 0;
    });
}

int CHttp2Connection::BeginFrame(const nghttp2_frame_hd& header) {
    // Even numbers and stream 0 nghttp2 refuses itself; a lower number that
    // was opened once is a closed stream's trailers or a late frame.
    if (header.type != NGHTTP2_HEADERS || (header.stream_id & 1) == 0) {
        return 0;
    }
    const int64_t nStreamId = header.stream_id;
    if (nStreamId > m_nHighestStream) {
        if (nStreamId > m_nHighestStream + 2) {
            if (m_skippedStreams.size() == kSkippedRangesKept) {
                m_skippedStreams.erase(m_skippedStreams.begin());
            }
            m_skippedStreams.emplace_back(m_nHighestStream + 2, nStreamId - 2);
        }
        m_nHighestStream = nStreamId;
        return 0;
    }
    for (const auto& [nFirst, nLast] : m_skippedStreams) {
        if (nStreamId >= nFirst && nStreamId <= nLast) {
            m_dwTerminateCode = NGHTTP2_PROTOCOL_ERROR;
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }
    return 0;
}

int CHttp2Connection::BeginStream(int32_t nStreamId) {
    if (m_nCallsInFlight >= m_settings.nMaxCallsInFlight) {
        // Calls of streams the client reset still run: a stream of the client's
        // costs a call until that call returns, however soon the stream went.
        if (++m_nRefusedAtBound > kMaxRefusedAtBound) {
            m_dwTerminateCode = NGHTTP2_ENHANCE_YOUR_CALM;
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        nghttp2_submit_rst_stream(m_pSession, NGHTTP2_FLAG_NONE, nStreamId, NGHTTP2_REFUSED_STREAM);
        return 0;
    }
    m_streams.emplace(nStreamId,
                      std::make_unique<CHttp2Stream>(nStreamId, m_settings.nMaxHeaderList,
                                                     &CHttp2Connection::ReadData));
    return 0;
}

int CHttp2Connection::FrameReceived(const nghttp2_frame& frame) {
    if (frame.hd.type == NGHTTP2_RST_STREAM) {
        ++m_counts.nResetsReceived;
    } else if (frame.hd.type == NGHTTP2_GOAWAY) {
        ++m_counts.nGoawaysReceived;
    }
    CHttp2Stream* pStream = Find(frame.hd.stream_id);
    const bool bEndStream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame.hd.type == NGHTTP2_DATA) {
        if (frame.hd.length <= frame.data.padlen && !bEndStream && ++m_nEmptyData > kMaxEmptyData) {
            m_dwTerminateCode = NGHTTP2_ENHANCE_YOUR_CALM;
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        if (pStream != nullptr && bEndStream) {
            EndBody(*pStream);
        }
    } else if (frame.hd.type == NGHTTP2_HEADERS && pStream != nullptr) {
        if (IsRequestHeaders(frame) && pStream->Builder() != nullptr) {
            EndHeaders(*pStream, !bEndStream);
        } else if (bEndStream) {
            EndBody(*pStream);  // after trailers
        }
    }
    return 0;
}

void CHttp2Connection::EndHeaders(CHttp2Stream& stream, bool bBodyFollows) {
    stream.SetBodyFollows(bBodyFollows);
    CHttp2RequestBuilder& builder = *stream.Builder();
    switch (builder.Build(bBodyFollows, stream.Request())) {
        case CHttp2RequestBuilder::EOutcome::Ready:
            if (builder.ExpectsContinue()) {
                stream.SubmitContinue(m_pSession);
            }
            m_events.push_back({EEvent::Request, stream.Id(), {}});
            stream.SetCall(CHttp2Stream::ECall::Pending);
            ++m_nCallsInFlight;
            break;
        case CHttp2RequestBuilder::EOutcome::Answer:
            stream.AnswerItself(m_pSession, builder.AnswerStatus(), builder.AnswerFields());
            break;
        case CHttp2RequestBuilder::EOutcome::Malformed:
            nghttp2_submit_rst_stream(m_pSession, NGHTTP2_FLAG_NONE, stream.Id(),
                                      NGHTTP2_PROTOCOL_ERROR);
            break;
    }
    stream.DropBuilder();
}

void CHttp2Connection::EndBody(CHttp2Stream& stream) {
    stream.SetBodyEnded();
    if (stream.HasCall()) {
        m_events.push_back({EEvent::BodyEnd, stream.Id(), {}});
    }
}

void CHttp2Connection::StreamClosed(int32_t nStreamId) {
    CHttp2Stream* pStream = Find(nStreamId);
    if (pStream == nullptr) {
        return;
    }
    pStream->SetClosed();
    if (pStream->HasCall()) {
        // The call keeps the stream until it returns; it learns of the loss
        // unless both sides were through.
        if (!pStream->EndStreamSent() || !pStream->BodyEnded()) {
            m_events.push_back({EEvent::Reset, nStreamId, {}});
        }
        return;
    }
    const size_t nUnconsumed = pStream->TakeAllUnconsumed();
    if (nUnconsumed > 0) {
        nghttp2_session_consume_connection(m_pSession, nUnconsumed);
    }
    m_streams.erase(nStreamId);
}

void CHttp2Connection::FrameSent(const nghttp2_frame& frame) {
    if (frame.hd.type == NGHTTP2_RST_STREAM) {
        ++m_counts.nResetsSent;
    } else if (frame.hd.type == NGHTTP2_GOAWAY) {
        ++m_counts.nGoawaysSent;
    }
    if (frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA) {
        return;
    }
    CHttp2Stream* pStream = Find(frame.hd.stream_id);
    if (pStream == nullptr) {
        return;
    }
    if (frame.hd.type == NGHTTP2_HEADERS) {
        pStream->HeadSent(m_pSession);
    }
    if ((frame.hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
        return;
    }
    pStream->SetEndStreamSent();
    // The answer is through and no call reads the rest of the body.
    if (!pStream->BodyEnded() && !pStream->HasCall()) {
        nghttp2_submit_rst_stream(m_pSession, NGHTTP2_FLAG_NONE, pStream->Id(), NGHTTP2_NO_ERROR);
    }
}

CHttp2Stream* CHttp2Connection::Find(int32_t nStreamId) const {
    const auto it = m_streams.find(nStreamId);
    return it == m_streams.end() ? nullptr : it->second.get();
}

size_t CHttp2Connection::StreamQueueLimit() const {
    const size_t nShare = m_settings.nConnectionQueueLimit / std::max<size_t>(m_nCallsInFlight, 1);
    return std::min(m_settings.nStreamQueueLimit, std::max(nShare, kMinStreamQueue));
}

void CHttp2Connection::ReleaseCall(CHttp2Stream& stream) {
    --m_nCallsInFlight;
    m_nRefusedAtBound = 0;
    stream.SetCall(CHttp2Stream::ECall::Ended);
    const size_t nUnconsumed = stream.TakeAllUnconsumed();
    if (!stream.Closed()) {
        if (nUnconsumed > 0) {
            nghttp2_session_consume(m_pSession, stream.Id(), nUnconsumed);
        }
        return;
    }
    if (nUnconsumed > 0) {
        nghttp2_session_consume_connection(m_pSession, nUnconsumed);
    }
    m_streams.erase(stream.Id());
}

void CHttp2Connection::Fail(ssize_t nError) {
    m_bStopReading = true;
    if (nError == NGHTTP2_ERR_FLOODED || nError == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        m_bFatal = true;  // no HTTP/2 client, or one that reads nothing: nothing more to send
        return;
    }
    uint32_t dwCode = NGHTTP2_PROTOCOL_ERROR;
    // Debian's 1.52 has the bound of later releases: 8 CONTINUATION frames after a HEADERS.
    if (nError == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) {
        dwCode = NGHTTP2_ENHANCE_YOUR_CALM;
    } else if (nError == NGHTTP2_ERR_CALLBACK_FAILURE) {
        dwCode = m_dwTerminateCode != 0 ? m_dwTerminateCode : uint32_t{NGHTTP2_INTERNAL_ERROR};
    }
    nghttp2_session_terminate_session(m_pSession, dwCode);
}

void CHttp2Connection::Settle() {
    do {
        while (!m_events.empty()) {
            std::vector<SEvent> events;
            events.swap(m_events);
            for (const SEvent& event : events) {
                Deliver(event);
            }
        }
        Frame();
    } while (!m_events.empty());
    CheckEnd();
}

void CHttp2Connection::Deliver(const SEvent& event) {
    CHttp2Stream* pStream = Find(event.nStreamId);
    if (pStream == nullptr) {
        return;
    }
    const bool bRunning = pStream->Call() == CHttp2Stream::ECall::Running;
    // The owner may end the call and so the stream in any of these: nothing
    // of the stream is touched after it is called.
    switch (event.eEvent) {
        case EEvent::Request:
            if (pStream->Call() != CHttp2Stream::ECall::Pending) {
                break;
            }
            if (pStream->Closed()) {
                ReleaseCall(*pStream);  // reset before its call began: none is made
                break;
            }
            pStream->SetCall(CHttp2Stream::ECall::Running);
            m_owner.OnStreamRequest(event.nStreamId, pStream->Request(), pStream->BodyFollows());
            break;
        case EEvent::Body:
            if (bRunning) {
                m_owner.OnStreamBody(event.nStreamId, event.strData.data(), event.strData.size());
            }
            break;
        case EEvent::BodyEnd:
            if (bRunning) {
                m_owner.OnStreamBodyEnd(event.nStreamId);
            }
            break;
        case EEvent::Reset:
            if (bRunning && !pStream->ResetReported()) {
                pStream->SetResetReported();
                m_owner.OnStreamReset(event.nStreamId);
            }
            break;
        case EEvent::Writable:
            if (bRunning && !pStream->Closed()) {
                m_owner.OnStreamWritable(event.nStreamId);
            }
            break;
    }
}

void CHttp2Connection::Frame() {
    if (m_pSession == nullptr || m_bFatal) {
        return;
    }
    while (m_strOutput.size() - m_nOutputOffset < m_settings.nMaxOutput) {
        const uint8_t* pFrame = nullptr;
        const ssize_t nFramed = nghttp2_session_mem_send(m_pSession, &pFrame);
        if (nFramed < 0) {
            m_bFatal = true;
            break;
        }
        if (nFramed == 0) {
            break;
        }
        m_strOutput.append(reinterpret_cast<const char*>(pFrame), static_cast<size_t>(nFramed));
    }
}

void CHttp2Connection::CheckEnd() {
    if (m_pSession == nullptr) {
        return;
    }
    if (m_bFatal || (nghttp2_session_want_read(m_pSession) == 0 &&
                     nghttp2_session_want_write(m_pSession) == 0)) {
        m_bEnded = true;
    }
    if (!m_bEnded || m_bEndReported) {
        return;
    }
    m_bEndReported = true;
    std::vector<int32_t> running;
    for (const auto& [nStreamId, pStream] : m_streams) {
        if (pStream->Call() == CHttp2Stream::ECall::Running && !pStream->ResetReported() &&
            (!pStream->EndStreamSent() || !pStream->BodyEnded())) {
            running.push_back(nStreamId);
        }
    }
    for (const int32_t nStreamId : running) {
        CHttp2Stream* pStream = Find(nStreamId);
        if (pStream != nullptr && pStream->Call() == CHttp2Stream::ECall::Running) {
            pStream->SetResetReported();
            m_owner.OnStreamReset(nStreamId);
        }
    }
    m_owner.OnConnectionEnd();
}

}  // namespace host
