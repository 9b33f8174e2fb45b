#pragma once

#include "store/Rollups.h"
#include "store/StaffFields.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The site's storage: one interface, a backend per database. Every method is one transaction;
// none leaves half of its change behind. Failures throw StoreError with a text for people.
class StoreError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A text that stops a command and names the field (the command line and the import report it).
class StoreConflict : public StoreError
{
public:
    using StoreError::StoreError;
};

struct StaffMember
{
    int64_t id = 0;
    std::string login;
    std::string workNo;
    std::string name;
    std::string deptCode;
    std::string deptName;
    std::string branch;
    int star = 0;
    bool enabled = true;
    std::string passwordHash; // empty: cannot log on until a password is set
    std::string sex;
    std::string phone;
    int64_t addedAt = 0; // ms since the epoch, UTC
    bool hasPhoto = false;
};

// A staff member together with the photo to store (empty: keep or none), and the fields that the
// row sets for a member who exists already: the others keep their values.
struct StaffImportRow
{
    StaffMember member;
    std::string photo;
    std::vector<StaffField> fields = StaffFields::editable();
};

// The site's departments and its branches (organisation codes): each one list of code and name,
// so that a code means one department or branch everywhere. A staff member carries the name of
// their department's code as the list has it.
enum class CodeList
{
    Departments,
    Branches,
};

struct NamedCode
{
    std::string code;
    std::string name;
    int scale = 0; // a branch's own rating scale (its number of levels); 0: the site's
    bool operator==(const NamedCode&) const = default;
};

struct Device
{
    int32_t dev = 0;
    std::string name;
    std::string branch;
    int64_t addedAt = 0;
    // The key its paired terminal proves at every call (raw bytes); empty: keyless, as every device
    // registered before keys existed until its terminal is paired.
    std::string terminalKey = {};
    int64_t terminalPairedAt = 0;
};

// A terminal's pairing code as the store keeps it: the salt and the Argon2id key of the code, not
// the code.
struct TerminalPairCode
{
    int32_t dev = 0;
    std::string salt;    // raw bytes
    std::string codeKey; // raw bytes
    int64_t expiresAt = 0;
};

// A device session: its device and, when its terminal proved a key, the MAC key of its calls and
// the counter of the last call taken.
struct DeviceSession
{
    int32_t dev = 0;
    std::string macKey; // raw bytes; empty: a keyless session
    int64_t counter = 0;
};

// Who was on duty, as the prompts and ratings keep it: the record as it was at that moment.
struct DutySnapshot
{
    std::string login;
    std::string workNo;
    std::string name;
    std::string deptCode;
    std::string deptName;
    std::string branch;
    int star = 0;
};

// What one evaluator device is doing, kept as a row so that any instance and a restart carry on.
struct DeviceState
{
    int32_t dev = 0;
    std::optional<DutySnapshot> duty; // nobody on duty when empty
    bool paused = false;
    std::string screen = "idle"; // idle, welcome, rating, paused, thanks
    std::string notice;
    int64_t noticeUntil = 0; // the notice's end, 0: none (it lasts until replaced or the staff changes)
    int64_t promptId = 0;    // the open prompt, 0: none
    int32_t waitSeconds = 0;
    int64_t deadline = 0; // the open prompt's deadline, 0: no limit
    int promptScale = 0;  // the open prompt's rating scale, its number of levels
    int lastRating = 0;
    int lastRatingScale = 0;
    int64_t lastRatingAt = 0;
    int64_t updatedAt = 0;

    // The notice as the customer sees it at that moment: nothing once its end has passed. The
    // text stays in the row until the next notice or change of staff replaces it.
    std::string noticeAt(int64_t now) const { return noticeUntil == 0 || now < noticeUntil ? notice : std::string(); }
};

enum class PromptEnd
{
    Rated,
    Timeout,
    Superseded,
};

const char* promptEndName(PromptEnd end);

struct RatingRow
{
    std::string ratingId; // the page's own id, so that a retry is stored once
    int64_t promptId = 0;
    int32_t dev = 0;
    int rating = 0; // a level of the rating scale (scale/RatingScale.h), 1 the best
    bool late = false;
    int64_t at = 0;
    int scale = 0; // the prompt's scale, its number of levels
};

// One change of a device, applied in one transaction: the new state, the end of the prompt that
// was open, a new prompt, a rating.
struct DeviceChange
{
    DeviceState state;
    std::optional<std::pair<int64_t, PromptEnd>> endPrompt;
    // The new prompt's id goes into state.promptId, and the scale it takes (its device's branch's,
    // else the site's, as they are in the same transaction) into state.promptScale.
    bool openPrompt = false;
    std::optional<RatingRow> rating;
    int64_t at = 0;
    // Ratings and prompt ends reach the disk before the call returns; other changes may ride on
    // the next sync (they survive a crash of the process, not of the machine).
    bool durable = false;
};

// A device token of an evaluator page, as the store knows it.
struct PageToken
{
    int32_t dev = 0;
    bool revoked = false;
};

struct CallEvent
{
    int64_t at = 0;
    int32_t dev = 0;
    std::string method;
    std::string staffLogin;
    std::string args; // JSON, the password left out
    int32_t code = 0;
    std::string text;
};

struct PromptRecord
{
    int64_t id = 0;
    int32_t dev = 0;
    DutySnapshot duty;
    int64_t openedAt = 0;
    int64_t deadline = 0;
    std::string end; // empty while open
    int64_t endedAt = 0;
    int rating = 0;
    int32_t localDay = 0; // 20261216: the site's day when it opened, which its counts belong to
    int scale = 0;        // the rating scale it opened with, its number of levels
};

struct StoredRating
{
    RatingRow row;
    DutySnapshot duty;
};

// A manager's account of the /admin/ pages: an admin changes things, a viewer only looks.
enum class AdminRole
{
    Viewer = 1,
    Admin = 2,
};

const char* adminRoleName(AdminRole role);
// "admin" or "viewer"; nothing for any other text.
std::optional<AdminRole> adminRoleFromName(const std::string& name);

struct AdminAccount
{
    std::string name;
    AdminRole role = AdminRole::Viewer;
    bool enabled = true;
    std::string passwordHash;
    int64_t createdAt = 0;
    // The branches (organisation codes) whose staff, devices and numbers the account reaches, in
    // order; empty: every branch.
    std::vector<std::string> branches = {};
};

// A login to the manager's pages. The cookie's value is known only to the browser; the store
// keeps its hash.
struct AdminSession
{
    std::string tokenHash;
    std::string name;
    AdminRole role = AdminRole::Viewer; // the account's role as it is now
    std::string csrfToken;
    std::string address;
    int64_t createdAt = 0;
    int64_t usedAt = 0;
    std::vector<std::string> branches = {}; // the account's branches as they are now; empty: every branch
};

// Who did what on the manager's pages, and when.
struct AuditEntry
{
    int64_t id = 0; // given by the store, rising
    int64_t at = 0;
    std::string who; // the account, or the name typed at a failed login
    std::string address;
    std::string action; // login, logout, login_failed, and what the pages change
    std::string detail;
};

// What the audit log is searched by; empty fields (0 times) do not filter.
struct AuditFilter
{
    std::string who;    // the account or system user, exactly
    std::string action; // exactly
    int64_t from = 0;   // at or after, ms since the epoch
    int64_t to = 0;     // before
};

// A wall board's read-only token, as the store knows it (the token itself only as its hash).
struct Wall
{
    std::string name;
    std::vector<std::string> branches = {}; // what it shows; empty: every branch
    int64_t createdAt = 0;
    int64_t revokedAt = 0; // 0: in use
};

// Whether a branch has a public lobby page, and whether that page names the staff on duty.
struct BranchLobby
{
    NamedCode branch;
    bool lobby = false;
    bool names = false;
};

class Store
{
public:
    virtual ~Store() = default;

    // --- staff directory
    virtual std::optional<StaffMember> findStaff(const std::string& login) = 0;
    virtual std::vector<StaffMember> listStaff() = 0;
    // Adds, or with replace updates every field but the password hash unless it is given.
    virtual void addStaff(const StaffMember& member, const std::string& photo) = 0;
    virtual void updateStaff(const StaffMember& member, const std::optional<std::string>& photo) = 0;
    virtual void setPasswordHash(const std::string& login, const std::string& hash) = 0;
    virtual void setEnabled(const std::string& login, bool enabled) = 0;
    // All rows or none; an existing login has the row's fields updated (its password kept when the
    // row has none).
    virtual void importStaff(const std::vector<StaffImportRow>& rows) = 0;
    virtual std::optional<std::string> photoByWorkNo(const std::string& workNo) = 0;
    // addStaff, updateStaff and importStaff hold a member's department to the list: a code that is
    // not in it yet joins it with the member's department name, a member without a name takes the
    // code's, and one with another name is refused (StoreConflict, naming both). A branch code
    // that is not in its list joins it without a name; addDevice does the same.

    // --- departments and branches
    virtual std::vector<NamedCode> listCodes(CodeList list) = 0;
    virtual std::optional<NamedCode> findCode(CodeList list, const std::string& code) = 0;
    // StoreConflict when the code is in the list already.
    virtual void addCode(CodeList list, const NamedCode& entry) = 0;
    // A new name for a code of the list; a department's staff carry it from then on. StoreConflict
    // when the code is not in the list.
    virtual void renameCode(CodeList list, const NamedCode& entry) = 0;

    // --- rating scales, each named by its number of levels (scale/RatingScale.h knows them)
    // The site's, which a branch without its own has.
    virtual int siteScale() = 0;
    virtual void setSiteScale(int levels) = 0;
    // 0: the branch has the site's from then on. StoreConflict when there is no such branch.
    virtual void setBranchScale(const std::string& branch, int levels) = 0;

    // --- devices
    virtual std::optional<Device> findDevice(int32_t dev) = 0;
    virtual std::vector<Device> listDevices() = 0;
    virtual void addDevice(const Device& device) = 0;
    virtual bool removeDevice(int32_t dev) = 0;

    // --- device sessions
    // Sessions a device keeps; a new one beyond this ends the least recently used.
    static constexpr int kMaxSessionsPerDevice = 32;
    // macKey empty: a keyless session.
    virtual void createSession(const std::string& id, int32_t dev, int64_t now, const std::string& macKey = {}) = 0;
    // The session, kept alive; nothing when unknown or idle too long. Its last use is written only
    // when the stored one is older than sessionTouchMs(idleMs), so that most calls only read: a
    // session may be forgotten that much before its idle time.
    virtual std::optional<DeviceSession> useDeviceSession(const std::string& id, int64_t now, int64_t idleMs) = 0;
    std::optional<int32_t> useSession(const std::string& id, int64_t now, int64_t idleMs)
    {
        const std::optional<DeviceSession> session = useDeviceSession(id, now, idleMs);
        return session ? std::optional<int32_t>(session->dev) : std::nullopt;
    }
    // Takes a keyed session's call with that counter: false when the session has taken that
    // counter or a later one already (a replay, or a race with one), or is gone.
    virtual bool advanceSession(const std::string& id, int64_t counter, int64_t now) = 0;
    static int64_t sessionTouchMs(int64_t idleMs) { return std::min<int64_t>(60'000, idleMs / 10); }
    virtual int forgetSessions() = 0;
    // Removes idle sessions and the states of unregistered devices that nobody uses any more.
    virtual int expireSessions(int64_t before) = 0;

    // --- evaluator pages: one-time pairing codes and the device tokens they become, hashes only
    // Replaces the device's earlier code that was not used.
    virtual void createPairCode(const std::string& codeHash, int32_t dev, int64_t now, int64_t expiresAt) = 0;
    // Spends the code and stores the token in one step: the code's device, or nothing when the
    // code is unknown, used or expired, or its device is gone.
    virtual std::optional<int32_t> redeemPairCode(const std::string& codeHash, const std::string& tokenHash,
                                                  int64_t now) = 0;
    virtual std::optional<PageToken> findPageToken(const std::string& tokenHash) = 0;
    // Ends every token of the device and its unused code; the number of tokens ended.
    virtual int revokePageTokens(int32_t dev, int64_t now) = 0;
    // Ends one token; false when it is unknown or ended already.
    virtual bool revokePageToken(const std::string& tokenHash, int64_t now) = 0;

    // --- terminals: one-time pairing codes (apart from the pages' codes) and device keys
    // Replaces the device's earlier terminal code.
    virtual void createTerminalPairCode(const TerminalPairCode& code, int64_t now) = 0;
    // The device's code while it lasts; nothing when there is none or it has expired.
    virtual std::optional<TerminalPairCode> findTerminalPairCode(int32_t dev, int64_t now) = 0;
    // Spends the code of that salt and, with a key, stores it as the device's and ends the
    // device's sessions, in one step: false when that code was spent, replaced or expired
    // meanwhile, or the device is gone. An empty key only spends the code (a wrong proof).
    virtual bool redeemTerminalPairCode(int32_t dev, const std::string& salt, const std::string& terminalKey,
                                        int64_t now) = 0;
    // Drops the device's key, its terminal code and its sessions; false when there is no such device.
    virtual bool revokeTerminal(int32_t dev) = 0;

    // --- device state, prompts, ratings
    virtual DeviceState deviceState(int32_t dev) = 0;
    virtual std::vector<DeviceState> deviceStates() = 0;
    // Returns the state as stored (with the new prompt's id).
    virtual DeviceState applyChange(const DeviceChange& change) = 0;
    // Reads the device's state into a change (change.state, change.at = at), lets edit fill in the
    // rest, and applies it, in one transaction that holds the device: two changes of one device
    // never interleave, whichever process makes them, and a call costs one transaction instead of
    // a read and a write. edit returns false to change nothing; it must not call the store.
    // Returns the state as stored, or nothing when edit declined.
    using DeviceEdit = std::function<bool(DeviceChange&)>;
    virtual std::optional<DeviceState> changeDevice(int32_t dev, int64_t at, const DeviceEdit& edit) = 0;
    // Takes the member off duty wherever they are on duty (the prompt open there superseded), in
    // one transaction per device: once their account is disabled or their password changed, no
    // login made before counts. The states as stored, for the pages to show.
    virtual std::vector<DeviceState> endDuty(const std::string& login, int64_t at) = 0;
    virtual std::optional<RatingRow> findRating(const std::string& ratingId) = 0;
    // Open prompts whose deadline is before the time given.
    virtual std::vector<std::pair<int32_t, int64_t>> promptsDueBefore(int64_t time) = 0;
    virtual std::optional<PromptRecord> findPrompt(int64_t id) = 0;
    // The ratings that arrived from from until before to whose prompt passes the filter (the staff
    // on duty then, their department and branch, the device), in the order they came, handed to
    // each a part at a time: an export of years holds one part in memory, never the whole.
    virtual void eachRating(int64_t from, int64_t to, const ReportFilter& filter,
                            const std::function<void(const StoredRating&)>& each) = 0;
    // The same ratings all at once, for the few that fit in memory.
    std::vector<StoredRating> ratings(int64_t from, int64_t to, const ReportFilter& filter = {});
    virtual std::vector<PromptRecord> prompts(int64_t from, int64_t to) = 0;

    // --- call events and upkeep
    virtual void appendCallEvents(const std::vector<CallEvent>& events) = 0;
    virtual int64_t callEventCount() = 0;
    virtual int64_t purgeCallEvents(int64_t before) = 0;
    virtual void backup(const std::string& file) = 0;
    // A number that changes whenever another process changes the database.
    virtual int64_t changeCounter() = 0;
    // One that changes when another process changes the devices or the pages' tokens: on a site of
    // several instances the devices' states change at every call, and say nothing of a token.
    virtual int64_t tokenCounter() = 0;

    // --- manager's accounts, sessions and audit log
    virtual std::optional<AdminAccount> findAdminAccount(const std::string& name) = 0;
    virtual std::vector<AdminAccount> listAdminAccounts() = 0;
    // StoreConflict when the name is taken.
    virtual void addAdminAccount(const AdminAccount& account) = 0;
    // These end the account's sessions, so that a login made before holds nothing the account has
    // lost; StoreConflict when there is no such account.
    virtual void setAdminPasswordHash(const std::string& name, const std::string& hash) = 0;
    virtual void setAdminEnabled(const std::string& name, bool enabled) = 0;
    virtual void setAdminRole(const std::string& name, AdminRole role) = 0;
    // Empty: every branch.
    virtual void setAdminBranches(const std::string& name, const std::vector<std::string>& branches) = 0;
    virtual void createAdminSession(const AdminSession& session) = 0;
    // The session with its account's current role and branches, kept alive (the same touch rule as the
    // device sessions); nothing when unknown, idle too long, or its account is disabled.
    virtual std::optional<AdminSession> useAdminSession(const std::string& tokenHash, int64_t now, int64_t idleMs) = 0;
    virtual void endAdminSession(const std::string& tokenHash) = 0;
    virtual int expireAdminSessions(int64_t before) = 0;
    virtual void appendAudit(const AuditEntry& entry) = 0;
    // Newest first: up to limit entries of the filter with an id below beforeId (0: from the newest).
    virtual std::vector<AuditEntry> auditLog(int64_t beforeId, int limit, const AuditFilter& filter = {}) = 0;

    // --- wall boards' tokens
    // StoreConflict when a wall in use has the name; a revoked one of that name is replaced.
    virtual void addWall(const Wall& wall, const std::string& tokenHash) = 0;
    // The wall of that token, revoked ones too (the page says it was revoked).
    virtual std::optional<Wall> findWall(const std::string& tokenHash) = 0;
    virtual std::vector<Wall> listWalls() = 0;
    // False when no wall in use has the name.
    virtual bool revokeWall(const std::string& name, int64_t now) = 0;

    // --- lobby pages
    virtual std::optional<BranchLobby> branchLobby(const std::string& code) = 0;
    // Sets what is given; StoreConflict when the branch is not in the list.
    virtual void setBranchLobby(const std::string& code, std::optional<bool> lobby, std::optional<bool> names) = 0;

    // --- roll-ups and reports
    // applyChange keeps the daily and monthly roll-ups in its own transaction. This rebuilds them
    // from the raw prompts and ratings in one transaction, with the same counting (RollupCounts),
    // after filling in the local day of prompts stored without one; the number of prompts read.
    virtual int64_t rebuildRollups() = 0;
    // A report grouped in the database from one roll-up table; from and to are inclusive days
    // (20261201) of the daily table or months (202612) of the monthly one.
    virtual std::vector<RollupRow> rollupReport(RollupTable table, int32_t from, int32_t to, RollupColumn by,
                                                const ReportFilter& filter) = 0;
    // The same report counted from the raw rows (days only): the check of the roll-ups.
    virtual std::vector<RollupRow> rawReport(int32_t fromDay, int32_t toDay, RollupColumn by,
                                             const ReportFilter& filter) = 0;
    // The prompts of those days that ended with a counted rating of one of those levels (each of
    // its scale), in the order of their ratings.
    virtual std::vector<PromptRecord>
    ratedPrompts(int32_t fromDay, int32_t toDay, const std::vector<ScaleLevel>& levels, const ReportFilter& filter) = 0;

    // --- directory changes from the manager's pages
    // False when there is no such device.
    virtual bool renameDevice(int32_t dev, const std::string& name) = 0;

    // --- several server instances on one database
    // Presence of evaluator pages: each instance holds a lease, renewed on the database's clock,
    // and names the devices that have a page connected at it. An instance that stops renewing
    // (killed, cut off) counts for nobody once its lease has run out.
    //
    // Renews the lease for leaseMs and makes devs the devices with a page at the instance;
    // instances whose lease ran out are forgotten. Returns the devices with a page at any
    // instance whose lease holds, this one's included.
    virtual std::vector<int32_t> renewPresence(const std::string& instance, int64_t leaseMs,
                                               const std::vector<int32_t>& devs) = 0;
    // Adds one device to the instance's pages and renews its lease: a page that has just
    // connected counts at once, not at the next renewal.
    virtual void addPresence(const std::string& instance, int64_t leaseMs, int32_t dev) = 0;
    // Whether a page of the device is connected at an instance whose lease holds.
    virtual bool pagePresent(int32_t dev) = 0;
    // When each device's page was last seen connected by a renewal, to kPageSeenStepMs; devices
    // never seen are missing.
    static constexpr int64_t kPageSeenStepMs = 60'000;
    virtual std::vector<std::pair<int32_t, int64_t>> pagesSeen() = 0;
    // Notes the devices' pages as seen now (on the database's clock): the only instance, which
    // renews no lease, says so itself.
    virtual void notePagesSeen(const std::vector<int32_t>& devs) = 0;
    // Ends the instance's lease and forgets its pages (a clean stop).
    virtual void leavePresence(const std::string& instance) = 0;

    // Events between the processes that serve one database: a text of at most kMaxEventBytes
    // for the others to hear. A database that one process serves (SQLite) drops it.
    static constexpr size_t kMaxEventBytes = 7900;
    virtual void publish(const std::string& event) = 0;
    // From now on, events that other processes publish are handed to heard, in the order they
    // were published, on a thread of the store; resync is called when some may have been missed
    // (the listening connection was lost and is back). Call before serving; empty handlers end
    // it, and once that call returns no handler runs any more.
    using EventHandler = std::function<void(const std::string&)>;
    virtual void subscribe(EventHandler heard, std::function<void()> resync) = 0;

    // Whether the database answers, within a few seconds at most.
    virtual bool reachable() = 0;
    // Writes the instance's row of the health table on a connection of the probe's own, and
    // throws StoreError when that cannot be done within bound: the database is away, read-only,
    // damaged, locked by another program, or its disk is full. Never waits for the store's other
    // work, nor makes it wait.
    virtual void probeWrite(const std::string& instance, std::chrono::milliseconds bound) = 0;
    // Reads the whole database once and throws StoreError when it is damaged: the server's start
    // (SQLite; a PostgreSQL server checks its own pages).
    virtual void checkIntegrity() = 0;
    // Connections made again since the start because the database dropped one or could not be
    // reached (a restart, a standby taking over): calls tried again and the listening connection
    // listening again. For monitoring; 0 for a database that is a file of this machine.
    virtual int64_t reconnects() const = 0;

    // --- login attempts, counted where every instance sees them (LoginThrottle). A scope keeps
    // one throttle's keys apart from another's; a key names a login at one address.
    struct LoginAttempts
    {
        int count = 0;         // attempts that have not (yet) succeeded
        int64_t notBefore = 0; // no attempt before this time
    };
    virtual std::optional<LoginAttempts> loginAttempts(const std::string& scope, const std::string& key) = 0;
    // Replaces the key's attempts with next if they are still as expected (nothing: no row), in one
    // step, so that two attempts at once cannot both pass as the first; false when another attempt
    // changed them meanwhile. Rows whose notBefore is before forgetBefore are dropped.
    virtual bool replaceLoginAttempts(const std::string& scope, const std::string& key,
                                      const std::optional<LoginAttempts>& expected, const LoginAttempts& next,
                                      int64_t forgetBefore) = 0;
    virtual void clearLoginAttempts(const std::string& scope, const std::string& key) = 0;
};

struct StoreOptions
{
    std::string dataDir;       // SQLite: DIR/site.db
    std::string databaseUrl;   // postgresql://... (empty: SQLite in the data folder)
    bool create = true;        // the server creates a missing database; commands that only read do not
    std::string timeZone = {}; // the site's zone, which fixes a prompt's local day (empty: the system's)
    // What a migration has to tell the people who run the site (a clash it settled), a line each;
    // empty: the log's warnings.
    std::function<void(const std::string&)> note = {};
    int seedScale = 0; // a new database's rating scale (its number of levels); 0: the first migration's
};

// Opens (and migrates) the database; throws StoreError with a message for people.
std::unique_ptr<Store> openStore(const StoreOptions& options);
