/*
 * Declares the Store implementation backed by SQLite. Every Store operation is overridden here
 * over one raw sqlite3 connection, with a cache of prepared statements, a WalCheckpointer, the
 * database path and a LocalCalendar as its state. The Statement, Transaction and DurableCommit
 * helpers are private to the class. Private helpers such as writeChange, syncWal and the rollup
 * adders are the building blocks behind the public operations.
 */
#pragma once

#include "common/LocalCalendar.h"
#include "store/Store.h"
#include "store/WalCheckpointer.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// Only pointers to these SQLite types are held, so forward declarations are enough and includers
// of this header do not need the SQLite header.
struct sqlite3;
struct sqlite3_stmt;

// The embedded backend: DIR/site.db in WAL mode, one connection shared under a mutex (SQLite
// writes one transaction at a time anyway), numbered forward migrations in user_version.
class SqliteStore : public Store
{
public:
    // The schema this build writes; a database with a higher number is refused.
    static constexpr int kSchemaVersion = 7;

    // The calendar is stored by value. Callers that pass none get LocalCalendar::utc().
    SqliteStore(const std::string& path, bool create, LocalCalendar calendar = LocalCalendar::utc());
    ~SqliteStore() override;
    // Copying is deleted because a copy would share the same raw connection and cached statement
    // handles as the original.
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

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
    // Returns an optional device number instead of a plain flag, so a caller learns both whether
    // the session was usable and which device it belongs to.
    std::optional<int32_t> useSession(const std::string& id, int64_t now, int64_t idleMs) override;
    int forgetSessions() override;
    int expireSessions(int64_t before) override;

    void createPairCode(const std::string& codeHash, int32_t dev, int64_t now, int64_t expiresAt) override;
    // Both the pair code and the page token are passed as hashes, so this interface never receives
    // the plain code or token text.
    std::optional<int32_t> redeemPairCode(const std::string& codeHash, const std::string& tokenHash,
                                          int64_t now) override;
    std::optional<PageToken> findPageToken(const std::string& tokenHash) override;
    int revokePageTokens(int32_t dev, int64_t now) override;

    DeviceState deviceState(int32_t dev) override;
    std::vector<DeviceState> deviceStates() override;
    DeviceState applyChange(const DeviceChange& change) override;
    std::optional<DeviceState> changeDevice(int32_t dev, int64_t at, const DeviceEdit& edit) override;
    std::optional<RatingRow> findRating(const std::string& ratingId) override;
    // Each result pairs a device number with a 64-bit value, in the same int32/int64 shapes used
    // for devices and times elsewhere in this interface.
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

    // Takes a list of device numbers and returns a list of them. The single-device form is
    // addPresence and the teardown is leavePresence, all keyed by the instance string.
    std::vector<int32_t> renewPresence(const std::string& instance, int64_t leaseMs,
                                       const std::vector<int32_t>& devs) override;
    void addPresence(const std::string& instance, int64_t leaseMs, int32_t dev) override;
    bool pagePresent(int32_t dev) override;
    void leavePresence(const std::string& instance) override;
    void publish(const std::string& event) override;
    void subscribe(EventHandler heard, std::function<void()> resync) override;
    bool reachable() override;
    LoginFailures loginFailures(const std::string& scope, const std::string& key) override;
    void addLoginFailure(const std::string& scope, const std::vector<std::string>& keys, int64_t now,
                         int64_t windowMs) override;
    void clearLoginFailures(const std::string& scope, const std::string& key) override;

private:
    // These helpers are only forward-declared here, so any code that uses them needs their full
    // definitions first.
    class Statement;
    class Transaction;
    class DurableCommit;

    // Takes raw SQL text, unlike the statement cache below, which holds handles that are already
    // prepared.
    void exec(const char* sql);
    void finalizeStatements();
    void migrate();
    // Marked [[noreturn]], so callers can treat a call to it as the end of their path; nothing
    // written after it in the same branch runs.
    [[noreturn]] void fail(const std::string& what);
    // The photo is a pointer so that a caller can pass null for no photo. The update flag chooses
    // between the insert and update forms.
    void insertOrUpdateStaff(const StaffMember& member, const std::string* photo, bool update);
    void renewLease(const std::string& instance, int64_t expiresAt);
    DeviceState readState(int32_t dev);
    // The change's rows, inside the caller's transaction.
    DeviceState writeChange(const DeviceChange& change);
    // Commits of ratings and prompt ends reach the disk before they return; others ride on the next
    // sync (a crash of the process keeps them, a crash of the machine may not).
    void setDurable(bool durable);
    void syncWal();
    void addToRollups(const RollupKey& key, const RollupNames& names, const RollupCounts& counts);
    void addToPromptRollups(int64_t promptId, const RollupCounts& counts);
    // A private counterpart of the public rebuildRollups, with the same int64_t result type.
    // adminBranchesLocked and insertAdminBranchesLocked follow the same naming.
    int64_t rebuildRollupsLocked();
    std::vector<RollupRow> report(const std::string& sql, int32_t from, int32_t to, const ReportFilter& filter);
    std::vector<std::string> adminBranchesLocked(const std::string& name);
    void insertAdminBranchesLocked(const std::string& name, const std::vector<std::string>& branches);

    std::mutex m_mutex;
    // Stays null until the constructor opens the database.
    sqlite3* m_db = nullptr;
    // Owned through unique_ptr, so it is destroyed together with the store and is never shared
    // with it.
    std::unique_ptr<WalCheckpointer> m_checkpointer;
    // Maps a string key to a raw statement handle. The handles are owned by this object, not by
    // the map's value type, so they need explicit finalizing, as finalizeStatements does.
    std::unordered_map<std::string, sqlite3_stmt*> m_statements; // prepared, not in use
    std::string m_path;
    LocalCalendar m_calendar;
};
