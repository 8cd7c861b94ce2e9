/*
 * Makes a listening TCP acceptor in steps that share one error code: the first failure skips the
 * rest and is the one reported.
 */
#include "Acceptor.h"

namespace host {

namespace asio = boost::asio;
using boost::system::error_code;

bool OpenAcceptor(asio::ip::tcp::acceptor& acceptor, const std::string& strAddress,
                  unsigned short nPort, const char* pszCannot, std::string& strError) {
    error_code ec;
    // Parses literal addresses only, with no name lookup: "localhost" fails here.
    const auto address = asio::ip::make_address(strAddress, ec);
    if (ec) {
        strError = "'" + strAddress + "' is not an IP address";
        return false;
    }
    const asio::ip::tcp::endpoint endpoint(address, nPort);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // Set before the bind, or a restart could fail while old connections linger in TIME_WAIT.
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        strError = std::string(pszCannot) + " " + strAddress + ":" + std::to_string(nPort) + ": " +
                   ec.message();
        // The acceptor may still be open here.
        return false;
    }
    return true;
}

}  // namespace host
