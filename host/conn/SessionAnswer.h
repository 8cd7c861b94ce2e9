// The answers an HTTP/1.1 connection gets from the host itself, not from the
// extension: errors, refusals, OPTIONS *, 100 Continue. Beast's response,
// serialized.
#pragma once

#include <string>

#include "RequestReader.h"

namespace host {

class CSessionAnswer {
public:
    // The status line, the answer's own header lines, Content-Type and
    // Content-Length, and Connection: close unless it keeps the connection.
    // An error without a text of its own says what it is in a line of text.
    static std::string Build(const SHostAnswer& answer);
    static std::string Build(unsigned nStatus);
    // The interim answer to a client that waits before sending its body.
    static const std::string& Continue();

    static const char* ReasonPhrase(unsigned nStatus);
};

}  // namespace host
