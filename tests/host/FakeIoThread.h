// Stands in for a session's I/O thread in tests of the client channel: it
// drains the response buffer into a string when woken, as fast as asked, or
// not at all while it plays a client that does not read.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "ClientChannel.h"

namespace host {

class CFakeIoThread : public CChannelWake {
public:
    CFakeIoThread() : m_thread([this] { Run(); }) {}
    ~CFakeIoThread() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStopping = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    CFakeIoThread(const CFakeIoThread&) = delete;
    CFakeIoThread& operator=(const CFakeIoThread&) = delete;

    // What a channel's buffers wake.
    CChannelWake& Wake() { return *this; }
    void WakeDrain() override {
        ++m_nDrainWakes;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bDrainDue = true;
        m_cv.notify_all();
    }

    // The channel to drain; before its first write.
    void Attach(CClientChannel* pChannel) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pChannel = pChannel;
        m_bDrainDue = false;
    }
    // The hand-back at the call's end: the I/O thread drains what is held.
    void CallReturned() {
        if (!m_pChannel->Response().TakeLastDrain())
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bDrainDue = true;
        m_cv.notify_all();
    }
    // Lets go of the channel, before it is destroyed; a write in flight is dropped.
    void Detach() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_pChannel = nullptr;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return !m_bBusy; });
    }
    // While paused, the write in flight does not complete: a client that stopped reading.
    void SetPaused(bool bPaused) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bPaused = bPaused;
        m_cv.notify_all();
    }
    // The client resets the connection at its next write.
    void FailNextWrite() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bFailNext = true;
    }
    // Time each write takes, as a slow client costs.
    void SetWriteDelay(std::chrono::microseconds delay) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_delay = delay;
    }

    // What the client got, once it stops changing for the given time or reaches the size.
    std::string Received(std::chrono::milliseconds quiet, size_t nUntil = SIZE_MAX) {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            const size_t nBefore = m_strReceived.size();
            if (nBefore >= nUntil)
                break;
            m_cv.wait_for(lock, quiet, [&] { return m_strReceived.size() != nBefore; });
            if (m_strReceived.size() == nBefore)
                break;
        }
        return m_strReceived;
    }
    std::string TakeReceived() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string str;
        str.swap(m_strReceived);
        return str;
    }

    unsigned DrainWakes() const { return m_nDrainWakes.load(); }

private:
    // The channel's calls into the buffer are made without this object's lock,
    // which its wake takes under the buffer's lock, as a post takes Asio's.
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [this] { return m_bStopping || (m_bDrainDue && m_pChannel); });
            if (m_bStopping)
                return;
            m_bDrainDue = false;
            m_bBusy = true;
            CResponseBuffer& response = m_pChannel->Response();
            for (;;) {
                iovec parts[kDrainParts];
                size_t nParts = 0;
                lock.unlock();
                const size_t nBytes = response.TakeForSend(parts, kDrainParts, nParts);
                lock.lock();
                if (nBytes == 0)
                    break;
                m_cv.wait(lock, [this] { return m_bStopping || !m_bPaused || !m_pChannel; });
                if (m_bStopping || !m_pChannel)
                    break;
                if (m_bFailNext) {
                    m_bFailNext = false;
                    lock.unlock();
                    response.SendFailed();
                    lock.lock();
                    break;
                }
                for (size_t i = 0; i < nParts; ++i)
                    m_strReceived.append(static_cast<const char*>(parts[i].iov_base),
                                         parts[i].iov_len);
                m_cv.notify_all();
                const auto delay = m_delay;
                lock.unlock();
                if (delay.count() > 0)
                    std::this_thread::sleep_for(delay);
                const bool bMore = response.Sent(nBytes);
                lock.lock();
                if (!bMore || !m_pChannel)
                    break;
            }
            m_bBusy = false;
            m_cv.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    CClientChannel* m_pChannel = nullptr;
    bool m_bStopping = false;
    bool m_bDrainDue = false;
    bool m_bPaused = false;
    bool m_bBusy = false;  // inside a drain of the channel
    bool m_bFailNext = false;
    std::chrono::microseconds m_delay{0};
    std::string m_strReceived;
    std::atomic<unsigned> m_nDrainWakes{0};
    std::thread m_thread;
};

}  // namespace host
