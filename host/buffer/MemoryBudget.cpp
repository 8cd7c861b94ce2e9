/*
 * Bounds bytes with an atomic counter and recycles blocks under a mutex; taking a block charges
 * nothing to the counter.
 */
#include "MemoryBudget.h"

namespace host {

// Free blocks the host keeps for reuse, of each kind (bodies, responses).
inline constexpr size_t kSpillPoolBlocks = 64;

std::unique_ptr<char[]> CMemoryBudget::NewBlock() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_free.empty()) {
            std::unique_ptr<char[]> pBlock = std::move(m_free.back());
            m_free.pop_back();
            return pBlock;
        }
    }
    return std::unique_ptr<char[]>(new char[kSpillBlockSize]);
}

void CMemoryBudget::FreeBlock(std::unique_ptr<char[]> pBlock) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A block beyond the 64 kept is freed with pBlock.
    if (m_free.size() < kSpillPoolBlocks) {
        m_free.push_back(std::move(pBlock));
    }
}

bool CMemoryBudget::TryTake(size_t n) {
    size_t nUsed = m_nUsed.load(std::memory_order_relaxed);
    do {
        // Testing n first keeps the subtraction from wrapping: with a limit of 100 and 90 used, 10
        // fits and 11 fails.
        if (n > m_nLimit || nUsed > m_nLimit - n) {
            return false;
        }
    } while (!m_nUsed.compare_exchange_weak(nUsed, nUsed + n, std::memory_order_relaxed));
    return true;
}

}  // namespace host
