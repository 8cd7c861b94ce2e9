/*
 * Keeps waiting connections in a doubly linked list threaded through their own entries, so listing
 * and unlinking allocate nothing and take constant time. Enter appends at the young end,
 * TakeOldest removes from the old end, and one mutex guards links, marks and count.
 */
#include "IdleList.h"

namespace host {

void CIdleList::Enter(CEntry& entry, TimePoint tSince) {
    std::lock_guard lock(m_mutex);
    if (entry.m_bListed) {
        UnlinkLocked(entry);
    }
    // Order follows the calls, not tSince: an earlier time entered later still goes last.
    entry.m_tSince = tSince;
    entry.m_bListed = true;
    entry.m_pOlder = m_pYoungest;
    entry.m_pYounger = nullptr;
    if (m_pYoungest != nullptr) {
        m_pYoungest->m_pYounger = &entry;
    } else {
        m_pOldest = &entry;
    }
    m_pYoungest = &entry;
    ++m_nCount;
}

bool CIdleList::Leave(CEntry& entry) {
    std::lock_guard lock(m_mutex);
    if (entry.m_bListed) {
        UnlinkLocked(entry);
    }
    // Nothing clears the mark, so after an eviction this stays false even if the entry was listed
    // again.
    return !entry.m_bEvicted;
}

void CIdleList::UnlinkLocked(CEntry& entry) {
    // Taking A from A, B, C makes B the oldest, with no older neighbour.
    if (entry.m_pOlder != nullptr) {
        entry.m_pOlder->m_pYounger = entry.m_pYounger;
    } else {
        m_pOldest = entry.m_pYounger;
    }
    if (entry.m_pYounger != nullptr) {
        entry.m_pYounger->m_pOlder = entry.m_pOlder;
    } else {
        m_pYoungest = entry.m_pOlder;
    }
    entry.m_pOlder = nullptr;
    entry.m_pYounger = nullptr;
    entry.m_bListed = false;
    --m_nCount;
}

bool CIdleList::OldestSince(TimePoint& tSince) const {
    std::lock_guard lock(m_mutex);
    if (m_pOldest == nullptr) {
        return false;
    }
    tSince = m_pOldest->m_tSince;
    return true;
}

std::shared_ptr<CClientConnection> CIdleList::TakeOldest() {
    std::lock_guard lock(m_mutex);
    // Each pass unlinks one entry, so owners already gone are skipped and the loop ends.
    while (m_pOldest != nullptr) {
        CEntry& entry = *m_pOldest;
        UnlinkLocked(entry);
        entry.m_bEvicted = true;
        // Empty only for a connection that is being destroyed and waits to leave.
        if (auto pSession = entry.m_pOwner.lock()) {
            return pSession;
        }
    }
    return nullptr;
}

size_t CIdleList::Count() const {
    std::lock_guard lock(m_mutex);
    return m_nCount;
}

}  // namespace host
