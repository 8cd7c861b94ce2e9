// Makes the response bytes that client channels hold back due once they have
// waited a bounded time, so a body that pauses mid-stream is not left waiting
// for more: the channel then asks its I/O thread to send them. One thread for
// the host; it looks every half limit while bytes are held and sleeps until a
// channel begins a hold otherwise, so a long-lived stream that sends nothing
// costs no wake-ups.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

// Locks the push timer's list of channels is split over: each call joins it
// and leaves it once, on every worker, in the shard of its thread.
inline constexpr size_t kPushTimerShards = 16;

class CResponseBuffer;

class CPushTimer {
public:
    // A response's place in the timer's lists, kept beside the response by its
    // owner; only the timer reads or writes it.
    struct SSlot {
        size_t nShard = 0;
        size_t nIndex = 0;
        bool bRegistered = false;
    };

    explicit CPushTimer(std::chrono::microseconds holdLimit);
    ~CPushTimer();
    CPushTimer(const CPushTimer&) = delete;
    CPushTimer& operator=(const CPushTimer&) = delete;

    // From now on the timer may push the response: it and its slot must live
    // until Remove returns. Both are for the response's owner, one thread at a
    // time, and never while it holds the response's lock.
    void Add(CResponseBuffer& response, SSlot& slot);
    void Remove(SSlot& slot);

    // A registered channel began holding bytes. Under the channel's buffer lock.
    void HoldBegun();

private:
    void Run();

    // Channels come and go once per call on every worker: their list is
    // split so that those calls seldom meet on one lock.
    struct SEntry {
        CResponseBuffer* pResponse;
        SSlot* pSlot;
    };
    struct SShard {
        std::mutex mutex;
        std::vector<SEntry> entries;
    };

    const int64_t m_nHoldLimitNs;
    std::array<SShard, kPushTimerShards> m_shards;
    std::atomic<size_t> m_nNextShard{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bStopping = false;
    // The thread sleeps until woken: set before its last look, so a hold that
    // began after that look sees it and wakes the thread.
    std::atomic<bool> m_bDozing{false};
    bool m_bWoken = false;
    std::thread m_thread;
};

}  // namespace host
