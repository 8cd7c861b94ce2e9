// The spilling byte buffer on its own: what stays in memory, what goes to the
// file, and that the bytes come back whole and in order.
#include "SpillBuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace host {
namespace {

constexpr size_t kBlock = CSpillBuffer::kBlock;

SSpillSettings Spill(size_t nMemory, CMemoryBudget* pBudget = nullptr,
                     std::string strFolder = ::testing::TempDir()) {
    return {nMemory, pBudget, std::move(strFolder)};
}

// A byte stream no shorter run of which repeats, so a lost or doubled piece shows.
std::string Pattern(size_t nFrom, size_t nSize) {
    std::string str(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i) {
        const size_t n = nFrom + i;
        str[i] = static_cast<char>((n * 2654435761u) >> 13);
    }
    return str;
}

TEST(SpillBuffer, KeepsOrderAcrossMemoryAndFileWhateverTheSizes) {
    struct SRow {
        const char* pszName;
        size_t nMemory;
        size_t nWrite;  // bytes per append
        size_t nRead;   // bytes per read between appends
        size_t nTotal;
        bool bSpills;
    };
    const SRow rows[] = {
        {"all in memory", 64 * kBlock, 1000, 700, 20 * kBlock, false},
        {"small writes, reads lag", 2 * kBlock, 1000, 300, 20 * kBlock, true},
        {"writes larger than a block", 2 * kBlock, 3 * kBlock + 17, 5000, 40 * kBlock, true},
        {"reads keep up", 2 * kBlock, 4096, 8192, 20 * kBlock, false},
        {"no memory bound at all", 0, 777, 100, 10 * kBlock, true},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        CSpillBuffer buffer(Spill(row.nMemory));
        std::string strOut;
        size_t nIn = 0;
        uint64_t nPeakFile = 0;
        size_t nPeakMemory = 0;
        while (nIn < row.nTotal) {
            const std::string strPiece = Pattern(nIn, std::min(row.nWrite, row.nTotal - nIn));
            ASSERT_EQ(buffer.Append(strPiece.data(), strPiece.size()), strPiece.size());
            nIn += strPiece.size();
            nPeakFile = std::max(nPeakFile, buffer.BytesInFile());
            nPeakMemory = std::max(nPeakMemory, buffer.MemoryHeld());
            std::string strRead(row.nRead, '\0');
            strRead.resize(buffer.Read(strRead.data(), strRead.size()));
            strOut += strRead;
            ASSERT_EQ(buffer.Size(), nIn - strOut.size());
        }
        std::string strRest(static_cast<size_t>(buffer.Size()), '\0');
        EXPECT_EQ(buffer.Read(strRest.data(), strRest.size()), strRest.size());
        strOut += strRest;
        EXPECT_EQ(buffer.Size(), 0u);
        EXPECT_TRUE(strOut == Pattern(0, row.nTotal));
        // The bound, a block being filled and the blocks read back from the file.
        EXPECT_LE(nPeakMemory, std::max(row.nMemory, kBlock) + (1 + kSpillRefillBlocks) * kBlock);
        EXPECT_EQ(nPeakFile > 0, row.bSpills);
        EXPECT_LE(buffer.MemoryHeld(), kSpillSpareBlocks * kBlock);  // kept for reuse
    }
}

TEST(SpillBuffer, PeekedPiecesStayPutWhileMoreIsAppended) {
    CSpillBuffer buffer(Spill(2 * kBlock));
    const std::string strFirst = Pattern(0, kBlock + 100);
    buffer.Append(strFirst.data(), strFirst.size());
    iovec parts[8];
    size_t nParts = 0;
    const size_t nPeeked = buffer.Peek(parts, 8, nParts);
    ASSERT_EQ(nPeeked, strFirst.size());
    // Enough to fill memory and spill: the peeked blocks must not move.
    const std::string strMore = Pattern(strFirst.size(), 10 * kBlock);
    ASSERT_EQ(buffer.Append(strMore.data(), strMore.size()), strMore.size());
    EXPECT_GT(buffer.BytesInFile(), 0u);
    std::string strSeen;
    for (size_t i = 0; i < nParts; ++i) {
        strSeen.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    }
    EXPECT_TRUE(strSeen == strFirst.substr(0, strSeen.size()));
    buffer.Consume(nPeeked);
    std::string strRest(static_cast<size_t>(buffer.Size()), '\0');
    buffer.Read(strRest.data(), strRest.size());
    EXPECT_TRUE(strFirst.substr(strSeen.size()) + strMore == strRest);
}

TEST(SpillBuffer, AnExhaustedBudgetSendsBytesToTheFile) {
    // Two buffers share three blocks; each may hold eight on its own.
    CMemoryBudget budget(3 * kBlock);
    auto pFirst = std::make_unique<CSpillBuffer>(Spill(8 * kBlock, &budget));
    auto pSecond = std::make_unique<CSpillBuffer>(Spill(8 * kBlock, &budget));
    CSpillBuffer& first = *pFirst;
    CSpillBuffer& second = *pSecond;
    const std::string strData = Pattern(0, 6 * kBlock);
    ASSERT_EQ(first.Append(strData.data(), strData.size()), strData.size());
    ASSERT_EQ(second.Append(strData.data(), strData.size()), strData.size());
    EXPECT_GT(second.BytesInFile(), 0u);
    // Past the budget only the blocks a buffer cannot do without: one in
    // front and one behind the file, each.
    EXPECT_LE(budget.Used(), 3 * kBlock + 2 * 2 * kBlock);
    for (CSpillBuffer* pBuffer : {&first, &second}) {
        std::string strOut(strData.size(), '\0');
        EXPECT_EQ(pBuffer->Read(strOut.data(), strOut.size()), strData.size());
        EXPECT_TRUE(strOut == strData);
    }
    pFirst.reset();
    pSecond.reset();
    EXPECT_EQ(budget.Used(), 0u);
}

TEST(SpillBuffer, WithoutAUsableFolderKeepsWhatFitsInMemoryOnly) {
    CSpillBuffer buffer(Spill(2 * kBlock, nullptr, "/nonexistent/folder"));
    const std::string strData = Pattern(0, 5 * kBlock);
    EXPECT_EQ(buffer.Append(strData.data(), strData.size()), 2 * kBlock);
    std::string strOut(kBlock, '\0');
    ASSERT_EQ(buffer.Read(strOut.data(), strOut.size()), kBlock);
    // Room again once bytes were read.
    EXPECT_EQ(buffer.Append(strData.data() + 2 * kBlock, kBlock), kBlock);
    EXPECT_EQ(buffer.Size(), 2 * kBlock);
}

TEST(SpillBuffer, ClearDropsEverythingAndStartsOver) {
    CMemoryBudget budget(1 << 20);
    CSpillBuffer buffer(Spill(kBlock, &budget));
    const std::string strData = Pattern(0, 4 * kBlock);
    buffer.Append(strData.data(), strData.size());
    EXPECT_GT(buffer.BytesInFile(), 0u);
    buffer.Clear();
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.BytesInFile(), 0u);
    EXPECT_EQ(budget.Used(), 0u);
    buffer.Append("abc", 3);
    char out[8];
    EXPECT_EQ(buffer.Read(out, sizeof out), 3u);
    EXPECT_EQ(std::string(out, 3), "abc");
}

}  // namespace
}  // namespace host
