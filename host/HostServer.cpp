#include "HostServer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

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

}  // namespace

CServer::CServer(const SHostSettings& settings, CModuleLoader& module, CAccessLog& accessLog)
    : m_settings(settings),
      m_module(module),
      m_accessLog(accessLog),
      m_strTempFolder(TempFolderFor(settings)),
      m_bodyMemory(settings.nBodyMemory),
      m_responseMemory(settings.nResponseMemory),
      m_pushTimer(kResponseHoldLimit),
      m_pool(settings.nThreads, settings.nQueueLimit, CWorkerPool::PollersForThisMachine()),
      m_io(1),
      m_listener(*this),
      m_signals(m_io, SIGINT, SIGTERM),
      m_reopenSignals(m_io, SIGUSR1) {
    m_contexts.push_back(&m_io);
    for (unsigned i = 1; i < settings.nIoThreads; ++i) {
        m_extraIo.push_back(std::make_unique<asio::io_context>(1));
        m_contexts.push_back(m_extraIo.back().get());
    }
    // A timer brings up its context's reactor and descriptors now rather than
    // with that thread's first connection.
    for (auto* pIo : m_contexts)
        asio::steady_timer warmUp(*pIo);
}

CServer::~CServer() {
    for (auto* pIo : m_contexts)
        pIo->stop();
    for (auto& thread : m_ioThreads) {
        if (thread.joinable())
            thread.join();
    }
}

asio::io_context& CServer::NextConnectionContext() {
    asio::io_context& io = *m_contexts[m_nNextContext];
    m_nNextContext = (m_nNextContext + 1) % m_contexts.size();
    return io;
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
    for (auto* pIo : m_contexts)
        work.push_back(asio::make_work_guard(*pIo));
    m_listener.Start();
    for (auto* pIo : m_contexts) {
        m_ioThreads.emplace_back([pIo] {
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
    for (auto* pIo : m_contexts)
        pIo->stop();
    for (auto& thread : m_ioThreads)
        thread.join();
    m_ioThreads.clear();
    if (bIdle)
        m_pool.Stop();
    return bIdle;
}

}  // namespace host
