/*
 * Queues bytes in order across three stretches: head blocks in memory, a temporary file, and tail
 * blocks behind it. Appends fill the head until memory runs out, then the tail, which is flushed
 * to the file when it can't grow. Peek hands out pieces of the head and, when that is empty,
 * refills it from the file, then from the tail. Consume drops what was used, so it takes no more
 * than the last Peek returned. Memory is counted apart from the arrays themselves, in m_nBlocks
 * and in the shared budget if there is one.
 */
#include "SpillBuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ErrorLog.h"

namespace host {

// Disk space of a spill file already read back is given back in steps this large.
inline constexpr uint64_t kSpillDiscardStep = 1024 * 1024;

namespace {

// A full folder is told apart: the operator's remedy differs.
void ReportFileFailure(int nError, const std::string& strWhat) {
    const bool bFull = nError == ENOSPC || nError == EDQUOT;
    CErrorLog::Process().Report(bFull ? EFailure::SpillFull : EFailure::SpillFile, nError, strWhat);
}

}  // namespace

CSpillBuffer::CSpillBuffer(SSpillSettings settings) : m_settings(std::move(settings)) {}

CSpillBuffer::~CSpillBuffer() {
    ReleaseAll();
}

// Hands back the array only; the budget's count is settled apart, by Give. Without a budget the
// array is freed when pData goes out of scope.
void CSpillBuffer::Release(std::unique_ptr<char[]> pData) {
    if (m_settings.pBudget != nullptr && pData) {
        m_settings.pBudget->FreeBlock(std::move(pData));
    }
}

void CSpillBuffer::ReleaseAll() {
    if (m_settings.pBudget != nullptr) {
        // Spares are still charged to the budget, so they are given back too: 3 blocks in use and
        // 2 spare give back 5. This has to come before the counts are cleared below.
        m_settings.pBudget->Give((m_nBlocks + m_spare.size()) * kBlock);
    }
    m_nBlocks = 0;
    for (std::vector<SBlock>* pBlocks : {&m_head, &m_tail}) {
        for (SBlock& block : *pBlocks) {
            Release(std::move(block.pData));
        }
        pBlocks->clear();
    }
    for (auto& pData : m_spare) {
        Release(std::move(pData));
    }
    m_spare.clear();
}

// Reserves one block in the counts; NewBlock must follow before the next call, since it is what
// removes the spare counted here. With bForce neither the buffer's limit nor the budget can
// refuse, which lets an empty stretch take its first block.
bool CSpillBuffer::TakeMemory(bool bForce) {
    if (!m_spare.empty()) {
        ++m_nBlocks;  // a spare block is counted already
        return true;
    }
    if (!bForce && (m_nBlocks + 1) * kBlock > m_settings.nMemoryLimit) {
        return false;
    }
    if (m_settings.pBudget != nullptr) {
        if (bForce) {
            m_settings.pBudget->Take(kBlock);
        } else if (!m_settings.pBudget->TryTake(kBlock)) {
            return false;
        }
    }
    ++m_nBlocks;
    return true;
}

void CSpillBuffer::GiveMemory(size_t nBlocks) {
    m_nBlocks -= nBlocks;
    if (m_settings.pBudget != nullptr) {
        m_settings.pBudget->Give(nBlocks * kBlock);
    }
}

CSpillBuffer::SBlock CSpillBuffer::NewBlock() {
    SBlock block;
    if (!m_spare.empty()) {
        block.pData = std::move(m_spare.back());
        m_spare.pop_back();
    } else {
        block.pData = m_settings.pBudget != nullptr ? m_settings.pBudget->NewBlock()
                                                    : std::unique_ptr<char[]>(new char[kBlock]);
    }
    return block;
}

// The block moves from in use to spare without touching the budget, as long as the total stays
// within the limit. With a limit of 4 blocks and 3 still in use, it is kept; with 4 still in use,
// after a forced block, it would be the fifth and is given back.
void CSpillBuffer::Retire(SBlock block) {
    --m_nBlocks;
    if (m_spare.size() < kSpillSpareBlocks &&
        (m_nBlocks + m_spare.size() + 1) * kBlock <= m_settings.nMemoryLimit) {
        m_spare.push_back(std::move(block.pData));
        return;
    }
    if (m_settings.pBudget != nullptr) {
        m_settings.pBudget->Give(kBlock);
    }
    Release(std::move(block.pData));
}

size_t CSpillBuffer::Append(const char* pData, size_t nSize, bool bMayStartFile) {
    size_t nDone = 0;
    while (nDone < nSize) {
        // Chosen anew on each pass, because AddBlock may start the spill and so move appends from
        // the head to the tail.
        std::vector<SBlock>& blocks = m_bSpilling ? m_tail : m_head;
        if (!blocks.empty() && blocks.back().nEnd < kBlock) {
            SBlock& block = blocks.back();
            const size_t nTake = std::min(nSize - nDone, kBlock - block.nEnd);
            std::memcpy(block.pData.get() + block.nEnd, pData + nDone, nTake);
            block.nEnd += nTake;
            nDone += nTake;
            continue;
        }
        if (!AddBlock(bMayStartFile)) {
            break;
        }
    }
    // Only the bytes stored are counted; on a short return the caller still owns the rest and may
    // offer it again.
    m_nSize += nDone;
    return nDone;
}

bool CSpillBuffer::AddBlock(bool bMayStartFile) {
    if (!m_bSpilling) {
        // The first block needs no permission: a buffer can always make progress.
        if (TakeMemory(m_head.empty() && m_tail.empty())) {
            m_head.push_back(NewBlock());
            return true;
        }
        // Append then returns short, and the caller can try again later with permission. Once a
        // spill has begun the flag no longer matters.
        if (!bMayStartFile) {
            return false;
        }
        if (!m_file.Open(m_settings.strTempFolder)) {
            ReportFileFailure(m_file.Error(),
                              "cannot create a temporary file in " + m_settings.strTempFolder);
            return false;
        }
        m_bSpilling = true;
    }
    // Behind the file, blocks fill in memory while the bounds allow, and at
    // least one does; when none may be added, the full ones go to the file.
    if (TakeMemory(m_tail.empty())) {
        m_tail.push_back(NewBlock());
        return true;
    }
    // With a limit of 4 blocks all held by the head, the tail gets a forced fifth. When that is
    // full it is written out and filled again, so memory stays at 5 blocks while the file grows.
    return FlushTail();
}

bool CSpillBuffer::FlushTail() {
    // Every tail block is full here: they go to the file in one call, and the
    // first is kept for the bytes that follow.
    std::vector<iovec> parts;
    parts.reserve(m_tail.size());
    for (SBlock& block : m_tail) {
        parts.push_back({block.pData.get(), block.nEnd});
    }
    // On failure neither the write offset nor the tail changes, so no byte is lost and a later
    // append tries the same write again.
    if (!m_file.WriteAt(m_nFileWrite, parts.data(), static_cast<int>(parts.size()))) {
        ReportFileFailure(m_file.Error(),
                          "cannot write a temporary file in " + m_settings.strTempFolder);
        return false;
    }
    // Only full blocks get here, so the file always holds a whole number of blocks.
    m_nFileWrite += m_tail.size() * kBlock;
    while (m_tail.size() > 1) {
        Retire(std::move(m_tail.back()));
        m_tail.pop_back();
    }
    m_tail.front().nEnd = 0;
    return true;
}

// Called with the head empty, so what is pushed here becomes the front of the queue.
void CSpillBuffer::Refill() {
    if (m_nFileRead < m_nFileWrite) {
        const uint64_t nInFile = m_nFileWrite - m_nFileRead;
        std::vector<iovec> parts;
        std::vector<SBlock> blocks;
        uint64_t nWanted = 0;
        // The first block is forced, so reading goes on even with memory used up; further ones are
        // taken only if the bounds allow. With 10 blocks in the file and room enough, three calls
        // read 4, 4 and 2.
        while (nWanted < nInFile && blocks.size() < kSpillRefillBlocks &&
               TakeMemory(blocks.empty())) {
            blocks.push_back(NewBlock());
            const size_t nPart = static_cast<size_t>(std::min<uint64_t>(kBlock, nInFile - nWanted));
            blocks.back().nEnd = nPart;
            parts.push_back({blocks.back().pData.get(), nPart});
            nWanted += nPart;
        }
        if (!m_file.ReadAt(m_nFileRead, parts.data(), static_cast<int>(parts.size()))) {
            ReportFileFailure(m_file.Error(),
                              "cannot read back a temporary file in " + m_settings.strTempFolder);
            m_bBroken = true;
            // These blocks never reached the head, so their count and their arrays are given back
            // here, not through Retire.
            GiveMemory(blocks.size());
            for (SBlock& block : blocks) {
                Release(std::move(block.pData));
            }
            return;
        }
        m_nFileRead += nWanted;
        for (SBlock& block : blocks) {
            m_head.push_back(std::move(block));
        }
        // The mark moves only when a step is due: with it at 0 and 1.25 MiB read, the whole 1.25
        // MiB is discarded at once.
        if (m_nFileRead - m_nFileDiscarded >= kSpillDiscardStep) {
            m_file.Discard(m_nFileDiscarded, m_nFileRead - m_nFileDiscarded);
            m_nFileDiscarded = m_nFileRead;
        }
        return;
    }
    if (m_bSpilling) {
        // The file is read whole: the tail comes next, and appends go to memory again.
        for (SBlock& block : m_tail) {
            m_head.push_back(std::move(block));
        }
        m_tail.clear();
        Reset();
    }
}

void CSpillBuffer::Reset() {
    m_bSpilling = false;
    // A file opened but never written stays open, and the next spill uses it again.
    if (m_nFileWrite > 0) {
        // Never truncated here: freeing its blocks may stall this thread, an
        // I/O thread as often as not, for as long as the device takes to
        // discard them. The reclaimer closes it; a later spill makes a new file.
        m_file.Close();
    }
    m_nFileRead = m_nFileWrite = m_nFileDiscarded = 0;
}

size_t CSpillBuffer::Peek(iovec* pParts, size_t nMaxParts, size_t& nParts) {
    nParts = 0;
    if (m_bBroken) {
        return 0;
    }
    if (m_head.empty()) {
        Refill();
    }
    size_t nBytes = 0;
    for (const SBlock& block : m_head) {
        if (nParts == nMaxParts) {
            break;
        }
        if (block.nEnd == block.nBegin) {
            continue;
        }
        // Points into the block's own array, which stays put when the vector of blocks grows; that
        // keeps the piece valid across appends.
        pParts[nParts++] = {block.pData.get() + block.nBegin, block.nEnd - block.nBegin};
        nBytes += block.nEnd - block.nBegin;
    }
    return nBytes;
}

void CSpillBuffer::Consume(size_t nSize) {
    m_nSize -= nSize;
    size_t nDone = 0;
    for (; nDone < m_head.size(); ++nDone) {
        SBlock& block = m_head[nDone];
        const size_t nTake = std::min(nSize, block.nEnd - block.nBegin);
        block.nBegin += nTake;
        nSize -= nTake;
        if (block.nBegin < block.nEnd) {
            break;
        }
        // A block read to its end is retired even if it was never filled, so the next append
        // starts another.
        Retire(std::move(block));
    }
    m_head.erase(m_head.begin(), m_head.begin() + static_cast<ptrdiff_t>(nDone));
    if (m_nSize == 0 && m_bSpilling) {
        for (SBlock& block : m_tail) {
            Retire(std::move(block));
        }
        m_tail.clear();
        Reset();
    }
}

void CSpillBuffer::Clear() {
    ReleaseAll();
    m_nSize = 0;
    Reset();
}

// Returns fewer bytes than asked when the buffer runs empty or a read back fails. For 10 bytes
// from pieces of 4 and 8, it copies 4 and 6 and consumes 10, leaving 2 in the second block.
size_t CSpillBuffer::Read(void* pBuffer, size_t nSize) {
    char* p = static_cast<char*>(pBuffer);
    size_t nDone = 0;
    while (nDone < nSize) {
        iovec parts[kSpillRefillBlocks];
        size_t nParts = 0;
        if (Peek(parts, kSpillRefillBlocks, nParts) == 0) {
            break;
        }
        size_t nTaken = 0;
        for (size_t i = 0; i < nParts && nDone < nSize; ++i) {
            const size_t nTake = std::min(parts[i].iov_len, nSize - nDone);
            std::memcpy(p + nDone, parts[i].iov_base, nTake);
            nDone += nTake;
            nTaken += nTake;
        }
        Consume(nTaken);
    }
    return nDone;
}

}  // namespace host
