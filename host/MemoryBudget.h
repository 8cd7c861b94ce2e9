// A host-wide bound on bytes of one kind held in memory (request bodies, or
// responses waiting for their clients). Buffers that find it spent put their
// bytes in a file instead.
#pragma once

#include <atomic>
#include <cstddef>

namespace host {

class CMemoryBudget {
public:
    explicit CMemoryBudget(size_t nLimit) : m_nLimit(nLimit) {}
    CMemoryBudget(const CMemoryBudget&) = delete;
    CMemoryBudget& operator=(const CMemoryBudget&) = delete;

    // Takes n bytes when they fit; false leaves the budget as it was. Any thread.
    bool TryTake(size_t n);
    // Takes n bytes even past the limit, for the few a buffer cannot do without.
    void Take(size_t n) { m_nUsed.fetch_add(n, std::memory_order_relaxed); }
    void Give(size_t n) { m_nUsed.fetch_sub(n, std::memory_order_relaxed); }

    size_t Used() const { return m_nUsed.load(std::memory_order_relaxed); }
    size_t Limit() const { return m_nLimit; }

private:
    const size_t m_nLimit;
    std::atomic<size_t> m_nUsed{0};
};

}  // namespace host
