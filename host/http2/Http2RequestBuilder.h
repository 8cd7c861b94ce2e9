// Gathers the fields of an HTTP/2 request's header block, as nghttp2 passes
// them (already held to RFC 9113's field and pseudo-header rules), into the
// SRequest an extension is handed: an HTTP/1.1 header block with Host first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Request.h"

namespace host {

class CHttp2RequestBuilder {
public:
    enum class EOutcome {
        Ready,      // the request can go to the extension
        Answer,     // the host answers AnswerStatus() itself
        Malformed,  // a stream error (PROTOCOL_ERROR)
    };

    // nMaxHeaderList: RFC 9113's size of the header list (names, values and
    // 32 bytes a field) past which the request is answered 431.
    explicit CHttp2RequestBuilder(size_t nMaxHeaderList);

    void AddField(std::string_view strName, std::string_view strValue);
    // bBodyFollows: the HEADERS frame did not end the stream.
    EOutcome Build(bool bBodyFollows, SRequest& request);

    unsigned AnswerStatus() const { return m_nAnswerStatus; }
    // Header lines of the host's own answer, each with its CR LF.
    const std::string& AnswerFields() const { return m_strAnswerFields; }
    // The client waits for 100 Continue before its body.
    bool ExpectsContinue() const { return m_bExpectContinue; }

private:
    EOutcome Answer(unsigned nStatus);
    // Steps of Build, each an outcome other than Ready or Ready.
    EOutcome CheckTarget();
    EOutcome TakeHost();
    EOutcome CheckExpect(bool bBodyFollows);
    // False for a Content-Length that is not one number.
    bool BuildRequest(bool bBodyFollows, SRequest& request) const;

    size_t m_nMaxHeaderList;
    size_t m_nListSize = 0;
    bool m_bTooLarge = false;
    bool m_bMalformed = false;
    std::string m_strMethod;
    std::string m_strPath;
    std::string m_strAuthority;
    bool m_bAuthority = false;
    std::string m_strHost;                                      // what the Host line carries
    std::vector<std::pair<std::string, std::string>> m_fields;  // regular fields, in order
    unsigned m_nAnswerStatus = 0;
    std::string m_strAnswerFields;
    bool m_bExpectContinue = false;
};

}  // namespace host
