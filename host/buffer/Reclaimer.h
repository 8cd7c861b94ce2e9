// Gives resources back off the I/O threads and workers: the descriptors of
// temporary files, whose close frees every block a large spill left (tens of
// milliseconds for a gigabyte on a disk file system), and the free pages the
// C library keeps after a flood of connections (malloc_trim). One small
// thread, started at the first use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

class CReclaimer {
public:
    // The process's reclaimer; never destroyed, so a file closed at exit still
    // finds it.
    static CReclaimer& Process();

    CReclaimer() = default;
    ~CReclaimer();
    CReclaimer(const CReclaimer&) = delete;
    CReclaimer& operator=(const CReclaimer&) = delete;

    // Closes the descriptor soon, on the reclaimer's thread; at once when
    // that thread cannot be had.
    void Close(int nFd);
    // Hands the heap's free pages back to the system soon.
    void TrimHeap();
    // Waits until everything handed over so far is done: for tests.
    void WaitIdle();

    size_t HeapTrims() const;

private:
    void Run();
    // Under m_mutex: the thread is running, or cannot be started.
    bool StartLocked();

    mutable std::mutex m_mutex;
    std::condition_variable m_cvWork;
    std::condition_variable m_cvIdle;
    std::vector<int> m_fds;
    bool m_bTrim = false;
    bool m_bBusy = false;
    bool m_bStopping = false;
    bool m_bStarted = false;
    size_t m_nTrims = 0;
    std::thread m_thread;
};

}  // namespace host
