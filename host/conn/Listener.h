// Accepts client connections and starts a session for each.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host {

class CConnectionHost;
class CClientConnection;
class CTlsContext;

class CListener {
public:
    // Accepts on io; with a TLS context its connections speak HTTPS.
    CListener(CConnectionHost& host, boost::asio::io_context& io,
              std::shared_ptr<const CTlsContext> pTls);

    // Binds and listens; false with a reason when the address cannot be used.
    bool Open(const std::string& strAddress, unsigned short nPort, std::string& strError);
    // Takes a socket that listens already (handed over at exec, or by a listener
    // a reload replaces) and owns it; false with a reason.
    bool Adopt(int nFd, const boost::asio::ip::tcp::endpoint& endpoint, std::string& strError);
    void Start();
    // Stops accepting. Any thread. A connection accepted before is served all
    // the same: its client was taken from the backlog and would lose its request.
    void Close();
    // As Close; then fnClosed runs on the listener's strand with a descriptor
    // of the listening socket kept open when bKeepSocket (the caller owns it),
    // else -1. The clients waiting in its backlog wait there for the next owner.
    void Close(bool bKeepSocket, std::function<void(int nKeptFd)> fnClosed);
    // Drops the holds on connections that ended: each pins the memory of its
    // session (made with its count in one allocation). Any thread.
    void PruneEnded();
    // Asks the connections this listener accepted to end after the request in
    // flight, as a stop does. Any thread.
    void ShutdownSessions();
    // Runs fnDone on the strand after every handler queued before it. Once the
    // listener is closed and its sessions shut down, no handler comes after
    // it, so the listener may go then. Any thread.
    void AfterQueued(std::function<void()> fnDone);
    // New connections of a TLS listener get this context. Any thread.
    void SetTls(std::shared_ptr<const CTlsContext> pTls);

    boost::asio::ip::tcp::endpoint LocalEndpoint() const;
    bool IsTls() const { return m_bTls; }

private:
    void Accept();
    // After a failed accept: again in a moment.
    void RetryAccept();
    // ADDR:PORT it listens on, for the error log.
    std::string Where() const;
    void ReportOutOfMemory(const char* pszWhat, const char* pszOutcome) const;
    void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    // Starts a session for the connection, or makes room for it, or refuses it.
    void Admit(boost::asio::ip::tcp::socket socket, int nStepsLeft);
    void Refuse(boost::asio::ip::tcp::socket& socket);
    // Keeps a weak hold on the listener's connections, dropping the ended ones
    // now and then.
    void Track(const std::shared_ptr<CClientConnection>& pSession);

    CConnectionHost& m_host;
    std::shared_ptr<const CTlsContext> m_pTls;  // the strand's
    const bool m_bTls;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    bool m_bClosed = false;
    bool m_bAllBusy = false;      // the last wait for room at the limit found none
    size_t m_nAcceptContext = 0;  // the next connection's I/O thread
    std::vector<std::weak_ptr<CClientConnection>> m_sessions;
    size_t m_nPruneAt = 0;
    bool m_bSessionsShut = false;
};

}  // namespace host
