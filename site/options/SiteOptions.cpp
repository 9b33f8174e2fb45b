/*
 * Builds SiteOptions in three layers: the struct's defaults, then a settings file, then the
 * command line, so a command-line value replaces the file's. parseSiteOptions first scans the
 * arguments for --config to learn which file to read. It then hands each file line and each --key
 * to apply(), which checks and stores a known key and puts any other into extra for the
 * subcommands; in the file such keys are an error. trim, number, splitList and hostPort are the
 * small parsers apply() uses. Errors come back as text, empty for success, and the first one stops
 * parsing.
 */
#include "options/SiteOptions.h"

#include "common/LocalCalendar.h"

#include <charconv>
#include <fstream>
#include <set>
#include <unistd.h>

// The settings file takes these same option names without the dashes.
const char* const kSiteUsage = R"(usage: vantrel-site [options]                 run the site server
       vantrel-site staff add LOGIN --work-no W --name N --dept D [--dept-code C] [--branch B]
                          [--star 0-5] [--sex S] [--phone P] [--photo FILE.jpg] [--disabled]
       vantrel-site staff edit LOGIN [the same fields] [--enable | --disable]
       vantrel-site staff disable LOGIN | enable LOGIN | passwd LOGIN | list
       vantrel-site staff import FILE.csv [--photos DIR]
       vantrel-site dept add CODE --name NAME | edit CODE --name NAME | list
       vantrel-site branch add CODE --name NAME [--scale N] | edit CODE [--name NAME] [--scale N|site]
                          [--lobby on|off] [--lobby-names on|off] | list
       vantrel-site scale show | set 3|4|5   (the site's rating scale; a branch may have its own)
       vantrel-site device add DEVID [--name NAME] [--branch B] | remove DEVID | list
       vantrel-site device pair DEVID [--url http://HOST:PORT] [--png FILE.png] | revoke DEVID
       vantrel-site device pair-terminal DEVID | revoke-terminal DEVID
       vantrel-site admin add NAME [--role admin|viewer] [--branch B]... | passwd NAME | disable NAME
                          | enable NAME | role NAME admin|viewer | branches NAME B1,B2 | list
       vantrel-site admin branches NAME --all-branches
       vantrel-site wall add NAME [--branch B]... [--url http://HOST:PORT] | revoke NAME | list
       vantrel-site tls fingerprint      (SHA-256 of --tls-ca, to check on a tablet)
       vantrel-site tls spki             (the SPKI hash of --tls-cert, for a kiosk's Chromium)
       vantrel-site backup FILE
       vantrel-site purge --before YYYY-MM-DD
       vantrel-site export ratings --from YYYY-MM-DD --to YYYY-MM-DD      (CSV on standard output;
                          five years at most)
       vantrel-site export report --from D --to D [--by staff|department|branch|device|day|week|month]
                  both:   [--staff LOGIN] [--dept-code C] [--branch B] [--dev N] (an empty value is
                          one: --dept-code "" is nobody's department) [--xlsx FILE] (.xlsx to FILE)
       vantrel-site rollups rebuild | check

The site server: the staff web service, the staff photos, the communication server for the
evaluator devices and the evaluator page (/evaluator/) on one HTTP port, with the staff directory, the devices and every rating kept
in a database. Passwords are read from standard input (a prompt without echo on a terminal),
never from the command line.

  --port N              port to listen on (default 60002; 0 picks a free one)
  --bind ADDR           address to listen on (default 127.0.0.1)
  --data DIR            data folder with the SQLite database site.db (default ./vantrel-site-data)
  --database URL        a PostgreSQL database instead (postgresql://...)
  --config FILE         settings file (default /etc/vantrel-site/site.conf when it exists)
  --open-devices        admit any device address without a key, registered or not (demos and
                        tests)
  --require-device-keys refuse a registered device whose terminal is not paired (holds no key)
  --allow-plain-pages   let evaluator pages pair and connect over plain HTTP (demos and tests);
                        otherwise their tokens go over TLS only (the TLS listener, or a
                        --trusted-proxy that ended TLS)
  --trusted-proxy A,B   balancers whose PROXY header or X-Forwarded-For names the client
  --metrics-allow A,B   addresses or networks (10.1.0.0/16) besides loopback that may read the
                        figures for Prometheus at /metrics on the plain port
  --admin-listen A:P    a TLS listener for the manager's and the evaluator pages (/admin/,
                        /evaluator/) on address A, port P; the plain port then sends the pages
                        to it ([::]:8443 for IPv6)
  --tls-cert FILE       its certificate chain (PEM); needs --tls-key
  --tls-key FILE        its private key (PEM, without a passphrase)
  --tls-ca FILE         the CA certificate that signed it (PEM), served at /evaluator/ca.crt on
                        both ports for tablets to install
  --threads N           I/O threads (default 2)
  --call-deadline-ms N  a device call not answered within this gets code 1 "服务器忙，请稍后再试"
                        and takes no effect (4000; below the driver's 5000)
  --max-connections N   connections the server holds at once, kept below its open-file limit
                        (20000)
  --connections-per-address N
                        connections one client address may hold at once; a trusted proxy's are
                        not counted (512)
  --session-idle S      seconds after which an idle device session is forgotten (43200)
  --rating-scale N      the rating scale of a new database: 3, 4 or 5 levels (4); the database
                        keeps it from then on (vantrel-site scale set N changes it)
  --rating-grace-ms N   a rating arriving this long after the prompt's time still counts (5000)
  --page-heartbeat-ms N how often evaluator pages send a heartbeat; three missed and a page is
                        counted as gone (10000)
  --login-failures N    failed logins of one name from one client address before each further
                        one delays the next attempt (30 s, doubling up to the window) (5)
  --login-window S      the longest of those delays, and the quiet time after which the failures
                        are forgotten, in seconds (600); the same for pairing codes per address
  --min-admin-password N
                        shortest password for a manager's account (8)
  --min-staff-password N
                        shortest password for a member of staff (6)
  --pages-per-token N   connections one paired evaluator page may hold at once; a newer one
                        closes the oldest (2)
  --retention-days N    days the call events are kept; 0 keeps them (365)
  --admin-idle-minutes N
                        minutes after which an unused login to the manager's pages (/admin/)
                        is over (30)
  --time-zone NAME      the site's time zone for the days, weeks and months of the reports
                        (Asia/Shanghai, Europe/Berlin, ...; default the system's)
  --chart-js FILE       Chart.js for the reports page's trend chart
                        (/usr/share/javascript/chart.js/Chart.min.js, package libjs-chart.js)
  --record FILE         append one JSON line per request and event ("-": stdout; tests)
  --test-hooks          the /test/ hooks for loopback clients: faults, ratings, state, clock
  --fault JSON          a fault as POST /test/fault sets it; may be repeated (with --test-hooks)
  --help                this text
)";

namespace {

// Options that take no value on the command line; apply() is given "true" for them. help is caught
// before this set is consulted, and disabled, enable, disable and all-branches are unknown to
// apply(), so they land in extra for the commands.
const std::set<std::string> kFlags = {"test-hooks",        "open-devices", "require-device-keys",
                                      "allow-plain-pages", "disabled",     "enable",
                                      "disable",           "help",         "all-branches"};

// Strips spaces, tabs and carriage returns at both ends, the last for files with CRLF lines: "
// 7\r" gives "7", and a blank string gives an empty one.
std::string trim(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// The whole text must be one number in [low, high], both ends included; out is untouched on
// failure. from_chars takes no leading space or plus sign, so " 80", "+80" and "80x" fail, and so
// does "-1" against a low of 0.
template <typename T> bool number(const std::string& text, T& out, T low, T high)
{
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return false;
    out = value;
    return true;
}

// Splits on commas, trims each item and skips empty ones: "a, ,b," gives a and b, and an empty
// text gives an empty list. The loop runs while start <= size so the item after the last comma is
// read too; find's npos is capped at the size.
std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(',', start), text.size());
        const std::string item = trim(text.substr(start, end - start));
        if (!item.empty())
            out.push_back(item);
        start = end + 1;
    }
    return out;
}

// "0.0.0.0:8443" or "[::]:8443".
bool hostPort(const std::string& text, std::string& host, int& port)
{
    // The last colon comes before the port, so an address in brackets keeps its own colons:
    // "[::]:8443" gives host "::" and port 8443; ":80" has no address and fails.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string address = text.substr(0, colon);
    // Brackets must hold at least one character, and an unbracketed address with a colon, such as
    // "::1:80", is refused because its port could not be told apart.
    if (address.front() == '[') {
        if (address.size() < 3 || address.back() != ']')
            return false;
        address = address.substr(1, address.size() - 2);
    } else if (address.find(':') != std::string::npos) {
        return false;
    }
    // Port 0 passes; host is written only once both parts are good.
    if (!number(text.substr(colon + 1), port, 0, 65535))
        return false;
    host = address;
    return true;
}

// Sets one option from its name without dashes. A flag is true for any value other than "false",
// "0" or "no", so "off" turns it on. A list option replaces the previous list, while fault
// appends, so faults from the file and the command line are all kept. Unknown keys go into extra;
// a repeated branch is appended with a comma ("--branch a --branch b" leaves "a,b"), any other
// repeat keeps the last value.
std::string apply(const std::string& key, const std::string& value, SiteOptions& o,
                  std::map<std::string, std::string>& extra)
{
    // Numeric keys return at once; the others fall through to the empty return at the end.
    const std::string bad = "bad value for " + key + ": " + value;
    if (key == "port")
        return number(value, o.port, 0, 65535) ? "" : bad;
    // Text options are stored as given, empty included; nothing here checks that a path exists.
    if (key == "bind")
        o.bind = value;
    else if (key == "data")
        o.dataDir = value;
    else if (key == "database")
        o.databaseUrl = value;
    else if (key == "record")
        o.record = value;
    else if (key == "test-hooks")
        o.testHooks = value != "false" && value != "0" && value != "no";
    else if (key == "open-devices")
        o.openDevices = value != "false" && value != "0" && value != "no";
    else if (key == "require-device-keys")
        o.requireDeviceKeys = value != "false" && value != "0" && value != "no";
    else if (key == "allow-plain-pages")
        o.allowPlainPages = value != "false" && value != "0" && value != "no";
    else if (key == "trusted-proxy")
        o.trustedProxies = splitList(value);
    else if (key == "metrics-allow")
        o.metricsAllow = splitList(value);
    else if (key == "admin-listen")
        return hostPort(value, o.adminBind, o.adminPort) ? "" : bad + " (ADDRESS:PORT)";
    else if (key == "tls-cert")
        o.tlsCert = value;
    else if (key == "tls-key")
        o.tlsKey = value;
    else if (key == "tls-ca")
        o.tlsCa = value;
    else if (key == "fault")
        o.faults.push_back(value);
    else if (key == "threads")
        return number(value, o.threads, 1, 64) ? "" : bad;
    else if (key == "call-deadline-ms")
        return number<int64_t>(value, o.callDeadlineMs, 100, 60000) ? "" : bad;
    else if (key == "max-connections")
        return number<int64_t>(value, o.maxConnections, 16, 1000000) ? "" : bad;
    else if (key == "connections-per-address")
        return number<int64_t>(value, o.connectionsPerAddress, 1, 1000000) ? "" : bad;
    else if (key == "session-idle")
        return number<int64_t>(value, o.sessionIdleSeconds, 1, 365LL * 86400) ? "" : bad;
    else if (key == "rating-scale")
        // Which sizes a scale has is the scales' to say (the server and the commands check it).
        return number(value, o.ratingScale, 1, 10) ? "" : bad;
    else if (key == "rating-grace-ms")
        return number<int64_t>(value, o.ratingGraceMs, 0, 600000) ? "" : bad;
    else if (key == "page-heartbeat-ms")
        return number<int64_t>(value, o.pageHeartbeatMs, 200, 60000) ? "" : bad;
    else if (key == "login-window")
        return number<int64_t>(value, o.loginWindowSeconds, 1, 86400) ? "" : bad;
    else if (key == "login-failures")
        return number(value, o.loginFailuresPerLogin, 1, 1000000) ? "" : bad;
    else if (key == "address-failures") {
        // No longer counted (one address may be a whole branch behind NAT); settings files that
        // name it still load.
        int ignored = 0;
        // Still parsed, so a malformed value fails, then thrown away.
        return number(value, ignored, 1, 1000000) ? "" : bad;
    } else if (key == "min-admin-password")
        return number(value, o.minAdminPasswordLength, 1, 1024) ? "" : bad;
    else if (key == "min-staff-password")
        return number(value, o.minStaffPasswordLength, 1, 1024) ? "" : bad;
    else if (key == "pages-per-token")
        return number(value, o.pagesPerToken, 1, 64) ? "" : bad;
    else if (key == "retention-days")
        return number(value, o.retentionDays, 0, 36500) ? "" : bad;
    else if (key == "admin-idle-minutes")
        return number<int64_t>(value, o.adminIdleMinutes, 1, 7 * 24 * 60) ? "" : bad;
    else if (key == "chart-js")
        o.chartJs = value;
    else if (key == "time-zone") {
        try {
            // Loading the zone now turns a bad name into a parse error; the name is stored only if
            // it loads.
            LocalCalendar::load(value);
        } catch (const std::exception& e) {
            return bad + " (" + e.what() + ")";
        }
        o.timeZone = value;
    } else if (key == "branch" && extra.count(key))
        extra[key] += "," + value; // a list of branches where a command takes several
    else
        extra[key] = value;
    return {};
}

// A missing default file is skipped silently; one named by --config must open. '#' starts a
// comment only at the start of a line, so "port = 80 # web" fails as a bad value. A line without
// '=' is a flag set to "true", e.g. "open-devices". Line numbers count blank and comment lines;
// the first bad line stops reading, with the earlier lines already applied.
std::string readConfig(const std::string& path, bool required, SiteOptions& o)
{
    if (!required && access(path.c_str(), F_OK) != 0)
        return {};
    std::ifstream in(path);
    if (!in)
        return "cannot read the settings file " + path;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        const auto equals = line.find('=');
        const std::string key = trim(line.substr(0, equals));
        const std::string value = equals == std::string::npos ? "true" : trim(line.substr(equals + 1));
        // The file to read is fixed before reading starts, so a file may not name another.
        if (key == "config")
            return path + " line " + std::to_string(number) + ": config cannot be set here";
        // Keys apply() does not know would go into extra; in a file they are an error, so a
        // mistyped key is not ignored. That takes in command words such as branch, and the empty
        // key of a line like "= 5".
        std::map<std::string, std::string> unknown;
        const std::string error = apply(key, value, o, unknown);
        if (!error.empty())
            return path + " line " + std::to_string(number) + ": " + error;
        if (!unknown.empty())
            return path + " line " + std::to_string(number) + ": unknown setting " + key;
    }
    return {};
}

} // namespace

// Two passes over args: the first finds the settings file, the second applies every --key on top
// of it. The last --config wins; one with nothing after it is skipped here and reported by the
// second pass.
std::string parseSiteOptions(const std::vector<std::string>& args, SiteOptions& options,
                             std::vector<std::string>& positional, std::map<std::string, std::string>& extra)
{
    std::string config = SiteOptions::kDefaultConfig;
    bool configGiven = false;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--config") {
            config = args[i + 1];
            configGiven = true;
        }
    }
    // Read into options before the command line is applied, so the command line's values replace
    // the file's.
    if (const std::string error = readConfig(config, configGiven, options); !error.empty())
        return error;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Words without a leading "--", the single-dash "-h" among them, and a bare "--" are
        // positional, kept in order.
        if (a.rfind("--", 0) != 0 || a.size() == 2) {
            positional.push_back(a);
            continue;
        }
        const std::string key = a.substr(2);
        // Only marks extra, so parsing goes on and later errors are still reported.
        if (key == "help" || key == "h") {
            extra["help"] = "true";
            continue;
        }
        if (kFlags.count(key)) {
            if (const std::string error = apply(key, "true", options, extra); !error.empty())
                return error;
            continue;
        }
        // Every other option takes the next word whatever it looks like: "--port --bind" tries
        // "--bind" as the port and fails.
        if (i + 1 >= args.size())
            return a + " needs a value";
        const std::string value = args[++i];
        // Already read in the first pass.
        if (key == "config")
            continue;
        if (const std::string error = apply(key, value, options, extra); !error.empty())
            return error;
    }
    // The three go together: a listener without its files, or files without a listener, is a
    // mistake to say at once rather than a server that starts without the TLS it was meant to have.
    if (!options.adminBind.empty() && (options.tlsCert.empty() || options.tlsKey.empty()))
        return "--admin-listen needs --tls-cert and --tls-key";
    // --tls-ca is tied to neither check and may be given alone.
    if (options.adminBind.empty() && (!options.tlsCert.empty() || !options.tlsKey.empty()))
        return "--tls-cert and --tls-key need --admin-listen";
    return {};
}
