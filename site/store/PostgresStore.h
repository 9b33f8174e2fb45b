#pragma once

#include "common/LocalCalendar.h"
#include "store/Store.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// The central backend: a PostgreSQL database named by a postgresql:// URL, through libpq. A
// small pool of connections serves the worker threads; numbered forward migrations are kept in
// the schema_version table and applied under an advisory lock, so that several instances may
// start at once. changeCounter() counts the notifications (channel vantrel_site_changes) that
// triggers send when another connection changes the directory, the devices or their states;
// the instances' own events (publish, channel vantrel_site_events) come on the same listening
// connection. A thread of the store reads them as they come, so that the server's notification
// queue never waits for this instance.
class PostgresStore : public Store
{
public:
    // The schema this build writes; a database with a higher number is refused.
    static constexpr int kSchemaVersion = 7;
    // At most this many connections at once; a caller waits for a free one.
    static constexpr int kMaxConnections = 8;

    static bool isUrl(const std::string& url);
    // The URL as it may be shown: without user name, password or a password parameter.
    static std::string redactUrl(const std::string& url);

    // create: migrate an empty database; without it a database with no site tables is refused.
    PostgresStore(const std::string& url, bool create, LocalCalendar calendar = LocalCalendar::utc());
    ~PostgresStore() override;
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    std::optional<StaffMember> findStaff(const std::string& login) override;
    std::vector<StaffMember> listStaff() override;
    void addStaff(const StaffMember& member, const std::string& photo) override;
    void updateStaff(const StaffMember& member, const std::optional<std::string>& photo) override;
    void setPasswordHash(const std::string& login, const std::string& hash) override;
    void setEnabled(const std::string& login, bool enabled) override;
    void importStaff(const std::vector<StaffImportRow>& rows) override;
    std::optional<std::string> photoByWorkNo(const std::string& workNo) override;

    std::optional<Device> findDevice(int32_t dev) override;
    std::vector<Device> listDevices() override;
    void addDevice(const Device& device) override;
    bool removeDevice(int32_t dev) override;

    void createSession(const std::string& id, int32_t dev, int64_t now) override;
    std::optional<int32_t> useSession(const std::string& id, int64_t now, int64_t idleMs) override;
    int forgetSessions() override;
    int expireSessions(int64_t before) override;

    void createPairCode(const std::string& codeHash, int32_t dev, int64_t now, int64_t expiresAt) override;
    std::optional<int32_t> redeemPairCode(const std::string& codeHash, const std::string& tokenHash,
                                          int64_t now) override;
    std::optional<PageToken> findPageToken(const std::string& tokenHash) override;
    int revokePageTokens(int32_t dev, int64_t now) override;

    DeviceState deviceState(int32_t dev) override;
    std::vector<DeviceState> deviceStates() override;
    DeviceState applyChange(const DeviceChange& change) override;
    std::optional<DeviceState> changeDevice(int32_t dev, int64_t at, const DeviceEdit& edit) override;
    std::optional<RatingRow> findRating(const std::string& ratingId) override;
    std::vector<std::pair<int32_t, int64_t>> promptsDueBefore(int64_t time) override;
    std::optional<PromptRecord> findPrompt(int64_t id) override;
    std::vector<StoredRating> ratings(int64_t from, int64_t to, const std::vector<std::string>& branches) override;
    std::vector<PromptRecord> prompts(int64_t from, int64_t to) override;

    void appendCallEvents(const std::vector<CallEvent>& events) override;
    int64_t callEventCount() override;
    int64_t purgeCallEvents(int64_t before) override;
    void backup(const std::string& file) override;
    int64_t changeCounter() override;
    int64_t tokenCounter() override;

    std::optional<AdminAccount> findAdminAccount(const std::string& name) override;
    std::vector<AdminAccount> listAdminAccounts() override;
    void addAdminAccount(const AdminAccount& account) override;
    void setAdminPasswordHash(const std::string& name, const std::string& hash) override;
    void setAdminEnabled(const std::string& name, bool enabled) override;
    void setAdminRole(const std::string& name, AdminRole role) override;
    void setAdminBranches(const std::string& name, const std::vector<std::string>& branches) override;
    void createAdminSession(const AdminSession& session) override;
    std::optional<AdminSession> useAdminSession(const std::string& tokenHash, int64_t now, int64_t idleMs) override;
    void endAdminSession(const std::string& tokenHash) override;
    int expireAdminSessions(int64_t before) override;
    void appendAudit(const AuditEntry& entry) override;
    std::vector<AuditEntry> auditLog(int64_t beforeId, int limit) override;
    int64_t rebuildRollups() override;
    std::vector<RollupRow> rollupReport(RollupTable table, int32_t from, int32_t to, RollupColumn by,
                                        const ReportFilter& filter) override;
    std::vector<RollupRow> rawReport(int32_t fromDay, int32_t toDay, RollupColumn by,
                                     const ReportFilter& filter) override;
    std::vector<PromptRecord> ratedPrompts(int32_t fromDay, int32_t toDay, int level,
                                           const ReportFilter& filter) override;

    // --- directory changes from the manager's pages
    bool renameDevice(int32_t dev, const std::string& name) override;

    std::vector<int32_t> renewPresence(const std::string& instance, int64_t leaseMs,
                                       const std::vector<int32_t>& devs) override;
    void addPresence(const std::string& instance, int64_t leaseMs, int32_t dev) override;
    bool pagePresent(int32_t dev) override;
    void leavePresence(const std::string& instance) override;
    // NOTIFY on a channel of the instances' own; the listening thread hands on what the others
    // send, and calls resync after it had to connect again.
    void publish(const std::string& event) override;
    void subscribe(EventHandler heard, std::function<void()> resync) override;
    // SELECT 1 on a connection of its own, connected and answered within 2 s.
    bool reachable() override;
    LoginFailures loginFailures(const std::string& scope, const std::string& key) override;
    void addLoginFailure(const std::string& scope, const std::vector<std::string>& keys, int64_t now,
                         int64_t windowMs) override;
    void clearLoginFailures(const std::string& scope, const std::string& key) override;

private:
    class Connection;
    class Lease;
    enum class Commit
    {
        Synchronous,  // on disk before the call returns
        Asynchronous, // survives a crash of this process, may be lost with the server's machine
    };

    std::unique_ptr<Connection> connect();
    Lease acquire();
    void release(std::unique_ptr<Connection> connection);
    void forget(const Connection& connection);
    void migrate(Connection& connection, bool create);
    template <class Body> auto read(Body&& body);
    template <class Body> auto write(Commit commit, Body&& body);
    std::unique_ptr<Connection> listener();
    void listen();
    void startListening();
    DeviceState writeChange(Connection& c, const DeviceChange& change);
    void insertOrUpdateStaff(Connection& c, const StaffMember& member, const std::string* photo, bool update);
    static std::vector<std::string> adminBranches(Connection& c, const std::string& name);
    static void insertAdminBranches(Connection& c, const std::string& name, const std::vector<std::string>& branches);
    void addToRollups(Connection& c, const RollupKey& key, const RollupNames& names, const RollupCounts& counts);
    int64_t rebuildRollupsOn(Connection& c);
    std::vector<RollupRow> report(const std::string& sql, int32_t from, int32_t to, const ReportFilter& filter);

    std::string m_url;
    std::string m_name;                 // m_url as it may be shown
    std::vector<std::string> m_secrets; // the URL's password as written and decoded, kept out of every text

    std::mutex m_poolMutex;
    std::condition_variable m_poolFree;
    std::vector<std::unique_ptr<Connection>> m_idle;
    int m_open = 0;           // connections handed out or idle, and those being opened
    std::set<int> m_backends; // the server processes of this store's connections

    std::mutex m_listenMutex;               // starting the listener, and its handlers
    std::unique_ptr<Connection> m_listener; // the listening thread's own after it starts
    std::thread m_listening;
    std::atomic<bool> m_stopping{false};
    std::atomic<int64_t> m_changes{0};
    std::atomic<int64_t> m_tokenChanges{0};
    std::mutex m_dispatchMutex; // held while a handler runs, and while they are replaced
    EventHandler m_heard;
    std::function<void()> m_resync;

    std::mutex m_healthMutex;
    std::unique_ptr<Connection> m_health;
    std::atomic<bool> m_reachable{false};
    LocalCalendar m_calendar;
};
