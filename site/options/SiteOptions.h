#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The server's settings: built-in defaults, then the configuration file
// (/etc/vantrel-site/site.conf, or --config), then the command line. The file takes the option
// names without the leading dashes, one "key = value" per line.
struct SiteOptions
{
    int port = 60002;
    std::string bind = "127.0.0.1";
    std::string dataDir = "./vantrel-site-data";
    std::string databaseUrl;
    std::string record;
    bool testHooks = false;
    bool openDevices = false;
    // A registered device whose terminal holds no key is refused (the package's site.conf sets it
    // for new installs; devices registered before keys existed stay keyless without it).
    bool requireDeviceKeys = false;
    // The evaluator pages' tokens over plain HTTP too (demos and tests); else only over TLS.
    bool allowPlainPages = false;
    std::vector<std::string> trustedProxies;
    // Besides loopback, the addresses and networks that may read /metrics.
    std::vector<std::string> metricsAllow;
    // The pages' TLS listener: empty address for none. Certificate and key are PEM files.
    std::string adminBind;
    int adminPort = 0;
    std::string tlsCert;
    std::string tlsKey;
    // The CA certificate that signed tlsCert, handed to tablets at /evaluator/ca.crt (PEM); empty
    // when the certificate comes from a CA the tablets trust already.
    std::string tlsCa;
    std::vector<std::string> faults;
    int threads = 2;
    // A device call's answer is owed within this (the driver waits 5000 ms).
    int64_t callDeadlineMs = 4000;
    int64_t maxConnections = 20000;
    int64_t connectionsPerAddress = 512;
    int64_t sessionIdleSeconds = 12 * 3600;
    int64_t ratingGraceMs = 5000;
    // How often evaluator pages send a heartbeat; a page silent for three of them is gone.
    int64_t pageHeartbeatMs = 10000;
    // Failed logins of one name at one address: this many go unhindered, then each further one
    // delays the next attempt (30 s, doubling, up to the window); a quiet window forgets them.
    int64_t loginWindowSeconds = 600;
    int loginFailuresPerLogin = 5;
    // Shortest password that a command or a page sets (existing ones still log on).
    int minAdminPasswordLength = 8;
    int minStaffPasswordLength = 6;
    // WebSockets that one evaluator page token holds at once; a newer one closes the oldest.
    int pagesPerToken = 2;
    int retentionDays = 365;
    // A manager's session unused this long is over.
    int64_t adminIdleMinutes = 30;
    // The rating scale (its number of levels) that a new database starts with; 0: the standard
    // one. The database keeps the site's scale from then on (`vantrel-site scale set`).
    int ratingScale = 0;
    // Days, weeks and months of the reports are this zone's; empty: the system's.
    std::string timeZone;
    // The trend chart of the reports page draws with the system's Chart.js (libjs-chart.js).
    std::string chartJs = "/usr/share/javascript/chart.js/Chart.min.js";

    static constexpr const char* kDefaultConfig = "/etc/vantrel-site/site.conf";
};

// Reads "--key value" pairs from args[from...] (and the configuration file they name or the
// default one). Returns an error text, empty on success. positional gets the words that are not
// options, in order.
std::string parseSiteOptions(const std::vector<std::string>& args, SiteOptions& options,
                             std::vector<std::string>& positional, std::map<std::string, std::string>& extra);

extern const char* const kSiteUsage;
