// Every byte to and from one client: a plain TCP socket, or TLS over it.
// Used on the session's I/O thread only; the plain path costs one branch per
// operation. Offers what Asio's composed operations need of a stream.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <functional>
#include <memory>

namespace host {

// What a TLS connection's client sent first.
enum class EFirstBytes { Tls, PlainHttp };

class CClientStream {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using executor_type = Socket::executor_type;

    // TLS with the context's certificate, plain without one. The stream keeps
    // the context alive, so a reload never pulls it from under a connection.
    CClientStream(Socket socket, std::shared_ptr<boost::asio::ssl::context> pContext);
    CClientStream(const CClientStream&) = delete;
    CClientStream& operator=(const CClientStream&) = delete;

    executor_type get_executor() { return m_socket.get_executor(); }

    template <class MutableBuffers, class Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        if (m_pTls)
            m_pTls->async_read_some(buffers, std::forward<Handler>(handler));
        else
            m_socket.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class ConstBuffers, class Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        if (m_pTls)
            m_pTls->async_write_some(buffers, std::forward<Handler>(handler));
        else
            m_socket.async_write_some(buffers, std::forward<Handler>(handler));
    }

    // The TCP socket under any TLS: options, addresses, and the raw reads of a
    // lingering close, whose bytes are thrown away unread.
    Socket& Lowest() { return m_socket; }

    template <class Option>
    void set_option(const Option& option, boost::system::error_code& ec) {
        m_socket.set_option(option, ec);
    }
    Socket::endpoint_type remote_endpoint(boost::system::error_code& ec) const {
        return m_socket.remote_endpoint(ec);
    }
    Socket::endpoint_type local_endpoint(boost::system::error_code& ec) const {
        return m_socket.local_endpoint(ec);
    }
    // Ends every operation in flight with operation_aborted.
    void cancel(boost::system::error_code& ec) { m_socket.cancel(ec); }
    void shutdown(Socket::shutdown_type what, boost::system::error_code& ec) {
        m_socket.shutdown(what, ec);
    }
    void close(boost::system::error_code& ec) { m_socket.close(ec); }

    // Whether it speaks TLS, or will once the first bytes came.
    bool IsTls() const { return m_pContext != nullptr; }

    // TLS only, before the handshake: waits for the client's first byte without
    // taking it. A byte that cannot start a TLS record (a plain HTTP request)
    // turns this stream plain, so the refusal goes out in clear text.
    void AsyncWaitFirstBytes(std::function<void(const boost::system::error_code&, EFirstBytes)> fn);
    void AsyncHandshake(std::function<void(const boost::system::error_code&)> fn);

    // After the handshake: the symmetric cipher's secret bits and the bits of
    // the server's key, as the Windows web server names them.
    unsigned CipherBits() const;
    unsigned ServerKeyBits() const;
    // After the handshake: ALPN chose HTTP/2.
    bool ChoseHttp2() const;

    // Sends a TLS close_notify if the socket takes it at once, without waiting
    // for the client's: a client that does not read cannot hold the close up.
    // Only while no write is in flight. Nothing for a plain stream.
    void SendCloseNotify();

private:
    void OnReadable(const boost::system::error_code& ec,
                    std::function<void(const boost::system::error_code&, EFirstBytes)> fn);

    Socket m_socket;
    std::shared_ptr<boost::asio::ssl::context> m_pContext;      // empty for plain HTTP
    std::unique_ptr<boost::asio::ssl::stream<Socket&>> m_pTls;  // from the first bytes on
    bool m_bHandshakeDone = false;
    bool m_bCloseNotifySent = false;
};

}  // namespace host
