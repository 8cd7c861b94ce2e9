/*
 * Accepts connections on the status port and gives each to an exchange object that reads one
 * request, answers it and closes. An exchange lives through the shared pointers its handlers hold,
 * with one timer running against both read and write. The listener's own handlers capture a plain
 * this, so it must outlive them. m_bClosed is touched only in handlers on m_io and has no lock,
 * which relies on one thread running that context.
 */
#include "StatusListener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <iostream>
#include <memory>

#include "Acceptor.h"

namespace host {

// The status page: a scrape's request must fit this, and the whole exchange
// this long, so a stuck scraper cannot keep its connection.
inline constexpr size_t kStatusRequestLimit = 8192;
inline constexpr std::chrono::seconds kStatusTimeout{5};

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// One scrape: read a request, write the page, close.
class CStatusExchange : public std::enable_shared_from_this<CStatusExchange> {
public:
    // m_timer takes its executor from m_socket, so m_socket must stay declared first. fnRender is
    // kept by reference to the listener's member, so the listener must outlive the exchange too.
    CStatusExchange(asio::ip::tcp::socket socket, const std::function<std::string()>& fnRender)
        : m_socket(std::move(socket)), m_timer(m_socket.get_executor()), m_fnRender(fnRender) {
        m_parser.header_limit(kStatusRequestLimit);
        // A Content-Length above 0 fails the read, and OnRead then ends the exchange without an
        // answer.
        m_parser.body_limit(0);
    }

    void Start() {
        // Set once for the whole exchange. When it passes, closing the socket ends the pending
        // read or write with an error, and that handler lets go of its reference.
        m_timer.expires_after(kStatusTimeout);
        m_timer.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) {
                error_code ignored;
                self->m_socket.close(ignored);
            }
        });
        http::async_read(
            m_socket, m_buffer, m_parser,
            [self = shared_from_this()](const error_code& ec, size_t) { self->OnRead(ec); });
    }

private:
    void OnRead(const error_code& ec) {
        if (ec) {
            // The cancelled wait drops the last reference, and the destructor closes the socket.
            m_timer.cancel();
            return;
        }
        const auto& request = m_parser.get();
        m_response.version(11);
        m_response.keep_alive(false);
        m_response.set(http::field::server, "isapi-host");
        // The method is tested before the target, so a POST to an unknown path gets 405, not 404.
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            m_response.result(http::status::method_not_allowed);
            m_response.set(http::field::allow, "GET, HEAD");
            m_response.body() = "405 Method Not Allowed\n";
        } else if (request.target() != "/metrics") {
            m_response.result(http::status::not_found);
            m_response.body() = "404 Not Found: the figures are at /metrics\n";
        } else {
            m_response.result(http::status::ok);
            m_response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
            m_response.body() = m_fnRender();
        }
        if (m_response.result() != http::status::ok) {
            m_response.set(http::field::content_type, "text/plain");
        }
        // Takes Content-Length from the body, so it must run before a HEAD clears it: for a page
        // of 1200 bytes, HEAD announces 1200 and sends none.
        m_response.prepare_payload();
        if (request.method() == http::verb::head) {
            m_response.body().clear();  // the length stays that of the page
        }
        // The write reads m_response until it completes; self keeps it alive that long.
        http::async_write(
            m_socket, m_response, [self = shared_from_this()](const error_code&, size_t) {
                error_code ignored;
                self->m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                self->m_socket.close(ignored);
                self->m_timer.cancel();
            });
    }

    asio::ip::tcp::socket m_socket;
    asio::steady_timer m_timer;
    const std::function<std::string()>& m_fnRender;
    boost::beast::flat_buffer m_buffer;
    http::request_parser<http::empty_body> m_parser;
    http::response<http::string_body> m_response;
};

}  // namespace

CStatusListener::CStatusListener(asio::io_context& io, std::function<std::string()> fnRender)
    : m_io(io), m_acceptor(io), m_retryTimer(io), m_fnRender(std::move(fnRender)) {}

bool CStatusListener::Open(const std::string& strAddress, unsigned short nPort,
                           std::string& strError) {
    return OpenAcceptor(m_acceptor, strAddress, nPort, "cannot listen for the status page on",
                        strError);
}

// On failure the error is dropped and a default endpoint, with port 0, comes back.
asio::ip::tcp::endpoint CStatusListener::LocalEndpoint() const {
    error_code ec;
    return m_acceptor.local_endpoint(ec);
}

void CStatusListener::Start() {
    asio::post(m_io, [this] { Accept(); });
}

void CStatusListener::Close() {
    asio::post(m_io, [this] {
        // Set first, so that a handler already queued when the acceptor closes finds it.
        m_bClosed = true;
        error_code ec;
        m_retryTimer.cancel();
        m_acceptor.close(ec);
    });
}

void CStatusListener::Accept() {
    if (m_bClosed) {
        return;
    }
    m_acceptor.async_accept([this](const error_code& ec, asio::ip::tcp::socket socket) {
        // An accept that completed just before the close arrives without an error, hence the flag;
        // its socket closes as it goes out of scope.
        if (m_bClosed || ec == asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            // Out of descriptors, most likely: wait rather than spin on the failing accept.
            m_retryTimer.expires_after(kStatusTimeout / 50);
            m_retryTimer.async_wait([this](const error_code& ecWait) {
                if (!ecWait) {
                    Accept();
                }
            });
            return;
        }
        // Must be made by make_shared, as Start calls shared_from_this. The next accept goes out
        // at once, so a slow scraper does not hold up others.
        std::make_shared<CStatusExchange>(std::move(socket), m_fnRender)->Start();
        Accept();
    });
}

}  // namespace host
