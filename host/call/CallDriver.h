// What carries one extension call to its client (an HTTP/1.1 connection, an
// HTTP/2 stream), and what the call tells it at its end. Every function here
// runs on the driver's executor, the one the call was made with.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace host {

struct SCallOutcome {
    enum class EEnd {
        Sent,         // the extension's response left whole
        ClientGone,   // the client failed or went quiet: nothing more reaches it
        HostAnswers,  // nothing was written: the host answers nStatus in its place
        CutShort,     // an allocation failed after response bytes left: the response is broken
    };
    EEnd eEnd = EEnd::Sent;
    // Of the status line the extension wrote (0 when none); with HostAnswers,
    // the status to answer.
    unsigned nStatus = 0;
    uint64_t nBytesOut = 0;  // response bytes the extension wrote
    // With Sent: the extension asked to keep the connection and read its
    // whole body, so another request may follow.
    bool bMayKeep = false;
    // Body bytes the extension did not read (all of it came before the call).
    bool bBodyLeft = false;
    // The response's head says "Connection: close" (see CClientChannel::AskClose).
    bool bSaysClose = false;
    std::chrono::steady_clock::duration callTime{};  // inside HttpExtensionProc
    // Where an allocation failed, when one did: the call then ended alone.
    const char* pszOutOfMemory = nullptr;
    // The driver's EndOnWorker took this outcome already, and only its own
    // part on its executor is left.
    bool bTakenOnWorker = false;
};

class CCallDriver {
public:
    // Writes some of the pieces to the client, then CExtensionCall::OnSent
    // with how many bytes it took. The pieces stay valid until then; one
    // write at a time.
    virtual void SendSome(const iovec* pParts, size_t nParts) = 0;
    // The call is abandoned: the write running ends now, as failed.
    virtual void CancelIo() = 0;
    // The call is over: its response left or failed, and nothing of it runs
    // any more.
    virtual void OnCallDone(const SCallOutcome& outcome) = 0;
    // On the worker, as the call returns with its response sent whole by the
    // worker itself and the connection kept (eEnd Sent, bMayKeep): the driver
    // does what needs none of its executor (the counters, the access log) and
    // says whether the call may end there, with no hand-back; it then learns
    // of the end when it next asks (CExtensionCall::ClaimEnd). False:
    // OnCallDone as usual. The driver's executor runs meanwhile.
    virtual bool EndOnWorker(const SCallOutcome& /*outcome*/) { return false; }

protected:
    CCallDriver() = default;
    ~CCallDriver() = default;
    CCallDriver(const CCallDriver&) = default;
    CCallDriver& operator=(const CCallDriver&) = default;
};

}  // namespace host
