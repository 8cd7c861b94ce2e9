#include "HostServer.h"

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <iostream>
#include <new>

#include "ClientConnection.h"
#include "ErrorLog.h"
#include "Reclaimer.h"

namespace host {

// A call that has run this long is taken for blocked: while tasks wait, a new
// worker starts in its place, and once blocked calls hold the minimum and
// outnumber the workers free to compute, every waiting task gets one. The
// relay's own work is about a millisecond a request; calls that compute never
// grow the pool, since more threads than CPUs would only stretch every call
// (120-byte answers at 256 connections: p99 40-64 ms with 64 workers, 144-178
// ms when the pool grew to 256 at once).
inline constexpr std::chrono::milliseconds kPoolBlockedAfter{500};

// Sooner while requests wait: a call this old whose worker slept three
// quarters of the time between the grower's looks counts as blocked for as
// long as it sleeps so, and the pool grows as fast as calls block. The
// relay's own work ends within this for all but a loaded machine's calls, and
// those wait for a CPU, not asleep; a call moving a large answer at full speed
// is busy.
inline constexpr std::chrono::milliseconds kPoolSleepingAfter{20};

// Housekeeping on the main thread, between reloads: the error log's folded
// repeats, the listeners' holds on ended connections, and the heap trimmed
// once the connections fell from a high mark.
inline constexpr std::chrono::seconds kHousekeepingInterval{1};

// After a flood the C library keeps the pages its connections freed: once the
// connections fell to half their high mark, and by this many, the heap's free
// pages go back to the system (15,000 idle connections left 70 MiB behind).
inline constexpr size_t kTrimAfterConnectionsFell = 1000;

// A worker beyond --threads that sat idle this long ends: long enough that
// bursts a few seconds apart reuse the workers, short enough that those of an
// attack are gone within a minute of its end.
inline constexpr std::chrono::milliseconds kPoolIdleRetire{30000};

// Response bytes an extension wrote that wait for a slow client: in memory up
// to this size per connection, then in a temporary file, so the extension's
// call ends at the back end's pace and frees its worker.
inline constexpr size_t kResponseMemoryPerConnection = 256 * 1024;

// Between the listeners' close and the stop that sessions see: a client the
// last accepts took from the backlog has its first request read meanwhile, so
// it is answered rather than closed unanswered. Under socket activation the
// next process would have served it.
inline constexpr std::chrono::milliseconds kLastAcceptsGrace{50};

// At a stop, a connection waiting for its next request waits this much longer
// (within --stop-timeout): a request its client sent as the stop came is
// answered with "Connection: close" rather than met by the close.
inline constexpr std::chrono::seconds kStopGrace{1};

// The settings a reload applies itself; the others wait for a restart.
inline constexpr const char* kReloadedSettings[] = {"listen",
                                                    "listen-tls",
                                                    "tls-cert",
                                                    "tls-key",
                                                    "status-listen",
                                                    "access-log",
                                                    "stop-timeout",
                                                    "extension",
                                                    "tls-handshake-timeout",
                                                    "header-timeout",
                                                    "idle-timeout",
                                                    "read-timeout",
                                                    "write-timeout",
                                                    "max-connections",
                                                    "presentation",
                                                    "max-request-line",
                                                    "max-header",
                                                    "max-body",
                                                    "max-response-spill",
                                                    "temp-dir"};

// Of those, the ones in a generation of the session services: a change makes
// a new one, which new requests take.
inline constexpr const char* kGenerationSettings[] = {
    "extension",     "tls-handshake-timeout", "header-timeout", "idle-timeout",     "read-timeout",
    "write-timeout", "max-connections",       "presentation",   "max-request-line", "max-header",
    "max-body",      "max-response-spill",    "temp-dir"};

bool Names(const auto& names, const std::string& strName) {
    return std::find(std::begin(names), std::end(names), strName) != std::end(names);
}

namespace asio = boost::asio;

namespace {

bool AnyTls(const SHostSettings& settings) {
    return std::any_of(settings.listeners.begin(), settings.listeners.end(),
                       [](const SListenAddress& listen) { return listen.bTls; });
}

// ADDR:PORT as a URL writes it, IPv6 addresses in brackets.
std::string Authority(const asio::ip::tcp::endpoint& endpoint) {
    const std::string strAddress = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + strAddress + "]" : strAddress) + ":" +
           std::to_string(endpoint.port());
}

std::string Url(const asio::ip::tcp::endpoint& endpoint, bool bTls) {
    return std::string(bTls ? "https" : "http") + "://" + Authority(endpoint) + "/";
}

// The endpoint a listening address names; false for port 0, which names none
// until bound.
bool FixedEndpoint(const SListenAddress& listen, asio::ip::tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(listen.strAddress, ec);
    if (ec || listen.nPort == 0) {
        return false;
    }
    endpoint = asio::ip::tcp::endpoint(address, listen.nPort);
    return true;
}

SSessionSettings SessionSettings(const SHostSettings& settings) {
    return SSessionSettings{
        .tlsHandshakeTimeout = settings.tlsHandshakeTimeout,
        .headerTimeout = settings.headerTimeout,
        .idleTimeout = settings.idleTimeout,
        .stopGrace = std::min<std::chrono::microseconds>(kStopGrace, settings.stopTimeout),
        .nMaxConnections = settings.nMaxConnections,
        .ePresentation = settings.ePresentation,
        .bHttp2PriorKnowledge = settings.bHttp2PriorKnowledge,
        .nHttp2MaxStreams = settings.nHttp2MaxStreams};
}

SCallSettings CallSettings(const SHostSettings& settings, SSpillSettings responseSpill) {
    return SCallSettings{.readTimeout = settings.readTimeout,
                         .writeTimeout = settings.writeTimeout,
                         .responseSpill = std::move(responseSpill),
                         .nMaxResponseSpill = settings.nMaxResponseSpill};
}

SPoolSettings PoolSettings(const SHostSettings& settings) {
    SPoolSettings pool;
    pool.nMinThreads = settings.nThreads;
    pool.nMaxThreads = std::max(settings.nMaxThreads, settings.nThreads);
    pool.nQueueLimit = settings.nQueueLimit;
    pool.nPollers = CWorkerPool::PollersForThisMachine();
    pool.blockedAfter = kPoolBlockedAfter;
    pool.sleepingAfter = kPoolSleepingAfter;
    pool.idleRetire = kPoolIdleRetire;
    pool.nStackSize = settings.nWorkerStack;
    return pool;
}

using CWorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

std::vector<CWorkGuard> WorkGuards(CIoContexts& contexts) {
    std::vector<CWorkGuard> work;
    for (size_t i = 0; i < contexts.Count(); ++i) {
        work.push_back(asio::make_work_guard(contexts.At(i)));
    }
    return work;
}

// An I/O thread's loop.
void RunContext(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::bad_alloc&) {
            // A session's handlers catch their own; this one was not a request's.
            CErrorLog::Process().Report(EFailure::OutOfMemory, ENOMEM,
                                        "in an I/O handler; the I/O thread goes on");
        } catch (const std::exception& e) {
            // A handler that throws must not take the server down with it.
            std::cerr << "isapi-host: " << e.what() << "\n";
        }
    }
}

}  // namespace

CHostServer::CHostServer(const SHostSettings& settings, std::unique_ptr<CModuleLoader> pModule,
                         CAccessLog& accessLog, CInheritedSockets inherited)
    : m_settings(settings),
      m_accessLog(accessLog),
      m_strTempFolder(TempFolderFor(settings)),
      m_bodyMemory(settings.nBodyMemory),
      m_responseMemory(settings.nResponseMemory),
      m_pushTimer(kResponseHoldLimit),
      m_pool(PoolSettings(settings)),
      m_contexts(settings.nIoThreads),
      m_inherited(std::move(inherited)),
      m_signals(m_contexts.First(), SIGINT, SIGTERM),
      m_reopenSignals(m_contexts.First(), SIGUSR1),
      m_reloadSignals(m_contexts.First(), SIGHUP) {
    for (size_t i = 0; i < m_contexts.Count(); ++i) {
        m_idleLists.push_back(std::make_unique<CIdleList>());
    }
    m_pModule = Adopt(std::move(pModule));
    m_pGeneration = MakeGeneration(m_settings, m_pModule);
    m_nGenerationInForce.store(m_pGeneration->nNumber, std::memory_order_release);
}

CHostServer::~CHostServer() {
    m_contexts.StopAll();
    for (auto& thread : m_ioThreads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

size_t CHostServer::NextConnectionContext() {
    const size_t nIndex = m_nNextContext;
    m_nNextContext = (m_nNextContext + 1) % m_contexts.Count();
    return nIndex;
}

bool CHostServer::EvictOldestIdle() {
    // Each thread's list is oldest first; the oldest of all is the oldest of
    // their heads. A head that moves meanwhile costs only a younger victim.
    for (;;) {
        CIdleList* pOldest = nullptr;
        CIdleList::TimePoint tOldest{};
        for (auto& pList : m_idleLists) {
            CIdleList::TimePoint tSince;
            if (pList->OldestSince(tSince) && (pOldest == nullptr || tSince < tOldest)) {
                pOldest = pList.get();
                tOldest = tSince;
            }
        }
        if (pOldest == nullptr) {
            return false;
        }
        if (auto pSession = pOldest->TakeOldest()) {
            m_metrics.CountReject(EReject::EvictedIdle);
            pSession->Evict();
            return true;
        }
    }
}

bool CHostServer::Open(std::string& strError) {
    if (AnyTls(m_settings)) {
        m_pTls = std::make_shared<CTlsContext>(m_settings.strTlsCert, m_settings.strTlsKey);
        if (!m_pTls->Load(strError)) {
            return false;
        }
    }
    for (const SListenAddress& listen : m_settings.listeners) {
        SServedListener served;
        if (!OpenListener(listen, m_pTls, served, strError)) {
            return false;
        }
        m_listeners.push_back(std::move(served));
    }
    if (!m_settings.strStatusAddress.empty()) {
        m_pStatusListener =
            std::make_unique<CStatusListener>(m_contexts.First(), [this] { return StatusPage(); });
        if (!m_pStatusListener->Open(m_settings.strStatusAddress, m_settings.nStatusPort,
                                     strError)) {
            return false;
        }
    }
    WarnAboutUnusedInherited();
    return true;
}

bool CHostServer::OpenListener(const SListenAddress& listen,
                               const std::shared_ptr<CTlsContext>& pTls, SServedListener& served,
                               std::string& strError) {
    served.address = listen;
    served.pListener =
        std::make_unique<CListener>(*this, m_contexts.First(), listen.bTls ? pTls : nullptr);
    asio::ip::tcp::endpoint endpoint;
    if (FixedEndpoint(listen, endpoint)) {
        if (const int nFd = m_inherited.Take(endpoint); nFd >= 0) {
            served.bInherited = true;
            if (!served.pListener->Adopt(nFd, endpoint, strError)) {
                ::close(nFd);
                return false;
            }
            return true;
        }
    }
    return served.pListener->Open(listen.strAddress, listen.nPort, strError);
}

// The service manager holds these open: clients connect and wait in vain.
void CHostServer::WarnAboutUnusedInherited() const {
    for (const CInheritedSockets::SSocket& socket : m_inherited.Unused()) {
        std::cerr << "isapi-host: warning: the socket handed over on " << Authority(socket.endpoint)
                  << " is no listener of the settings; its clients wait unanswered (name it in "
                     "listen or listen-tls, or take it out of the socket unit)\n";
    }
}

std::vector<CHostServer::SEndpoint> CHostServer::Endpoints() const {
    std::vector<SEndpoint> endpoints;
    for (const auto& served : m_listeners) {
        endpoints.push_back({served.pListener->LocalEndpoint(), served.pListener->IsTls()});
    }
    return endpoints;
}

bool CHostServer::StatusEndpoint(asio::ip::tcp::endpoint& endpoint) const {
    if (!m_pStatusListener) {
        return false;
    }
    endpoint = m_pStatusListener->LocalEndpoint();
    return true;
}

std::string CHostServer::StatusPage() const {
    const CWorkerPool::SCounts pool = m_pool.Counts();
    SHostGauges gauges;
    gauges.nCallsInFlight = pool.nRunning;
    gauges.nQueued = pool.nQueued;
    gauges.nBusyWorkers = pool.nRunning;
    gauges.nIdleWorkers = pool.nThreads > pool.nRunning ? pool.nThreads - pool.nRunning : 0;
    gauges.nOpenConnections = ConnectionCount();
    for (const auto& pList : m_idleLists) {
        gauges.nIdleConnections += pList->Count();
    }
    gauges.nMaxWorkers = std::max(m_settings.nMaxThreads, m_settings.nThreads);
    gauges.anFailures = CErrorLog::Process().Counts();
    return CHostMetrics::Render(m_metrics.Snapshot(), gauges);
}

SRequestLimits CHostServer::Limits(const SHostSettings& settings,
                                   const std::string& strTempFolder) {
    SRequestLimits limits{
        settings.nMaxRequestLine, settings.nMaxHeaderBlock, settings.nMaxBody, kReadAheadSize, {}};
    limits.body.nMemoryLimit = kBodyMemoryPerRequest;
    limits.body.pBudget = &m_bodyMemory;
    limits.body.strTempFolder = strTempFolder;
    return limits;
}

SSpillSettings CHostServer::ResponseSpill(const std::string& strTempFolder) {
    SSpillSettings spill;
    spill.nMemoryLimit = kResponseMemoryPerConnection;
    spill.pBudget = &m_responseMemory;
    spill.strTempFolder = strTempFolder;
    return spill;
}

std::shared_ptr<const SSessionServices> CHostServer::MakeGeneration(const SHostSettings& settings,
                                                                    ModulePtr pModule) {
    struct SGeneration {
        SSessionServices services;
        ModulePtr pModule;  // unloaded once the last generation of it ends
    };
    const std::string strTempFolder = TempFolderFor(settings);
    const SExtensionEntryPoints extension = pModule->EntryPoints();
    auto pGeneration = std::make_shared<SGeneration>(SGeneration{
        .services = {.settings = SessionSettings(settings),
                     .limits = Limits(settings, strTempFolder),
                     .call = {.settings = CallSettings(settings, ResponseSpill(strTempFolder)),
                              .extension = extension,
                              .pool = m_pool,
                              .pPushTimer = &m_pushTimer},
                     .metrics = m_metrics,
                     .accessLog = m_accessLog,
                     .bStopping = m_bStopping,
                     .fnUnregister = [this](CClientConnection* pSession) { Unregister(pSession); },
                     .fnCurrent = [this] { return SessionServices(); },
                     .pCurrentNumber = &m_nGenerationInForce,
                     .nNumber = ++m_nGenerationsMade},
        .pModule = std::move(pModule)});
    return std::shared_ptr<const SSessionServices>(pGeneration, &pGeneration->services);
}

std::shared_ptr<const SSessionServices> CHostServer::SessionServices() const {
    std::lock_guard lock(m_generationMutex);
    return m_pGeneration;
}

CHostServer::ModulePtr CHostServer::Adopt(std::unique_ptr<CModuleLoader> pLoader) {
    {
        std::lock_guard lock(m_stopMutex);
        m_liveModules.push_back(pLoader.get());
    }
    // The last holder may be an I/O thread or a worker: the unload, which calls
    // TerminateExtension, waits for the main thread.
    return ModulePtr(pLoader.release(), [this](CModuleLoader* pEnded) { ModuleEnded(pEnded); });
}

void CHostServer::ModuleEnded(CModuleLoader* pLoader) {
    {
        std::lock_guard lock(m_stopMutex);
        std::erase(m_liveModules, pLoader);
        m_endedModules.emplace_back(pLoader);
    }
    m_cvStop.notify_all();
}

void CHostServer::UnloadEndedModules() {
    std::vector<std::unique_ptr<CModuleLoader>> ended;
    {
        std::lock_guard lock(m_stopMutex);
        ended.swap(m_endedModules);
    }
    for (auto& pLoader : ended) {
        const std::string strPath = pLoader->Path();
        pLoader->Unload();
        std::cout << "isapi-host: the replaced extension " << strPath
                  << " ended its last call; terminated and unloaded" << std::endl;
    }
}

void CHostServer::TerminateExtensions() {
    std::lock_guard lock(m_stopMutex);
    for (CModuleLoader* pLoader : m_liveModules) {
        pLoader->Terminate();
    }
}

bool CHostServer::LoadExtension(const SHostSettings& next, std::unique_ptr<CModuleLoader>& pNew,
                                std::string& strError) {
    // The same file, under this name or another: dlopen would hand back the
    // loaded instance.
    if (m_pModule->IsFileAt(next.strExtension)) {
        return true;
    }
    bool bNameLoaded = false;
    {
        std::lock_guard lock(m_stopMutex);
        for (const CModuleLoader* pLoader : m_liveModules) {
            if (pLoader->IsFileAt(next.strExtension)) {
                // Its TerminateExtension, due at its last call, would end the new one too.
                strError = "the extension " + next.strExtension +
                           " a reload replaced still has calls running; reload once it has "
                           "ended them";
                return false;
            }
            bNameLoaded = bNameLoaded || pLoader->Path() == next.strExtension;
        }
    }
    pNew = std::make_unique<CModuleLoader>();
    if (!pNew->Load(next.strExtension, bNameLoaded)) {
        strError = pNew->Error();
        pNew.reset();
        return false;
    }
    return true;
}

void CHostServer::Register(const std::shared_ptr<CClientConnection>& pSession) {
    std::lock_guard lock(m_sessionsMutex);
    m_sessions.emplace(pSession.get(), pSession);
    m_nConnectionsHigh = std::max(m_nConnectionsHigh, m_sessions.size());
}

void CHostServer::Unregister(CClientConnection* pSession) {
    std::lock_guard lock(m_sessionsMutex);
    m_sessions.erase(pSession);
}

size_t CHostServer::ConnectionCount() const {
    std::lock_guard lock(m_sessionsMutex);
    return m_sessions.size();
}

void CHostServer::Stop() {
    {
        std::lock_guard lock(m_stopMutex);
        m_bStopWanted = true;
    }
    m_cvStop.notify_all();
}

void CHostServer::RequestReload() {
    {
        std::lock_guard lock(m_stopMutex);
        m_bReloadWanted = true;
    }
    m_cvStop.notify_all();
}

void CHostServer::ShutdownSessions() {
    std::vector<std::shared_ptr<CClientConnection>> sessions;
    {
        std::lock_guard lock(m_sessionsMutex);
        for (auto& [pRaw, pWeak] : m_sessions) {
            if (auto pSession = pWeak.lock()) {
                sessions.push_back(std::move(pSession));
            }
        }
    }
    // Outside the lock: a session released here unregisters itself.
    for (auto& pSession : sessions) {
        pSession->Shutdown();
    }
}

// Log rotation renames the access log, then signals.
void CHostServer::WaitForReopenSignal() {
    m_reopenSignals.async_wait([this](const boost::system::error_code& ec, int) {
        if (ec) {
            return;
        }
        if (!m_accessLog.Reopen()) {
            const int nError = errno;
            std::cerr << "isapi-host: cannot reopen the access log (" << std::strerror(nError)
                      << "); still writing to the old file\n";
        }
        if (!CErrorLog::Process().Reopen()) {
            const int nError = errno;
            std::cerr << "isapi-host: cannot reopen the error log (" << std::strerror(nError)
                      << "); still writing to the old file\n";
        }
        WaitForReopenSignal();
    });
}

// The settings are read on the main thread (see ServeUntilStop), not here on
// an I/O thread: reading the file and the TLS pair must not hold up clients.
void CHostServer::WaitForReloadSignal() {
    m_reloadSignals.async_wait([this](const boost::system::error_code& ec, int) {
        if (ec) {
            return;
        }
        RequestReload();
        WaitForReloadSignal();
    });
}

bool CHostServer::Run() {
    WaitForSignals();
    // The contexts keep running with nothing to do until the stop.
    std::vector<CWorkGuard> work = WorkGuards(m_contexts);
    StartListeners();
    StartIoThreads();
    ServeUntilStop();
    std::cout << "isapi-host: stopping; waiting for requests in flight" << std::endl;
    CloseListeners();
    std::this_thread::sleep_for(kLastAcceptsGrace);
    m_bStopping.store(true, std::memory_order_release);
    ShutdownSessions();
    const bool bIdle = WaitForRequestsInFlight();
    work.clear();
    StopIoThreads();
    if (bIdle) {
        m_pool.Stop();
    }
    return bIdle;
}

void CHostServer::Housekeep() {
    CErrorLog::Process().Flush();
    // Each hold pins its ended session's memory, which came in one allocation
    // with the count.
    for (auto& served : m_listeners) {
        served.pListener->PruneEnded();
    }
    if (m_bTrimDue) {
        // A tick after the fall, the holds are gone; on the reclaimer's
        // thread, since a trim of a large heap takes milliseconds.
        CReclaimer::Process().TrimHeap();
        m_bTrimDue = false;
    }
    std::lock_guard lock(m_sessionsMutex);
    const size_t nNow = m_sessions.size();
    if (m_nConnectionsHigh >= nNow + kTrimAfterConnectionsFell && nNow <= m_nConnectionsHigh / 2) {
        m_nConnectionsHigh = nNow;
        m_bTrimDue = true;
    }
}

void CHostServer::WaitForSignals() {
    m_signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) {
            Stop();
        }
    });
    WaitForReopenSignal();
    WaitForReloadSignal();
}

void CHostServer::StartListeners() {
    for (auto& served : m_listeners) {
        served.pListener->Start();
    }
    if (m_pStatusListener) {
        m_pStatusListener->Start();
    }
}

void CHostServer::StartIoThreads() {
    for (size_t i = 0; i < m_contexts.Count(); ++i) {
        m_ioThreads.emplace_back([pIo = &m_contexts.At(i)] { RunContext(*pIo); });
    }
}

void CHostServer::ServeUntilStop() {
    std::unique_lock lock(m_stopMutex);
    for (;;) {
        if (!m_cvStop.wait_for(lock, kHousekeepingInterval, [this] {
                return m_bStopWanted || m_bReloadWanted || !m_endedModules.empty();
            })) {
            lock.unlock();
            Housekeep();
            lock.lock();
            continue;
        }
        if (m_bStopWanted) {
            return;
        }
        const bool bReload = std::exchange(m_bReloadWanted, false);
        lock.unlock();
        UnloadEndedModules();
        if (bReload) {
            Reload();
        }
        lock.lock();
    }
}

int CHostServer::CloseListener(CListener& listener, bool bKeepSocket) {
    std::promise<int> closed;
    std::future<int> kept = closed.get_future();
    listener.Close(bKeepSocket, [&closed](int nFd) { closed.set_value(nFd); });
    return kept.get();
}

// Waits until none accepts: under socket activation the clients after that
// wait in the backlog for the next process.
void CHostServer::CloseListeners() {
    for (auto& served : m_listeners) {
        CloseListener(*served.pListener, false);
    }
    if (m_pStatusListener) {
        m_pStatusListener->Close();
    }
}

// Requests in flight finish and their connections close, within the time-out.
// True when no request is left in the pool.
bool CHostServer::WaitForRequestsInFlight() {
    const auto deadline = std::chrono::steady_clock::now() + m_settings.stopTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (m_pool.Pending() == 0 && ConnectionCount() == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_pool.Pending() == 0;
}

void CHostServer::StopIoThreads() {
    m_contexts.StopAll();
    for (auto& thread : m_ioThreads) {
        thread.join();
    }
    m_ioThreads.clear();
}

void CHostServer::Reload() {
    // Why, in the error log; that it was refused, for whoever sent SIGHUP.
    const auto refuse = [](const std::string& strWhy) {
        CErrorLog::Process().Report(EFailure::ReloadRefused, 0, strWhy);
        std::cerr << "isapi-host: reload refused; the old settings stay" << std::endl;
    };
    SHostSettings next;
    if (!m_fnReadSettings || !m_fnReadSettings(next)) {
        refuse("the settings do not read (see above)");
        return;
    }
    std::string strError;
    // Read again even under the same names: a renewed pair is put in place so.
    // A listener holds its context; one replaced goes with its last listener.
    std::shared_ptr<CTlsContext> pTls;
    if (AnyTls(next)) {
        pTls = std::make_shared<CTlsContext>(next.strTlsCert, next.strTlsKey);
        if (!pTls->Load(strError)) {
            refuse("cannot reload the TLS certificate: " + strError +
                   "; new connections still get the old one");
            return;
        }
    }

    // Kept listeners are those the new settings name as before; the others go.
    std::vector<bool> kept(m_listeners.size(), false);
    std::vector<SListenAddress> toAdd;
    for (const SListenAddress& listen : next.listeners) {
        bool bFound = false;
        for (size_t i = 0; i < m_listeners.size() && !bFound; ++i) {
            if (!kept[i] && m_listeners[i].address == listen) {
                kept[i] = true;
                bFound = true;
            }
        }
        if (!bFound) {
            toAdd.push_back(listen);
        }
    }
    // A listener added on the address of one removed (plain made TLS, or the
    // other way) takes over its socket, so its backlog is not refused.
    std::vector<SServedListener> added;
    std::vector<int> handOver;  // for each added listener, the removed one it replaces, or -1
    for (const SListenAddress& listen : toAdd) {
        int nFrom = -1;
        asio::ip::tcp::endpoint endpoint;
        if (FixedEndpoint(listen, endpoint)) {
            for (size_t i = 0; i < m_listeners.size() && nFrom < 0; ++i) {
                const bool bTaken = std::find(handOver.begin(), handOver.end(),
                                              static_cast<int>(i)) != handOver.end();
                if (!kept[i] && !bTaken && m_listeners[i].pListener->LocalEndpoint() == endpoint) {
                    nFrom = static_cast<int>(i);
                }
            }
        }
        SServedListener served;
        if (nFrom >= 0) {
            served.address = listen;
            served.pListener = std::make_unique<CListener>(*this, m_contexts.First(),
                                                           listen.bTls ? pTls : nullptr);
            served.bInherited = m_listeners[static_cast<size_t>(nFrom)].bInherited;
        } else if (!OpenListener(listen, pTls, served, strError)) {
            refuse(strError);
            return;  // those opened close unstarted
        }
        added.push_back(std::move(served));
        handOver.push_back(nFrom);
    }

    std::unique_ptr<CStatusListener> pStatus;
    const bool bStatusChanged = next.strStatusAddress != m_settings.strStatusAddress ||
                                next.nStatusPort != m_settings.nStatusPort;
    if (bStatusChanged && !next.strStatusAddress.empty()) {
        pStatus =
            std::make_unique<CStatusListener>(m_contexts.First(), [this] { return StatusPage(); });
        if (!pStatus->Open(next.strStatusAddress, next.nStatusPort, strError)) {
            refuse(strError);
            return;
        }
    }
    // GetExtensionVersion of a new instance, beside the one serving.
    std::unique_ptr<CModuleLoader> pNewModule;
    if (!LoadExtension(next, pNewModule, strError)) {
        refuse(strError);
        return;
    }
    // The last step that may fail: it takes effect at once.
    if (next.strAccessLog != m_accessLog.Target() && !m_accessLog.Retarget(next.strAccessLog)) {
        refuse("cannot open access log " + next.strAccessLog + " (" + std::strerror(errno) + ")");
        return;
    }

    // Nothing can fail from here on.
    if (pTls) {
        for (size_t i = 0; i < m_listeners.size(); ++i) {
            if (kept[i] && m_listeners[i].pListener->IsTls()) {
                m_listeners[i].pListener->SetTls(pTls);
            }
        }
        m_pTls = std::move(pTls);
        std::cout << "isapi-host: reloaded the TLS certificate " << m_pTls->CertFile()
                  << " and its key for new connections\n";
    }
    std::vector<SServedListener> remaining;
    for (size_t i = 0; i < m_listeners.size(); ++i) {
        if (kept[i]) {
            remaining.push_back(std::move(m_listeners[i]));
            continue;
        }
        SServedListener& gone = m_listeners[i];
        const auto endpoint = gone.pListener->LocalEndpoint();
        const auto itTo = std::find(handOver.begin(), handOver.end(), static_cast<int>(i));
        const bool bKeep = itTo != handOver.end() || gone.bInherited;
        const int nFd = CloseListener(*gone.pListener, bKeep);
        gone.pListener->ShutdownSessions();
        // Then nothing on its strand refers to it any more.
        std::promise<void> drained;
        gone.pListener->AfterQueued([&drained] { drained.set_value(); });
        drained.get_future().wait();
        std::cout << "isapi-host: no longer listening on " << Url(endpoint, gone.address.bTls)
                  << " (its connections close after their request)\n";
        if (itTo != handOver.end()) {
            SServedListener& to = added[static_cast<size_t>(itTo - handOver.begin())];
            if (nFd < 0 || !to.pListener->Adopt(nFd, endpoint, strError)) {
                // Out of descriptors: the new listener binds once the old let go.
                if (nFd >= 0) {
                    ::close(nFd);
                }
                if (!to.pListener->Open(to.address.strAddress, to.address.nPort, strError)) {
                    std::cerr << "isapi-host: " << strError << "\n";
                }
            }
        } else if (gone.bInherited && nFd >= 0) {
            m_inherited.Give(nFd, endpoint);
        }
    }
    for (SServedListener& served : added) {
        served.pListener->Start();
        std::cout << "isapi-host: listening on "
                  << Url(served.pListener->LocalEndpoint(), served.address.bTls) << "\n";
        remaining.push_back(std::move(served));
    }
    m_listeners = std::move(remaining);

    if (bStatusChanged) {
        if (m_pStatusListener) {
            m_pStatusListener->Close();
            m_retiredStatusListeners.push_back(std::move(m_pStatusListener));
        }
        m_pStatusListener = std::move(pStatus);
        if (m_pStatusListener) {
            m_pStatusListener->Start();
            std::cout << "isapi-host: status page on http://"
                      << Authority(m_pStatusListener->LocalEndpoint()) << "/metrics\n";
        }
    }
    if (next.strAccessLog != m_settings.strAccessLog) {
        std::cout << "isapi-host: access log now "
                  << (next.strAccessLog.empty()  ? std::string("off")
                      : next.strAccessLog == "-" ? std::string("standard output")
                                                 : next.strAccessLog)
                  << "\n";
    }
    const std::vector<std::string> changed = ChangedSettings(m_settings, next);
    std::string strForNewRequests;
    for (const std::string& strName : changed) {
        if (Names(kGenerationSettings, strName) && strName != "extension") {
            strForNewRequests += (strForNewRequests.empty() ? "" : ", ") + strName;
        }
    }
    if (pNewModule || !strForNewRequests.empty()) {
        if (pNewModule) {
            m_pModule = Adopt(std::move(pNewModule));
            std::cout << "isapi-host: extension " << m_pModule->Path() << ", version "
                      << (m_pModule->Version() >> 16) << "." << (m_pModule->Version() & 0xFFFF)
                      << ", \"" << m_pModule->Description()
                      << "\" takes new requests; the one before ends after its last call\n";
        }
        if (!strForNewRequests.empty()) {
            std::cout << "isapi-host: new requests take the new " << strForNewRequests << "\n";
        }
        auto pGeneration = MakeGeneration(next, m_pModule);
        const unsigned nNumber = pGeneration->nNumber;
        {
            std::lock_guard lock(m_generationMutex);
            // The old one goes with its last request; if that was the last of
            // its extension, the main thread unloads it.
            std::swap(m_pGeneration, pGeneration);
        }
        m_nGenerationInForce.store(nNumber, std::memory_order_release);
    }
    for (const std::string& strName : changed) {
        if (!Names(kReloadedSettings, strName)) {
            std::cout << "isapi-host: " << strName
                      << " changed; it takes effect at the next restart\n";
        }
    }
    m_settings.listeners = next.listeners;
    m_settings.strTlsCert = next.strTlsCert;
    m_settings.strTlsKey = next.strTlsKey;
    m_settings.strStatusAddress = next.strStatusAddress;
    m_settings.nStatusPort = next.nStatusPort;
    m_settings.strAccessLog = next.strAccessLog;
    m_settings.stopTimeout = next.stopTimeout;
    m_settings.strExtension = next.strExtension;
    m_settings.tlsHandshakeTimeout = next.tlsHandshakeTimeout;
    m_settings.headerTimeout = next.headerTimeout;
    m_settings.idleTimeout = next.idleTimeout;
    m_settings.readTimeout = next.readTimeout;
    m_settings.writeTimeout = next.writeTimeout;
    m_settings.nMaxConnections = next.nMaxConnections;
    m_settings.ePresentation = next.ePresentation;
    m_settings.nMaxRequestLine = next.nMaxRequestLine;
    m_settings.nMaxHeaderBlock = next.nMaxHeaderBlock;
    m_settings.nMaxBody = next.nMaxBody;
    m_settings.nMaxResponseSpill = next.nMaxResponseSpill;
    m_settings.strTempDir = next.strTempDir;
    m_strTempFolder = TempFolderFor(m_settings);
    WarnAboutUnusedInherited();
    std::cout << "isapi-host: reloaded the settings" << std::endl;
}

}  // namespace host
