// A back end for tests. Each connection is one end of a socket pair that the
// relay gets from Open(), so no port and no network are needed; Listen() also
// serves 127.0.0.1:8080, for the few tests of the real connect path.
//
// Every connection first reads one request (header block and Content-Length
// body) and records it, then plays the script, the way Chromium's tests play
// MockRead arrays: each Send is a piece that the relay has read whole before
// the next one goes out, so a response split into pieces meets the relay's
// reads at exactly those places, without waiting on the clock. When the script
// runs out the back end sends no more and reads what the relay still sends,
// until the relay closes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BackendConnector.h"

struct SBackendStep {
    enum class EKind { Send, Pause, Close, Reset, SkipRequest, AnswerAfterHead };
    EKind eKind;
    std::string strBytes;
    int nMilliseconds = 0;
};

SBackendStep Send(std::string strBytes);
// Waits, for tests about time: time-outs, requests that overlap.
SBackendStep Pause(int nMilliseconds);
// Drops the connection at once.
SBackendStep Close();
// Aborts the connection: the relay's next transfer fails, after what was sent.
SBackendStep Reset();
// As the first step: answer without waiting for the request.
SBackendStep SkipRequest();
// As the first step: answer once the header block is in, leaving the body
// unread, as a back end does that refuses an upload.
SBackendStep AnswerAfterHead();

class CScriptedBackend : public CBackendConnector {
public:
    explicit CScriptedBackend(std::vector<SBackendStep> script);
    ~CScriptedBackend() override;

    // The relay's end of a new connection. A script that answers without
    // reading, in one piece, is written at once and needs no thread.
    SOCKET Open() override;

    // Serves 127.0.0.1:8080 too. False when the port cannot be taken; Error()
    // says why.
    bool Listen();
    const std::string& Error() const { return m_strError; }

    // What each connection sent (the request, and anything after it until the
    // script ended), in the order connections began. On the port,
    // a connection that closes without sending a byte while a request is due
    // is left out of these counts: that is another program probing the port
    // (an isapi-host starting up in a test that runs alongside), not the relay.
    std::vector<std::string> Received();
    std::string LastReceived();
    size_t ConnectionCount();

    // Waits until n connections have finished their scripts.
    bool WaitForFinished(size_t nConnections, int nTimeoutMs = 5000);

    // Whether the relay had closed connection n (0-based) when its script ran
    // out; false for a script that ends in Close or Reset.
    bool RelayClosed(size_t nConnection, int nTimeoutMs = 5000);

private:
    struct SConnection;

    SConnection& AddConnection(int nSocket, bool bInMemory);
    bool PlaysAtOnce() const;
    void AcceptLoop();
    void Serve(SConnection& connection);
    void ReadRequest(SConnection& connection, bool bBodyToo);
    bool PlayStep(SConnection& connection, const SBackendStep& step, bool bAfterSend);
    void WaitUntilTaken(const SConnection& connection);
    void ResetConnection(SConnection& connection);
    void FinishAfterScript(SConnection& connection);
    // Connections written at once finish when asked about.
    void SettleAtOnce(int nWaitMs);
    bool WaitOrStop(int nMilliseconds);

    std::vector<SBackendStep> m_script;
    int m_nListen = -1;
    std::string m_strError;
    std::atomic<bool> m_bStop{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<SConnection>> m_connections;
    std::vector<std::thread> m_players;
    std::thread m_acceptor;
};
