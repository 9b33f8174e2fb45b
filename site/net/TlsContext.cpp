#include "net/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace ssl = boost::asio::ssl;

namespace {

const char* const kTls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                  "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                  "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// OpenSSL's reason for a failure ("no start line", "bad decrypt"): a word about the format,
// never the data.
struct Failure
{
    std::string reason;
    bool mismatch = false;
};

// Asio takes OpenSSL's error off its queue into the error code.
Failure failure(const boost::system::error_code& ec)
{
    const auto code = static_cast<unsigned long>(ec.value());
    if (ec.category() != boost::asio::error::get_ssl_category())
        return {ec.message(), false};
    const char* reason = ERR_reason_error_string(code);
    return {reason ? reason : "not a PEM file", ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH};
}

bool readable(const std::string& what, const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the " + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

std::shared_ptr<ssl::context> TlsContext::load(const std::string& certFile, const std::string& keyFile,
                                               std::string& error)
{
    if (!readable("TLS certificate", certFile, error) || !readable("TLS key", keyFile, error))
        return nullptr;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression |
                         ssl::context::single_dh_use);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    // TLS 1.2 only with forward secrecy (ECDHE) and an AEAD cipher: no RSA key exchange, no CBC,
    // no SHA-1, no finite-field DHE. TLS 1.3's suites are all of that kind: OpenSSL's list stands.
    SSL_CTX_set_cipher_list(native, kTls12Ciphers);
    SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384");
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
    // An empty passphrase: an encrypted key fails to load instead of prompting on a terminal.
    context->set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });

    boost::system::error_code ec;
    context->use_certificate_chain_file(certFile, ec);
    if (ec) {
        error = "the TLS certificate " + certFile + " cannot be used: " + failure(ec).reason;
        return nullptr;
    }
    context->use_private_key_file(keyFile, ssl::context::pem, ec);
    const Failure keyFailure = ec ? failure(ec) : Failure{};
    if (ec && !keyFailure.mismatch) {
        error = "the TLS key " + keyFile + " cannot be used: " + keyFailure.reason +
                " (a PEM private key without a passphrase is needed)";
        return nullptr;
    }
    if (keyFailure.mismatch || SSL_CTX_check_private_key(context->native_handle()) != 1) {
        ERR_clear_error();
        error = "the TLS key " + keyFile + " does not match the certificate " + certFile;
        return nullptr;
    }
    return context;
}
