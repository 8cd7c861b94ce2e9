/*
 * Claims bytes against a shared limit in a lock-free loop.
 */
#include "MemoryBudget.h"

namespace host {

bool CMemoryBudget::TryTake(size_t n) {
    size_t nUsed = m_nUsed.load(std::memory_order_relaxed);
    do {
        // Written as a subtraction since nUsed + n could wrap.
        if (n > m_nLimit || nUsed > m_nLimit - n)
            return false;
    } while (!m_nUsed.compare_exchange_weak(nUsed, nUsed + n, std::memory_order_relaxed));
    return true;
}

}  // namespace host
