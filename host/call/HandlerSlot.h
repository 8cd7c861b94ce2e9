// Memory set aside for one handler handed to an I/O thread at a time, so the
// hand-over itself cannot fail for want of memory: a worker's call that ends
// under memory pressure still gets its connection answered or closed.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace host {

class CHandlerSlot {
public:
    // Asio's operation around a session's handler: a few pointers beside the
    // handler's captures. Checked at compile time for each use.
    static constexpr size_t kSize = 256;

    CHandlerSlot() = default;
    CHandlerSlot(const CHandlerSlot&) = delete;
    CHandlerSlot& operator=(const CHandlerSlot&) = delete;

    // Handed to asio::post through a handler's get_allocator(). The slot
    // serves one allocation at a time; another while it is taken goes to the
    // heap, as Asio's own would.
    template <typename T>
    class CAllocator {
    public:
        using value_type = T;

        explicit CAllocator(CHandlerSlot& slot) noexcept : m_pSlot(&slot) {}
        template <typename U>
        CAllocator(const CAllocator<U>& other) noexcept : m_pSlot(other.Slot()) {}

        T* allocate(size_t nCount) {
            static_assert(sizeof(T) <= kSize && alignof(T) <= alignof(std::max_align_t),
                          "the handler outgrew its slot");
            if (nCount == 1) {
                if (void* pMemory = m_pSlot->Take()) {
                    return static_cast<T*>(pMemory);
                }
            }
            return static_cast<T*>(::operator new(nCount * sizeof(T)));
        }
        void deallocate(T* pMemory, size_t) noexcept {
            if (!m_pSlot->Give(pMemory)) {
                ::operator delete(pMemory);
            }
        }

        CHandlerSlot* Slot() const noexcept { return m_pSlot; }
        template <typename U>
        bool operator==(const CAllocator<U>& other) const noexcept {
            return m_pSlot == other.Slot();
        }
        template <typename U>
        bool operator!=(const CAllocator<U>& other) const noexcept {
            return m_pSlot != other.Slot();
        }

    private:
        CHandlerSlot* m_pSlot;
    };

    CAllocator<void> Allocator() noexcept { return CAllocator<void>(*this); }

    // The slot's memory, or null while it is taken.
    void* Take() noexcept;
    // False when pMemory is not the slot's.
    bool Give(void* pMemory) noexcept;
    bool Taken() const noexcept { return m_bTaken.load(std::memory_order_acquire); }

private:
    alignas(std::max_align_t) unsigned char m_memory[kSize];
    std::atomic<bool> m_bTaken{false};
};

}  // namespace host
