// A back end for tests on 127.0.0.1:8080. Every connection it accepts first
// reads one request (header block and Content-Length body) and records it,
// then plays a script of response pieces, pauses, closes and resets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SBackendStep {
    enum class EKind { Send, Pause, Close, Reset, SkipRequest };
    EKind eKind;
    std::string strBytes;
    int nMilliseconds = 0;
};

SBackendStep Send(std::string strBytes);
SBackendStep Pause(int nMilliseconds);
// Closes the connection (also done when the script runs out).
SBackendStep Close();
// Aborts the connection with a reset.
SBackendStep Reset();
// As the first step: answer without waiting for the request.
SBackendStep SkipRequest();

class CScriptedBackend {
public:
    explicit CScriptedBackend(std::vector<SBackendStep> script);
    ~CScriptedBackend();
    CScriptedBackend(const CScriptedBackend&) = delete;
    CScriptedBackend& operator=(const CScriptedBackend&) = delete;

    // False when port 8080 could not be taken; Error() says why.
    bool IsListening() const { return m_nListen >= 0; }
    const std::string& Error() const { return m_strError; }

    // What each connection sent, in the order connections were accepted. A
    // connection that closes without sending a byte while a request is due is
    // left out of these counts: that is another program probing the port (an
    // isapi-host starting up in a test that runs alongside), not the relay.
    std::vector<std::string> Received() const;
    std::string LastReceived() const;
    size_t ConnectionCount() const;

    // Waits until n connections have finished their scripts.
    bool WaitForFinished(size_t nConnections, int nTimeoutMs = 5000) const;

private:
    void AcceptLoop();
    void Serve(int nSocket, size_t nIndex);
    bool WaitOrStop(int nMilliseconds);

    std::vector<SBackendStep> m_script;
    int m_nListen = -1;
    std::string m_strError;
    std::atomic<bool> m_bStop{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_received;
    std::vector<bool> m_counted;  // the connection is one of ours, by the rule above
    std::vector<int> m_openSockets;
    size_t m_nFinished = 0;
    std::vector<std::thread> m_workers;
    std::thread m_acceptor;
};
