// One client request as the host hands it to an extension.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace host {

struct SRequest {
    std::string strRequestLine;  // without its CR LF, for the access log
    std::string strMethod;
    std::string strPath;      // as the client sent it, not decoded
    std::string strQuery;     // without the "?"
    std::string strProtocol;  // "HTTP/1.1"
    std::string strAllRaw;    // header lines as the extension should see them
    std::vector<std::pair<std::string, std::string>> headers;  // the same lines, split
    std::string strContentType;
    uint64_t nBodyLength = 0;
    // Body bytes already received: the read-ahead of a counted body, or all of a
    // chunked one.
    std::string strBody;
    bool bKeepAlive = false;       // the client's request allows another one after it
    bool bExpectContinue = false;  // the client waits for 100 Continue before its body

    // The value of a header, the first one when repeated; empty when missing.
    std::string Header(const char* pszName) const;
};

}  // namespace host
