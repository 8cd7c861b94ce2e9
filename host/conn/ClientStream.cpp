#include "ClientStream.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

namespace host {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// A TLS record of the handshake starts with 22; a byte with the high bit set
// may start an old-style (SSL 2.0 format) ClientHello, which OpenSSL judges
// itself. Anything else, such as the letters of a request line, is not TLS.
bool CanStartTls(unsigned char cByte) {
    constexpr unsigned char kHandshakeRecord = 0x16;
    return cByte == kHandshakeRecord || (cByte & 0x80) != 0;
}

}  // namespace

CClientStream::CClientStream(Socket socket, std::shared_ptr<ssl::context> pContext)
    : m_socket(std::move(socket)), m_pContext(std::move(pContext)) {}

void CClientStream::AsyncWaitFirstBytes(std::function<void(const error_code&, EFirstBytes)> fn) {
    m_socket.async_wait(Socket::wait_read,
                        [this, fn = std::move(fn)](const error_code& ec) mutable {
                            OnReadable(ec, std::move(fn));
                        });
}

void CClientStream::OnReadable(const error_code& ec,
                               std::function<void(const error_code&, EFirstBytes)> fn) {
    if (ec) {
        fn(ec, EFirstBytes::Tls);
        return;
    }
    unsigned char cFirst = 0;
    const ssize_t nPeeked = ::recv(m_socket.native_handle(), &cFirst, 1, MSG_PEEK | MSG_DONTWAIT);
    if (nPeeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        AsyncWaitFirstBytes(std::move(fn));  // woken without data after all
        return;
    }
    if (nPeeked < 0) {
        fn(error_code(errno, boost::system::system_category()), EFirstBytes::Tls);
        return;
    }
    if (nPeeked == 0) {
        fn(asio::error::eof, EFirstBytes::Tls);
        return;
    }
    if (!CanStartTls(cFirst)) {
        m_pContext.reset();
        fn(error_code(), EFirstBytes::PlainHttp);
        return;
    }
    // Only now: the TLS state and Asio's record buffers cost some 40 KiB, which
    // a connection that never sends a byte should not hold.
    m_pTls = std::make_unique<ssl::stream<Socket&>>(m_socket, *m_pContext);
    fn(error_code(), EFirstBytes::Tls);
}

void CClientStream::AsyncHandshake(std::function<void(const error_code&)> fn) {
    m_pTls->async_handshake(ssl::stream_base::server,
                            [this, fn = std::move(fn)](const error_code& ec) {
                                m_bHandshakeDone = !ec;
                                fn(ec);
                            });
}

unsigned CClientStream::CipherBits() const {
    if (!m_pTls || !m_bHandshakeDone) {
        return 0;
    }
    const int nBits = SSL_get_cipher_bits(m_pTls->native_handle(), nullptr);
    return nBits > 0 ? static_cast<unsigned>(nBits) : 0;
}

unsigned CClientStream::ServerKeyBits() const {
    if (!m_pTls || !m_bHandshakeDone) {
        return 0;
    }
    EVP_PKEY* pKey = SSL_get_privatekey(m_pTls->native_handle());
    const int nBits = pKey != nullptr ? EVP_PKEY_get_bits(pKey) : 0;
    return nBits > 0 ? static_cast<unsigned>(nBits) : 0;
}

bool CClientStream::ChoseHttp2() const {
    if (!m_pTls || !m_bHandshakeDone) {
        return false;
    }
    const unsigned char* pProtocol = nullptr;
    unsigned nLength = 0;
    SSL_get0_alpn_selected(m_pTls->native_handle(), &pProtocol, &nLength);
    return nLength == 2 && pProtocol[0] == 'h' && pProtocol[1] == '2';
}

void CClientStream::SendCloseNotify() {
    if (!m_pTls || !m_bHandshakeDone || m_bCloseNotifySent) {
        return;
    }
    m_bCloseNotifySent = true;
    SSL* pSsl = m_pTls->native_handle();
    // Taken as received, the client's close_notify is not waited for: the one
    // shutdown call only writes ours, and no read can block or steal bytes
    // from a read in flight.
    SSL_set_shutdown(pSsl, SSL_get_shutdown(pSsl) | SSL_RECEIVED_SHUTDOWN);
    error_code ec;
    m_socket.non_blocking(true, ec);
    if (!ec) {
        m_pTls->shutdown(ec);  // would_block when the socket is full: then none
    }
}

}  // namespace host
