// Serves the host's figures on a port of their own, one answer per connection:
// GET /metrics gives the Prometheus text format. Kept apart from the client
// listener so a scrape never competes with client requests for a slot.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <string>

namespace host {

class CStatusListener {
public:
    // fnRender gives the page; it runs on the context's thread for each scrape.
    CStatusListener(boost::asio::io_context& io, std::function<std::string()> fnRender);

    bool Open(const std::string& strAddress, unsigned short nPort, std::string& strError);
    void Start();
    // Stops accepting. Any thread.
    void Close();

    boost::asio::ip::tcp::endpoint LocalEndpoint() const;

private:
    void Accept();

    boost::asio::io_context& m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    std::function<std::string()> m_fnRender;
    bool m_bClosed = false;
};

}  // namespace host
