// A first-in first-out byte buffer that keeps what fits its memory bound in
// blocks and the rest in an unlinked temporary file. Its front and back stay in
// memory and the middle goes to the file, in whole blocks: bytes that wait long
// cost disk, not memory, and are written and read back in few large calls.
// Not thread-safe: its owner locks.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MemoryBudget.h"
#include "TempFile.h"

namespace host {

// Blocks a buffer keeps for reuse once read, within its memory bound.
inline constexpr size_t kSpillSpareBlocks = 4;

// Blocks read back from a spill file at a time.
inline constexpr size_t kSpillRefillBlocks = 4;

struct SSpillSettings {
    size_t nMemoryLimit = 0;           // bytes in memory before the rest goes to a file
    CMemoryBudget* pBudget = nullptr;  // shared with other buffers; none when null
    std::string strTempFolder;         // where the file goes
};

class CSpillBuffer {
public:
    explicit CSpillBuffer(SSpillSettings settings);
    ~CSpillBuffer();
    CSpillBuffer(const CSpillBuffer&) = delete;
    CSpillBuffer& operator=(const CSpillBuffer&) = delete;

    // Keeps as many of the bytes as it can: all, unless a file was needed and
    // could not be made or written, or was not to be started (bMayStartFile
    // false). One block always fits, whatever the bounds.
    size_t Append(const char* pData, size_t nSize, bool bMayStartFile = true);

    // Up to nMaxParts pieces from the front, reading back from the file when
    // the front is empty; returns their bytes. The pieces stay valid until the
    // next Consume, across Appends.
    size_t Peek(iovec* pParts, size_t nMaxParts, size_t& nParts);
    void Consume(size_t nSize);
    // Peek, copy and Consume in one.
    size_t Read(void* pBuffer, size_t nSize);
    // Drops every byte. Pieces taken by Peek are gone with them.
    void Clear();

    uint64_t Size() const { return m_nSize; }
    // Appends go behind a file until it is read back whole.
    bool Spilling() const { return m_bSpilling; }
    uint64_t BytesInFile() const { return m_nFileWrite - m_nFileRead; }
    size_t MemoryHeld() const { return (m_nBlocks + m_spare.size()) * kBlock; }
    // A read back from the file failed: bytes are lost, and Peek gives none.
    bool Broken() const { return m_bBroken; }

    static constexpr size_t kBlock = kSpillBlockSize;

private:
    struct SBlock {
        std::unique_ptr<char[]> pData;
        size_t nBegin = 0;
        size_t nEnd = 0;
    };

    bool TakeMemory(bool bForce);
    void GiveMemory(size_t nBlocks);
    SBlock NewBlock();
    // Keeps a block read whole for reuse, or frees it.
    void Retire(SBlock block);
    // Gives a block's memory back, to the budget's pool where there is one.
    void Release(std::unique_ptr<char[]> pData);
    void ReleaseAll();
    bool AddBlock(bool bMayStartFile);
    bool FlushTail();
    void Refill();
    void Reset();

    SSpillSettings m_settings;
    // Bytes in order: the head blocks, the file's unread part, the tail blocks.
    // Vectors, which allocate nothing until used: a buffer per request.
    std::vector<SBlock> m_head;
    std::vector<SBlock> m_tail;
    // Blocks read whole, kept for the next appends: a buffer that is filled
    // on one thread and read on another would otherwise have the allocator
    // give pages back and fault them in again for every few blocks.
    std::vector<std::unique_ptr<char[]>> m_spare;
    bool m_bSpilling = false;  // appends go to the tail, behind the file
    CTempFile m_file;
    uint64_t m_nFileRead = 0;
    uint64_t m_nFileWrite = 0;
    uint64_t m_nFileDiscarded = 0;
    size_t m_nBlocks = 0;
    uint64_t m_nSize = 0;
    bool m_bBroken = false;
};

}  // namespace host
