#include "Listener.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <new>
#include <string>

#include "Acceptor.h"
#include "ClientConnection.h"
#include "ConnectionHost.h"
#include "ErrorLog.h"
#include "HostMetrics.h"
#include "SessionAnswer.h"
#include "SessionServices.h"
#include "TlsContext.h"

namespace host {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// Out of descriptors: wait a little rather than spin on the failing accept.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
// At the limit with no connection to evict yet (those just accepted have not
// listed themselves on their threads, those evicted not yet closed), a new
// client waits this long, asked again at each step, before it gets 503.
constexpr auto kAdmitStep = std::chrono::milliseconds(2);
constexpr int kAdmitSteps = 50;
// The weak holds on ended connections are dropped once they reach twice the
// live ones and this many.
constexpr size_t kMinPruneAt = 64;
}  // namespace

CListener::CListener(CConnectionHost& host, asio::io_context& io,
                     std::shared_ptr<const CTlsContext> pTls)
    : m_host(host),
      m_pTls(std::move(pTls)),
      m_bTls(m_pTls != nullptr),
      m_strand(asio::make_strand(io)),
      m_acceptor(m_strand),
      m_retryTimer(m_strand) {}

bool CListener::Open(const std::string& strAddress, unsigned short nPort, std::string& strError) {
    return OpenAcceptor(m_acceptor, strAddress, nPort, "cannot listen on", strError);
}

bool CListener::Adopt(int nFd, const asio::ip::tcp::endpoint& endpoint, std::string& strError) {
    error_code ec;
    m_acceptor.assign(endpoint.protocol(), nFd, ec);
    if (ec) {
        strError = "cannot listen on the inherited socket of " + endpoint.address().to_string() +
                   ":" + std::to_string(endpoint.port()) + ": " + ec.message();
        return false;
    }
    return true;
}

asio::ip::tcp::endpoint CListener::LocalEndpoint() const {
    error_code ec;
    return m_acceptor.local_endpoint(ec);
}

void CListener::Start() {
    asio::post(m_strand, [this] { Accept(); });
}

void CListener::Close() {
    Close(false, {});
}

void CListener::Close(bool bKeepSocket, std::function<void(int nKeptFd)> fnClosed) {
    asio::post(m_strand, [this, bKeepSocket, fnClosed = std::move(fnClosed)] {
        m_bClosed = true;
        int nKept = -1;
        if (bKeepSocket && m_acceptor.is_open()) {
            nKept = ::fcntl(m_acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
        }
        error_code ec;
        m_retryTimer.cancel();
        m_acceptor.close(ec);
        if (fnClosed) {
            fnClosed(nKept);
        }
    });
}

void CListener::ShutdownSessions() {
    asio::post(m_strand, [this] {
        for (const auto& pWeak : m_sessions) {
            if (auto pSession = pWeak.lock()) {
                pSession->Shutdown();
            }
        }
        m_sessions.clear();
        m_bSessionsShut = true;
    });
}

void CListener::AfterQueued(std::function<void()> fnDone) {
    asio::post(m_strand, std::move(fnDone));
}

void CListener::SetTls(std::shared_ptr<const CTlsContext> pTls) {
    asio::post(m_strand, [this, pTls = std::move(pTls)] { m_pTls = pTls; });
}

void CListener::PruneEnded() {
    asio::post(m_strand, [this] {
        std::erase_if(m_sessions, [](const std::weak_ptr<CClientConnection>& pWeak) {
            return pWeak.expired();
        });
        m_nPruneAt = std::max(kMinPruneAt, 2 * m_sessions.size());
    });
}

void CListener::Track(const std::shared_ptr<CClientConnection>& pSession) {
    if (m_bSessionsShut) {
        // Accepted before the close, handed over after the shutdown.
        pSession->Shutdown();
        return;
    }
    if (m_sessions.size() >= m_nPruneAt) {
        std::erase_if(m_sessions, [](const std::weak_ptr<CClientConnection>& pWeak) {
            return pWeak.expired();
        });
        m_nPruneAt = std::max(kMinPruneAt, 2 * m_sessions.size());
    }
    m_sessions.push_back(pSession);
}

void CListener::Accept() {
    if (m_bClosed) {
        return;
    }
    m_nAcceptContext = m_host.NextConnectionContext();
    try {
        m_acceptor.async_accept(m_host.ConnectionContext(m_nAcceptContext),
                                asio::bind_executor(m_strand, [this](const error_code& ec,
                                                                     asio::ip::tcp::socket socket) {
                                    OnAccept(ec, std::move(socket));
                                }));
    } catch (const std::bad_alloc&) {
        // The listener must not stop for good when memory is short for a moment.
        ReportOutOfMemory("to accept a connection on ", "; trying again");
        RetryAccept();
    }
}

std::string CListener::Where() const {
    error_code ec;
    const asio::ip::tcp::endpoint endpoint = m_acceptor.local_endpoint(ec);
    if (ec) {
        return "a listener";
    }
    const std::string strAddress = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + strAddress + "]" : strAddress) + ":" +
           std::to_string(endpoint.port());
}

void CListener::ReportOutOfMemory(const char* pszWhat, const char* pszOutcome) const {
    // The line needs memory too; without it, it is lost.
    try {
        CErrorLog::Process().Report(EFailure::OutOfMemory, ENOMEM, pszWhat + Where() + pszOutcome);
    } catch (const std::bad_alloc&) {
    }
}

void CListener::RetryAccept() {
    m_retryTimer.expires_after(kAcceptRetryDelay);
    m_retryTimer.async_wait([this](const error_code& ecWait) {
        if (!ecWait) {
            Accept();
        }
    });
}

void CListener::OnAccept(const error_code& ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted) {
        return;
    }
    if (ec && m_bClosed) {
        return;
    }
    if (ec) {
        // Out of descriptors the client waits in the backlog until one is free.
        const int nError = ec.category() == boost::system::system_category() ? ec.value() : 0;
        const bool bLimit = nError == EMFILE || nError == ENFILE;
        CErrorLog::Process().Report(bLimit ? EFailure::DescriptorLimit : EFailure::Accept, nError,
                                    "cannot accept a connection on " + Where() +
                                        (nError == 0 ? ": " + ec.message() : std::string()));
        RetryAccept();
        return;
    }
    Admit(std::move(socket), kAdmitSteps);
}

void CListener::Admit(asio::ip::tcp::socket socket, int nStepsLeft) {
    // At the limit the connection that has waited longest for a request makes
    // room (it closes soon after, on its own thread); 503 only when every
    // connection is busy.
    try {
        if (m_host.ConnectionCount() >= m_host.SessionServices()->settings.nMaxConnections &&
            !m_host.EvictOldestIdle()) {
            if (nStepsLeft > 0 && !m_bClosed && !m_bAllBusy) {
                // Accepting pauses meanwhile: the next clients wait in the backlog.
                auto pSocket = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
                m_retryTimer.expires_after(kAdmitStep);
                m_retryTimer.async_wait([this, pSocket, nStepsLeft](const error_code& ecWait) {
                    if (ecWait) {
                        Refuse(*pSocket);
                        return;
                    }
                    Admit(std::move(*pSocket), nStepsLeft - 1);
                });
                return;
            }
            // A wait that found no room: the connections are busy, and the next
            // clients get their 503 at once until one is admitted again.
            if (nStepsLeft == 0) {
                m_bAllBusy = true;
            }
            Refuse(socket);
        } else {
            m_bAllBusy = false;
            auto pSession = std::make_shared<CClientConnection>(
                std::move(socket), m_pTls != nullptr ? m_pTls->Current() : nullptr,
                m_host.ConnectionContext(m_nAcceptContext), m_host.IdleList(m_nAcceptContext),
                m_host.SessionServices());
            m_host.Register(pSession);
            pSession->Start();
            Track(pSession);
        }
    } catch (const std::bad_alloc&) {
        ReportOutOfMemory("to start a connection on ", "; it is closed");
    } catch (const std::exception& e) {
        // The socket closes with it; the next client is accepted all the same.
        std::cerr << "isapi-host: cannot start a connection: " << e.what() << "\n";
    }
    Accept();
}

void CListener::Refuse(asio::ip::tcp::socket& socket) {
    m_host.SessionServices()->metrics.CountReject(EReject::ConnectionLimit);
    // Fresh socket, empty send buffer: one non-blocking send always fits. A TLS
    // client could not read it, and a handshake to tell it costs what the
    // limit is there to save: it only sees the close.
    static const std::string strBusy = CSessionAnswer::Build(503);
    if (m_pTls == nullptr) {
        (void)::send(socket.native_handle(), strBusy.data(), strBusy.size(),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

}  // namespace host
