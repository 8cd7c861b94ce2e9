// What is given back off the request path: a spill file's blocks are freed
// by the reclaimer (its punches and its close), and a buffer that cannot keep
// its file says why in the error log.
#include "Reclaimer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "ErrorLog.h"
#include "SpillBuffer.h"

namespace host {
namespace {

bool IsOpen(int nFd) {
    return ::fcntl(nFd, F_GETFD) >= 0;
}

TEST(Reclaimer, ClosesHandedDescriptorsAndTrims) {
    CReclaimer reclaimer;
    int anPipe[2];
    ASSERT_EQ(::pipe(anPipe), 0);
    reclaimer.Close(anPipe[0]);
    reclaimer.TrimHeap();
    reclaimer.WaitIdle();
    EXPECT_FALSE(IsOpen(anPipe[0]));
    EXPECT_EQ(reclaimer.HeapTrims(), 1u);
    ::close(anPipe[1]);
}

// Descriptors the process opens next, to see whether one was closed.
int NextFd() {
    const int nFd = ::dup(0);
    ::close(nFd);
    return nFd;
}

TEST(Reclaimer, SpillFileDroppedOrReadBackIsClosedOffTheCaller) {
    // Never truncated in place, small or large: freeing blocks may wait for
    // the device (a file system mounted with "discard").
    struct SCase {
        const char* pszName;
        size_t nBytes;
        bool bReadBack;  // read whole before it is dropped
    };
    const SCase cases[] = {
        {"a large file dropped unread", 8u << 20, false},
        {"a small one dropped unread", 512u << 10, false},
        {"a file read back whole", 3u << 20, true},
    };
    for (const SCase& c : cases) {
        // The last case's file is closed by now.
        CReclaimer::Process().WaitIdle();
        CSpillBuffer buffer({CSpillBuffer::kBlock, nullptr, ::testing::TempDir()});
        const int nFileFd = NextFd();
        const std::string strData(c.nBytes, 'x');
        ASSERT_EQ(buffer.Append(strData.data(), strData.size()), strData.size()) << c.pszName;
        ASSERT_TRUE(IsOpen(nFileFd)) << c.pszName;
        ASSERT_GT(buffer.BytesInFile(), 0u) << c.pszName;
        if (c.bReadBack) {
            std::string strBack(strData.size(), '\0');
            ASSERT_EQ(buffer.Read(strBack.data(), strBack.size()), strData.size()) << c.pszName;
            EXPECT_EQ(strBack, strData) << c.pszName;
        } else {
            buffer.Clear();
        }
        CReclaimer::Process().WaitIdle();
        EXPECT_FALSE(IsOpen(nFileFd)) << c.pszName;
        // Spilling again works either way.
        ASSERT_EQ(buffer.Append(strData.data(), strData.size()), strData.size()) << c.pszName;
        EXPECT_GT(buffer.BytesInFile(), 0u) << c.pszName;
    }
}

// Blocks the file holds, in bytes.
long long Allocated(int nFd) {
    struct stat st {};
    return ::fstat(nFd, &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
}

int FileWith(size_t nBytes, char cFill) {
    const int nFd = ::open(::testing::TempDir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const std::string strData(nBytes, cFill);
    if (nFd >= 0 && ::write(nFd, strData.data(), strData.size()) != static_cast<ssize_t>(nBytes)) {
        ::close(nFd);
        return -1;
    }
    return nFd;
}

TEST(Reclaimer, PunchesAFileThroughADescriptorOfItsOwn) {
    constexpr size_t kMiB = 1u << 20;
    const int nFd = FileWith(4 * kMiB, 'a');
    ASSERT_GE(nFd, 0);
    if (::fallocate(nFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) != 0) {
        ::close(nFd);
        GTEST_SKIP() << "the test folder's file system punches no holes";
    }
    const long long nBefore = Allocated(nFd);
    CReclaimer reclaimer;
    const int nNextFd = NextFd();
    reclaimer.Discard(nFd, kMiB, 2 * kMiB);
    reclaimer.WaitIdle();
    EXPECT_LE(Allocated(nFd), nBefore - static_cast<long long>(2 * kMiB));
    EXPECT_TRUE(IsOpen(nFd));      // the file's own descriptor stays
    EXPECT_EQ(NextFd(), nNextFd);  // and the reclaimer's is closed
    char c = 0;
    EXPECT_EQ(::pread(nFd, &c, 1, static_cast<off_t>(3 * kMiB)), 1);
    EXPECT_EQ(c, 'a');

    // A file closed right after its punch was asked for: its number may come
    // back for the next file at once, and the punch must not reach that one.
    reclaimer.Discard(nFd, 0, 4 * kMiB);
    ::close(nFd);
    const int nNext = FileWith(4 * kMiB, 'b');
    ASSERT_GE(nNext, 0);
    const long long nNextBefore = Allocated(nNext);
    reclaimer.WaitIdle();
    EXPECT_EQ(Allocated(nNext), nNextBefore);
    ::close(nNext);
}

TEST(Reclaimer, FileThatCannotBeMadeIsReported) {
    const uint64_t nBefore = CErrorLog::Process().Count(EFailure::SpillFile);
    CSpillBuffer buffer({CSpillBuffer::kBlock, nullptr, "/nonexistent-spill-folder"});
    const std::string strData(4 * CSpillBuffer::kBlock, 'y');
    EXPECT_LT(buffer.Append(strData.data(), strData.size()), strData.size());
    EXPECT_EQ(CErrorLog::Process().Count(EFailure::SpillFile), nBefore + 1);
}

}  // namespace
}  // namespace host
