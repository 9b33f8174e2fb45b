#include "store/postgres/PostgresConnection.h"

#include "store/DatabaseCounters.h"

#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

using SteadyClock = std::chrono::steady_clock;

// Every answer of the server is awaited this long at most. The server's own statement time-out
// is a little shorter, so that it gives up first and says why.
constexpr auto kAnswerTimeout = std::chrono::seconds(30);
constexpr const char* kStatementTimeoutMs = "25000";
// Used when the URL names no connect_timeout of its own.
constexpr const char* kConnectTimeoutSeconds = "10";
constexpr int kServerVersionNeeded = 110000; // EXECUTE FUNCTION in triggers
const std::string kSynchronousCommit = "SET LOCAL synchronous_commit TO on";
const std::string kAsynchronousCommit = "SET LOCAL synchronous_commit TO off";
// The advisory lock that one migrating instance holds while the others wait.
constexpr int64_t kMigrationLock = 0x76616e7472656c01;
// Held (tried, never awaited) by the one instance that does the upkeep of the shared tables.
constexpr int64_t kUpkeepLock = 0x76616e7472656c02;
// The first key of the two-key advisory locks that hold one device during a change.
constexpr int32_t kDeviceLockSpace = 0x76616e74;
// A scan's cursor hands over this many rows at a time, so that neither a statement nor the
// client's memory grows with the history.
constexpr int kScanRows = 20000;
// A multi-row INSERT takes at most this many rows, and never more parameters than the protocol's
// 65535.
constexpr size_t kRowsPerInsert = 500;
constexpr size_t kMostParameters = 65535;

// libpq's messages end in a newline and may span lines; a log line and an error box want one.
std::string oneLine(const char* message)
{
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
        const size_t next = text.find_first_not_of("\t ", at + 1);
        text.replace(at, (next == std::string::npos ? text.size() : next) - at, "; ");
    }
    return text.empty() ? "no further details" : text;
}

// The store writes ? for each parameter; the server numbers them: $1, $2, ... Quoted texts and
// names are left as they are.
std::string numbered(std::string_view sql)
{
    std::string out;
    out.reserve(sql.size() + 16);
    int n = 0;
    char quote = 0;
    for (const char c : sql) {
        if (quote) {
            quote = c == quote ? 0 : quote;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '?') {
            out += '$' + std::to_string(++n);
            continue;
        }
        out += c;
    }
    return out;
}

size_t placeholders(std::string_view sql)
{
    return size_t(std::count(sql.begin(), sql.end(), '?'));
}

// The values as libpq takes them: integers and flags as text; texts and bytes as they are
// (binary), so that a NUL inside a text reaches the server, which refuses it, instead of cutting
// it short.
struct Bound
{
    explicit Bound(const SqlParams& params)
    {
        for (const SqlParams::Value& value : params.values()) {
            switch (value.kind) {
            case SqlParams::Kind::Null:
                numbers.emplace_back();
                values.push_back(nullptr);
                lengths.push_back(0);
                formats.push_back(0);
                break;
            case SqlParams::Kind::Integer:
                numbers.push_back(std::to_string(value.integer));
                values.push_back(nullptr);
                lengths.push_back(int(numbers.back().size()));
                formats.push_back(0);
                break;
            case SqlParams::Kind::Boolean:
                numbers.emplace_back(value.integer ? "true" : "false");
                values.push_back(nullptr);
                lengths.push_back(int(numbers.back().size()));
                formats.push_back(0);
                break;
            case SqlParams::Kind::Text:
            case SqlParams::Kind::Blob:
                numbers.emplace_back();
                values.push_back(value.text.data());
                lengths.push_back(int(value.text.size()));
                formats.push_back(1);
                break;
            }
        }
        // Pointers into numbers only now that it has stopped growing.
        const std::vector<SqlParams::Value>& list = params.values();
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].kind == SqlParams::Kind::Integer || list[i].kind == SqlParams::Kind::Boolean)
                values[i] = numbers[i].c_str();
    }

    std::vector<std::string> numbers;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
};

} // namespace

// One result of the server, in text form, and its rows as SqlRow.
class PostgresConnection::Result : public SqlRow
{
public:
    Result() = default;
    explicit Result(PGresult* result) : m_result(result, &PQclear) {}

    explicit operator bool() const { return m_result != nullptr; }
    PGresult* get() const { return m_result.get(); }
    int rows() const { return m_result ? PQntuples(m_result.get()) : 0; }
    // The row that the SqlRow members read.
    void at(int row) { m_row = row; }

    bool isNull(int column) const override { return PQgetisnull(m_result.get(), m_row, column) != 0; }
    int64_t integer(int column) const override
    {
        const char* value = PQgetvalue(m_result.get(), m_row, column);
        int64_t number = 0;
        std::from_chars(value, value + PQgetlength(m_result.get(), m_row, column), number);
        return number;
    }
    bool boolean(int column) const override { return PQgetvalue(m_result.get(), m_row, column)[0] == 't'; }
    std::string text(int column) const override
    {
        return std::string(PQgetvalue(m_result.get(), m_row, column),
                           size_t(PQgetlength(m_result.get(), m_row, column)));
    }
    std::string blob(int column) const override
    {
        size_t size = 0;
        unsigned char* bytes =
            PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(m_result.get(), m_row, column)), &size);
        if (!bytes)
            throw StoreError("database: out of memory for a value of " +
                             std::to_string(PQgetlength(m_result.get(), m_row, column)) + " bytes");
        std::string value(reinterpret_cast<const char*>(bytes), size);
        PQfreemem(bytes);
        return value;
    }
    // Rows that an INSERT, UPDATE or DELETE touched.
    int64_t affected() const
    {
        const char* count = m_result ? PQcmdTuples(m_result.get()) : nullptr;
        return count && *count ? std::strtoll(count, nullptr, 10) : 0;
    }

private:
    std::unique_ptr<PGresult, decltype(&PQclear)> m_result{nullptr, &PQclear};
    int m_row = 0;
};

PostgresConnection::PostgresConnection(const PostgresUrl& url, std::chrono::seconds bound)
    : m_url(url), m_answerTimeout(bound.count() > 0 ? bound : kAnswerTimeout)
{
    // connect_timeout comes before the URL, whose own value wins, unless a bound is given; the
    // encoding comes after, because every text of the site is UTF-8.
    const std::string boundSeconds = std::to_string(bound.count());
    const bool bounded = bound.count() > 0;
    const char* keywords[] = {"connect_timeout", "fallback_application_name",           "dbname",
                              "client_encoding", bounded ? "connect_timeout" : nullptr, nullptr};
    const char* values[] = {kConnectTimeoutSeconds, "vantrel-site", url.text().c_str(), "UTF8",
                            boundSeconds.c_str(),   nullptr};
    m_conn = PQconnectdbParams(keywords, values, 1);
    const std::string& name = m_url.shown();
    if (!m_conn)
        throw StoreError("cannot connect to the database " + name + ": out of memory");
    try {
        if (PQstatus(m_conn) != CONNECTION_OK)
            throw ConnectionLost(
                m_url.scrub("cannot connect to the database " + name + ": " + oneLine(PQerrorMessage(m_conn))));
        // Notices (an index that exists already, ...) are no business of the log.
        PQsetNoticeProcessor(
            m_conn, [](void*, const char*) {}, nullptr);
        if (PQserverVersion(m_conn) < kServerVersionNeeded)
            throw StoreError("the database server of " + name + " is too old (PostgreSQL 11 or newer is needed)");
        const char* encoding = PQparameterStatus(m_conn, "server_encoding");
        if (encoding && std::strcmp(encoding, "UTF8") != 0 && std::strcmp(encoding, "SQL_ASCII") != 0)
            throw StoreError("the database " + name + " has the encoding " + encoding +
                             "; the site's texts need a database created with ENCODING 'UTF8'");
        m_backend = PQbackendPID(m_conn);
        const char* host = PQhost(m_conn);
        const char* port = PQport(m_conn);
        m_server = std::string(host ? host : "") + ":" + (port ? port : "");
        run("SELECT set_config('statement_timeout', ?, false)", SqlParams().add(kStatementTimeoutMs), {});
    } catch (...) {
        PQfinish(m_conn);
        throw;
    }
}

PostgresConnection::~PostgresConnection()
{
    PQfinish(m_conn);
}

bool PostgresConnection::broken() const
{
    return m_broken || PQstatus(m_conn) != CONNECTION_OK;
}

bool PostgresConnection::reusable() const
{
    return !broken() && PQtransactionStatus(m_conn) == PQTRANS_IDLE;
}

PostgresConnection::Result PostgresConnection::exec(std::string_view sql, const SqlParams& params)
{
    if (broken())
        throw ConnectionLost("the connection to the database " + m_url.shown() + " is lost");
    const Bound bound(params);
    DatabaseCounters::process().roundTrip();
    if (!PQsendQueryParams(m_conn, numbered(sql).c_str(), int(params.size()), nullptr, bound.values.data(),
                           bound.lengths.data(), bound.formats.data(), 0))
        lost();
    return collect();
}

void PostgresConnection::simple(const char* sql)
{
    if (broken())
        throw ConnectionLost("the connection to the database " + m_url.shown() + " is lost");
    DatabaseCounters::process().roundTrip();
    if (!PQsendQuery(m_conn, sql))
        lost();
    collect();
}

void PostgresConnection::begin(Commit commit)
{
    // synchronous_commit is PostgreSQL's own word for a commit's durability; one round trip for both.
    simple(("BEGIN; " + (commit == Commit::Synchronous ? kSynchronousCommit : kAsynchronousCommit)).c_str());
}

void PostgresConnection::commit()
{
    if (broken())
        throw ConnectionLost("the connection to the database " + m_url.shown() + " is lost");
    DatabaseCounters::process().roundTrip();
    if (!PQsendQuery(m_conn, kSqlCommit))
        lost();
    const Result result = collect();
    // A transaction that failed answers its COMMIT with ROLLBACK.
    if (std::strcmp(PQcmdStatus(result.get()), kSqlCommit) != 0)
        throw StoreError("database " + m_url.shown() + ": the change was rolled back");
}

void PostgresConnection::rollback() noexcept
{
    if (broken())
        return;
    try {
        simple(kSqlRollback);
    } catch (...) {
        m_broken = true;
    }
}

int64_t PostgresConnection::run(std::string_view sql, const SqlParams& params, const EachRow& each)
{
    Result result = exec(sql, params);
    if (each) {
        for (int row = 0; row < result.rows(); ++row) {
            result.at(row);
            each(result);
        }
    }
    return result.affected();
}

void PostgresConnection::scan(std::string_view sql, const EachRow& each)
{
    // libpq takes in a whole answer at once unless a cursor hands it over in parts.
    simple(("DECLARE store_scan NO SCROLL CURSOR FOR " + std::string(sql)).c_str());
    const std::string fetch = "FETCH " + std::to_string(kScanRows) + " FROM store_scan";
    for (int rows = kScanRows; rows == kScanRows;) {
        rows = 0;
        run(fetch, {}, [&](const SqlRow& row) {
            ++rows;
            each(row);
        });
    }
    simple("CLOSE store_scan");
}

void PostgresConnection::insertRows(std::string_view sql, const NextRow& next)
{
    const size_t values = sql.rfind("VALUES");
    if (values == std::string_view::npos || sql.back() != ')')
        throw StoreError("insertRows takes an INSERT ... VALUES (...), not " + std::string(sql));
    const std::string head = std::string(sql.substr(0, values + 6)) + " ";
    const std::string row(sql.substr(sql.find('(', values)));
    const size_t perRow = std::max<size_t>(1, placeholders(row));
    const size_t rowsPerInsert = std::min(kRowsPerInsert, kMostParameters / perRow);
    SqlParams params;
    std::string statement = head;
    size_t rows = 0;
    auto flush = [&] {
        if (rows > 0)
            exec(statement, params);
        params.clear();
        statement = head;
        rows = 0;
    };
    while (next(params)) {
        statement += rows ? ", " + row : row;
        if (++rows == rowsPerInsert)
            flush();
    }
    flush();
}

void PostgresConnection::holdDevice(int32_t dev)
{
    // The lock is the device's, not the row's: a device without a row yet is held as well.
    exec("SELECT pg_advisory_xact_lock(?::integer, ?::integer)", SqlParams().add(kDeviceLockSpace).add(dev));
}

bool PostgresConnection::holdUpkeep()
{
    bool held = false;
    run("SELECT pg_try_advisory_xact_lock(?)", SqlParams().add(kUpkeepLock),
        [&](const SqlRow& row) { held = row.boolean(0); });
    return held;
}

void PostgresConnection::makeSynchronous()
{
    simple(kSynchronousCommit.c_str());
}

// The version is kept in a table of its own: PostgreSQL has no header field like SQLite's user_version.
int PostgresConnection::beginMigration(bool create)
{
    // One instance migrates; the others wait here and then find the work done.
    exec("SELECT pg_advisory_xact_lock(?)", SqlParams().add(kMigrationLock));
    bool empty = false;
    run("SELECT to_regclass('schema_version') IS NULL", {}, [&](const SqlRow& row) { empty = row.boolean(0); });
    if (empty) {
        if (!create)
            throw StoreError("the database " + m_url.shown() +
                             " holds no site yet (start vantrel-site on it once, or add staff or a device)");
        simple("CREATE TABLE schema_version (version integer PRIMARY KEY, applied_at timestamptz NOT NULL "
               "DEFAULT now())");
    }
    int64_t version = 0;
    run("SELECT coalesce(max(version), 0) FROM schema_version", {},
        [&](const SqlRow& row) { version = row.integer(0); });
    return int(version);
}

void PostgresConnection::setSchemaVersion(int version)
{
    exec("INSERT INTO schema_version (version) VALUES (?)", SqlParams().add(version));
}

// Sends what is left to send, then reads until the last result; an error result throws.
PostgresConnection::Result PostgresConnection::collect()
{
    const auto deadline = SteadyClock::now() + m_answerTimeout;
    for (int pending = PQflush(m_conn); pending != 0; pending = PQflush(m_conn)) {
        if (pending < 0)
            lost();
        await(POLLIN | POLLOUT, deadline);
        if (!PQconsumeInput(m_conn))
            lost();
    }
    Result first;
    Result error;
    for (;;) {
        while (PQisBusy(m_conn)) {
            await(POLLIN, deadline);
            if (!PQconsumeInput(m_conn))
                lost();
        }
        PGresult* next = PQgetResult(m_conn);
        if (!next)
            break;
        const ExecStatusType status = PQresultStatus(next);
        Result& slot = status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ? error : first;
        if (!slot)
            slot = Result(next);
        else
            PQclear(next);
    }
    if (error)
        fail(error);
    return first;
}

void PostgresConnection::await(short events, SteadyClock::time_point deadline)
{
    const int socket = PQsocket(m_conn);
    if (socket < 0)
        lost();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0) {
            m_broken = true;
            throw StoreError("database " + m_url.shown() + ": no answer within " +
                             std::to_string(m_answerTimeout.count()) + " s");
        }
        pollfd watch{socket, events, 0};
        const int ready = ::poll(&watch, 1, int(std::min<int64_t>(left, INT_MAX)));
        if (ready > 0)
            return;
        if (ready < 0 && errno != EINTR) {
            m_broken = true;
            throw ConnectionLost("database " + m_url.shown() + ": " + std::strerror(errno));
        }
    }
}

void PostgresConnection::lost()
{
    m_broken = true;
    throw ConnectionLost(m_url.scrub("database " + m_url.shown() + ": " + oneLine(PQerrorMessage(m_conn))));
}

void PostgresConnection::fail(const Result& result)
{
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
    const std::string code = state ? state : "";
    std::string text = "database " + m_url.shown() + ": " +
                       (primary ? std::string(primary) : oneLine(PQresultErrorMessage(result.get())));
    // 25006: a server that has become a standby since the connection was made (or one reached
    // through a balancer that has not yet seen the change); the primary is elsewhere now.
    if (PQstatus(m_conn) != CONNECTION_OK || code.starts_with("08") || code.starts_with("57P") || code == "25006") {
        m_broken = true;
        if (code == "25006")
            text += " (the database is read-only)";
        throw ConnectionLost(m_url.scrub(text));
    }
    if (code.starts_with("23")) {
        // A unique key's detail names the key, which says which row is in the way; other
        // details repeat the whole row, password hash and all.
        const char* detail = PQresultErrorField(result.get(), PG_DIAG_MESSAGE_DETAIL);
        if (code == "23505" && detail)
            text += std::string(" (") + detail + ")";
        throw StoreConflict(m_url.scrub(text));
    }
    if (code == "57014")
        text += " (the database took too long)";
    else if (code == "53100")
        text += " (the database server's disk is full)";
    else if (code == "42501")
        text += " (the database user lacks a right that vantrel-site needs)";
    throw StoreError(m_url.scrub(text));
}
