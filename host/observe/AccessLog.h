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

    // After a rotation renamed the file: opens its name again and puts the new file
    // under the descriptor writers use, so each line lands whole in the old file or
    // the new one. False, still writing to the old file, when the name cannot be
    // opened. Standard output and no log have nothing to reopen.
    bool Reopen();

    // Appends one line with a single write, so lines from several threads never mix.
    void Write(const SAccessRecord& record) const;

    bool IsOn() const { return m_nFd >= 0; }

    static std::string Format(const SAccessRecord& record);

private:
    // Never changes once open: a reopen swaps the file beneath it.
    int m_nFd = -1;
    bool m_bOwnFd = false;
    std::string m_strPath;
};

}  // namespace host
