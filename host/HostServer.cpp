#include "HostServer.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "HostConstants.h"
#include "Session.h"

namespace host {

namespace asio = boost::asio;

namespace {

std::string TempFolderFor(const SHostSettings& settings) {
    if (!settings.strTempDir.empty())
        return settings.strTempDir;
    std::error_code ec;
    const auto folder = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : folder.string();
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

}  // namespace

CServer::CServer(const SHostSettings& settings, CModuleLoader& module, CAccessLog& accessLog)
    : m_settings(settings),
      m_module(module),
      m_accessLog(accessLog),
      m_strTempFolder(TempFolderFor(settings)),
      m_bodyMemory(settings.nBodyMemory),
      m_responseMemory(settings.nResponseMemory),
      m_pushTimer(kResponseHoldLimit),
      m_pool(PoolSettings(settings)),
      m_contexts(settings.nIoThreads),
      m_listener(*this),
      m_signals(m_contexts.First(), SIGINT, SIGTERM),
      m_reopenSignals(m_contexts.First(), SIGUSR1) {
    for (size_t i = 0; i < m_contexts.Count(); ++i)
        m_idleLists.push_back(std::make_unique<CIdleList>());
}

CServer::~CServer() {
    m_contexts.StopAll();
    for (auto& thread : m_ioThreads) {
        if (thread.joinable())
            thread.join();
    }
}

size_t CServer::NextConnectionContext() {
    const size_t nIndex = m_nNextContext;
    m_nNextContext = (m_nNextContext + 1) % m_contexts.Count();
    return nIndex;
}

bool CServer::EvictOldestIdle() {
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
        if (pOldest == nullptr)
            return false;
        if (auto pSession = pOldest->TakeOldest()) {
            pSession->Evict();
            return true;
        }
    }
}

bool CServer::Open(std::string& strError) {
    return m_listener.Open(m_settings.strListenAddress, m_settings.nListenPort, strError);
}

SRequestLimits CServer::Limits() const {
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

SSpillSettings CServer::ResponseSpill() {
    SSpillSettings spill;
    spill.nMemoryLimit = kResponseMemoryPerConnection;
    spill.pBudget = &m_responseMemory;
    spill.strTempFolder = m_strTempFolder;
    return spill;
}

void CServer::Register(const std::shared_ptr<CSession>& pSession) {
    std::lock_guard lock(m_sessionsMutex);
    m_sessions.emplace(pSession.get(), pSession);
}

void CServer::Unregister(CSession* pSession) {
    std::lock_guard lock(m_sessionsMutex);
    m_sessions.erase(pSession);
}

size_t CServer::ConnectionCount() const {
    std::lock_guard lock(m_sessionsMutex);
    return m_sessions.size();
}

void CServer::Stop() {
    {
        std::lock_guard lock(m_stopMutex);
        m_bStopping.store(true, std::memory_order_release);
    }
    m_cvStop.notify_all();
}

void CServer::ShutdownSessions() {
    std::vector<std::shared_ptr<CSession>> sessions;
    {
        std::lock_guard lock(m_sessionsMutex);
        for (auto& [pRaw, pWeak] : m_sessions) {
            if (auto pSession = pWeak.lock())
                sessions.push_back(std::move(pSession));
        }
    }
    // Outside the lock: a session released here unregisters itself.
    for (auto& pSession : sessions)
        pSession->Shutdown();
}

// Log rotation renames the access log, then signals.
void CServer::WaitForReopenSignal() {
    m_reopenSignals.async_wait([this](const boost::system::error_code& ec, int) {
        if (ec)
            return;
        if (!m_accessLog.Reopen()) {
            const int nError = errno;
            std::cerr << "isapi-host: cannot reopen the access log (" << std::strerror(nError)
                      << "); still writing to the old file\n";
        }
        WaitForReopenSignal();
    });
}

bool CServer::Run() {
    m_signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec)
            Stop();
    });
    WaitForReopenSignal();
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (size_t i = 0; i < m_contexts.Count(); ++i)
        work.push_back(asio::make_work_guard(m_contexts.At(i)));
    m_listener.Start();
    for (size_t i = 0; i < m_contexts.Count(); ++i) {
        m_ioThreads.emplace_back([pIo = &m_contexts.At(i)] {
            for (;;) {
                try {
                    pIo->run();
                    return;
                } catch (const std::exception& e) {
                    // A handler that throws must not take the server down with it.
                    std::cerr << "isapi-host: " << e.what() << "\n";
                }
            }
        });
    }

    {
        std::unique_lock lock(m_stopMutex);
        m_cvStop.wait(lock, [this] { return IsStopping(); });
    }
    std::cout << "isapi-host: stopping; waiting for requests in flight" << std::endl;
    m_listener.Close();
    ShutdownSessions();

    // Requests in flight finish and their connections close, within the time-out.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::microseconds(static_cast<long long>(m_settings.dStopTimeout * 1e6));
    bool bIdle = false;
    while (std::chrono::steady_clock::now() < deadline) {
        bIdle = m_pool.Pending() == 0 && ConnectionCount() == 0;
        if (bIdle)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bIdle = m_pool.Pending() == 0;
    work.clear();
    m_contexts.StopAll();
    for (auto& thread : m_ioThreads)
        thread.join();
    m_ioThreads.clear();
    if (bIdle)
        m_pool.Stop();
    return bIdle;
}

}  // namespace host
