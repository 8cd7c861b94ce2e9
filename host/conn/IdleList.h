// The connections of one I/O thread that wait for a request's first byte,
// kept-alive or new, oldest first. At the connection limit the listener closes
// the oldest waiting connection of all threads to admit a new client.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

namespace host {

class CClientConnection;

class CIdleList {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A connection's place in the list: a member of it, read and
    // written under the list's lock once the owner is set.
    class CEntry {
    public:
        // Once, before the first Enter.
        void SetOwner(std::weak_ptr<CClientConnection> pOwner) { m_pOwner = std::move(pOwner); }

    private:
        friend class CIdleList;
        CEntry* m_pOlder = nullptr;
        CEntry* m_pYounger = nullptr;
        bool m_bListed = false;
        bool m_bEvicted = false;
        TimePoint m_tSince;
        std::weak_ptr<CClientConnection> m_pOwner;
    };

    CIdleList() = default;
    CIdleList(const CIdleList&) = delete;
    CIdleList& operator=(const CIdleList&) = delete;

    // The connection waits for a request from tSince on.
    void Enter(CEntry& entry, TimePoint tSince);
    // It stopped waiting, or closes. False when it was taken for eviction
    // first: it must close without serving what came.
    bool Leave(CEntry& entry);

    // Since when the oldest has waited; false when nobody waits.
    bool OldestSince(TimePoint& tSince) const;
    // The oldest waiting connection, taken off the list and marked evicted; empty
    // when none waits. The caller asks it to close.
    std::shared_ptr<CClientConnection> TakeOldest();

    size_t Count() const;

private:
    void UnlinkLocked(CEntry& entry);

    mutable std::mutex m_mutex;
    CEntry* m_pOldest = nullptr;
    CEntry* m_pYoungest = nullptr;
    size_t m_nCount = 0;
};

}  // namespace host
