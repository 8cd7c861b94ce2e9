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
#include "ConnectionHost.h"
#include "HostMetrics.h"
#include "HostOptions.h"
#include "IdleList.h"
#include "IoContexts.h"
#include "Listener.h"
#include "MemoryBudget.h"
#include "ModuleLoader.h"
#include "PushTimer.h"
#include "RequestReader.h"
#include "SessionServices.h"
#include "StatusListener.h"
#include "TlsContext.h"
#include "WorkerPool.h"

namespace host {

class CSession;

class CHostServer final : public CConnectionHost {
public:
    CHostServer(const SHostSettings& settings, CModuleLoader& module, CAccessLog& accessLog);
    ~CHostServer();
    CHostServer(const CHostServer&) = delete;
    CHostServer& operator=(const CHostServer&) = delete;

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

    // For the listeners (see CConnectionHost).
    size_t NextConnectionContext() override;
    boost::asio::io_context& ConnectionContext(size_t nIndex) override {
        return m_contexts.At(nIndex);
    }
    CIdleList& IdleList(size_t nIndex) override { return *m_idleLists[nIndex]; }
    size_t ConnectionCount() const override;
    bool EvictOldestIdle() override;
    void Register(const std::shared_ptr<CSession>& pSession) override;
    const SSessionServices& SessionServices() const override { return m_sessionServices; }

    CWorkerPool& Pool() { return m_pool; }
    const std::string& TempFolder() const { return m_strTempFolder; }
    // The status page's text: the counters and the state at this moment.
    std::string StatusPage() const;
    bool IsStopping() const { return m_bStopping.load(std::memory_order_acquire); }

private:
    SRequestLimits Limits() const;
    // Where a response that waits for its client is kept.
    SSpillSettings ResponseSpill();
    void Unregister(CSession* pSession);
    void ShutdownSessions();
    // Steps of Run.
    void WaitForSignals();
    void StartListeners();
    void StartIoThreads();
    void WaitForStop();
    void CloseListeners();
    bool WaitForRequestsInFlight();
    void StopIoThreads();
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
    // What sessions use of the above; before the contexts, which sessions die with.
    const SSessionServices m_sessionServices;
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
