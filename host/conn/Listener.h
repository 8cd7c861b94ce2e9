// Accepts client connections and starts a session for each.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <string>

namespace host {

class CConnectionHost;
class CTlsContext;

class CListener {
public:
    // Accepts on io; with a TLS context its connections speak HTTPS.
    CListener(CConnectionHost& host, boost::asio::io_context& io, const CTlsContext* pTls);

    // Binds and listens; false with a reason when the address cannot be used.
    bool Open(const std::string& strAddress, unsigned short nPort, std::string& strError);
    void Start();
    // Stops accepting. Any thread.
    void Close();

    boost::asio::ip::tcp::endpoint LocalEndpoint() const;
    bool IsTls() const { return m_pTls != nullptr; }

private:
    void Accept();
    // After a failed accept: again in a moment.
    void RetryAccept();
    void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    // Starts a session for the connection, or makes room for it, or refuses it.
    void Admit(boost::asio::ip::tcp::socket socket, int nStepsLeft);
    void Refuse(boost::asio::ip::tcp::socket& socket);

    CConnectionHost& m_host;
    const CTlsContext* m_pTls;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    bool m_bClosed = false;
    bool m_bAllBusy = false;      // the last wait for room at the limit found none
    size_t m_nAcceptContext = 0;  // the next connection's I/O thread
};

}  // namespace host
