// What a worker inside an extension call sees of the client: response writes
// that go into the call's response buffer and request body reads from the
// body gathered before the call. The worker never touches the client's socket
// but to send what is due; the I/O thread moves the bytes when the buffer
// wakes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ChannelWake.h"
#include "PushTimer.h"
#include "RequestBody.h"
#include "ResponseBuffer.h"
#include "ResponseHead.h"

namespace host {

struct SChannelSettings {
    SSpillSettings response;
    uint64_t nResponseLimit = 0;  // response bytes that may wait, memory and file together
    std::chrono::microseconds writeTimeout{};
    // The client's socket, on which the worker may send what is due without
    // waiting; -1 leaves every send to the I/O thread.
    int nClientSocket = -1;
};

class CClientChannel {
public:
    // pBodyReceived: the body past the read-ahead (none when null). wake is
    // how the response buffer asks the I/O thread to drain it; it must
    // outlive the channel. With a push timer, response bytes are gathered
    // (see Write); without one, only the header block is held back.
    CClientChannel(const SChannelSettings& settings, std::unique_ptr<CSpillBuffer> pBodyReceived,
                   CChannelWake& wake, CPushTimer* pPushTimer = nullptr);
    ~CClientChannel();
    CClientChannel(const CClientChannel&) = delete;
    CClientChannel& operator=(const CClientChannel&) = delete;

    // Keeps every byte for the client, or fails once the client is known to be
    // gone. A held write (see HoldsWrite) waits until a gather is full, the
    // call ends or the push timer finds it waited past its limit: a small
    // response leaves in one send, a body written in many small blocks in
    // large ones.
    bool Write(const void* pData, size_t nSize);

    // Makes what Write held due now; false once the client is gone.
    bool Flush();

    // Up to nSize body bytes; 0 at the body's end, -1 on a failure.
    long Read(void* pBuffer, size_t nSize);

    // The worker's last step in the call: what is held is due (sent at once
    // where the socket takes it), and the push timer lets go of the channel.
    void EndCall();

    // What was written, for the call's outcome: the bytes Write kept, and the
    // status code of the status line they begin with (0 when none).
    uint64_t BytesWritten() const { return m_nBytesWritten; }
    unsigned StatusCode() const { return m_head.StatusCode(); }

    // The connection closes after this response (the host stops): a head that
    // ends from now on gets "Connection: close" unless it says so already.
    // Any thread.
    void AskClose() { m_bCloseAsked.store(true, std::memory_order_relaxed); }
    // The response's head said close, or was made to; after the call's end.
    bool SaysClose() const { return m_bAddedClose || m_head.SaysClose(); }

    // Body bytes the extension did not read.
    uint64_t UnreadBody() { return m_body.Unread(); }
    bool Failed() { return m_response.Failed() || m_body.Failed(); }

    // For the I/O thread.
    CResponseBuffer& Response() { return m_response; }
    CRequestBody& Body() { return m_body; }

private:
    void LeaveTimer();
    // A write that the head may end in.
    bool WriteHead(const char* pData, size_t nSize);
    // Into the response buffer, held or not as the write just seen may be.
    bool Append(const char* pData, size_t nSize);
    // Whether the write just seen may wait to be gathered with later ones.
    bool HoldsWrite() const;

    CPushTimer* m_pPushTimer;
    CPushTimer::SSlot m_timerSlot;

    CResponseHead m_head;
    uint64_t m_nBytesWritten = 0;
    std::atomic<bool> m_bCloseAsked{false};
    bool m_bAddedClose = false;
    // A CR that may begin the head's blank line, kept back by the worker so a
    // field may still go before it.
    bool m_bCrHeld = false;
    bool m_bToldClientWait = false;  // the pool knows the call waits for its client

    CResponseBuffer m_response;
    CRequestBody m_body;
};

}  // namespace host
