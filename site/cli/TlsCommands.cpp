/*
 * Prints one of two hashes for the site's TLS files: "fingerprint" gives the CA certificate's
 * fingerprint and "spki" the site certificate's public-key hash. A wrong verb exits 2; a missing
 * setting or a certificate that will not load exits 1.
 */
#include "cli/TlsCommands.h"

#include "net/TlsCertificate.h"

#include <cstdio>

int tlsCommand(const std::vector<std::string>& words, const SiteOptions& options)
{
    // words[0] is "tls". Anything but exactly one word after it leaves the verb empty, and an
    // empty verb falls to the usage error.
    const std::string verb = words.size() == 2 ? words[1] : "";
    if (verb != "fingerprint" && verb != "spki") {
        std::fprintf(stderr, "vantrel-site: tls needs fingerprint or spki (see --help)\n");
        return 2;
    }
    // The tablets install the CA and check its fingerprint; a kiosk pins the site's own key.
    const bool ca = verb == "fingerprint";
    const std::string& path = ca ? options.tlsCa : options.tlsCert;
    if (path.empty()) {
        std::fprintf(stderr, "vantrel-site: no %s in the settings\n", ca ? "tls-ca" : "tls-cert");
        return 1;
    }
    std::string error;
    const std::optional<TlsCertificate> certificate = TlsCertificate::load(path, error);
    if (!certificate) {
        std::fprintf(stderr, "vantrel-site: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", (ca ? certificate->fingerprint() : certificate->spkiHash()).c_str());
    return 0;
}
