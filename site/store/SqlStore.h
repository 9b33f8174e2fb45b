/*
 * Implements the Store interface over an owned SqlDatabase, with one SQL text per operation shared
 * by every backend and a SqlDialect for the few words that differ. Construction migrates the
 * schema before any other call can run, and refuses a database whose schema is newer than the code
 * knows. Public methods reach the database through the read and write templates. Private helpers
 * take a SqlConnection& and run their statements on the connection they are handed, so their
 * writes join whatever transaction the caller has open. The local calendar and the migration notes
 * are kept as members, next to the database they serve.
 */
#pragma once

#include "common/LocalCalendar.h"
#include "store/SqlDatabase.h"
#include "store/Store.h"

#include <memory>
#include <string>

// The store, written once for every SQL database: each method is one read or one transaction of
// the database it is given, in statements that stand here alone (SqlDialect spells the few
// words that differ). The schema is the database's numbered migrations, applied when it opens.
class SqlStore : public Store
{
public:
    // Migrates the database to the newest schema; throws StoreError when it is newer than that.
    // create: an empty database may be given a schema.
    // note: what a migration tells the people who run the site (StoreOptions::note).
    // seedScale: the rating scale a new database starts with (0: the first migration's).
    SqlStore(std::unique_ptr<SqlDatabase> db, bool create, LocalCalendar calendar = LocalCalendar::utc(),
             std::function<void(const std::string&)> note = {}, int seedScale = 0);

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

    void createSession(const std::string& id, int32_t dev, int64_t now, const std::string& macKey = {}) override;
    std::optional<DeviceSession> useDeviceSession(const std::string& id, int64_t now, int64_t idleMs) override;
    bool advanceSession(const std::string& id, int64_t counter, int64_t now) override;
    int forgetSessions() override;
    int expireSessions(int64_t before) override;

    void createPairCode(const std::string& codeHash, int32_t dev, int64_t now, int64_t expiresAt) override;
    std::optional<int32_t> redeemPairCode(const std::string& codeHash, const std::string& tokenHash,
                                          int64_t now) override;
    std::optional<PageToken> findPageToken(const std::string& tokenHash) override;
    int revokePageTokens(int32_t dev, int64_t now) override;
    bool revokePageToken(const std::string& tokenHash, int64_t now) override;
    void createTerminalPairCode(const TerminalPairCode& code, int64_t now) override;
    std::optional<TerminalPairCode> findTerminalPairCode(int32_t dev, int64_t now) override;
    bool redeemTerminalPairCode(int32_t dev, const std::string& salt, const std::string& terminalKey,
                                int64_t now) override;
    bool revokeTerminal(int32_t dev) override;

    DeviceState deviceState(int32_t dev) override;
    std::vector<DeviceState> deviceStates() override;
    DeviceState applyChange(const DeviceChange& change) override;
    std::optional<DeviceState> changeDevice(int32_t dev, int64_t at, const DeviceEdit& edit) override;
    std::vector<DeviceState> endDuty(const std::string& login, int64_t at) override;
    std::optional<RatingRow> findRating(const std::string& ratingId) override;
    std::vector<std::pair<int32_t, int64_t>> promptsDueBefore(int64_t time) override;
    std::optional<PromptRecord> findPrompt(int64_t id) override;
    void eachRating(int64_t from, int64_t to, const ReportFilter& filter,
                    const std::function<void(const StoredRating&)>& each) override;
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
    std::vector<AuditEntry> auditLog(int64_t beforeId, int limit, const AuditFilter& filter) override;
    void addWall(const Wall& wall, const std::string& tokenHash) override;
    std::optional<Wall> findWall(const std::string& tokenHash) override;
    std::vector<Wall> listWalls() override;
    bool revokeWall(const std::string& name, int64_t now) override;
    std::optional<BranchLobby> branchLobby(const std::string& code) override;
    void setBranchLobby(const std::string& code, std::optional<bool> lobby, std::optional<bool> names) override;
    std::vector<std::pair<int32_t, int64_t>> pagesSeen() override;
    void notePagesSeen(const std::vector<int32_t>& devs) override;

    int64_t rebuildRollups() override;
    std::vector<RollupRow> rollupReport(RollupTable table, int32_t from, int32_t to, RollupColumn by,
                                        const ReportFilter& filter) override;
    std::vector<RollupRow> rawReport(int32_t fromDay, int32_t toDay, RollupColumn by,
                                     const ReportFilter& filter) override;
    std::vector<PromptRecord> ratedPrompts(int32_t fromDay, int32_t toDay, const std::vector<ScaleLevel>& levels,
                                           const ReportFilter& filter) override;

    bool renameDevice(int32_t dev, const std::string& name) override;

    std::vector<NamedCode> listCodes(CodeList list) override;
    std::optional<NamedCode> findCode(CodeList list, const std::string& code) override;
    void addCode(CodeList list, const NamedCode& entry) override;
    void renameCode(CodeList list, const NamedCode& entry) override;
    int siteScale() override;
    void setSiteScale(int levels) override;
    void setBranchScale(const std::string& branch, int levels) override;

    std::vector<int32_t> renewPresence(const std::string& instance, int64_t leaseMs,
                                       const std::vector<int32_t>& devs) override;
    void addPresence(const std::string& instance, int64_t leaseMs, int32_t dev) override;
    bool pagePresent(int32_t dev) override;
    void leavePresence(const std::string& instance) override;
    void publish(const std::string& event) override;
    void subscribe(EventHandler heard, std::function<void()> resync) override;
    bool reachable() override;
    void probeWrite(const std::string& instance, std::chrono::milliseconds bound) override;
    // Forwards the database's own count of reconnects. It reads no table, so it needs neither read
    // nor write and works even when the database is unreachable.
    int64_t reconnects() const override { return m_db->reconnects(); }
    void checkIntegrity() override;

    std::optional<LoginAttempts> loginAttempts(const std::string& scope, const std::string& key) override;
    bool replaceLoginAttempts(const std::string& scope, const std::string& key,
                              const std::optional<LoginAttempts>& expected, const LoginAttempts& next,
                              int64_t forgetBefore) override;
    void clearLoginAttempts(const std::string& scope, const std::string& key) override;

private:
    // The body's result, from one read or one transaction of the database.
    template <class Body> auto read(Body&& body);
    // The writing counterpart of read: the body runs inside one transaction of the database, with
    // commit passed through unchanged.
    template <class Body> auto write(Commit commit, Body&& body);

    void migrate(bool create, const std::function<void(const std::string&)>& note, int seedScale);
    // The devices of the JSON array list seen now, rewritten once a kPageSeenStepMs.
    void notePagesSeen(SqlConnection& c, const std::string& list);
    // update: the fields of an existing member to set; nothing: insert a new one.
    void insertOrUpdateStaff(SqlConnection& c, StaffMember member, const std::string* photo,
                             std::vector<StaffField> update, bool exists);
    // The change's rows, inside the caller's transaction.
    // Nothing, and nothing written, when the change brings a second late rating for its prompt.
    std::optional<DeviceState> writeChange(SqlConnection& c, const DeviceChange& change);
    // Runs on the connection it is given, so the roll-up counts belong to the same transaction as
    // the change that brought them and commit or roll back with it.
    void addToRollups(SqlConnection& c, const RollupKey& key, const RollupNames& names, const RollupCounts& counts);
    // Takes the connection so that a caller already inside a transaction can rebuild there;
    // rebuildRollups is the public entry and returns what this returns.
    int64_t rebuildRollupsOn(SqlConnection& c);
    // from and to are the report's range and come first among the statement's parameters; the
    // filter supplies the rest.
    std::vector<RollupRow> report(const std::string& sql, int32_t from, int32_t to, const ReportFilter& filter);
    // Reads on the caller's connection, so an account and its branch list come from one read.
    std::vector<std::string> adminBranches(SqlConnection& c, const std::string& name);
    // A change of one account by sql (its last parameter the name), which ends its sessions.
    void changeAdminAccount(const std::string& name, const std::string& sql, SqlParams params);
    // Renews the lease of one instance for leaseMs, on the caller's connection and inside its
    // transaction.
    void renewLease(SqlConnection& c, const std::string& instance, int64_t leaseMs);

    // The store owns the database: it is destroyed with the store, and every read, write and
    // reconnect count goes through it.
    std::unique_ptr<SqlDatabase> m_db;
    // A reference, so the dialect object must outlive the store. m_db is declared before it and is
    // therefore already initialized when m_dialect's initializer runs.
    const SqlDialect& m_dialect;
    // Held by value, so a later change to the caller's calendar object does not reach the store.
    LocalCalendar m_calendar;
    std::vector<std::string> m_migrationNotes;
};
