// Pushes the response bytes that client channels hold back with MSG_MORE once
// they have waited a bounded time, so a body that pauses mid-stream is not left
// to the kernel's 200 ms ceiling. One thread for the host, asleep while nothing
// is held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

// A socket with bytes held back, as the push timer sees it.
struct SHeldSocket {
    int nFd = -1;
    // Steady-clock nanoseconds since the hold began; 0 while nothing is held.
    // Set by the writer after its send, cleared by whoever pushes.
    std::atomic<int64_t> nHeldSince{0};
    // The timer's own bookkeeping, under its lock.
    size_t nSlot = 0;
    bool bRegistered = false;
};

class CPushTimer {
public:
    explicit CPushTimer(std::chrono::microseconds holdLimit);
    ~CPushTimer();
    CPushTimer(const CPushTimer&) = delete;
    CPushTimer& operator=(const CPushTimer&) = delete;

    // From now on the timer may push the socket: its descriptor must stay open
    // until Remove returns. Both are for the socket's owner, one thread at a time.
    void Add(SHeldSocket& socket);
    void Remove(SHeldSocket& socket);

    // Pushes what MSG_MORE queued on the descriptor.
    static void Push(int nFd);
    static int64_t Now();

private:
    void Run();

    const int64_t m_nHoldLimitNs;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<SHeldSocket*> m_sockets;
    bool m_bStopping = false;
    std::thread m_thread;
};

}  // namespace host
