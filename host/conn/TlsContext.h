// The server's TLS settings: certificate and key from PEM files, TLS 1.2 and
// 1.3 only, ALPN "h2" or "http/1.1" (or "http/1.0"), no renegotiation. Load()
// again reads the files anew; connections that started before keep the
// context they began with.
#pragma once

#include <utility>
// <utility> first: Boost 1.74's Asio needs std::exchange under C++20.
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace host {

class CTlsContext {
public:
    CTlsContext(std::string strCertFile, std::string strKeyFile);

    // Reads the certificate chain and key; false with a reason, keeping the
    // context in use, when they cannot be read or do not belong together.
    bool Load(std::string& strError);

    // The context new connections use.
    std::shared_ptr<boost::asio::ssl::context> Current() const;

    const std::string& CertFile() const { return m_strCertFile; }

private:
    std::string m_strCertFile;
    std::string m_strKeyFile;
    mutable std::mutex m_mutex;
    std::shared_ptr<boost::asio::ssl::context> m_pContext;
};

}  // namespace host
