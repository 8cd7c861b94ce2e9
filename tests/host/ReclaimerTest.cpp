// What is given back off the request path: a spill file dropped unread is
// closed by the reclaimer, and a buffer that cannot keep its file says why in
// the error log.
#include "Reclaimer.h"

#include <fcntl.h>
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

TEST(Reclaimer, SpillFileDroppedUnreadIsClosedOffTheCaller) {
    struct SCase {
        const char* pszName;
        size_t nBytes;
        bool bClosed;  // the file goes to the reclaimer; else it is truncated and kept
    };
    const SCase cases[] = {
        {"a large file dropped unread", 8u << 20, true},
        {"a small one is truncated in place", 512u << 10, false},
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
        buffer.Clear();
        CReclaimer::Process().WaitIdle();
        EXPECT_EQ(IsOpen(nFileFd), !c.bClosed) << c.pszName;
        // Spilling again works either way.
        ASSERT_EQ(buffer.Append(strData.data(), strData.size()), strData.size()) << c.pszName;
        EXPECT_GT(buffer.BytesInFile(), 0u) << c.pszName;
    }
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
