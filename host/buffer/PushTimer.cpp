#include "PushTimer.h"

#include "ResponseBuffer.h"

namespace host {

CPushTimer::CPushTimer(std::chrono::microseconds holdLimit)
    : m_nHoldLimitNs(std::chrono::duration_cast<std::chrono::nanoseconds>(holdLimit).count()),
      m_thread([this] { Run(); }) {}

CPushTimer::~CPushTimer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
    }
    m_cv.notify_one();
    m_thread.join();
}

// A slot's registration changes only here, called by its owner, so the owner
// reads it without the lock; its index moves under the shard's lock.
void CPushTimer::Add(CResponseBuffer& response, SSlot& slot) {
    if (slot.bRegistered) {
        return;
    }
    // A shard per writing thread, taken once: no counter all workers share.
    thread_local const size_t t_nShard = m_nNextShard.fetch_add(1, std::memory_order_relaxed);
    const size_t nShard = t_nShard % m_shards.size();
    SShard& shard = m_shards[nShard];
    std::lock_guard<std::mutex> lock(shard.mutex);
    slot.bRegistered = true;
    slot.nShard = nShard;
    slot.nIndex = shard.entries.size();
    shard.entries.push_back({&response, &slot});
}

void CPushTimer::Remove(SSlot& slot) {
    if (!slot.bRegistered) {
        return;
    }
    SShard& shard = m_shards[slot.nShard];
    std::lock_guard<std::mutex> lock(shard.mutex);
    slot.bRegistered = false;
    const SEntry last = shard.entries.back();
    shard.entries[slot.nIndex] = last;
    last.pSlot->nIndex = slot.nIndex;
    shard.entries.pop_back();
}

void CPushTimer::HoldBegun() {
    if (!m_bDozing.load()) {
        return;
    }
    // Under a channel's lock: safe, since the timer thread only ever tries
    // channel locks while it holds its own.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bWoken = true;
    m_cv.notify_one();
}

void CPushTimer::Run() {
    // Half the limit between looks: nothing waits much beyond the limit.
    const auto tick = std::chrono::nanoseconds(m_nHoldLimitNs / 2);
    std::unique_lock<std::mutex> lock(m_mutex);
    // Registered responses live while their shard's lock is held.
    const auto anyHeld = [this] {
        for (SShard& shard : m_shards) {
            std::lock_guard<std::mutex> shardLock(shard.mutex);
            for (const SEntry& entry : shard.entries) {
                if (entry.pResponse->MayHold()) {
                    return true;
                }
            }
        }
        return false;
    };
    for (;;) {
        m_bDozing.store(true);
        if (!anyHeld()) {
            m_cv.wait(lock, [this] { return m_bStopping || m_bWoken; });
        }
        m_bWoken = false;
        m_bDozing.store(false);
        for (;;) {
            if (m_bStopping) {
                return;
            }
            m_cv.wait_for(lock, tick, [this] { return m_bStopping; });
            if (m_bStopping) {
                return;
            }
            // Held at two looks in a row: held for half the limit at least
            // and a whole one at most, give or take a wake-up.
            bool bHeld = false;
            for (SShard& shard : m_shards) {
                std::lock_guard<std::mutex> shardLock(shard.mutex);
                for (const SEntry& entry : shard.entries) {
                    bHeld = entry.pResponse->PushIfHeldSinceLastLook() || bHeld;
                }
            }
            if (!bHeld) {
                break;
            }
        }
    }
}

}  // namespace host
