/*
 * Turns failure reports into dated lines on one descriptor and holds a flood of repeats down.
 * Report counts the failure, then under the mutex either writes a line or folds the report into
 * its cause's record. A later Report of that cause, or Flush, writes the folded number out and
 * clears it. Open and Reopen swap the descriptor under the same mutex, so no line is written to
 * one that is being closed.
 */
#include "ErrorLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace host {

namespace {

constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
constexpr mode_t kFileMode = 0640;

// Indexed by EFailure's value, so the order must follow the enum. The assertion below catches a
// missing or extra name, but not two that are swapped.
constexpr const char* kCauseNames[] = {"spill_full",     "spill_file",      "descriptor_limit",
                                       "accept",         "extension_error", "out_of_memory",
                                       "reload_refused", "worker_start",    "backend"};
static_assert(std::size(kCauseNames) == kFailureCauses);

size_t Index(EFailure eCause) {
    return static_cast<size_t>(eCause);
}

}  // namespace

CErrorLog::CErrorLog() : m_fnNow([] { return Clock::now(); }) {}

CErrorLog::CErrorLog(FnWrite fnWrite, FnNow fnNow)
    : m_fnWrite(std::move(fnWrite)), m_fnNow(std::move(fnNow)) {}

CErrorLog::~CErrorLog() {
    if (m_bOwnFd) {
        ::close(m_nFd);
    }
}

CErrorLog& CErrorLog::Process() {
    // Never destroyed: threads that outlive main's objects may still report.
    static CErrorLog* const s_pLog = new CErrorLog();
    return *s_pLog;
}

// The new file is opened before anything is given up, so a failure leaves the old target in use.
bool CErrorLog::Open(const std::string& strTarget) {
    int nFd = STDERR_FILENO;
    if (!strTarget.empty() && strTarget != "-") {
        nFd = ::open(strTarget.c_str(), kOpenFlags, kFileMode);
        if (nFd < 0) {
            return false;
        }
    }
    std::lock_guard lock(m_mutex);
    // Only a descriptor opened here is closed; standard error stays open for the rest of the
    // process.
    if (m_bOwnFd) {
        ::close(m_nFd);
    }
    m_nFd = nFd;
    m_bOwnFd = nFd != STDERR_FILENO;
    m_strPath = m_bOwnFd ? strTarget : std::string();
    return true;
}

bool CErrorLog::Reopen() {
    std::lock_guard lock(m_mutex);
    if (!m_bOwnFd) {
        return true;
    }
    const int nFd = ::open(m_strPath.c_str(), kOpenFlags, kFileMode);
    if (nFd < 0) {
        return false;
    }
    ::close(m_nFd);
    // The descriptor's number may change here, which works because writers read it only while
    // holding the mutex.
    m_nFd = nFd;
    return true;
}

bool CErrorLog::Folds(EFailure eCause) {
    // Each answers an operator's SIGHUP, to be seen.
    return eCause != EFailure::ReloadRefused;
}

const char* CErrorLog::CauseName(EFailure eCause) {
    return Index(eCause) < kFailureCauses ? kCauseNames[Index(eCause)] : "unknown";
}

std::string CErrorLog::ErrnoText(int nErrno) {
    std::string strText = std::strerror(nErrno);
    // glibc returns null for a number it has no name for; the text then stands alone.
    if (const char* pszName = ::strerrorname_np(nErrno)) {
        strText += std::string(" (") + pszName + ")";
    }
    return strText;
}

std::string CErrorLog::FormatLine(Clock::time_point tWhen, EFailure eCause,
                                  const std::string& strText) {
    // Milliseconds since the epoch, split into whole seconds and a rest: 1500 gives second 1 and
    // 500, printed as 1970-01-01T00:00:01.500Z, in UTC.
    const auto nMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(tWhen.time_since_epoch()).count();
    const std::time_t nSeconds = static_cast<std::time_t>(nMs / 1000);
    std::tm parts{};
    gmtime_r(&nSeconds, &parts);
    char szTime[80];
    std::snprintf(szTime, sizeof szTime, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min, parts.tm_sec, static_cast<int>(nMs % 1000));
    std::string strLine = szTime;
    strLine += " isapi-host: ";
    strLine += CauseName(eCause);
    strLine += ": ";
    // One line whatever the text holds.
    for (const char c : strText) {
        strLine += c == '\n' || c == '\r' ? ' ' : c;
    }
    strLine += '\n';
    return strLine;
}

std::string CErrorLog::FoldedText(const SCause& cause) {
    return std::to_string(cause.nFolded) + " more like it since the last line";
}

// The caller holds m_mutex. A short write goes on from where it stopped; an error other than EINTR
// drops the rest of the line, and the caller is not told.
void CErrorLog::WriteLocked(const std::string& strLine) {
    if (m_fnWrite) {
        m_fnWrite(strLine);
        return;
    }
    // One write a line, so lines of several threads never mix.
    size_t nDone = 0;
    while (nDone < strLine.size()) {
        const ssize_t n = ::write(m_nFd, strLine.data() + nDone, strLine.size() - nDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        nDone += static_cast<size_t>(n);
    }
}

void CErrorLog::Report(EFailure eCause, int nErrno, const std::string& strWhat) {
    if (Index(eCause) >= kFailureCauses) {
        return;
    }
    // Counted before the folding decision and outside the lock, so folded reports count too.
    m_anCounts[Index(eCause)].fetch_add(1, std::memory_order_relaxed);
    std::string strText = nErrno != 0 ? strWhat + ": " + ErrnoText(nErrno) : strWhat;
    const Clock::time_point tNow = m_fnNow();
    std::lock_guard lock(m_mutex);
    SCause& cause = m_causes[Index(eCause)];
    // The second runs from the last line written, not the last report, so a steady stream still
    // gets its line. With reports at 0, 0.3, 0.6 and 1.2 s, the first is written, two fold, and
    // the fourth ends in "; 2 more like it since the last line".
    if (Folds(eCause) && cause.bWritten && tNow - cause.tLastLine < kFoldInterval) {
        ++cause.nFolded;
        cause.strLastText = std::move(strText);
        return;
    }
    if (cause.nFolded > 0) {
        strText += "; " + FoldedText(cause);
    }
    WriteLocked(FormatLine(tNow, eCause, strText));
    cause.tLastLine = tNow;
    cause.bWritten = true;
    cause.nFolded = 0;
    cause.strLastText.clear();
}

void CErrorLog::ReportOutOfMemory(const char* pszStep, const char* pszOutcome) noexcept {
    // Building the text allocates and may itself throw; the fallback passes on the pieces without
    // building a string.
    try {
        Report(EFailure::OutOfMemory, ENOMEM,
               std::string("in a request: ") + pszStep + "; " + pszOutcome);
    } catch (...) {
        std::fputs("isapi-host: out_of_memory: in a request: ", stderr);
        std::fputs(pszStep, stderr);
        std::fputs("; ", stderr);
        std::fputs(pszOutcome, stderr);
        std::fputs("\n", stderr);
    }
}

void CErrorLog::Flush() {
    const Clock::time_point tNow = m_fnNow();
    std::lock_guard lock(m_mutex);
    for (size_t i = 0; i < kFailureCauses; ++i) {
        SCause& cause = m_causes[i];
        if (cause.nFolded == 0 || tNow - cause.tLastLine < kFoldInterval) {
            continue;
        }
        WriteLocked(FormatLine(tNow, static_cast<EFailure>(i),
                               FoldedText(cause) + ", the latest: " + cause.strLastText));
        // The summary counts as the cause's last line, so a repeat within the next second folds
        // again.
        cause.tLastLine = tNow;
        cause.nFolded = 0;
        cause.strLastText.clear();
    }
}

uint64_t CErrorLog::Count(EFailure eCause) const {
    return Index(eCause) < kFailureCauses
               ? m_anCounts[Index(eCause)].load(std::memory_order_relaxed)
               : 0;
}

// Each counter is read by itself, so reports arriving meanwhile may show in some counts and not in
// others.
std::array<uint64_t, kFailureCauses> CErrorLog::Counts() const {
    std::array<uint64_t, kFailureCauses> counts{};
    for (size_t i = 0; i < kFailureCauses; ++i) {
        counts[i] = m_anCounts[i].load(std::memory_order_relaxed);
    }
    return counts;
}

}  // namespace host
