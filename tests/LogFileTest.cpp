// Log entries: one whole entry per call, even when many threads append.
#include "LogFile.h"

#include <gtest/gtest.h>

#include <thread>

#include "EntryLog.h"
#include "TestLogFolder.h"

namespace {
// Appends entries to log files in a test folder and reads them back, first from one thread and
// then from sixteen at once. Each thread's entries have a letter and a length of their own, so a
// mixed or cut entry shows up when the file is read.
TEST(LogFile, AppendsEntriesAndCreatesTheFile) {
    CTestLogFolder logs;
    const std::string strFile = logs.Path() + "/new.txt";
    CLogFile::AppendEntry(strFile.c_str(), "one");
    CLogFile::AppendEntry(strFile.c_str(), "");
    CLogFile::AppendEntry(strFile.c_str(), std::string(5000, 'l'));
    const std::vector<std::string> expected = {"one", "", std::string(5000, 'l')};
    EXPECT_EQ(CTestLogFolder::ReadEntries(strFile), expected);
}

TEST(LogFile, UnwritableFileDropsTheEntryQuietly) {
    CTestLogFolder logs;
    const std::string strFile = logs.Path() + "/no-such-folder/log.txt";
    // The call reports nothing, so the only evidence is that no entry can be read.
    CLogFile::AppendEntry(strFile.c_str(), "lost");
    EXPECT_TRUE(CTestLogFolder::ReadEntries(strFile).empty());
}

TEST(LogFile, ConcurrentEntriesLandWhole) {
    CTestLogFolder logs;
    constexpr int kThreads = 16;
    constexpr int kEntries = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Sizes on both sides of the stack-composed entry size.
            const std::string strEntry(static_cast<size_t>(100 + t * 60),
                                       static_cast<char>('a' + t));
            for (int i = 0; i < kEntries; ++i) {
                WriteEntryLog(strEntry);
            }
        });
    }
    // The file is read only after all writers have finished.
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<std::string> entries = logs.EntryLog();
    // 16 threads with 2000 entries each make 32000, so a lost or split entry already changes the
    // count.
    ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kEntries));
    for (const std::string& strEntry : entries) {
        ASSERT_FALSE(strEntry.empty());
        // The first letter names the writer and so the length: c gives 2 and 100 + 2 * 60 = 220
        // bytes.
        const int t = strEntry[0] - 'a';
        ASSERT_EQ(strEntry, std::string(static_cast<size_t>(100 + t * 60), strEntry[0]));
    }
}
}  // namespace
