// The host's error log: one line per failure with its time, cause and errno
// text, to standard error (the journal under the service) or a file. Repeats
// of a cause fold: at most one line per cause a second, and the next line of
// that cause, or Flush a second on, says how many were folded (but for causes
// an operator's action brings, see Folds). Every failure
// is counted by cause for the status page, folded or not.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace host {

enum class EFailure : unsigned {
    SpillFull,        // a temporary file found its folder full (ENOSPC, EDQUOT)
    SpillFile,        // a temporary file could not be made or written otherwise
    DescriptorLimit,  // accept met the descriptor limit (EMFILE, ENFILE)
    Accept,           // accept failed otherwise
    ExtensionError,   // HttpExtensionProc returned HSE_STATUS_ERROR
    OutOfMemory,      // an allocation failed
    ReloadRefused,    // SIGHUP: the certificate and key could not be read again
    WorkerStart,      // a worker thread could not be started
    Backend,          // an extension answered 5xx and told why (HSE_APPEND_LOG_PARAMETER)
    Count,
};

inline constexpr size_t kFailureCauses = static_cast<size_t>(EFailure::Count);

class CErrorLog {
public:
    using Clock = std::chrono::system_clock;
    using FnNow = std::function<Clock::time_point()>;
    using FnWrite = std::function<void(const std::string& strLine)>;

    // Standard error.
    CErrorLog();
    // Lines to fnWrite, time from fnNow: for tests.
    CErrorLog(FnWrite fnWrite, FnNow fnNow);
    ~CErrorLog();
    CErrorLog(const CErrorLog&) = delete;
    CErrorLog& operator=(const CErrorLog&) = delete;

    // The process's log, which every part of the host reports into; standard
    // error until main opens the file.
    static CErrorLog& Process();

    // "" or "-" is standard error; else the file, for appending. False (still
    // on the old target) when it cannot be opened.
    bool Open(const std::string& strTarget);
    // After a rotation renamed the file: its name again. False when it cannot.
    bool Reopen();

    // One failure: strWhat says what failed ("cannot write a temporary file in
    // /tmp"); nErrno, when not 0, adds its text. Any thread.
    void Report(EFailure eCause, int nErrno, const std::string& strWhat);
    // An allocation failed in a request at pszStep, and pszOutcome is what the
    // client got. Never throws: when even the line cannot be made, its pieces
    // go to standard error as they are.
    void ReportOutOfMemory(const char* pszStep, const char* pszOutcome) noexcept;
    // Lines for repeats folded more than a second ago that no later line told.
    void Flush();

    uint64_t Count(EFailure eCause) const;
    std::array<uint64_t, kFailureCauses> Counts() const;

    // Whether repeats of the cause fold: not those an operator's action
    // brings, one at a time (a refused reload).
    static bool Folds(EFailure eCause);
    // The cause as the log and the status page name it ("spill_full").
    static const char* CauseName(EFailure eCause);
    // "No space left on device (ENOSPC)".
    static std::string ErrnoText(int nErrno);
    // One line as written, with its newline.
    static std::string FormatLine(Clock::time_point tWhen, EFailure eCause,
                                  const std::string& strText);

    // Lines of one cause at most this often.
    static constexpr std::chrono::seconds kFoldInterval{1};

private:
    struct SCause {
        Clock::time_point tLastLine{};  // when its last line was written
        bool bWritten = false;          // a line was written at all
        uint64_t nFolded = 0;           // since the last line
        std::string strLastText;        // the last folded one's text
    };

    void WriteLocked(const std::string& strLine);
    // The folded count, for a line that tells it.
    static std::string FoldedText(const SCause& cause);

    FnWrite m_fnWrite;  // tests only
    FnNow m_fnNow;
    mutable std::mutex m_mutex;
    int m_nFd = 2;
    bool m_bOwnFd = false;
    std::string m_strPath;
    std::array<SCause, kFailureCauses> m_causes{};
    std::array<std::atomic<uint64_t>, kFailureCauses> m_anCounts{};
};

}  // namespace host
