#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

// The server side of the pages' TLS listener: a certificate chain and its private key, both PEM;
// TLS 1.3, or TLS 1.2 with ECDHE and AEAD suites only; no compression, no renegotiation. A key with a passphrase is
// refused rather than asked for on the terminal, since the server runs unattended.
class TlsContext
{
public:
    // Nothing on failure, with `error` naming the file at fault; never any of the key's bytes.
    static std::shared_ptr<boost::asio::ssl::context> load(const std::string& certFile, const std::string& keyFile,
                                                           std::string& error);
};
