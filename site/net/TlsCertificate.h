#pragma once

#include <optional>
#include <string>

// One certificate, the first of a PEM file: what a tablet installs (the site's CA) or what a
// kiosk browser pins (the site's own). Only the certificate is kept, so whatever else the file
// holds (a key pasted in by mistake) is never handed out.
class TlsCertificate
{
public:
    // Nothing on failure, with `error` naming the file; never any of its bytes.
    static std::optional<TlsCertificate> load(const std::string& path, std::string& error);

    // The certificate alone, PEM.
    const std::string& pem() const { return m_pem; }
    // SHA-256 of the certificate, upper-case hex pairs joined by colons: the form Android, iOS and
    // openssl x509 -fingerprint show.
    std::string fingerprint() const;
    // Base64 of SHA-256 of the DER SubjectPublicKeyInfo: Chromium's
    // --ignore-certificate-errors-spki-list and HTTP public key pins take it.
    const std::string& spkiHash() const { return m_spkiHash; }

private:
    std::string m_pem;
    std::string m_der;
    std::string m_spkiHash;
};
