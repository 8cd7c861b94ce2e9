// What a CHttp2Connection tells the one who runs its streams' calls. Every
// event comes from inside a call on the connection (Receive, OutputSent,
// WriteResponse, ...), never from inside nghttp2, so the owner may call the
// connection back from any of them; it must not destroy the connection there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Request.h"

namespace host {

class IHttp2StreamOwner {
public:
    // A request whose header block has come: start its call. The request stays
    // valid until EndCall; the owner may complete it before the call (a path
    // decoded, the length of a body it gathered). With bBodyFollows, body bytes come in
    // OnStreamBody and OnStreamBodyEnd closes them; each body byte is to be given back with
    // ConsumeBody once taken, or the client's window stays shut.
    virtual void OnStreamRequest(int32_t nStreamId, SRequest& request, bool bBodyFollows) = 0;
    virtual void OnStreamBody(int32_t nStreamId, const char* pData, size_t nSize) = 0;
    virtual void OnStreamBodyEnd(int32_t nStreamId) = 0;
    // The stream is gone (reset by the client or the connection ended) before its
    // answer or body was through: the call should end soon, and EndCall is still due.
    virtual void OnStreamReset(int32_t nStreamId) = 0;
    // A stream whose WriteResponse answered Full has room again.
    virtual void OnStreamWritable(int32_t nStreamId) = 0;
    // Nothing more is read: send PendingOutput, then close. The calls still
    // running get OnStreamReset first.
    virtual void OnConnectionEnd() = 0;

protected:
    ~IHttp2StreamOwner() = default;
};

}  // namespace host
