// Pushes the response bytes that client channels hold back once they have
// waited a bounded time, so a body that pauses mid-stream is not left waiting
// for more. One thread for the host, asleep while nothing is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

class CClientChannel;

class CPushTimer {
public:
    explicit CPushTimer(std::chrono::microseconds holdLimit);
    ~CPushTimer();
    CPushTimer(const CPushTimer&) = delete;
    CPushTimer& operator=(const CPushTimer&) = delete;

    // From now on the timer may push the channel: it must live, and its socket
    // stay open, until Remove returns. Both are for the channel's owner, one
    // thread at a time, and never while it holds the channel's lock.
    void Add(CClientChannel& channel);
    void Remove(CClientChannel& channel);

    // Steady-clock nanoseconds.
    static int64_t Now();

private:
    void Run();

    const int64_t m_nHoldLimitNs;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<CClientChannel*> m_channels;
    bool m_bStopping = false;
    std::thread m_thread;
};

}  // namespace host
