// Opening a listening socket, for the client and status-page listeners alike.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace host {

// Opens, binds and listens on the address and port. On failure strError says
// why: that the address is not one, or pszCannot ("cannot listen on"), the
// address and port, and what the system refused.
bool OpenAcceptor(boost::asio::ip::tcp::acceptor& acceptor, const std::string& strAddress,
                  unsigned short nPort, const char* pszCannot, std::string& strError);

}  // namespace host
