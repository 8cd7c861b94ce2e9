/*
 * Checks the error log's line format, its folding of repeated failures, its counts per cause, and
 * its reopening of a renamed file. Most tests report into a fixture whose clock moves only when
 * the test sets it, so the one-second limits can be hit to the millisecond without waiting. The
 * table-driven tests build a new fixture for each row, because a line written for one row would
 * make the next report of the same cause fold. The last test uses a real file instead.
 */
#include "ErrorLog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace host {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T12:00:00Z
const CErrorLog::Clock::time_point kStart{std::chrono::seconds(1714564800)};

// A log that writes into a list, on a clock the test moves.
struct SLogFixture {
    // Declared before the log, like the clock value, so both exist before the log's callbacks can
    // run and outlive it on destruction.
    std::vector<std::string> lines;
    CErrorLog::Clock::time_point tNow = kStart;
    // Both callbacks hold the fixture's address, so a fixture has to stay where it was built: a
    // copy's log would still write into the original's list.
    CErrorLog log{[this](const std::string& strLine) { lines.push_back(strLine); },
                  [this] { return tNow; }};
};

TEST(ErrorLog, LineFormat) {
    struct SCase {
        const char* pszName;
        EFailure eCause;
        int nErrno;
        std::string strWhat;
        std::chrono::milliseconds after;
        std::string strLine;
    };
    // An errno of 0 leaves out the system's text and the name in brackets. In the last row the
    // line feed and the carriage return each become a space, so "key\r" ends as "key " before the
    // entry's own line feed.
    const SCase cases[] = {
        {"errno text and name", EFailure::SpillFull, ENOSPC,
         "cannot write a temporary file in /tmp", 250ms,
         "2024-05-01T12:00:00.250Z isapi-host: spill_full: cannot write a temporary file in "
         "/tmp: No space left on device (ENOSPC)\n"},
        {"descriptor limit", EFailure::DescriptorLimit, EMFILE, "cannot accept a connection",
         1000ms,
         "2024-05-01T12:00:01.000Z isapi-host: descriptor_limit: cannot accept a connection: Too "
         "many open files (EMFILE)\n"},
        {"no errno", EFailure::ExtensionError, 0, "HSE_STATUS_ERROR for GET /x", 0ms,
         "2024-05-01T12:00:00.000Z isapi-host: extension_error: HSE_STATUS_ERROR for GET /x\n"},
        {"a line break in the text stays one line", EFailure::ReloadRefused, 0,
         "cannot read\nthe key\r", 999ms,
         "2024-05-01T12:00:00.999Z isapi-host: reload_refused: cannot read the key \n"},
    };
    for (const SCase& c : cases) {
        SLogFixture f;
        f.tNow = kStart + c.after;
        f.log.Report(c.eCause, c.nErrno, c.strWhat);
        // Stops the test here on a wrong count, since the next check reads the first element.
        ASSERT_EQ(f.lines.size(), 1u) << c.pszName;
        EXPECT_EQ(f.lines[0], c.strLine) << c.pszName;
        EXPECT_EQ(f.log.Count(c.eCause), 1u) << c.pszName;
    }
}

TEST(ErrorLog, EveryCauseHasItsOwnName) {
    std::vector<std::string> names;
    // The cast relies on the causes being numbered from 0 without gaps up to kFailureCauses.
    for (size_t i = 0; i < kFailureCauses; ++i) {
        const std::string strName = CErrorLog::CauseName(static_cast<EFailure>(i));
        EXPECT_NE(strName, "unknown");
        // Compares with each earlier name, so a name given to two causes fails at the second one.
        for (const std::string& strOther : names) {
            EXPECT_NE(strName, strOther);
        }
        names.push_back(strName);
    }
}

TEST(ErrorLog, RepeatsFoldToOneLineASecondPerCause) {
    // Each step: after how long since the start, which cause (F: Flush), and
    // the lines it writes (their text after the time and "isapi-host: ").
    struct SStep {
        std::chrono::milliseconds at;
        char cWhat;  // 's' spill_full "n", 'd' descriptor_limit "n", 'F' Flush
        // An empty list means that the step must write nothing.
        std::vector<std::string> lines;
    };
    struct SCase {
        const char* pszName;
        std::vector<SStep> steps;
        // Counts reports, not lines: folded repeats are included, and a flush adds nothing.
        uint64_t nSpill;
    };
    // The later substr(12) drops "spill_full: ", 12 characters, because a flushed line puts its
    // count between the cause and the text.
    const std::string strFull = "spill_full: w: No space left on device (ENOSPC)";
    // The limits are inclusive: a repeat at 999 ms folds, one at 1000 ms is written. A flushed
    // line starts a new second too: after the one at 1000 ms, the report at 1500 ms folds and is
    // told by the flush at 2000 ms. The flush at 2100 ms has nothing left to tell.
    const SCase cases[] = {
        {"a lone failure gets its line", {{0ms, 's', {strFull}}, {5000ms, 'F', {}}}, 1},
        {"repeats within the second fold into the next line",
         {{0ms, 's', {strFull}},
          {100ms, 's', {}},
          {900ms, 's', {}},
          {1000ms, 's', {strFull + "; 2 more like it since the last line"}}},
         4},
        {"a flush a second on tells what folded, with the latest text",
         {{0ms, 's', {strFull}},
          {300ms, 's', {}},
          {600ms, 'F', {}},
          {1000ms,
           'F',
           {"spill_full: 1 more like it since the last line, the latest: " + strFull.substr(12)}},
          {1500ms, 's', {}},
          {2000ms,
           'F',
           {"spill_full: 1 more like it since the last line, the latest: " + strFull.substr(12)}},
          {2100ms, 'F', {}}},
         3},
        {"causes fold apart",
         {{0ms, 's', {strFull}},
          {10ms, 'd', {"descriptor_limit: w: Too many open files (EMFILE)"}},
          {20ms, 's', {}},
          {30ms, 'd', {}},
          {1010ms,
           'd',
           {"descriptor_limit: w: Too many open files (EMFILE); 1 more like it since "
            "the last line"}},
          {1020ms,
           'F',
           {"spill_full: 1 more like it since the last line, the latest: " + strFull.substr(12)}}},
         2},
        {"a repeat just inside the second folds",
         {{0ms, 's', {strFull}},
          {999ms, 's', {}},
          {1000ms,
           'F',
           {"spill_full: 1 more like it since the last line, the latest: " + strFull.substr(12)}}},
         2},
    };
    for (const SCase& c : cases) {
        SLogFixture f;
        for (const SStep& step : c.steps) {
            // Leaves only this step's lines to compare; the log itself keeps its folding state
            // from step to step.
            f.lines.clear();
            f.tNow = kStart + step.at;
            if (step.cWhat == 'F') {
                f.log.Flush();
            } else {
                f.log.Report(step.cWhat == 's' ? EFailure::SpillFull : EFailure::DescriptorLimit,
                             step.cWhat == 's' ? ENOSPC : EMFILE, "w");
            }
            ASSERT_EQ(f.lines.size(), step.lines.size()) << c.pszName << " at " << step.at.count();
            for (size_t i = 0; i < step.lines.size(); ++i) {
                // "2024-05-01T12:00:00.000Z isapi-host: " is 37 characters.
                EXPECT_EQ(f.lines[i].substr(37), step.lines[i] + "\n")
                    << c.pszName << " at " << step.at.count();
            }
        }
        EXPECT_EQ(f.log.Count(EFailure::SpillFull), c.nSpill) << c.pszName;
    }
}

TEST(ErrorLog, RefusedReloadsNeverFold) {
    // Each answers an operator's SIGHUP.
    SLogFixture f;
    // Same cause and same text at 0, 10 and 20 ms: a cause that folds would give one line here,
    // not three.
    for (int i = 0; i < 3; ++i) {
        f.tNow = kStart + std::chrono::milliseconds(i * 10);
        f.log.Report(EFailure::ReloadRefused, 0, "cannot listen on 127.0.0.1:1");
    }
    EXPECT_EQ(f.lines.size(), 3u);
    EXPECT_TRUE(CErrorLog::Folds(EFailure::SpillFull));
    EXPECT_FALSE(CErrorLog::Folds(EFailure::ReloadRefused));
}

TEST(ErrorLog, BurstIsCountedWhole) {
    SLogFixture f;
    for (int i = 0; i < 1000; ++i) {
        // The last report falls at 999 * 500 us = 499.5 ms, so the whole burst lies within the
        // first line's second. One report is written and 999 fold, which the flush at 2 s tells in
        // the second line.
        f.tNow = kStart + std::chrono::microseconds(i * 500);
        f.log.Report(EFailure::Accept, ECONNABORTED, "cannot accept a connection");
    }
    f.tNow = kStart + 2s;
    f.log.Flush();
    ASSERT_EQ(f.lines.size(), 2u);
    EXPECT_NE(f.lines[1].find("999 more like it since the last line, the latest: cannot accept"),
              std::string::npos)
        << f.lines[1];
    EXPECT_EQ(f.log.Count(EFailure::Accept), 1000u);
    EXPECT_EQ(f.log.Counts()[static_cast<size_t>(EFailure::Accept)], 1000u);
    EXPECT_EQ(f.log.Count(EFailure::SpillFull), 0u);
}

TEST(ErrorLog, OpensAFileAndReopensItsName) {
    const std::string strPath = ::testing::TempDir() + "error-log-test.log";
    const std::string strRotated = strPath + ".1";
    // Text left by an earlier run could satisfy the searches below. The result is ignored because
    // the file is usually absent.
    std::remove(strPath.c_str());
    std::remove(strRotated.c_str());
    CErrorLog log;
    ASSERT_TRUE(log.Open(strPath));
    log.Report(EFailure::WorkerStart, EAGAIN, "first");
    // An open file follows its rename, so until Reopen the log would go on writing to the rotated
    // name.
    ASSERT_EQ(std::rename(strPath.c_str(), strRotated.c_str()), 0);
    ASSERT_TRUE(log.Reopen());
    // A different cause from the first report, so it cannot be folded into that one's second.
    log.Report(EFailure::OutOfMemory, ENOMEM, "second");
    // Gives an empty string when the file cannot be opened, which makes the searches below fail.
    auto read = [](const std::string& strFile) {
        std::string strText;
        if (FILE* pFile = std::fopen(strFile.c_str(), "r")) {
            char szBuffer[512];
            // A line longer than the buffer arrives in pieces, which the appending joins again.
            while (std::fgets(szBuffer, sizeof szBuffer, pFile) != nullptr) {
                strText += szBuffer;
            }
            std::fclose(pFile);
        }
        return strText;
    };
    // The log is still open here, so each entry must have reached the file by the time Report
    // returns, not wait in a buffer.
    EXPECT_NE(read(strRotated).find("worker_start: first: Resource temporarily unavailable"),
              std::string::npos);
    EXPECT_NE(read(strPath).find("out_of_memory: second: Cannot allocate memory (ENOMEM)"),
              std::string::npos);
    EXPECT_FALSE(log.Open("/nonexistent-folder/error.log"));
    std::remove(strPath.c_str());
    std::remove(strRotated.c_str());
}

}  // namespace
}  // namespace host
