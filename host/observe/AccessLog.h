// One line per request in the Combined Log Format, to a file or standard output.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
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

    // A reload's new target ("-", "" or a file), taken without a moment of no
    // log: a line being written meanwhile lands whole in the old target or the
    // new one. False, writing on to the old target, when the file cannot be
    // opened.
    bool Retarget(const std::string& strTarget);
    const std::string& Target() const { return m_strTarget; }

    // Appends one line with a single write, so lines from several threads never mix.
    void Write(const SAccessRecord& record) const;

    bool IsOn() const { return m_nFd.load(std::memory_order_acquire) >= 0; }

    static std::string Format(const SAccessRecord& record);

private:
    // What writers write to: the own descriptor, standard output or none. The
    // own descriptor is never closed while the log lives (a writer may hold its
    // number): a reopen or a new file is put beneath it.
    std::atomic<int> m_nFd{-1};
    int m_nOwnFd = -1;
    bool m_bToFile = false;
    std::string m_strPath;
    std::string m_strTarget;
    std::mutex m_mutex;  // a rotation's reopen beside a reload's retarget

    // Opens the file and puts it beneath the own descriptor (or makes that).
    bool PutFileBeneath(const std::string& strPath);
};

}  // namespace host
