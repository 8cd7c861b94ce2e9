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
#include <functional>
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
#include "InheritedSockets.h"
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

class CClientConnection;

class CHostServer final : public CConnectionHost {
public:
    // inherited: listening sockets handed over at the start (socket
    // activation); each serves the listener bound to its address.
    // module: loaded, GetExtensionVersion accepted; the server unloads it
    // (and those a reload loads) once the last call of each has ended.
    CHostServer(const SHostSettings& settings, std::unique_ptr<CModuleLoader> pModule,
                CAccessLog& accessLog, CInheritedSockets inherited = {});
    ~CHostServer();
    CHostServer(const CHostServer&) = delete;
    CHostServer& operator=(const CHostServer&) = delete;

    // Reads the TLS certificate and key, binds every listener (or takes its
    // inherited socket) and the status page; false with a reason.
    bool Open(std::string& strError);
    // Reads the settings anew for a reload, as the start read them (the file
    // and the flags); false when they are refused, the faults told on
    // standard error.
    using FnReadSettings = std::function<bool(SHostSettings& settings)>;
    void SetSettingsSource(FnReadSettings fnRead) { m_fnReadSettings = std::move(fnRead); }
    struct SEndpoint {
        boost::asio::ip::tcp::endpoint endpoint;
        bool bTls = false;
    };
    std::vector<SEndpoint> Endpoints() const;
    // Where the status page listens; false when it is off.
    bool StatusEndpoint(boost::asio::ip::tcp::endpoint& endpoint) const;

    // Serves until SIGINT or SIGTERM or Stop(); SIGUSR1 reopens the access log,
    // SIGHUP reloads the settings (see Reload). True when every request in
    // flight finished within the stop time-out; false leaves workers inside the
    // extension.
    bool Run();
    void Stop();
    // As SIGHUP does. Any thread.
    void RequestReload();

    // For the listeners (see CConnectionHost).
    size_t NextConnectionContext() override;
    boost::asio::io_context& ConnectionContext(size_t nIndex) override {
        return m_contexts.At(nIndex);
    }
    CIdleList& IdleList(size_t nIndex) override { return *m_idleLists[nIndex]; }
    size_t ConnectionCount() const override;
    bool EvictOldestIdle() override;
    void Register(const std::shared_ptr<CClientConnection>& pSession) override;
    std::shared_ptr<const SSessionServices> SessionServices() const override;

    CWorkerPool& Pool() { return m_pool; }
    // The extension new requests call.
    const CModuleLoader& Module() const { return *m_pModule; }
    // TerminateExtension of every instance still loaded, for an exit while
    // workers may still be inside them.
    void TerminateExtensions();
    const std::string& TempFolder() const { return m_strTempFolder; }
    // The status page's text: the counters and the state at this moment.
    std::string StatusPage() const;
    bool IsStopping() const { return m_bStopping.load(std::memory_order_acquire); }

private:
    struct SServedListener {
        SListenAddress address;
        std::unique_ptr<CListener> pListener;
        bool bInherited = false;  // its socket came from the service manager
    };

    SRequestLimits Limits(const SHostSettings& settings, const std::string& strTempFolder);
    // Where a response that waits for its client is kept.
    SSpillSettings ResponseSpill(const std::string& strTempFolder);
    // An instance of the extension, unloaded on the main thread once no
    // generation holds it.
    using ModulePtr = std::shared_ptr<CModuleLoader>;
    ModulePtr Adopt(std::unique_ptr<CModuleLoader> pLoader);
    void ModuleEnded(CModuleLoader* pLoader);
    void UnloadEndedModules();
    // What sessions use: the settings a reload may change, with the module.
    std::shared_ptr<const SSessionServices> MakeGeneration(const SHostSettings& settings,
                                                           ModulePtr pModule);
    // A reload's extension: the loaded one when the settings name its file,
    // else a new instance, GetExtensionVersion accepted; false when refused.
    bool LoadExtension(const SHostSettings& next, std::unique_ptr<CModuleLoader>& pNew,
                       std::string& strError);
    void Unregister(CClientConnection* pSession);
    void ShutdownSessions();
    // Steps of Run.
    void WaitForSignals();
    void StartListeners();
    void StartIoThreads();
    // Runs the reloads asked for until a stop is.
    void ServeUntilStop();
    void CloseListeners();
    bool WaitForRequestsInFlight();
    void StopIoThreads();
    void WaitForReopenSignal();
    // Each second, on the main thread: the error log's folded repeats, the
    // heap after a flood.
    void Housekeep();
    void WaitForReloadSignal();
    // Listeners.
    bool OpenListener(const SListenAddress& listen, const std::shared_ptr<CTlsContext>& pTls,
                      SServedListener& served, std::string& strError);
    // Stops the listener accepting and waits until it has; gives its socket
    // open when bKeepSocket, else -1.
    static int CloseListener(CListener& listener, bool bKeepSocket);
    void WarnAboutUnusedInherited() const;
    // SIGHUP: reads the settings; applies the listeners added and removed, the
    // TLS pair (read again even under the same names), the status page, the
    // access log and the stop time-out; names what waits for a restart. A fault
    // refuses the whole reload and the old settings stay.
    void Reload();

    // What is in force; a reload changes it (the main thread only).
    SHostSettings m_settings;
    FnReadSettings m_fnReadSettings;
    CAccessLog& m_accessLog;
    CHostMetrics m_metrics;
    // With a TLS listener; before the listeners, which hand it to new connections.
    std::shared_ptr<CTlsContext> m_pTls;

    mutable std::mutex m_sessionsMutex;
    std::unordered_map<CClientConnection*, std::weak_ptr<CClientConnection>> m_sessions;
    size_t m_nConnectionsHigh = 0;  // since the heap was last trimmed
    bool m_bTrimDue = false;        // main thread's

    // One per I/O context; before the contexts, since sessions leave them as they die.
    std::vector<std::unique_ptr<CIdleList>> m_idleLists;

    // Sessions read it: set once the listeners no longer accept.
    std::atomic<bool> m_bStopping{false};
    std::mutex m_stopMutex;
    std::condition_variable m_cvStop;
    bool m_bStopWanted = false;    // under m_stopMutex
    bool m_bReloadWanted = false;  // under m_stopMutex
    // Instances of the extension still loaded, and those whose last call
    // ended, for the main thread to unload; under m_stopMutex. Before all
    // that holds them: one ending as the server goes is unloaded with this.
    std::vector<CModuleLoader*> m_liveModules;
    std::vector<std::unique_ptr<CModuleLoader>> m_endedModules;

    // Before the sessions and the pool: they outlive every buffer.
    std::string m_strTempFolder;
    mutable CMemoryBudget m_bodyMemory;  // a counter any thread may move
    CMemoryBudget m_responseMemory;
    // Before the pool: it outlives every channel a worker still holds.
    CPushTimer m_pushTimer;
    CWorkerPool m_pool;
    // The extension new requests call, and the generation new requests take;
    // after what the generation refers to, before the contexts, which
    // sessions die with.
    ModulePtr m_pModule;
    mutable std::mutex m_generationMutex;
    std::shared_ptr<const SSessionServices> m_pGeneration;
    std::atomic<unsigned> m_nGenerationInForce{0};  // m_pGeneration's number
    unsigned m_nGenerationsMade = 0;                // main thread's
    // Declared after the registry: sessions that die with their I/O context
    // unregister. Before the listener and the signals, whose objects live on
    // the first context.
    CIoContexts m_contexts;
    size_t m_nNextContext = 0;
    CInheritedSockets m_inherited;  // those no listener serves
    std::vector<SServedListener> m_listeners;
    std::unique_ptr<CStatusListener> m_pStatusListener;
    std::vector<std::unique_ptr<CStatusListener>> m_retiredStatusListeners;
    boost::asio::signal_set m_signals;
    boost::asio::signal_set m_reopenSignals;
    boost::asio::signal_set m_reloadSignals;
    std::vector<std::thread> m_ioThreads;
};

}  // namespace host
