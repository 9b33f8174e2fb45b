/*
 * Serves GET /metrics in Prometheus text format to permitted peers only. The constructor parses
 * the allowed addresses and networks into IPv4 or IPv6 networks with host bits cleared. admits
 * refuses forwarded requests, admits loopback, then checks the peer against each network. text
 * reads the sources set after construction, the request counters, the bounded queues, the
 * process-wide database counters and the kernel's figures for the process at each call, so every
 * scrape is current.
 */
#include "server/SiteMetrics.h"

#include "net/Bulkhead.h"
#include "store/DatabaseCounters.h"

#include <boost/asio/ip/address.hpp>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address> addressOf(const std::string& text)
{
    boost::system::error_code ec;
    ip::address address = ip::make_address(text, ec);
    if (ec)
        return std::nullopt;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

// The process's CPU seconds and resident bytes, as the kernel counts them.
struct ProcessFigures
{
    double cpuSeconds = 0;
    double residentBytes = 0;
    // Stays false when the file cannot be read or the system constants are unusable; text then
    // leaves out both process families.
    bool known = false;
};

ProcessFigures processFigures()
{
    ProcessFigures figures;
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (!std::getline(stat, line))
        return figures;
    // The command name may hold spaces and parentheses: the fields count from the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return figures;
    // Skips the ") " after the name, so the first field read is field 3, the process state.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0, rss = 0;
    // Fields are numbered as in the kernel's stat layout: 14 user ticks, 15 system ticks, 24
    // resident pages.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::stod(field);
        else if (index == 15)
            stime = std::stod(field);
        else if (index == 24) {
            rss = std::stod(field);
            break;
        }
    }
    // For example, 250 user and 50 system ticks at 100 ticks per second give 3.0 seconds, and 1000
    // pages of 4096 bytes give 4096000 bytes.
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    if (ticks <= 0 || page <= 0)
        return figures;
    figures.cpuSeconds = (utime + stime) / double(ticks);
    figures.residentBytes = rss * double(page);
    figures.known = true;
    return figures;
}

} // namespace

SiteMetrics::SiteMetrics(const std::vector<std::string>& allowed, std::string& error)
{
    for (const std::string& entry : allowed) {
        boost::system::error_code ec;
        if (entry.find('/') != std::string::npos) {
            if (const auto v4 = ip::make_network_v4(entry, ec); !ec) {
                m_allowed.emplace_back(v4.canonical());
                continue;
            }
            if (const auto v6 = ip::make_network_v6(entry, ec); !ec) {
                m_allowed.emplace_back(v6.canonical());
                continue;
            }
        } else if (const auto address = addressOf(entry)) {
            // A bare address becomes a one-host network of prefix 32 or 128.
            if (address->is_v4())
                m_allowed.emplace_back(ip::network_v4(address->to_v4(), 32));
            else
                m_allowed.emplace_back(ip::network_v6(address->to_v6(), 128));
            continue;
        }
        // Stops at the first bad entry and keeps the ones parsed before it; error is written only
        // here, so the caller must pass it empty and check it.
        error = "bad --metrics-allow entry " + entry + " (an address, or a network as 10.1.0.0/16)";
        return;
    }
}

bool SiteMetrics::admits(const HttpRequest& request) const
{
    // A forwarded request is refused before its peer address is looked at.
    if (!request.direct)
        return false;
    const auto peer = addressOf(request.peer);
    if (!peer)
        return false;
    if (peer->is_loopback())
        return true;
    // The peer is in a network when its address cut to the network's prefix is the network.
    for (const Network& network : m_allowed) {
        if (const auto* v4 = std::get_if<ip::network_v4>(&network); v4 && peer->is_v4()) {
            if (ip::network_v4(peer->to_v4(), v4->prefix_length()).canonical() == *v4)
                return true;
        } else if (const auto* v6 = std::get_if<ip::network_v6>(&network); v6 && peer->is_v6()) {
            if (ip::network_v6(peer->to_v6(), v6->prefix_length()).canonical() == *v6)
                return true;
        }
    }
    return false;
}

HttpReply SiteMetrics::answer(const HttpRequest& request) const
{
    // A refused peer gets the same 404 as any unknown page.
    if (!admits(request))
        return HttpReply::text(404, "Not Found");
    HttpReply reply = HttpReply::text(200, text());
    reply.contentType = MetricsText::kContentType;
    // no-store keeps caches from serving old figures to a later scrape.
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

std::string SiteMetrics::text() const
{
    MetricsText out;
    const Sources& s = m_sources;
    out.family("vantrel_instance_info", "gauge",
               "This instance: its name among the instances on one database, its backend.");
    // "name", not "instance": Prometheus gives every scraped series an instance label of its own.
    out.sample("vantrel_instance_info", {{"name", s.instance}, {"backend", s.backend}}, uint64_t(1));

    // Writes the per-route request counters that the listeners record through requests().
    m_requests.write(out);
    // Every source function may be empty; an empty one is skipped or counted as zero.
    if (s.devices)
        s.devices(out);

    out.family(
        "vantrel_pages_connected", "gauge",
        "Evaluator pages whose WebSocket this instance holds; paired: those that said hello with a device's token.");
    out.sample("vantrel_pages_connected", {{"state", "open"}}, uint64_t(s.pagesOpen ? s.pagesOpen() : 0));
    out.sample("vantrel_pages_connected", {{"state", "paired"}}, uint64_t(s.pagesPaired ? s.pagesPaired() : 0));
    out.family("vantrel_boards_connected", "gauge", "Live boards of the manager's pages open at this instance.");
    out.sample("vantrel_boards_connected", {}, uint64_t(s.boards ? s.boards() : 0));

    out.family("vantrel_queue_depth", "gauge", "Tasks queued or running in each bounded queue.");
    // Three separate loops keep each family's samples together under its own header.
    for (const Bulkhead* queue : s.queues)
        out.sample("vantrel_queue_depth", {{"queue", queue->name()}}, uint64_t(queue->depth()));
    out.family("vantrel_queue_limit", "gauge", "The most tasks each bounded queue holds; 0: it is not bounded.");
    for (const Bulkhead* queue : s.queues)
        out.sample("vantrel_queue_limit", {{"queue", queue->name()}}, uint64_t(queue->limit()));
    out.family("vantrel_queue_refused_total", "counter", "Tasks refused because their queue was full.");
    for (const Bulkhead* queue : s.queues)
        out.sample("vantrel_queue_refused_total", {{"queue", queue->name()}}, uint64_t(queue->refused()));
    // An outbox's depth and the age of its oldest entry belong here (vantrel_outbox_depth,
    // vantrel_outbox_oldest_age_seconds) once the site keeps one.

    const DatabaseCounters& db = DatabaseCounters::process();
    out.family("vantrel_database_writable", "gauge",
               "1 while the health probe's last write to the database succeeded.");
    // An empty databaseWritable source reports 0, not writable.
    out.sample("vantrel_database_writable", {}, uint64_t(s.databaseWritable && s.databaseWritable() ? 1 : 0));
    out.family("vantrel_database_errors_total", "counter", "Calls of the store that failed for the database's sake.");
    out.sample("vantrel_database_errors_total", {}, db.errors());
    out.family("vantrel_database_reconnects_total", "counter", "Database connections lost and made again.");
    out.sample("vantrel_database_reconnects_total", {}, db.reconnects());
    out.family("vantrel_database_failovers_total", "counter",
               "Connections made again that reached another database server than the one before.");
    out.sample("vantrel_database_failovers_total", {}, db.failovers());
    out.family("vantrel_database_round_trips_total", "counter",
               "Statements sent to the database and answered (SQLite: statements run).");
    out.sample("vantrel_database_round_trips_total", {}, db.roundTrips());

    if (const ProcessFigures process = processFigures(); process.known) {
        out.family("process_cpu_seconds_total", "counter", "User and system CPU time of the process.");
        out.sample("process_cpu_seconds_total", {}, process.cpuSeconds);
        out.family("process_resident_memory_bytes", "gauge", "Resident memory of the process.");
        out.sample("process_resident_memory_bytes", {}, process.residentBytes);
    }
    out.family("process_start_time_seconds", "gauge", "When the process started, in seconds since the epoch.");
    // m_started is set when this object is built and is truncated here to whole seconds.
    out.sample("process_start_time_seconds", {},
               double(std::chrono::duration_cast<std::chrono::seconds>(m_started.time_since_epoch()).count()));
    return out.text();
}
