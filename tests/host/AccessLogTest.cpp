/*
 * Checks access log lines and how the log behaves when its file is renamed, reopened or swapped
 * for another target. One test compares formatted text directly. The others share a fixture that
 * makes a fresh folder, writes numbered or named request paths through the log, then parses the
 * files back into lists of paths. Which path ends up in which file, and in what order, shows where
 * the log was writing at each step.
 */
#include "AccessLog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace host {
namespace {

namespace fs = std::filesystem;

TEST(AccessLog, WritesCombinedFormatAndKeepsHostileFieldsInTheirQuotes) {
    SAccessRecord record;
    record.strRemoteAddress = "127.0.0.1";
    record.nTime = 0;
    record.strRequestLine = "GET /a?b=\"c\" HTTP/1.1";
    record.nStatus = 200;
    record.nBytes = 1234;
    record.strReferer = "";
    // The quote, the line break and the final backslash must come out as \", \x0a and \\. A raw
    // line break would start a second line that looks like a real entry, and a raw final backslash
    // would escape the field's closing quote.
    record.strUserAgent = "evil\"\n127.0.0.1 - - fake\\";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Time 0 prints as 01/Jan/1970 with +0000 because TZ was just set to UTC. That setting stays
    // in place for later tests in the same process.
    EXPECT_EQ(CAccessLog::Format(record),
              "127.0.0.1 - - [01/Jan/1970:00:00:00 +0000] \"GET /a?b=\\\"c\\\" HTTP/1.1\" 200 1234 "
              "\"-\" \"evil\\\"\\x0a127.0.0.1 - - fake\\\\\"\n");

    // A zero status and a zero byte count each print as a dash, as the empty referer does.
    record.nStatus = 0;
    record.nBytes = 0;
    EXPECT_NE(CAccessLog::Format(record).find("\" - - \"-\""), std::string::npos);
}

// A folder of its own per test, removed afterwards.
class AccessLogRotation : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the string holds the real folder name
        // afterwards.
        std::string strTemplate = (fs::temp_directory_path() / "accesslog-XXXXXX").string();
        ASSERT_NE(::mkdtemp(strTemplate.data()), nullptr);
        m_dir = strTemplate;
        m_strPath = (m_dir / "access.log").string();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    static void WriteLine(const CAccessLog& log, const std::string& strPath) {
        const std::string strRequestLine = "GET " + strPath + " HTTP/1.1";
        SAccessRecord record;
        record.strRemoteAddress = "127.0.0.1";
        record.nTime = std::time(nullptr);
        record.strRequestLine = strRequestLine;
        // Status 200, 10 bytes and the unset referer and user agent must match kTail in ParseLine,
        // or every line read back is rejected.
        record.nStatus = 200;
        record.nBytes = 10;
        log.Write(record);
    }

    // The request path of a whole line as WriteLine writes it; false for any
    // other line, such as a piece of a split one.
    static bool ParseLine(std::string_view strLine, std::string& strPath) {
        constexpr std::string_view kHead = "127.0.0.1 - - [";
        constexpr std::string_view kTail = " HTTP/1.1\" 200 10 \"-\" \"-\"";
        constexpr std::string_view kGet = "] \"GET ";
        if (!strLine.starts_with(kHead) || !strLine.ends_with(kTail)) {
            return false;
        }
        const size_t nGet = strLine.find(kGet);
        // With path /a and a 26-character time, nGet is 41, the path starts at 48, and a
        // 75-character line less the 25 of kTail gives nEnd 50, so two characters are taken.
        const size_t nEnd = strLine.size() - kTail.size();
        // Also rejects an empty path, and keeps the unsigned length below from wrapping around.
        if (nGet == std::string_view::npos || nGet + kGet.size() >= nEnd) {
            return false;
        }
        strPath = strLine.substr(nGet + kGet.size(), nEnd - nGet - kGet.size());
        // Two lines run together can still have the right head and tail, but the text between them
        // then contains spaces and quotes.
        return strPath.find_first_of(" \"") == std::string::npos;
    }

    // The request paths of a file's lines; a line not of the log's shape fails.
    static std::vector<std::string> Paths(const fs::path& file) {
        std::vector<std::string> paths;
        // A file that cannot be opened gives an empty list and no failure here; the caller's
        // comparison has to notice it.
        std::ifstream in(file);
        std::string strLine;
        std::string strPath;
        while (std::getline(in, strLine)) {
            if (ParseLine(strLine, strPath)) {
                paths.push_back(strPath);
            } else {
                ADD_FAILURE() << file << ": not a whole line: " << strLine;
            }
        }
        return paths;
    }

    fs::path m_dir;
    std::string m_strPath;
};

TEST_F(AccessLogRotation, ReopenAfterARenameWritesToTheNewFile) {
    CAccessLog log;
    ASSERT_TRUE(log.Open(m_strPath));
    WriteLine(log, "/before");
    fs::rename(m_strPath, m_strPath + ".1");
    WriteLine(log, "/between");  // still the renamed file, as nginx does until told
    ASSERT_TRUE(log.Reopen());
    WriteLine(log, "/after");
    EXPECT_EQ(Paths(m_strPath + ".1"), (std::vector<std::string>{"/before", "/between"}));
    EXPECT_EQ(Paths(m_strPath), (std::vector<std::string>{"/after"}));
}

TEST_F(AccessLogRotation, ReopenThatCannotOpenKeepsWritingToTheOldFile) {
    CAccessLog log;
    const fs::path sub = m_dir / "logs";
    fs::create_directory(sub);
    ASSERT_TRUE(log.Open((sub / "access.log").string()));
    fs::rename(sub, m_dir / "moved");  // the name's folder is gone
    // A failed reopen must leave the old descriptor open, since the next line is expected in the
    // moved file.
    EXPECT_FALSE(log.Reopen());
    WriteLine(log, "/kept");
    EXPECT_EQ(Paths(m_dir / "moved" / "access.log"), (std::vector<std::string>{"/kept"}));
}

TEST_F(AccessLogRotation, StandardOutputAndNoLogHaveNothingToReopen) {
    CAccessLog stdoutLog;
    ASSERT_TRUE(stdoutLog.Open("-"));
    EXPECT_TRUE(stdoutLog.Reopen());
    EXPECT_TRUE(stdoutLog.IsOn());
    CAccessLog offLog;
    ASSERT_TRUE(offLog.Open(""));
    EXPECT_TRUE(offLog.Reopen());
    EXPECT_FALSE(offLog.IsOn());
}

// Writers on many threads while the file is renamed and reopened again and
// again: every line is in exactly one file, whole.
TEST_F(AccessLogRotation, RotationsUnderConcurrentWritersLoseAndSplitNoLine) {
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 3000;
    constexpr int kRotations = 25;
    CAccessLog log;
    ASSERT_TRUE(log.Open(m_strPath));
    std::atomic<int> nRunning{kThreads};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLinesEach; ++i) {
                WriteLine(log, "/t" + std::to_string(t) + "/" + std::to_string(i));
            }
            --nRunning;
        });
    }
    int nRotated = 0;
    while (nRotated < kRotations && nRunning.load() > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        // The rename needs the live name to exist, so each Reopen must have created it again
        // before the next round.
        fs::rename(m_strPath, m_strPath + "." + std::to_string(++nRotated));
        ASSERT_TRUE(log.Reopen());
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_GE(nRotated, 5) << "the writers ended before the rotations could overlap them";

    // A multiset keeps duplicates, so a line written twice shows up in both the total of 24000 and
    // its own count.
    std::multiset<std::string> seen;
    for (int n = 0; n <= nRotated; ++n) {
        const std::string strFile = n == 0 ? m_strPath : m_strPath + "." + std::to_string(n);
        for (auto& strPath : Paths(strFile)) {
            seen.insert(strPath);
        }
    }
    EXPECT_EQ(seen.size(), size_t{kThreads} * kLinesEach);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLinesEach; ++i) {
            const std::string strPath = "/t" + std::to_string(t) + "/" + std::to_string(i);
            ASSERT_EQ(seen.count(strPath), 1u) << strPath;
        }
    }
}

// A reload's new targets one after another; a file that cannot be opened keeps
// the one before, and a rotation after a retarget reopens the new name.
TEST_F(AccessLogRotation, RetargetMovesTheLinesToTheNewTargetAndKeepsTheOldOnFailure) {
    const std::string strOther = (m_dir / "other.log").string();
    const std::string strMissing = (m_dir / "none" / "access.log").string();
    CAccessLog log;
    ASSERT_TRUE(log.Open(""));
    WriteLine(log, "/off");
    ASSERT_TRUE(log.Retarget(m_strPath));
    EXPECT_TRUE(log.IsOn());
    WriteLine(log, "/first");
    ASSERT_TRUE(log.Retarget(strOther));
    WriteLine(log, "/other");
    // The folder "none" is never created, so this open fails.
    EXPECT_FALSE(log.Retarget(strMissing));
    EXPECT_EQ(log.Target(), strOther);
    WriteLine(log, "/still-other");
    fs::rename(strOther, strOther + ".1");
    ASSERT_TRUE(log.Reopen());
    WriteLine(log, "/rotated");
    ASSERT_TRUE(log.Retarget(""));
    EXPECT_FALSE(log.IsOn());
    WriteLine(log, "/off-again");
    // Going back to the first file must append: /first is still expected ahead of /back.
    ASSERT_TRUE(log.Retarget(m_strPath));
    WriteLine(log, "/back");
    EXPECT_EQ(Paths(m_strPath), (std::vector<std::string>{"/first", "/back"}));
    EXPECT_EQ(Paths(strOther + ".1"), (std::vector<std::string>{"/other", "/still-other"}));
    EXPECT_EQ(Paths(strOther), (std::vector<std::string>{"/rotated"}));
}

}  // namespace
}  // namespace host
