// Reads the HTTP/1.1 answer an extension writes, with Beast's parser, into what
// an HTTP/2 stream carries: informational heads, the final head, body bytes
// with the chunked framing taken off, and where the answer ends.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace host {

struct SResponseHead {
    unsigned nStatus = 0;
    // Names in lower case; no connection-specific fields (RFC 9113 §8.2.2).
    std::vector<std::pair<std::string, std::string>> fields;
    bool bFinal = false;  // not a 1xx
    bool bBody = false;   // DATA follows: not HEAD, 204, 304 or a zero length
};

class CHttp2ResponseReader {
public:
    explicit CHttp2ResponseReader(bool bHeadRequest);
    ~CHttp2ResponseReader();
    CHttp2ResponseReader(const CHttp2ResponseReader&) = delete;
    CHttp2ResponseReader& operator=(const CHttp2ResponseReader&) = delete;

    // Takes answer bytes however they are split: heads are appended in order,
    // body bytes to strBody. False once the answer is malformed; bytes past a
    // complete answer are dropped.
    bool Feed(const char* pData, size_t nSize, std::vector<SResponseHead>& heads,
              std::string& strBody);
    // The call ended: true when that completes the answer (a body read to the
    // end of the call) or it was complete; false when it was cut short.
    bool Finish();

    bool HasFinalHead() const { return m_bFinalHead; }
    bool IsComplete() const { return m_bComplete; }

private:
    class CParser;

    size_t Run(const char* pData, size_t nSize, std::vector<SResponseHead>& heads,
               std::string& strBody);

    bool m_bHeadRequest;
    bool m_bFinalHead = false;
    bool m_bComplete = false;
    bool m_bFailed = false;
    std::unique_ptr<CParser> m_pParser;
    // Bytes the parser could not take yet: a head or chunk line in pieces.
    std::string m_strPending;
};

}  // namespace host
