// Gives resources back off the I/O threads and workers: the blocks of
// temporary files, freed when a file closes or a part already read back is
// punched out (tens of milliseconds for a gigabyte on a disk file system, and
// far longer where the file system discards each freed extent on the device
// as it goes, as one mounted with "discard" does), and the free pages the C
// library keeps after a flood of connections (malloc_trim). One small thread,
// started at the first use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
    // Punches the range out of the file soon, on the reclaimer's thread,
    // through a descriptor of its own; nothing when it cannot.
    void Discard(int nFd, uint64_t nOffset, uint64_t nLength);
    // Hands the heap's free pages back to the system soon.
    void TrimHeap();
    // Waits until everything handed over so far is done: for tests.
    void WaitIdle();

    size_t HeapTrims() const;

private:
    // A descriptor to close, after punching the range out when nLength > 0.
    struct SJob {
        int nFd = -1;
        uint64_t nOffset = 0;
        uint64_t nLength = 0;
    };

    // False when the job is not queued and is the caller's to do.
    bool Queue(const SJob& job);
    static void Do(const SJob& job);
    void Run();
    // Under m_mutex: the thread is running, or cannot be started.
    bool StartLocked();

    mutable std::mutex m_mutex;
    std::condition_variable m_cvWork;
    std::condition_variable m_cvIdle;
    std::vector<SJob> m_jobs;
    bool m_bTrim = false;
    bool m_bBusy = false;
    bool m_bStopping = false;
    bool m_bStarted = false;
    size_t m_nTrims = 0;
    std::thread m_thread;
};

}  // namespace host
