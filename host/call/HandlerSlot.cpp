/*
 * Lends one fixed block to one taker at a time, guarded by an atomic flag that Give clears again.
 */
#include "HandlerSlot.h"

namespace host {

void* CHandlerSlot::Take() noexcept {
    return m_bTaken.exchange(true, std::memory_order_acq_rel) ? nullptr : m_memory;
}

bool CHandlerSlot::Give(void* pMemory) noexcept {
    if (pMemory != m_memory) {
        return false;
    }
    m_bTaken.store(false, std::memory_order_release);
    return true;
}

}  // namespace host
