// What a call's response buffer asks of the thread that moves its bytes to
// the client. Called from a worker or the push timer, under the buffer's own
// lock, so an implementation must only post.
#pragma once

namespace host {

class CChannelWake {
public:
    // Response bytes are due: drain them (CResponseBuffer::TakeForSend).
    virtual void WakeDrain() = 0;

protected:
    CChannelWake() = default;
    ~CChannelWake() = default;
    CChannelWake(const CChannelWake&) = default;
    CChannelWake& operator=(const CChannelWake&) = default;
};

}  // namespace host
