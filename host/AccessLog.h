// One line per request in the Combined Log Format, to a file or standard output.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace host {

struct SAccessRecord {
    std::string_view strRemoteAddress;
    std::time_t nTime = 0;
    std::string_view strRequestLine;  // as the client sent it
    unsigned nStatus = 0;             // 0 when no status line was written
    uint64_t nBytes = 0;              // everything written to the client
    std::string_view strReferer;
    std::string_view strUserAgent;
};

class CAccessLog {
public:
    CAccessLog() = default;
    ~CAccessLog();
    CAccessLog(const CAccessLog&) = delete;
    CAccessLog& operator=(const CAccessLog&) = delete;

    // "-" is standard output, "" turns the log off. False when the file cannot be
    // opened for appending.
    bool Open(const std::string& strTarget);

    // Appends one line with a single write, so lines from several threads never mix.
    void Write(const SAccessRecord& record) const;

    bool IsOn() const { return m_nFd >= 0; }

    static std::string Format(const SAccessRecord& record);

private:
    int m_nFd = -1;
    bool m_bOwnFd = false;
};

}  // namespace host
