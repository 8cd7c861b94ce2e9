// One client request as the host hands it to an extension.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace host {

// How the host hands a request to the extension (--presentation).
enum class EPresentation {
    Raw,      // the path as sent; a chunked upload as a counted body
    Windows,  // as the Windows web server: the path decoded, a chunked upload of unknown length
};

// The Allow header of the host's own answer to OPTIONS *, over either
// protocol: the methods clients use that the host hands to an extension. The
// back end decides per resource.
inline constexpr const char* kOptionsAllowedMethods =
    "GET, HEAD, POST, PUT, DELETE, OPTIONS, PATCH";

struct SRequest {
    std::string strRequestLine;  // without its CR LF, for the access log
    std::string strMethod;
    // The path the extension gets: as sent, or percent-decoded in the Windows
    // presentation.
    std::string strPath;
    std::string strQuery;         // without the "?", never decoded
    std::string strUnencodedUrl;  // path and query as sent, the "?" kept when sent
    std::string strProtocol;      // "HTTP/1.1"
    std::string strAllRaw;        // header lines as the extension should see them
    std::vector<std::pair<std::string, std::string>> headers;  // the same lines, split
    std::string strContentType;
    uint64_t nBodyLength = 0;
    // Body bytes already received: the read-ahead of a counted body, or all of a
    // chunked one.
    std::string strBody;
    bool bKeepAlive = false;       // the client's request allows another one after it
    bool bExpectContinue = false;  // the client waits for 100 Continue before its body
    // A chunked upload handed on as the Windows server does: no length, the
    // client's Transfer-Encoding line kept, ReadClient to the body's end.
    bool bUnknownLength = false;

    // The value of a header, the first one when repeated; empty when missing.
    std::string Header(const char* pszName) const;
};

}  // namespace host
