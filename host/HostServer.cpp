#include "HostServer.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <new>

#include "Session.h"

namespace host {

// A call that has run this long is taken for blocked: while tasks wait, a new
// worker starts in its place, and once blocked calls hold the minimum and
// outnumber the workers free to compute, every waiting task gets one. The
// relay's own work is about a millisecond a request; calls that compute never
// grow the pool, since more threads than CPUs would only stretch every call
// (120-byte answers at 256 connections: p99 40-64 ms with 64 workers, 144-178
// ms when the pool grew to 256 at once).
inline constexpr std::chrono::milliseconds kPoolBlockedAfter{500};

// A worker beyond --threads that sat idle this long ends: long enough that
// bursts a few seconds apart reuse the workers, short enough that those of an
// attack are gone within a minute of its end.
inline constexpr std::chrono::milliseconds kPoolIdleRetire{30000};

// Response bytes an extension wrote that wait for a slow client: in memory up
// to this size per connection, then in a temporary file, so the extension's
// call ends at the back end's pace and frees its worker.
inline constexpr size_t kResponseMemoryPerConnection = 256 * 1024;

namespace asio = boost::asio;

namespace {

SSessionSettings SessionSettings(const SHostSettings& settings) {
    return SSessionSettings{.dTlsHandshakeTimeout = settings.dTlsHandshakeTimeout,
                            .dHeaderTimeout = settings.dHeaderTimeout,
                            .dIdleTimeout = settings.dIdleTimeout,
                            .dReadTimeout = settings.dReadTimeout,
                            .dWriteTimeout = settings.dWriteTimeout,
                            .nMaxResponseSpill = settings.nMaxResponseSpill,
                            .nMaxConnections = settings.nMaxConnections,
                            .ePresentation = settings.ePresentation};
}

SPoolSettings PoolSettings(const SHostSettings& settings) {
    SPoolSettings pool;
    pool.nMinThreads = settings.nThreads;
    pool.nMaxThreads = std::max(settings.nMaxThreads, settings.nThreads);
    pool.nQueueLimit = settings.nQueueLimit;
    pool.nPollers = CWorkerPool::PollersForThisMachine();
    pool.blockedAfter = kPoolBlockedAfter;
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
            std::cerr << "isapi-host: out of memory in an I/O handler; the I/O thread goes on\n";
        } catch (const std::exception& e) {
            // A handler that throws must not take the server down with it.
            std::cerr << "isapi-host: " << e.what() << "\n";
        }
    }
}

}  // namespace

CHostServer::CHostServer(const SHostSettings& settings, CModuleLoader& module,
                         CAccessLog& accessLog)
    : m_settings(settings),
      m_module(module),
      m_accessLog(accessLog),
      m_strTempFolder(TempFolderFor(settings)),
      m_bodyMemory(settings.nBodyMemory),
      m_responseMemory(settings.nResponseMemory),
      m_pushTimer(kResponseHoldLimit),
      m_pool(PoolSettings(settings)),
      m_sessionServices{.settings = SessionSettings(settings),
                        .limits = Limits(),
                        .responseSpill = ResponseSpill(),
                        .metrics = m_metrics,
                        .pool = m_pool,
                        .pushTimer = m_pushTimer,
                        .module = m_module,
                        .accessLog = m_accessLog,
                        .bStopping = m_bStopping,
                        .fnUnregister = [this](CSession* pSession) { Unregister(pSession); }},
      m_contexts(settings.nIoThreads),
      m_signals(m_contexts.First(), SIGINT, SIGTERM),
      m_reopenSignals(m_contexts.First(), SIGUSR1),
      m_reloadSignals(m_contexts.First(), SIGHUP) {
    for (size_t i = 0; i < m_contexts.Count(); ++i) {
        m_idleLists.push_back(std::make_unique<CIdleList>());
    }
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
    const bool bAnyTls = std::any_of(m_settings.listeners.begin(), m_settings.listeners.end(),
                                     [](const SListenAddress& listen) { return listen.bTls; });
    if (bAnyTls) {
        m_pTls = std::make_unique<CTlsContext>(m_settings.strTlsCert, m_settings.strTlsKey);
        if (!m_pTls->Load(strError)) {
            return false;
        }
    }
    for (const SListenAddress& listen : m_settings.listeners) {
        m_listeners.push_back(std::make_unique<CListener>(*this, m_contexts.First(),
                                                          listen.bTls ? m_pTls.get() : nullptr));
        if (!m_listeners.back()->Open(listen.strAddress, listen.nPort, strError)) {
            return false;
        }
    }
    if (!m_settings.strStatusAddress.empty()) {
        m_pStatusListener =
            std::make_unique<CStatusListener>(m_contexts.First(), [this] { return StatusPage(); });
        if (!m_pStatusListener->Open(m_settings.strStatusAddress, m_settings.nStatusPort,
                                     strError)) {
            return false;
        }
    }
    return true;
}

std::vector<CHostServer::SEndpoint> CHostServer::Endpoints() const {
    std::vector<SEndpoint> endpoints;
    for (const auto& pListener : m_listeners) {
        endpoints.push_back({pListener->LocalEndpoint(), pListener->IsTls()});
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
    return CHostMetrics::Render(m_metrics.Snapshot(), gauges);
}

SRequestLimits CHostServer::Limits() const {
    SRequestLimits limits{m_settings.nMaxRequestLine,
                          m_settings.nMaxHeaderBlock,
                          m_settings.nMaxBody,
                          kReadAheadSize,
                          {}};
    limits.body.nMemoryLimit = kBodyMemoryPerRequest;
    limits.body.pBudget = &m_bodyMemory;
    limits.body.strTempFolder = m_strTempFolder;
    return limits;
}

SSpillSettings CHostServer::ResponseSpill() {
    SSpillSettings spill;
    spill.nMemoryLimit = kResponseMemoryPerConnection;
    spill.pBudget = &m_responseMemory;
    spill.strTempFolder = m_strTempFolder;
    return spill;
}

void CHostServer::Register(const std::shared_ptr<CSession>& pSession) {
    std::lock_guard lock(m_sessionsMutex);
    m_sessions.emplace(pSession.get(), pSession);
}

void CHostServer::Unregister(CSession* pSession) {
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
        m_bStopping.store(true, std::memory_order_release);
    }
    m_cvStop.notify_all();
}

void CHostServer::ShutdownSessions() {
    std::vector<std::shared_ptr<CSession>> sessions;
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
        WaitForReopenSignal();
    });
}

// A renewed certificate is put in place under the same names, then signalled.
void CHostServer::WaitForReloadSignal() {
    m_reloadSignals.async_wait([this](const boost::system::error_code& ec, int) {
        if (ec) {
            return;
        }
        std::string strError;
        if (!m_pTls) {
            std::cout << "isapi-host: SIGHUP: no TLS listener, nothing to reload" << std::endl;
        } else if (!m_pTls->Load(strError)) {
            std::cerr << "isapi-host: cannot reload the TLS certificate: " << strError
                      << "; new connections still get the old one\n";
        } else {
            std::cout << "isapi-host: reloaded the TLS certificate " << m_pTls->CertFile()
                      << " and its key for new connections" << std::endl;
        }
        WaitForReloadSignal();
    });
}

bool CHostServer::Run() {
    WaitForSignals();
    // The contexts keep running with nothing to do until the stop.
    std::vector<CWorkGuard> work = WorkGuards(m_contexts);
    StartListeners();
    StartIoThreads();
    WaitForStop();
    std::cout << "isapi-host: stopping; waiting for requests in flight" << std::endl;
    CloseListeners();
    ShutdownSessions();
    const bool bIdle = WaitForRequestsInFlight();
    work.clear();
    StopIoThreads();
    if (bIdle) {
        m_pool.Stop();
    }
    return bIdle;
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
    for (auto& pListener : m_listeners) {
        pListener->Start();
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

void CHostServer::WaitForStop() {
    std::unique_lock lock(m_stopMutex);
    m_cvStop.wait(lock, [this] { return IsStopping(); });
}

void CHostServer::CloseListeners() {
    for (auto& pListener : m_listeners) {
        pListener->Close();
    }
    if (m_pStatusListener) {
        m_pStatusListener->Close();
    }
}

// Requests in flight finish and their connections close, within the time-out.
// True when no request is left in the pool.
bool CHostServer::WaitForRequestsInFlight() {
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::microseconds(static_cast<long long>(m_settings.dStopTimeout * 1e6));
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

}  // namespace host
