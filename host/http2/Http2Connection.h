// The HTTP/2 side of one client connection, bytes in and bytes out, no socket:
// nghttp2 does the framing, HPACK, flow control and stream states; each request
// goes to the owner as an SRequest, and the owner's HTTP/1.1 answer goes back as
// HEADERS and DATA. Used by one thread at a time (the connection's I/O thread).
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Http2Stream.h"
#include "Http2StreamOwner.h"

namespace host {

struct SHttp2Settings {
    // SETTINGS_MAX_CONCURRENT_STREAMS.
    uint32_t nMaxConcurrentStreams = 100;
    // Calls started and not yet returned, those of streams the client reset
    // among them: past it a new stream is refused (rapid reset).
    size_t nMaxCallsInFlight = 100;
    // SETTINGS_MAX_HEADER_LIST_SIZE, held to: a larger request is answered 431.
    uint32_t nMaxHeaderList = 16 * 1024;
    // SETTINGS_INITIAL_WINDOW_SIZE: request body bytes a stream may send ahead
    // of the owner's ConsumeBody. The connection's window is this for every stream.
    uint32_t nStreamWindow = 64 * 1024;
    // Answer bytes queued on a stream past which WriteResponse says Full.
    size_t nStreamQueueLimit = 64 * 1024;
    // Answer bytes queued on all streams together: with many calls running
    // each stream's share of it is the limit, down to kMinStreamQueue, since
    // the streams take turns on the socket and a few frames each keep it busy.
    size_t nConnectionQueueLimit = 256 * 1024;
    // Bytes framed ahead of what the socket took.
    size_t nMaxOutput = 64 * 1024;
};

// The frames that end a stream or the connection, each way, for the status page.
struct SHttp2Counts {
    uint64_t nResetsReceived = 0;
    uint64_t nResetsSent = 0;
    uint64_t nGoawaysReceived = 0;
    uint64_t nGoawaysSent = 0;
};

class CHttp2Connection {
public:
    enum class EWrite {
        Taken,  // write on
        Full,   // taken, but wait for OnStreamWritable before the next write
        Gone,   // the stream is reset or its answer was given up: end the call
    };

    explicit CHttp2Connection(IHttp2StreamOwner& owner, const SHttp2Settings& settings = {});
    ~CHttp2Connection();
    CHttp2Connection(const CHttp2Connection&) = delete;
    CHttp2Connection& operator=(const CHttp2Connection&) = delete;

    // Makes the session and frames the server's SETTINGS; false for want of memory.
    bool Start();

    // The client's bytes (the connection preface first). False once the
    // connection ends: send PendingOutput, then close.
    bool Receive(const char* pData, size_t nSize);
    std::string_view PendingOutput() const;
    void OutputSent(size_t nSize);
    // All of PendingOutput into strOut, in place of what it held, as if
    // sent; false when there was none.
    bool TakeOutput(std::string& strOut);
    bool Ended() const { return m_bEnded; }

    // A stream's answer as the extension writes it: HTTP/1.1 status line and
    // header lines, then a counted, chunked or until-the-end body.
    EWrite WriteResponse(int32_t nStreamId, const char* pData, size_t nSize);
    size_t QueuedResponse(int32_t nStreamId) const;
    // The owner has taken nSize body bytes of the stream: the client may send more.
    void ConsumeBody(int32_t nStreamId, size_t nSize);
    // The call returned. An answer that runs to the call's end ends; one never
    // written is answered 502; with bFailed, or cut short, the stream is reset
    // (502 before any head went).
    void EndCall(int32_t nStreamId, bool bFailed = false);
    // A graceful stop: GOAWAY with the last stream taken; those finish.
    void Shutdown();

    size_t CallsInFlight() const { return m_nCallsInFlight; }
    const SHttp2Counts& Counts() const { return m_counts; }

private:
    enum class EEvent { Request, Body, BodyEnd, Reset, Writable };
    struct SEvent {
        EEvent eEvent;
        int32_t nStreamId;
        std::string strData;
    };
    // Holds the connection entered while a public call runs, so the events it
    // causes are delivered and bytes framed once, by the outermost call.
    class CEntry {
    public:
        explicit CEntry(CHttp2Connection& connection) : m_connection(connection) {
            ++m_connection.m_nDepth;
        }
        ~CEntry() { --m_connection.m_nDepth; }
        CEntry(const CEntry&) = delete;
        CEntry& operator=(const CEntry&) = delete;
        bool Outermost() const { return m_connection.m_nDepth == 1; }

    private:
        CHttp2Connection& m_connection;
    };

    // nghttp2's callbacks; user data is the connection.
    static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* pHeader, void* pUser);
    static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* pFrame, void* pUser);
    static int OnHeader(nghttp2_session*, const nghttp2_frame* pFrame, const uint8_t* pName,
                        size_t nNameLength, const uint8_t* pValue, size_t nValueLength, uint8_t,
                        void* pUser);
    static int OnInvalidHeader(nghttp2_session*, const nghttp2_frame* pFrame, const uint8_t*,
                               size_t, const uint8_t*, size_t, uint8_t, void* pUser);
    static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* pFrame, void* pUser);
    static int OnDataChunk(nghttp2_session*, uint8_t, int32_t nStreamId, const uint8_t* pData,
                           size_t nSize, void* pUser);
    static int OnStreamClose(nghttp2_session*, int32_t nStreamId, uint32_t, void* pUser);
    static int OnFrameSend(nghttp2_session*, const nghttp2_frame* pFrame, void* pUser);
    static ssize_t ReadData(nghttp2_session*, int32_t, uint8_t* pBuffer, size_t nLength,
                            uint32_t* pFlags, nghttp2_data_source* pSource, void* pUser);
    static int SendData(nghttp2_session*, nghttp2_frame*, const uint8_t* pHeader, size_t nLength,
                        nghttp2_data_source* pSource, void* pUser);

    int BeginFrame(const nghttp2_frame_hd& header);
    int BeginStream(int32_t nStreamId);
    int FrameReceived(const nghttp2_frame& frame);
    void EndHeaders(CHttp2Stream& stream, bool bBodyFollows);
    void EndBody(CHttp2Stream& stream);
    void StreamClosed(int32_t nStreamId);
    void FrameSent(const nghttp2_frame& frame);

    CHttp2Stream* Find(int32_t nStreamId) const;
    size_t StreamQueueLimit() const;
    // The call is over: its slot and the body bytes it held are given back.
    void ReleaseCall(CHttp2Stream& stream);
    void Fail(ssize_t nError);
    // Delivers the events, frames output, again while events come; then tells
    // the owner once the connection has ended.
    void Settle();
    void Deliver(const SEvent& event);
    void Frame();
    void CheckEnd();

    IHttp2StreamOwner& m_owner;
    SHttp2Settings m_settings;
    nghttp2_session* m_pSession = nullptr;
    std::unordered_map<int32_t, std::unique_ptr<CHttp2Stream>> m_streams;
    std::vector<SEvent> m_events;
    std::string m_strOutput;
    size_t m_nOutputOffset = 0;
    size_t m_nCallsInFlight = 0;
    SHttp2Counts m_counts;
    // The highest stream the client opened, and the ranges of numbers it
    // skipped, which it may not open later (the last few).
    int64_t m_nHighestStream = -1;
    std::vector<std::pair<int64_t, int64_t>> m_skippedStreams;
    size_t m_nRefusedAtBound = 0;    // streams refused since a call last returned
    size_t m_nEmptyData = 0;         // DATA frames without a byte or END_STREAM in a row
    uint32_t m_dwTerminateCode = 0;  // GOAWAY code a callback asked for
    int m_nDepth = 0;
    bool m_bStopReading = false;
    bool m_bFatal = false;  // the session can frame nothing more
    bool m_bShutdown = false;
    bool m_bEnded = false;
    bool m_bEndReported = false;
};

}  // namespace host
