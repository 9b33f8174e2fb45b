/*
 * Reads the first certificate of a PEM file and keeps three forms of it: its DER bytes, the base64
 * SHA-256 of its SubjectPublicKeyInfo, and a PEM written afresh from the parsed certificate. The
 * helpers sha256 and der produce raw digest bytes and DER encodings. fingerprint() hashes the
 * stored DER on each call.
 */
#include "net/TlsCertificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

std::string sha256(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    // The string holds raw digest bytes, 32 of them for SHA-256, not text.
    return std::string(reinterpret_cast<const char*>(digest), size);
}

template <typename T, int (*Encode)(const T*, unsigned char**)> std::string der(const T* object)
{
    // With a null output pointer, the i2d encoder allocates the buffer itself. It is copied out
    // and then released with OPENSSL_free. A non-positive size yields an empty string.
    unsigned char* data = nullptr;
    const int size = Encode(object, &data);
    if (size <= 0)
        return {};
    std::string out(reinterpret_cast<const char*>(data), size_t(size));
    OPENSSL_free(data);
    return out;
}

} // namespace

std::optional<TlsCertificate> TlsCertificate::load(const std::string& path, std::string& error)
{
    // The deleter closes the file on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
    if (!file) {
        error = "cannot read the certificate " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) {
        const char* reason = ERR_reason_error_string(ERR_peek_last_error());
        // Clears the queue so this failure does not surface in a later OpenSSL call.
        ERR_clear_error();
        error = "the certificate " + path + " cannot be used: " + (reason ? reason : "not a PEM certificate");
        return std::nullopt;
    }
    TlsCertificate out;
    out.m_der = der<X509, i2d_X509>(cert.get());
    const std::string spki = der<X509_PUBKEY, i2d_X509_PUBKEY>(X509_get_X509_PUBKEY(cert.get()));
    const std::string digest = sha256(spki);
    // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a NUL. For 32 bytes that is 4 *
    // 11 + 1 = 45. It returns 44, so the resize drops the NUL.
    std::string base64(4 * ((digest.size() + 2) / 3) + 1, '\0');
    base64.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                         reinterpret_cast<const unsigned char*>(digest.data()), int(digest.size()))));
    out.m_spkiHash = base64;

    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The PEM is rewritten from the parsed certificate, so no other text from the file is carried
    // over.
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The data points into the BIO's own buffer and is copied here, before the BIO is freed.
    out.m_pem.assign(data, size_t(size));
    return out;
}

std::string TlsCertificate::fingerprint() const
{
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char byte : sha256(m_der)) {
        if (!out.empty())
            out += ':';
        // Each byte becomes two hex digits, for example 0xAB gives "AB". Thirty-two bytes yield 95
        // characters with the colons.
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
    return out;
}
