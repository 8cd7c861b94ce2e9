// The front server: the listener, the sessions, the worker pool and the I/O
// threads, and the stop that lets requests in flight finish.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "AccessLog.h"
#include "HostMetrics.h"
#include "HostOptions.h"
#include "IdleList.h"
#include "IoContexts.h"
#include "Listener.h"
#include "MemoryBudget.h"
#include "ModuleLoader.h"
#include "PushTimer.h"
#include "RequestReader.h"
#include "StatusListener.h"
#include "TlsContext.h"
#include "WorkerPool.h"

namespace host {

class CSession;

class CServer {
public:
    CServer(const SHostSettings& settings, CModuleLoader& module, CAccessLog& accessLog);
    ~CServer();
    CServer(const CServer&) = delete;
    CServer& operator=(const CServer&) = delete;

    // Reads the TLS certificate and key, binds every listener and the status
    // page; false with a reason.
    bool Open(std::string& strError);
    struct SEndpoint {
        boost::asio::ip::tcp::endpoint endpoint;
        bool bTls = false;
    };
    std::vector<SEndpoint> Endpoints() const;
    // Where the status page listens; false when it is off.
    bool StatusEndpoint(boost::asio::ip::tcp::endpoint& endpoint) const;

    // Serves until SIGINT or SIGTERM or Stop(); SIGUSR1 reopens the access log,
    // SIGHUP reads the TLS certificate and key again. True when every request in
    // flight finished within the stop time-out; false leaves workers inside the
    // extension.
    bool Run();
    void Stop();

    // For sessions and the listener.
    boost::asio::io_context& IoContext() { return m_contexts.First(); }
    // Each I/O thread runs a context of its own, so a connection's events and
    // hand-backs are handled where epoll reported them, without a second thread
    // woken for it. Round robin; the listeners' thread only (they all run on
    // the first context). Gives an index into the contexts and their idle lists.
    size_t NextConnectionContext();
    boost::asio::io_context& ConnectionContext(size_t nIndex) { return m_contexts.At(nIndex); }
    CIdleList& IdleList(size_t nIndex) { return *m_idleLists[nIndex]; }
    // Asks the connection that has waited longest for a request, on any I/O
    // thread, to close, so a new client may take its place. False when no
    // connection waits.
    bool EvictOldestIdle();
    const SHostSettings& Settings() const { return m_settings; }
    SRequestLimits Limits() const;
    CWorkerPool& Pool() { return m_pool; }
    CPushTimer& PushTimer() { return m_pushTimer; }
    // Where a response that waits for its client is kept.
    SSpillSettings ResponseSpill();
    const std::string& TempFolder() const { return m_strTempFolder; }
    const CModuleLoader& Module() const { return m_module; }
    const CAccessLog& AccessLog() const { return m_accessLog; }
    // Counted on the I/O threads only (see CHostMetrics).
    CHostMetrics& Metrics() { return m_metrics; }
    // The status page's text: the counters and the state at this moment.
    std::string StatusPage() const;
    bool IsStopping() const { return m_bStopping.load(std::memory_order_acquire); }
    void Register(const std::shared_ptr<CSession>& pSession);
    void Unregister(CSession* pSession);
    size_t ConnectionCount() const;

private:
    void ShutdownSessions();
    void WaitForReopenSignal();
    void WaitForReloadSignal();

    const SHostSettings m_settings;
    CModuleLoader& m_module;
    CAccessLog& m_accessLog;
    CHostMetrics m_metrics;
    // With a TLS listener; before the listeners, which hand it to new connections.
    std::unique_ptr<CTlsContext> m_pTls;

    mutable std::mutex m_sessionsMutex;
    std::unordered_map<CSession*, std::weak_ptr<CSession>> m_sessions;

    // One per I/O context; before the contexts, since sessions leave them as they die.
    std::vector<std::unique_ptr<CIdleList>> m_idleLists;

    std::atomic<bool> m_bStopping{false};
    std::mutex m_stopMutex;
    std::condition_variable m_cvStop;

    // Before the sessions and the pool: they outlive every buffer.
    std::string m_strTempFolder;
    mutable CMemoryBudget m_bodyMemory;  // a counter any thread may move
    CMemoryBudget m_responseMemory;
    // Before the pool: it outlives every channel a worker still holds.
    CPushTimer m_pushTimer;
    CWorkerPool m_pool;
    // Declared after the registry: sessions that die with their I/O context
    // unregister. Before the listener and the signals, whose objects live on
    // the first context.
    CIoContexts m_contexts;
    size_t m_nNextContext = 0;
    std::vector<std::unique_ptr<CListener>> m_listeners;
    std::unique_ptr<CStatusListener> m_pStatusListener;
    boost::asio::signal_set m_signals;
    boost::asio::signal_set m_reopenSignals;
    boost::asio::signal_set m_reloadSignals;
    std::vector<std::thread> m_ioThreads;
};

}  // namespace host
