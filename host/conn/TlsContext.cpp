#include "TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string_view>

namespace host {

// Ciphers of TLS 1.2: nginx's default list, so the two compare alike. TLS 1.3
// keeps OpenSSL's own suites, which both use.
inline constexpr const char* kTlsCipherList = "HIGH:!aNULL:!MD5";

namespace ssl = boost::asio::ssl;

namespace {

// The protocols offered in ALPN that this server speaks, in its order of
// preference: HTTP/2 where the client offers it, HTTP/1.0 too, since a client
// may offer only that (curl --http1.0 does), as nginx accepts it.
constexpr std::string_view kProtocols[] = {"h2", "http/1.1", "http/1.0"};

// A client that offers protocols but none of these gets a fatal
// no_application_protocol alert (RFC 7301 section 3.2); one that offers none
// is served.
int SelectAlpn(SSL*, const unsigned char** ppOut, unsigned char* pnOutLength,
               const unsigned char* pIn, unsigned int nInLength, void*) {
    for (const std::string_view strWanted : kProtocols) {
        for (unsigned i = 0; i < nInLength;) {
            const unsigned nLength = pIn[i];
            if (i + 1 + nLength > nInLength) {
                break;
            }
            if (std::string_view(reinterpret_cast<const char*>(pIn + i + 1), nLength) ==
                strWanted) {
                *ppOut = pIn + i + 1;
                *pnOutLength = static_cast<unsigned char>(nLength);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + nLength;
        }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// A key with a pass phrase cannot be read without a person at a terminal,
// which a service and a reload on SIGHUP have none of: refuse it at once
// rather than let OpenSSL prompt on the terminal and block the thread.
int NoPassphrase(char*, int, int, void*) {
    return 0;
}

std::string OpenSslError(unsigned long nError) {
    if (nError == 0) {
        return "unknown error";
    }
    char szText[256];
    ERR_error_string_n(nError, szText, sizeof szText);
    return szText;
}

std::string OpenSslError() {
    const unsigned long nError = ERR_get_error();
    ERR_clear_error();
    return OpenSslError(nError);
}

}  // namespace

CTlsContext::CTlsContext(std::string strCertFile, std::string strKeyFile)
    : m_strCertFile(std::move(strCertFile)), m_strKeyFile(std::move(strKeyFile)) {}

bool CTlsContext::Load(std::string& strError) {
    auto pContext = std::make_shared<ssl::context>(ssl::context::tls_server);
    pContext->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX* pNative = pContext->native_handle();
    SSL_CTX_set_min_proto_version(pNative, TLS1_2_VERSION);
    // Renegotiation lets a client make the server redo its costliest work at will.
    SSL_CTX_set_options(pNative, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_default_passwd_cb(pNative, &NoPassphrase);
    ERR_clear_error();
    if (SSL_CTX_set_cipher_list(pNative, kTlsCipherList) != 1) {
        strError = std::string("the TLS 1.2 cipher list was refused: ") + OpenSslError();
        return false;
    }
    if (SSL_CTX_use_certificate_chain_file(pNative, m_strCertFile.c_str()) != 1) {
        strError = "cannot read the certificate " + m_strCertFile + ": " + OpenSslError();
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(pNative, m_strKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        const unsigned long nError = ERR_get_error();
        ERR_clear_error();
        // OpenSSL compares the key with the certificate as it takes it.
        strError =
            ERR_GET_REASON(nError) == X509_R_KEY_VALUES_MISMATCH
                ? "the key " + m_strKeyFile + " does not belong to the certificate " + m_strCertFile
                : "cannot read the key " + m_strKeyFile + ": " + OpenSslError(nError);
        return false;
    }
    if (SSL_CTX_check_private_key(pNative) != 1) {
        strError = "the key " + m_strKeyFile + " does not belong to the certificate " +
                   m_strCertFile + ": " + OpenSslError();
        return false;
    }
    SSL_CTX_set_alpn_select_cb(pNative, &SelectAlpn, nullptr);
    std::lock_guard lock(m_mutex);
    m_pContext = std::move(pContext);
    return true;
}

std::shared_ptr<ssl::context> CTlsContext::Current() const {
    std::lock_guard lock(m_mutex);
    return m_pContext;
}

}  // namespace host
