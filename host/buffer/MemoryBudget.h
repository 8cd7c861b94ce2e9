// A host-wide bound on bytes of one kind held in memory (request bodies, or
// responses waiting for their clients), and the free blocks of that kind.
// Buffers that find the bound spent put their bytes in a file instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace host {

// Bodies and responses that wait are kept in blocks of this size, and a file
// takes whole blocks: few large writes when a buffer spills.
inline constexpr size_t kSpillBlockSize = 16 * 1024;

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

    // Blocks of kSpillBlockSize, reused across buffers and threads: blocks a
    // worker fills and an I/O thread frees would otherwise have the allocator
    // give pages back and fault them in again for every response.
    std::unique_ptr<char[]> NewBlock();
    void FreeBlock(std::unique_ptr<char[]> pBlock);

private:
    const size_t m_nLimit;
    std::atomic<size_t> m_nUsed{0};
    std::mutex m_mutex;
    std::vector<std::unique_ptr<char[]>> m_free;
};

}  // namespace host
