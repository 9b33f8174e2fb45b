/*
 * Implements the site's store on one SqlDatabase. Each public method runs its statements through
 * read (outside a transaction) or write (one transaction, with a synchronous or asynchronous
 * commit), and counted tallies every database failure except a StoreConflict. The constructor
 * migrates the schema before any other call can run. Changes to a device go through writeChange
 * inside the caller's transaction: it ends or opens prompts, records ratings, adds to the daily
 * and monthly roll-ups and upserts device_state. The statement text is the same for every
 * database, with only the dialect's pieces spliced in: byte order, the database clock, the integer
 * set and row locks.
 */
#include "store/SqlStore.h"

#include "common/Log.h"
#include "protocol/DeviceAuth.h"
#include "store/DatabaseCounters.h"

#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <type_traits>

namespace {

// The first schema with roll-ups: migrating past it fills them from the rows already there.
constexpr int kRollupSchema = 4;

// The first row of an answer as read makes it, or nothing.
template <class Read>
auto firstRow(SqlConnection& c, std::string_view sql, const SqlParams& params, Read&& read)
    -> std::optional<decltype(read(std::declval<const SqlRow&>()))>
{
    // Every row reaches the callback, but only the first is read and the rest are skipped without
    // stopping the statement. Callers that can match several rows rely on the key or on LIMIT. An
    // answer with no rows gives nullopt.
    std::optional<decltype(read(std::declval<const SqlRow&>()))> first;
    c.run(sql, params, [&](const SqlRow& row) {
        if (!first)
            first = read(row);
    });
    return first;
}

// Every row of an answer as read makes it.
template <class Read>
auto allRows(SqlConnection& c, std::string_view sql, const SqlParams& params, Read&& read)
    -> std::vector<decltype(read(std::declval<const SqlRow&>()))>
{
    // Rows are kept in the order the database hands them, so any order a caller needs must be in
    // its SQL.
    std::vector<decltype(read(std::declval<const SqlRow&>()))> rows;
    c.run(sql, params, [&](const SqlRow& row) { rows.push_back(read(row)); });
    return rows;
}

// Only rows of the answer count, not rows the statement changed, so an UPDATE or DELETE without
// RETURNING gives false here even when it changed rows.
bool anyRow(SqlConnection& c, std::string_view sql, const SqlParams& params)
{
    bool found = false;
    c.run(sql, params, [&](const SqlRow&) { found = true; });
    return found;
}

} // namespace

namespace {

// Runs a call of the database; one that fails for the database's sake (not a conflict the store
// reports by design) is counted for the operators.
template <class Call> void counted(Call&& call)
{
    // The conflict clause comes first, so that a conflict is rethrown uncounted even if
    // StoreConflict derives from StoreError. Exceptions of any other type pass through uncounted.
    try {
        call();
    } catch (const StoreConflict&) {
        throw;
    } catch (const StoreError&) {
        DatabaseCounters::process().failed();
        throw;
    }
}

} // namespace

// The result type decides the path: void bodies are handed straight to the database. A body that
// returns a value is wrapped so that its value survives the call.
template <class Body> auto SqlStore::read(Body&& body)
{
    using Result = std::invoke_result_t<Body&, SqlConnection&>;
    if constexpr (std::is_void_v<Result>) {
        counted([&] { m_db->read(body); });
    } else {
        std::optional<Result> result;
        // The database may run the body again after a lost connection. emplace replaces any
        // earlier value, so the value of the last run is the one returned.
        counted([&] { m_db->read([&](SqlConnection& c) { result.emplace(body(c)); }); });
        return std::move(*result);
    }
}

// Same as read, but inside one transaction with the given commit. A rerun starts a new
// transaction, and its result replaces the one from the run that was lost.
template <class Body> auto SqlStore::write(Commit commit, Body&& body)
{
    using Result = std::invoke_result_t<Body&, SqlConnection&>;
    if constexpr (std::is_void_v<Result>) {
        counted([&] { m_db->write(commit, body); });
    } else {
        std::optional<Result> result;
        counted([&] { m_db->write(commit, [&](SqlConnection& c) { result.emplace(body(c)); }); });
        return std::move(*result);
    }
}

// m_dialect is read through m_db in the initializer list, so m_db must be declared before
// m_dialect in the class. Otherwise the dialect would be read through an empty pointer.
SqlStore::SqlStore(std::unique_ptr<SqlDatabase> db, bool create, LocalCalendar calendar,
                   std::function<void(const std::string&)> note, int seedScale)
    : m_db(std::move(db)), m_dialect(m_db->dialect()), m_calendar(std::move(calendar))
{
    // Without a caller's note, each migration note becomes a warning in the site log under
    // migration_note.
    if (!note)
        note = [](const std::string& text) { SiteLog::warn("migration_note", {{"text", text}}); };
    migrate(create, note, seedScale);
}

namespace {

// The migration that makes the list of departments, known by its name: its number is only its place.
bool makesDepartments(const Migration& migration)
{
    // A migration is recognised by the end of its file name. The name must be strictly longer than
    // the suffix: "3_departments_and_branches.sql" matches, but a file named only
    // "_departments_and_branches.sql" does not.
    const std::string_view file = migration.file;
    const std::string_view name = "_departments_and_branches.sql";
    return file.size() > name.size() && file.substr(file.size() - name.size()) == name;
}

// Codes that the staff have under more than one name, each with its names, before the list of
// departments settles them.
std::map<std::string, std::vector<std::string>> departmentClashes(SqlConnection& c)
{
    // This reads the staff table as it stands before the departments migration, so it must run
    // before that migration's script. Members with an empty code are left out. Each code's names
    // come in sorted order because of the ORDER BY.
    std::map<std::string, std::vector<std::string>> names;
    c.run("SELECT DISTINCT dept_code, dept_name FROM staff WHERE dept_code <> '' ORDER BY dept_code, dept_name", {},
          [&](const SqlRow& r) { names[r.text(0)].push_back(r.text(1)); });
    // Only codes with two or more names are clashes. Example: code A with "Sales" and "Sales East"
    // is kept, and code B with only "Ops" is dropped.
    std::erase_if(names, [](const auto& entry) { return entry.second.size() < 2; });
    return names;
}

} // namespace

void SqlStore::migrate(bool create, const std::function<void(const std::string&)>& note, int seedScale)
{
    // Migrations are applied in the order the span gives them, and newest is read from its last
    // entry, so the span must be in rising version order. An empty span gives newest 0.
    const std::span<const Migration> migrations = m_db->migrations();
    const int newest = migrations.empty() ? 0 : migrations.back().version;
    // The whole migration is one synchronous transaction: if any script throws, every script and
    // version change rolls back together. notes is local to the body, so a rerun after a lost
    // connection starts with no notes.
    write(Commit::Synchronous, [&](SqlConnection& c) {
        // beginMigration makes other instances' migrations wait, so two instances never apply the
        // same script. With create false, an empty database is refused there.
        const int version = c.beginMigration(create);
        // A schema newer than any migration this build knows is refused rather than used, because
        // its tables may not match the statements below.
        if (version > newest)
            throw StoreError("the database " + m_db->name() + " has schema version " + std::to_string(version) +
                             ", newer than this vantrel-site knows (" + std::to_string(newest) +
                             "); install the newer vantrel-site or restore a backup");
        std::vector<std::string> notes;
        for (const Migration& migration : migrations) {
            // Scripts the database already has are skipped. A database at version 3, with
            // migrations 1 to 5, runs only 4 and 5.
            if (migration.version <= version)
                continue;
            // decltype does not evaluate its call, so migrations other than the departments one
            // get an empty map without a query.
            const auto clashes = makesDepartments(migration) ? departmentClashes(c) : decltype(departmentClashes(c))();
            // The version is set right after each script in the same transaction, so a later
            // failure rolls both back together.
            c.runScript(migration.sql);
            c.setSchemaVersion(migration.version);
            // Example: code A with names Sales and Sales East gives "department A had the names
            // Sales, Sales East". The name the new departments row kept is appended if that row
            // exists.
            for (const auto& [code, names] : clashes) {
                std::string text = "department " + code + " had the names";
                for (size_t i = 0; i < names.size(); ++i)
                    text += (i ? ", " : " ") + names[i];
                // This reads the name the migration left in departments for the code. If the
                // migration kept no row for it, the note ends after the list of names.
                c.run("SELECT name FROM departments WHERE code = ?", SqlParams().add(code), [&](const SqlRow& r) {
                    text += "; it keeps " + r.text(0) + " (of the member added last), which its staff now carry";
                });
                notes.push_back(text);
            }
        }
        // A database that was new (version 0) has no prompts to count. One already at
        // kRollupSchema or later has its roll-ups filled as prompts end. Only databases between
        // the two are rebuilt, after every script has run, so the roll-up tables exist by then.
        if (version > 0 && version < kRollupSchema)
            rebuildRollupsOn(c);
        // Only a new database takes the setting: one that has a scale keeps it (the command sets it).
        if (version == 0 && seedScale != 0)
            c.run("UPDATE site_scale SET levels = ? WHERE id = 1", SqlParams().add(seedScale));
        // Told once the migration holds: a rolled-back one tells nothing.
        m_migrationNotes = std::move(notes);
    });
    // The notes are carried out of the transaction in m_migrationNotes. If write throws, this loop
    // never runs, and clearing afterwards keeps the notes from being told again.
    for (const std::string& text : m_migrationNotes)
        note(text);
    m_migrationNotes.clear();
}

// --- staff

namespace {

// The column order is the order readStaff reads by index, so the two change together. The photo is
// read only as a flag here, and its bytes come from photoByWorkNo.
const std::string kStaffColumns = "id, login, work_no, name, dept_code, dept_name, branch, star, enabled, "
                                  "password_hash, sex, phone, added_at, photo IS NOT NULL";
// Shared by setPasswordHash and insertOrUpdateStaff. It binds the hash first, then the login.
const char* const kSetStaffPassword = "UPDATE staff SET password_hash = ? WHERE login = ?";

// Each index is a position in kStaffColumns: column 13 is the photo flag, not the photo.
StaffMember readStaff(const SqlRow& r)
{
    StaffMember m;
    m.id = r.integer(0);
    m.login = r.text(1);
    m.workNo = r.text(2);
    m.name = r.text(3);
    m.deptCode = r.text(4);
    m.deptName = r.text(5);
    m.branch = r.text(6);
    m.star = int(r.integer(7));
    m.enabled = r.boolean(8);
    m.passwordHash = r.text(9);
    m.sex = r.text(10);
    m.phone = r.text(11);
    m.addedAt = r.integer(12);
    m.hasPhoto = r.boolean(13);
    return m;
}

// Returned rather than thrown, so that each caller throws it where an UPDATE changed no row.
// Throwing inside write rolls back the transaction.
StoreConflict noStaffMember(const std::string& login)
{
    return StoreConflict("no staff member with login " + login);
}

} // namespace

// Looks a member up by login, and gives nullopt when no member has it.
std::optional<StaffMember> SqlStore::findStaff(const std::string& login)
{
    return read([&](SqlConnection& c) {
        return firstRow(c, "SELECT " + kStaffColumns + " FROM staff WHERE login = ?", SqlParams().add(login),
                        readStaff);
    });
}

std::vector<StaffMember> SqlStore::listStaff()
{
    return read([&](SqlConnection& c) {
        // Byte order keeps the list in the same order on every backend, whatever collation the
        // database has.
        return allRows(c, "SELECT " + kStaffColumns + " FROM staff ORDER BY login" + m_dialect.byteOrder, {},
                       readStaff);
    });
}

namespace {

// Any list other than Departments maps to branches. The table name spliced into SQL comes only
// from these two literals.
const char* codeTable(CodeList list)
{
    return list == CodeList::Departments ? "departments" : "branches";
}

// Tells apart a code that is absent (nullopt) from one listed without a name (an engaged empty
// string). insertOrUpdateStaff and addCode treat the two differently.
std::optional<std::string> codeName(SqlConnection& c, CodeList list, const std::string& code)
{
    return firstRow(c, std::string("SELECT name FROM ") + codeTable(list) + " WHERE code = ?", SqlParams().add(code),
                    [](const SqlRow& r) { return r.text(0); });
}

// A branch code in use joins the list of branches.
void noteBranch(SqlConnection& c, const std::string& code)
{
    // An empty code names no branch. A branch already listed keeps its name, because the conflict
    // does nothing.
    if (!code.empty())
        c.run("INSERT INTO branches (code, name) VALUES (?, '') ON CONFLICT (code) DO NOTHING", SqlParams().add(code));
}

// A linear search over a short list of fields.
bool has(const std::vector<StaffField>& fields, StaffField field)
{
    return std::find(fields.begin(), fields.end(), field) != fields.end();
}

} // namespace

// The member and the field list are taken by value because both are amended below. exists chooses
// UPDATE or INSERT, and update lists the columns an UPDATE writes (an INSERT writes them all). A
// null or empty photo leaves the stored photo alone.
void SqlStore::insertOrUpdateStaff(SqlConnection& c, StaffMember m, const std::string* photo,
                                   std::vector<StaffField> update, bool exists)
{
    // The department as it will be: a change of one of its two fields is read with the other as
    // stored.
    if (exists && (has(update, StaffField::DeptCode) || has(update, StaffField::DeptName))) {
        // If no stored row turns up, the member keeps the department fields the caller gave. The
        // UPDATE below then finds no row and throws.
        const auto stored = firstRow(c, "SELECT dept_code, dept_name FROM staff WHERE login = ?",
                                     SqlParams().add(m.login), [](const SqlRow& r) {
                                         return std::pair{r.text(0), r.text(1)};
                                     });
        // Only the name is changing, so the code stays as stored.
        if (stored && !has(update, StaffField::DeptCode))
            m.deptCode = stored->first;
        // Only the code is changing. The stored name is kept only if the code stays the same;
        // otherwise the name is blanked and filled from the departments list below. Example:
        // stored (A, Sales), new code B: the name becomes B's listed name.
        if (stored && !has(update, StaffField::DeptName))
            m.deptName = m.deptCode == stored->first ? stored->second : std::string();
        // Both department columns are then written together, so a row never pairs one department's
        // code with another's name.
        for (const StaffField field : {StaffField::DeptCode, StaffField::DeptName})
            if (!has(update, field))
                update.push_back(field);
    }
    // A department check runs for a new member, and for any update that touches the department:
    // after the step above, such an update always has DeptCode. A member with no code skips the
    // check.
    if (!m.deptCode.empty() && (!exists || has(update, StaffField::DeptCode))) {
        // For a listed code, a member without a name takes the listed one. An unnamed department
        // takes the member's name, and a different name is a conflict that rolls back the whole
        // write.
        if (const auto name = codeName(c, CodeList::Departments, m.deptCode)) {
            if (m.deptName.empty()) {
                m.deptName = *name;
            } else if (name->empty()) {
                // A department without a name is named by the first member who brings one.
                c.run("UPDATE departments SET name = ? WHERE code = ?", SqlParams().add(m.deptName).add(m.deptCode));
                // Every member with the code gets the name just given, so staff rows stay in step
                // with the list.
                c.run("UPDATE staff SET dept_name = ? WHERE dept_code = ?",
                      SqlParams().add(m.deptName).add(m.deptCode));
            } else if (m.deptName != *name)
                throw StoreConflict("department code " + m.deptCode + " is " + *name + ", not " + m.deptName);
        } else {
            // An unknown code joins the list with the member's name, which may be empty. A later
            // member who brings a name fills it in.
            c.run("INSERT INTO departments (code, name) VALUES (?, ?)", SqlParams().add(m.deptCode).add(m.deptName));
        }
    }
    // A new member's branch, or a changed one, joins the branch list.
    if (!exists || has(update, StaffField::Branch))
        noteBranch(c, m.branch);
    if (exists) {
        std::string sql = "UPDATE staff SET ";
        SqlParams params;
        // Login is the key in the WHERE clause, so it is never among the columns set.
        for (const StaffField field : update) {
            if (field == StaffField::Login)
                continue;
            // params.size() counts the columns already in the SET list, so it decides whether a
            // comma is needed.
            sql += std::string(params.size() ? ", " : "") + StaffFields::of(field).column + " = ?";
            // Star and Enabled are bound with their own integer and boolean types. Every other
            // field goes through StaffFields::get.
            if (field == StaffField::Star)
                params.add(m.star);
            else if (field == StaffField::Enabled)
                params.add(m.enabled);
            else
                params.add(StaffFields::get(m, field));
        }
        // With no field to set, a no-op assignment keeps the statement valid, and its row count
        // still tells whether the login exists.
        if (params.size() == 0)
            sql += "login = login";
        sql += " WHERE login = ?";
        // The login is bound last, after the SET values. Zero rows changed means the member is
        // gone, and the thrown conflict rolls back any department or branch rows added above.
        if (c.run(sql, params.add(m.login)) == 0)
            throw noStaffMember(m.login);
        // Only a member who brings a hash changes the password, so an edit without one keeps the
        // stored password.
        if (!m.passwordHash.empty())
            c.run(kSetStaffPassword, SqlParams().add(m.passwordHash).add(m.login));
    } else {
        // The photo is not part of the INSERT: it is written below, as a blob, only when there is
        // one.
        c.run("INSERT INTO staff (login, work_no, name, dept_code, dept_name, branch, star, enabled, password_hash, "
              "sex, phone, added_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              SqlParams()
                  .add(m.login)
                  .add(m.workNo)
                  .add(m.name)
                  .add(m.deptCode)
                  .add(m.deptName)
                  .add(m.branch)
                  .add(m.star)
                  .add(m.enabled)
                  .add(m.passwordHash)
                  .add(m.sex)
                  .add(m.phone)
                  .add(m.addedAt));
    }
    // An empty or absent photo never clears a stored one, since no path here writes NULL to the
    // column.
    if (photo && !photo->empty())
        c.run("UPDATE staff SET photo = ? WHERE login = ?", SqlParams().blob(*photo).add(m.login));
}

// A login already taken breaks the schema's key, and run throws StoreConflict.
void SqlStore::addStaff(const StaffMember& member, const std::string& photo)
{
    write(Commit::Synchronous, [&](SqlConnection& c) { insertOrUpdateStaff(c, member, &photo, {}, false); });
}

// Only the editable fields change. A nullopt photo keeps the stored photo.
void SqlStore::updateStaff(const StaffMember& member, const std::optional<std::string>& photo)
{
    write(Commit::Synchronous, [&](SqlConnection& c) {
        insertOrUpdateStaff(c, member, photo ? &*photo : nullptr, StaffFields::editable(), true);
    });
}

// Zero rows changed means no member has the login.
void SqlStore::setPasswordHash(const std::string& login, const std::string& hash)
{
    write(Commit::Synchronous, [&](SqlConnection& c) {
        if (c.run(kSetStaffPassword, SqlParams().add(hash).add(login)) == 0)
            throw noStaffMember(login);
    });
}

void SqlStore::setEnabled(const std::string& login, bool enabled)
{
    write(Commit::Synchronous, [&](SqlConnection& c) {
        if (c.run("UPDATE staff SET enabled = ? WHERE login = ?", SqlParams().add(enabled).add(login)) == 0)
            throw noStaffMember(login);
    });
}

// The whole import is one transaction, so one failing row rolls back every row before it. Each
// row's own field list says what an existing member changes.
void SqlStore::importStaff(const std::vector<StaffImportRow>& rows)
{
    write(Commit::Synchronous, [&](SqlConnection& c) {
        for (const StaffImportRow& row : rows) {
            // Existence is checked inside the same transaction, so a login added by an earlier row
            // of this import counts as existing for a later row with that login.
            const bool exists = anyRow(c, "SELECT 1 FROM staff WHERE login = ?", SqlParams().add(row.member.login));
            insertOrUpdateStaff(c, row.member, &row.photo, row.fields, exists);
        }
    });
}

// Members without a photo are skipped. If several share a work number, the photo of whichever row
// the database gives first is returned.
std::optional<std::string> SqlStore::photoByWorkNo(const std::string& workNo)
{
    return read([&](SqlConnection& c) {
        return firstRow(c, "SELECT photo FROM staff WHERE work_no = ? AND photo IS NOT NULL", SqlParams().add(workNo),
                        [](const SqlRow& r) { return r.blob(0); });
    });
}

// --- devices

namespace {

// The columns addDevice writes. The read columns add the terminal key (empty when NULL) and the
// pairing time.
const std::string kDeviceColumns = "dev, name, branch, added_at";
const std::string kDeviceReadColumns = kDeviceColumns + ", COALESCE(terminal_key, ''), terminal_paired_at";

// Keys are kept as hex; one that does not read as a key is no key.
std::string readKey(const std::string& hex)
{
    // A hex text that is not exactly a key's length, or not hex at all, reads as an empty string.
    // Callers take that as no key.
    return DeviceAuth::unhex(hex, DeviceAuth::kKeyBytes).value_or(std::string());
}

Device readDevice(const SqlRow& r)
{
    // The fields follow the positions of kDeviceReadColumns.
    return Device{int32_t(r.integer(0)), r.text(1), r.text(2), r.integer(3), readKey(r.text(4)), r.integer(5)};
}

// Used wherever a device's terminal must connect again: on removal, on a new pairing and on
// revocation.
const char* const kEndSessionsOf = "DELETE FROM sessions WHERE dev = ?";

} // namespace

std::optional<Device> SqlStore::findDevice(int32_t dev)
{
    // Looks a device up by number, and gives nullopt when none has it.
    return read([&](SqlConnection& c) {
        return firstRow(c, "SELECT " + kDeviceReadColumns + " FROM devices WHERE dev = ?", SqlParams().add(dev),
                        readDevice);
    });
}

std::vector<Device> SqlStore::listDevices()
{
    return read([&](SqlConnection& c) {
        return allRows(c, "SELECT " + kDeviceReadColumns + " FROM devices ORDER BY dev", {}, readDevice);
    });
}

// A device number already taken breaks the schema's key, and run throws StoreConflict. Its branch
// joins the branch list in the same transaction.
void SqlStore::addDevice(const Device& device)
{
    write(Commit::Synchronous, [&](SqlConnection& c) {
        c.run("INSERT INTO devices (" + kDeviceColumns + ") VALUES (?, ?, ?, ?)",
              SqlParams().add(device.dev).add(device.name).add(device.branch).add(device.addedAt));
        noteBranch(c, device.branch);
    });
}

bool SqlStore::removeDevice(int32_t dev)
{
    return write(Commit::Synchronous, [&](SqlConnection& c) {
        // The result tells whether the device row existed. The clean-up below runs either way, so
        // rows left for a number with no device are cleared too.
        const bool removed = c.run("DELETE FROM devices WHERE dev = ?", SqlParams().add(dev)) > 0;
        // Its terminals connect again and are refused, and its pages are paired no more.
        for (const char* sql :
             {kEndSessionsOf, "DELETE FROM pair_codes WHERE dev = ?", "DELETE FROM terminal_pair_codes WHERE dev = ?",
              "DELETE FROM page_tokens WHERE dev = ?"})
            c.run(sql, SqlParams().add(dev));
        return removed;
    });
}

bool SqlStore::renameDevice(int32_t dev, const std::string& name)
{
    return write(Commit::Synchronous, [&](SqlConnection& c) {
        // False when no device has the number.
        return c.run("UPDATE devices SET name = ? WHERE dev = ?", SqlParams().add(name).add(dev)) > 0;
    });
}

// --- departments and branches

std::vector<NamedCode> SqlStore::listCodes(CodeList list)
{
    // Only branches have a scale column: a branch without a scale, and every department, reads as
    // 0.
    return read([&](SqlConnection& c) {
        return allRows(c,
                       std::string("SELECT code, name, ") + (list == CodeList::Branches ? "coalesce(scale, 0)" : "0") +
                           " FROM " + codeTable(list) + " ORDER BY code" + m_dialect.byteOrder,
                       {}, [](const SqlRow& r) {
                           return NamedCode{r.text(0), r.text(1), int(r.integer(2))};
                       });
    });
}

std::optional<NamedCode> SqlStore::findCode(CodeList list, const std::string& code)
{
    return read([&](SqlConnection& c) -> std::optional<NamedCode> {
        // Branches read their name and scale. Departments go through codeName, with NamedCode's
        // third member left at its default.
        if (list == CodeList::Branches)
            return firstRow(c, "SELECT name, coalesce(scale, 0) FROM branches WHERE code = ?", SqlParams().add(code),
                            [&](const SqlRow& r) {
                                return NamedCode{code, r.text(0), int(r.integer(1))};
                            });
        if (const auto name = codeName(c, list, code))
            return NamedCode{code, *name};
        return std::nullopt;
    });
}

void SqlStore::addCode(CodeList list, const NamedCode& entry)
{
    write(Commit::Synchronous, [&](SqlConnection& c) {
        // A listed code is refused even without a name, and the message says whether it has one.
        if (const auto name = codeName(c, list, entry.code))
            throw StoreConflict(std::string(list == CodeList::Departments ? "department" : "branch") + " code " +
                                entry.code + " is " + (name->empty() ? "in the list" : *name) +
                                " already (edit changes its name)");
        c.run(std::string("INSERT INTO ") + codeTable(list) + " (code, name) VALUES (?, ?)",
              SqlParams().add(entry.code).add(entry.name));
    });
}

void SqlStore::renameCode(CodeList list, const NamedCode& entry)
{
    write(Commit::Synchronous, [&](SqlConnection& c) {
        // An unknown code is a conflict. A department's new name is copied onto its staff in the
        // same transaction.
        if (c.run(std::string("UPDATE ") + codeTable(list) + " SET name = ? WHERE code = ?",
                  SqlParams().add(entry.name).add(entry.code)) == 0)
            throw StoreConflict(std::string("no ") + (list == CodeList::Departments ? "department" : "branch") +
                                " with code " + entry.code);
        if (list == CodeList::Departments)
            c.run("UPDATE staff SET dept_name = ? WHERE dept_code = ?", SqlParams().add(entry.name).add(entry.code));
    });
}

// --- rating scales

int SqlStore::siteScale()
{
    // A database without the single row reads as scale 0.
    return read([&](SqlConnection& c) {
        return firstRow(c, "SELECT levels FROM site_scale WHERE id = 1", {},
                        [](const SqlRow& r) { return int(r.integer(0)); })
            .value_or(0);
    });
}

void SqlStore::setSiteScale(int levels)
{
    // Only the existing row with id 1 changes. Without that row the call does nothing and throws
    // nothing.
    write(Commit::Synchronous,
          [&](SqlConnection& c) { c.run("UPDATE site_scale SET levels = ? WHERE id = 1", SqlParams().add(levels)); });
}

void SqlStore::setBranchScale(const std::string& branch, int levels)
{
    write(Commit::Synchronous, [&](SqlConnection& c) {
        SqlParams p;
        // A branch scale of 0 is stored as NULL, which the scale lookup in writeChange falls
        // through to the site's scale, and which listCodes reads back as 0.
        if (levels == 0)
            p.null();
        else
            p.add(levels);
        // The scale is bound first, then the branch code. No row changed means no such branch.
        if (c.run("UPDATE branches SET scale = ? WHERE code = ?", p.add(branch)) == 0)
            throw StoreConflict("no branch with code " + branch);
    });
}

// --- evaluator pages

void SqlStore::createPairCode(const std::string& codeHash, int32_t dev, int64_t now, int64_t expiresAt)
{
    // One code per device: a new code for a device replaces the one it had, with a new hash and
    // expiry.
    write(Commit::Synchronous, [&](SqlConnection& c) {
        c.run("INSERT INTO pair_codes (code_hash, dev, created_at, expires_at) VALUES (?, ?, ?, ?) "
              "ON CONFLICT (dev) DO UPDATE SET code_hash = excluded.code_hash, created_at = excluded.created_at, "
              "expires_at = excluded.expires_at",
              SqlParams().add(codeHash).add(dev).add(now).add(expiresAt));
    });
}

std::optional<int32_t> SqlStore::redeemPairCode(const std::string& codeHash, const std::string& tokenHash, int64_t now)
{
    return write(Commit::Synchronous, [&](SqlConnection& c) -> std::optional<int32_t> {
        // Spent either way: a code is tried once. Two pages racing for one code: one gets the row.
        const auto code = firstRow(c, "DELETE FROM pair_codes WHERE code_hash = ? RETURNING dev, expires_at",
                                   SqlParams().add(codeHash), [](const SqlRow& r) {
                                       return std::pair{int32_t(r.integer(0)), r.integer(1)};
                                   });
        // The code is already deleted, and returning nullopt commits the deletion, so an expired
        // or unknown code is spent too. At exactly expires_at the code is still good.
        if (!code || now > code->second)
            return std::nullopt;
        const int32_t dev = code->first;
        // A device removed after the code was made gets no token.
        if (!anyRow(c, "SELECT 1 FROM devices WHERE dev = ?", SqlParams().add(dev)))
            return std::nullopt;
        // A token hash already taken throws a conflict. That rolls back the transaction, including
        // the deletion of the code.
        c.run("INSERT INTO page_tokens (token_hash, dev, created_at) VALUES (?, ?, ?)",
              SqlParams().add(tokenHash).add(dev).add(now));
        return dev;
    });
}

std::optional<PageToken> SqlStore::findPageToken(const std::string& tokenHash)
{
    return read([&](SqlConnection& c) {
        // A revoked token is still returned, with its flag set, so the caller can tell revoked
        // from unknown.
        return firstRow(c, "SELECT dev, revoked_at IS NOT NULL FROM page_tokens WHERE token_hash = ?",
                        SqlParams().add(tokenHash), [](const SqlRow& r) {
                            return PageToken{int32_t(r.integer(0)), r.boolean(1)};
                        });
    });
}

int SqlStore::revokePageTokens(int32_t dev, int64_t now)
{
    return write(Commit::Synchronous, [&](SqlConnection& c) {
        // Only tokens not yet revoked are counted and stamped, so a token keeps the time it was
        // first revoked. The device's pending pair code is dropped as well, so no new page pairs
        // with it.
        const auto revoked = int(c.run("UPDATE page_tokens SET revoked_at = ? WHERE dev = ? AND revoked_at IS NULL",
                                       SqlParams().add(now).add(dev)));
        c.run("DELETE FROM pair_codes WHERE dev = ?", SqlParams().add(dev));
        return revoked;
    });
}

bool SqlStore::revokePageToken(const std::string& tokenHash, int64_t now)
{
    return write(Commit::Synchronous, [&](SqlConnection& c) {
        // True only when this call revoked the token: an unknown or already revoked one gives
        // false.
        return c.run("UPDATE page_tokens SET revoked_at = ? WHERE token_hash = ? AND revoked_at IS NULL",
                     SqlParams().add(now).add(tokenHash)) == 1;
    });
}

// --- terminals

void SqlStore::createTerminalPairCode(const TerminalPairCode& code, int64_t now)
{
    write(Commit::Synchronous, [&](SqlConnection& c) {
        // Salt and code key are stored as hex. A device has one code at a time, and a new one
        // replaces the old.
        c.run("INSERT INTO terminal_pair_codes (dev, salt, code_key, created_at, expires_at) VALUES (?, ?, ?, ?, ?) "
              "ON CONFLICT (dev) DO UPDATE SET salt = excluded.salt, code_key = excluded.code_key, "
              "created_at = excluded.created_at, expires_at = excluded.expires_at",
              SqlParams()
                  .add(code.dev)
                  .add(DeviceAuth::hex(code.salt))
                  .add(DeviceAuth::hex(code.codeKey))
                  .add(now)
                  .add(code.expiresAt));
    });
}

std::optional<TerminalPairCode> SqlStore::findTerminalPairCode(int32_t dev, int64_t now)
{
    return read([&](SqlConnection& c) {
        // A code is good through its expiry instant. A salt of the wrong length reads as empty,
        // like a key in readKey.
        return firstRow(
            c, "SELECT dev, salt, code_key, expires_at FROM terminal_pair_codes WHERE dev = ? AND expires_at >= ?",
            SqlParams().add(dev).add(now), [](const SqlRow& r) {
                return TerminalPairCode{int32_t(r.integer(0)),
                                        DeviceAuth::unhex(r.text(1), DeviceAuth::kSaltBytes).value_or(""),
                                        readKey(r.text(2)), r.integer(3)};
            });
    });
}

bool SqlStore::redeemTerminalPairCode(int32_t dev, const std::string& salt, const std::string& terminalKey, int64_t now)
{
    return write(Commit::Synchronous, [&](SqlConnection& c) {
        // Spent either way: a code answers one proof. Two terminals racing for one code: one gets it.
        if (c.run("DELETE FROM terminal_pair_codes WHERE dev = ? AND salt = ? AND expires_at >= ?",
                  SqlParams().add(dev).add(DeviceAuth::hex(salt)).add(now)) == 0)
            return false;
        // The code is spent even when no key came with the proof, because returning false commits
        // the deletion.
        if (terminalKey.empty())
            return false;
        // A device removed meanwhile gives false, and the code stays spent.
        if (c.run("UPDATE devices SET terminal_key = ?, terminal_paired_at = ? WHERE dev = ?",
                  SqlParams().add(DeviceAuth::hex(terminalKey)).add(now).add(dev)) == 0)
            return false;
        // The terminal paired before, or one that was never paired, holds nothing any more.
        c.run(kEndSessionsOf, SqlParams().add(dev));
        return true;
    });
}

bool SqlStore::revokeTerminal(int32_t dev)
{
    return write(Commit::Synchronous, [&](SqlConnection& c) {
        // The result tells whether the device exists. Its pending code and sessions are dropped
        // either way.
        const bool found = c.run("UPDATE devices SET terminal_key = NULL, terminal_paired_at = 0 WHERE dev = ?",
                                 SqlParams().add(dev)) > 0;
        c.run("DELETE FROM terminal_pair_codes WHERE dev = ?", SqlParams().add(dev));
        c.run(kEndSessionsOf, SqlParams().add(dev));
        return found;
    });
}

// --- sessions

void SqlStore::createSession(const std::string& id, int32_t dev, int64_t now, const std::string& macKey)
{
    // An empty MAC key is bound as empty text, and NULLIF stores it as NULL, which
    // useDeviceSession reads back as empty.
    write(Commit::Asynchronous, [&](SqlConnection& c) {
        c.run("INSERT INTO sessions (id, dev, created_at, used_at, mac_key) VALUES (?, ?, ?, ?, NULLIF(?, ''))",
              SqlParams().add(id).add(dev).add(now).add(now).add(macKey.empty() ? std::string()
                                                                                : DeviceAuth::hex(macKey)));
        // A terminal that connects again and again must not fill the table: the device keeps its
        // newest sessions only.
        c.run("DELETE FROM sessions WHERE dev = ? AND id NOT IN (SELECT id FROM sessions WHERE dev = ? "
              "ORDER BY used_at DESC, created_at DESC LIMIT ?)",
              SqlParams().add(dev).add(dev).add(kMaxSessionsPerDevice));
    });
}

std::optional<DeviceSession> SqlStore::useDeviceSession(const std::string& id, int64_t now, int64_t idleMs)
{
    // A session counts only if used within idleMs. Example: now 10000 and idleMs 3000 match
    // used_at of 7000 or later.
    const auto found = read([&](SqlConnection& c) {
        return firstRow(
            c, "SELECT dev, used_at, COALESCE(mac_key, ''), counter FROM sessions WHERE id = ? AND used_at >= ?",
            SqlParams().add(id).add(now - idleMs), [](const SqlRow& r) {
                return std::pair{DeviceSession{int32_t(r.integer(0)), readKey(r.text(2)), r.integer(3)}, r.integer(1)};
            });
    });
    if (!found)
        return std::nullopt;
    // The touch is written only when the stored use is older than sessionTouchMs(idleMs), so most
    // uses cost no write. The used_at < now guard keeps an instance with a slower clock from
    // moving the time back.
    if (found->second < now - sessionTouchMs(idleMs)) {
        write(Commit::Asynchronous, [&](SqlConnection& c) {
            c.run("UPDATE sessions SET used_at = ? WHERE id = ? AND used_at < ?",
                  SqlParams().add(now).add(id).add(now));
        });
    }
    // The session read above is returned even if the touch changed no row.
    return found->first;
}

bool SqlStore::advanceSession(const std::string& id, int64_t counter, int64_t now)
{
    return write(Commit::Asynchronous, [&](SqlConnection& c) {
        // Only a counter larger than the stored one moves forward. Example: stored 5, counter 5
        // gives false (a replay), and 6 gives true.
        return c.run("UPDATE sessions SET counter = ?, used_at = ? WHERE id = ? AND counter < ?",
                     SqlParams().add(counter).add(now).add(id).add(counter)) == 1;
    });
}

int SqlStore::forgetSessions()
{
    // Every session of every device, and the count of rows removed.
    return write(Commit::Asynchronous, [&](SqlConnection& c) { return int(c.run("DELETE FROM sessions")); });
}

int SqlStore::expireSessions(int64_t before)
{
    return write(Commit::Asynchronous, [&](SqlConnection& c) {
        // Sessions unused since before are removed, and the count of them is returned.
        const auto expired = int(c.run("DELETE FROM sessions WHERE used_at < ?", SqlParams().add(before)));
        // An unregistered address (--open-devices) leaves no state behind once nobody is on it.
        c.run("DELETE FROM device_state WHERE prompt_id = 0 AND NOT EXISTS (SELECT 1 FROM devices d WHERE d.dev = "
              "device_state.dev) AND NOT EXISTS (SELECT 1 FROM sessions n WHERE n.dev = device_state.dev)");
        return expired;
    });
}

// --- device state, prompts, ratings

namespace {

// The order of these columns is the index order of readStateRow and the parameter order of
// writeChange's upsert: 20 columns, 20 placeholders.
const std::string kStateColumns =
    "dev, duty_login, duty_work_no, duty_name, duty_dept_code, duty_dept_name, duty_branch, duty_star, paused, "
    "screen, notice, prompt_id, wait_seconds, deadline, last_rating, last_rating_at, updated_at, notice_until, "
    "prompt_scale, last_rating_scale";

DeviceState readStateRow(const SqlRow& r)
{
    DeviceState d;
    d.dev = int32_t(r.integer(0));
    // A NULL duty login means nobody is on duty, which is how writeChange stores a device without
    // duty.
    if (!r.isNull(1))
        d.duty = DutySnapshot{r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6), int(r.integer(7))};
    d.paused = r.boolean(8);
    d.screen = r.text(9);
    d.notice = r.text(10);
    d.promptId = r.integer(11);
    d.waitSeconds = int32_t(r.integer(12));
    d.deadline = r.integer(13);
    d.lastRating = int(r.integer(14));
    d.lastRatingAt = r.integer(15);
    d.updatedAt = r.integer(16);
    d.noticeUntil = r.integer(17);
    d.promptScale = int(r.integer(18));
    d.lastRatingScale = int(r.integer(19));
    return d;
}

// The stored state of a device, or a fresh one for a device without a row.
DeviceState readState(SqlConnection& c, int32_t dev)
{
    // The statement text is built once, on the first call.
    static const std::string sql = "SELECT " + kStateColumns + " FROM device_state WHERE dev = ?";
    std::optional<DeviceState> state = firstRow(c, sql, SqlParams().add(dev), readStateRow);
    if (state)
        return *state;
    // Only the number is set in a fresh state. Every other field keeps DeviceState's defaults, so
    // prompt_id stays whatever those defaults give.
    DeviceState fresh;
    fresh.dev = dev;
    return fresh;
}

// The key of a prompt's roll-up rows: its local day, who was on duty, and their names.
const std::string kRollupKeyColumns = "local_day, dev, staff_login, dept_code, branch, staff_name, dept_name";

// Columns 0 to 4 are the key and 5 to 6 the names, so every statement read by these must begin
// with kRollupKeyColumns in order.
RollupKey readRollupKey(const SqlRow& r)
{
    return {int32_t(r.integer(0)), int32_t(r.integer(1)), r.text(2), r.text(3), r.text(4)};
}

RollupNames readRollupNames(const SqlRow& r)
{
    return {r.text(5), r.text(6)};
}

std::pair<RollupKey, RollupNames> readRollupShare(const SqlRow& r)
{
    return {readRollupKey(r), readRollupNames(r)};
}

// The parameter order (period, key, scale, level, names, then the five counts) must match the
// placeholders of the statements that rollupUpsertSql and rollupInsertSql make. period is the day
// for the daily table and the month for the monthly one.
void addRollupParams(SqlParams& p, int32_t period, const RollupKey& key, const RollupNames& names,
                     const RollupLevelRow& row)
{
    p.add(period).add(key.dev).add(key.staffLogin).add(key.deptCode).add(key.branch).add(row.scale).add(row.level);
    p.add(names.staffName).add(names.deptName).add(row.invitations).add(row.rated);
    p.add(row.timeouts).add(row.superseded).add(row.late);
}

// An open prompt has a NULL end_kind, which reads as empty text.
const std::string kPromptColumns = "id, dev, staff_login, staff_work_no, staff_name, dept_code, dept_name, branch, "
                                   "opened_at, deadline, coalesce(end_kind, ''), ended_at, rating, local_day, scale";

PromptRecord readPrompt(const SqlRow& r)
{
    PromptRecord p;
    p.id = r.integer(0);
    p.dev = int32_t(r.integer(1));
    // A prompt stores no star for the member on duty, so it reads as 0.
    p.duty = DutySnapshot{r.text(2), r.text(3), r.text(4), r.text(5), r.text(6), r.text(7), 0};
    p.openedAt = r.integer(8);
    p.deadline = r.integer(9);
    p.end = r.text(10);
    p.endedAt = r.integer(11);
    p.rating = int(r.integer(12));
    p.localDay = int32_t(r.integer(13));
    p.scale = int(r.integer(14));
    return p;
}

// The columns are rating_id, prompt_id, dev, rating, late, at, scale, in that order, as findRating
// and eachRating select them.
RatingRow readRating(const SqlRow& r)
{
    return RatingRow{r.text(0),    r.integer(1), int32_t(r.integer(2)), int(r.integer(3)),
                     r.boolean(4), r.integer(5), int(r.integer(6))};
}

} // namespace

DeviceState SqlStore::deviceState(int32_t dev)
{
    // A device without a row reads as a fresh state.
    return read([&](SqlConnection& c) { return readState(c, dev); });
}

std::vector<DeviceState> SqlStore::deviceStates()
{
    return read([&](SqlConnection& c) {
        return allRows(c, "SELECT " + kStateColumns + " FROM device_state ORDER BY dev", {}, readStateRow);
    });
}

DeviceState SqlStore::applyChange(const DeviceChange& change)
{
    // durable alone picks the commit. A late rating the prompt already has is a conflict, so the
    // caller hears of it.
    return write(change.durable ? Commit::Synchronous : Commit::Asynchronous, [&](SqlConnection& c) {
        std::optional<DeviceState> state = writeChange(c, change);
        if (!state)
            throw StoreConflict("the prompt has its late rating already");
        return std::move(*state);
    });
}

std::optional<DeviceState> SqlStore::changeDevice(int32_t dev, int64_t at, const DeviceEdit& edit)
{
    // holdDevice comes first, so reading the state, editing it and writing it back are one step
    // against every other change of the device, even a device without a row.
    return write(Commit::Asynchronous, [&](SqlConnection& c) -> std::optional<DeviceState> {
        c.holdDevice(dev);
        DeviceChange change;
        change.at = at;
        change.state = readState(c, dev);
        // An edit that declines writes nothing, and the empty transaction commits.
        if (!edit(change))
            return std::nullopt;
        // Whether the change must reach the disk is known only now.
        if (change.durable)
            c.makeSynchronous();
        // A late rating already taken comes back as nullopt here, not as a conflict.
        return writeChange(c, change);
    });
}

std::vector<DeviceState> SqlStore::endDuty(const std::string& login, int64_t at)
{
    // The devices are found in a read, then each is changed in its own transaction. The edit
    // checks again, because duty can change between the read and the change.
    const std::vector<int32_t> devs = read([&](SqlConnection& c) {
        return allRows(c, "SELECT dev FROM device_state WHERE duty_login = ? ORDER BY dev", SqlParams().add(login),
                       [](const SqlRow& r) { return int32_t(r.integer(0)); });
    });
    std::vector<DeviceState> ended;
    for (const int32_t dev : devs) {
        // As a Logout does it, unless someone else came on duty meanwhile.
        const std::optional<DeviceState> state = changeDevice(dev, at, [&](DeviceChange& change) {
            DeviceState& device = change.state;
            // Someone else on duty, or nobody: the device is left as it is.
            if (!device.duty || device.duty->login != login)
                return false;
            // An open prompt ends as superseded and must reach the disk, because the roll-ups
            // count its end.
            if (device.promptId != 0) {
                change.endPrompt = {device.promptId, PromptEnd::Superseded};
                change.durable = true;
                device.promptId = 0;
                device.deadline = 0;
            }
            device.duty.reset();
            device.paused = false;
            // With the duty and the notice cleared, the screen returns to idle.
            device.screen = "idle";
            device.notice.clear();
            device.noticeUntil = 0;
            return true;
        });
        if (state)
            ended.push_back(*state);
    }
    return ended;
}

// The steps run in this order: the late-rating check before any write, then ending a prompt,
// recording a rating, opening a prompt, and the state upsert. One change can therefore end a
// prompt and open the next, and the end is counted under the ended prompt's own key.
std::optional<DeviceState> SqlStore::writeChange(SqlConnection& c, const DeviceChange& change)
{
    // A prompt that timed out takes one rating pressed too late, not one from every press after
    // it: the device holds the transaction, so two cannot both find none.
    if (change.rating && change.rating->late &&
        firstRow(c, "SELECT 1 FROM ratings WHERE prompt_id = ? AND late = TRUE LIMIT 1",
                 SqlParams().add(change.rating->promptId), [](const SqlRow&) { return true; }))
        return std::nullopt;
    // change.state is kept as it was read, because the time step below counts from its updatedAt.
    // Example: stored 1005 and change.at 1000 give 1006.
    DeviceState state = change.state;
    if (change.endPrompt) {
        const auto [promptId, end] = *change.endPrompt;
        // Only a Rated end that comes with a rating stores it. Every other end stores 0.
        const int rating = end == PromptEnd::Rated && change.rating ? change.rating->rating : 0;
        // RETURNING gives the key only when this change ended it: each prompt ends once in the
        // counts too.
        static const std::string endSql =
            "UPDATE prompts SET end_kind = ?, ended_at = ?, rating = ? WHERE id = ? AND end_kind IS NULL RETURNING " +
            kRollupKeyColumns + ", scale";
        // Column 7 is the prompt's scale, after the seven key columns. The row comes back only if
        // this statement ended the prompt.
        const auto ended =
            firstRow(c, endSql, SqlParams().add(promptEndName(end)).add(change.at).add(rating).add(promptId),
                     [](const SqlRow& r) {
                         return std::pair{readRollupShare(r), int(r.integer(7))};
                     });
        // A prompt some other change had ended adds nothing to the counts.
        if (ended)
            addToRollups(c, ended->first.first, ended->first.second,
                         RollupCounts::ended(promptEndName(end), ended->second, rating));
    }
    // The insert takes the prompt's scale from the prompts table. No prompt row means nothing is
    // inserted and the change is refused. A rating id already taken breaks the schema's key.
    if (change.rating) {
        const RatingRow& r = *change.rating;
        // The rating is of its prompt's scale, whatever the caller thought.
        if (c.run("INSERT INTO ratings (rating_id, prompt_id, dev, rating, late, at, scale) SELECT ?, ?, ?, ?, ?, ?, "
                  "scale FROM prompts WHERE id = ?",
                  SqlParams()
                      .add(r.ratingId)
                      .add(r.promptId)
                      .add(r.dev)
                      .add(r.rating)
                      .add(r.late)
                      .add(r.at)
                      .add(r.promptId)) == 0)
            throw StoreConflict("no prompt " + std::to_string(r.promptId) + " for the rating");
        // A late rating is counted under its prompt's key. An on-time rating reaches the counts
        // through the prompt's end above.
        if (r.late) {
            static const std::string keySql = "SELECT " + kRollupKeyColumns + " FROM prompts WHERE id = ?";
            const auto prompt = firstRow(c, keySql, SqlParams().add(r.promptId), readRollupShare);
            if (prompt)
                addToRollups(c, prompt->first, prompt->second, RollupCounts::lateRating());
        }
    }
    // A prompt opened while nobody is on duty gets an empty snapshot. Its local day comes from the
    // site's calendar at change.at.
    if (change.openPrompt) {
        const DutySnapshot duty = state.duty.value_or(DutySnapshot{});
        const int32_t day = m_calendar.dateOf(change.at).number();
        // The device's branch's own scale, else the site's, as they stand now: the prompt keeps it
        // whatever changes later.
        static const std::string scaleSql =
            "SELECT coalesce((SELECT b.scale FROM devices d JOIN branches b ON b.code = d.branch WHERE d.dev = ?), "
            "(SELECT levels FROM site_scale WHERE id = 1))";
        // With no branch scale and no site row, the prompt's scale is 0.
        state.promptScale = firstRow(c, scaleSql, SqlParams().add(state.dev), [](const SqlRow& r) {
                                return int(r.integer(0));
                            }).value_or(0);
        // The deadline is the one the caller put in the state. The new prompt's id comes back
        // through RETURNING into the state.
        c.run("INSERT INTO prompts (dev, staff_login, staff_work_no, staff_name, dept_code, dept_name, branch, "
              "opened_at, deadline, local_day, scale) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
              SqlParams()
                  .add(state.dev)
                  .add(duty.login)
                  .add(duty.workNo)
                  .add(duty.name)
                  .add(duty.deptCode)
                  .add(duty.deptName)
                  .add(duty.branch)
                  .add(change.at)
                  .add(state.deadline)
                  .add(day)
                  .add(state.promptScale),
              [&](const SqlRow& r) { state.promptId = r.integer(0); });
        // Each opening is counted under the day, device and duty the prompt was stored with.
        addToRollups(c, {day, state.dev, duty.login, duty.deptCode, duty.branch}, {duty.name, duty.deptName},
                     RollupCounts::opened());
    }
    // Later than the state it follows, whatever the clock of the process that made the change:
    // the pages order a device's states by it, and instances' clocks differ a little.
    state.updatedAt = std::max(change.at, change.state.updatedAt + 1);
    // Without duty, the login is bound as NULL so that readStateRow finds no duty, and the other
    // duty columns get empty text and 0.
    SqlParams p;
    p.add(state.dev);
    if (state.duty) {
        p.add(state.duty->login).add(state.duty->workNo).add(state.duty->name).add(state.duty->deptCode);
        p.add(state.duty->deptName).add(state.duty->branch).add(state.duty->star);
    } else {
        p.null().add("").add("").add("").add("").add("").add(0);
    }
    p.add(state.paused).add(state.screen).add(state.notice).add(state.promptId).add(state.waitSeconds);
    p.add(state.deadline).add(state.lastRating).add(state.lastRatingAt).add(state.updatedAt).add(state.noticeUntil);
    p.add(state.promptScale).add(state.lastRatingScale);
    static const std::string upsert =
        "INSERT INTO device_state (" + kStateColumns +
        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (dev) DO UPDATE SET "
        "duty_login = "
        "excluded.duty_login, duty_work_no = excluded.duty_work_no, duty_name = excluded.duty_name, "
        "duty_dept_code = excluded.duty_dept_code, duty_dept_name = excluded.duty_dept_name, duty_branch = "
        "excluded.duty_branch, duty_star = excluded.duty_star, paused = excluded.paused, screen = "
        "excluded.screen, notice = excluded.notice, prompt_id = excluded.prompt_id, wait_seconds = "
        "excluded.wait_seconds, deadline = excluded.deadline, last_rating = excluded.last_rating, "
        "last_rating_at = excluded.last_rating_at, updated_at = excluded.updated_at, notice_until = "
        "excluded.notice_until, prompt_scale = excluded.prompt_scale, last_rating_scale = excluded.last_rating_scale";
    // The first change of a device inserts its row, and every later one overwrites each column.
    c.run(upsert, p);
    // The returned state carries the new prompt id, the prompt's scale and the stepped updatedAt.
    return state;
}

std::optional<RatingRow> SqlStore::findRating(const std::string& ratingId)
{
    return read([&](SqlConnection& c) {
        // Looks a rating up by its id, and gives nullopt when none has it.
        return firstRow(c, "SELECT rating_id, prompt_id, dev, rating, late, at, scale FROM ratings WHERE rating_id = ?",
                        SqlParams().add(ratingId), readRating);
    });
}

std::vector<std::pair<int32_t, int64_t>> SqlStore::promptsDueBefore(int64_t time)
{
    return read([&](SqlConnection& c) {
        // Only open prompts with a deadline count (a deadline of 0 means none). A deadline equal
        // to time is not due yet.
        return allRows(c,
                       "SELECT dev, id FROM prompts WHERE end_kind IS NULL AND deadline > 0 AND deadline < ? "
                       "ORDER BY id",
                       SqlParams().add(time), [](const SqlRow& r) {
                           return std::pair{int32_t(r.integer(0)), r.integer(1)};
                       });
    });
}

std::optional<PromptRecord> SqlStore::findPrompt(int64_t id)
{
    return read([&](SqlConnection& c) {
        // Looks a prompt up by id, and gives nullopt when none has it.
        return firstRow(c, "SELECT " + kPromptColumns + " FROM prompts WHERE id = ?", SqlParams().add(id), readPrompt);
    });
}

std::vector<PromptRecord> SqlStore::prompts(int64_t from, int64_t to)
{
    return read([&](SqlConnection& c) {
        // The range includes from and excludes to.
        return allRows(c,
                       "SELECT " + kPromptColumns + " FROM prompts WHERE opened_at >= ? AND opened_at < ? ORDER BY id",
                       SqlParams().add(from).add(to), readPrompt);
    });
}

// --- call events and upkeep

void SqlStore::appendCallEvents(const std::vector<CallEvent>& events)
{
    // No events means no transaction at all.
    if (events.empty())
        return;
    write(Commit::Asynchronous, [&](SqlConnection& c) {
        // The iterator moves only when insertRows asks for a row, and false ends the rows.
        auto next = events.begin();
        c.insertRows("INSERT INTO call_events (at, dev, method, staff_login, args, code, text) VALUES "
                     "(?, ?, ?, ?, ?, ?, ?)",
                     [&](SqlParams& p) {
                         if (next == events.end())
                             return false;
                         const CallEvent& e = *next++;
                         p.add(e.at).add(e.dev).add(e.method).add(e.staffLogin).add(e.args).add(e.code).add(e.text);
                         return true;
                     });
    });
}

int64_t SqlStore::callEventCount()
{
    return read([&](SqlConnection& c) {
        // Counts every stored event. An answer without a row reads as 0.
        return firstRow(c, "SELECT count(*) FROM call_events", {}, [](const SqlRow& r) { return r.integer(0); })
            .value_or(0);
    });
}

int64_t SqlStore::purgeCallEvents(int64_t before)
{
    return write(Commit::Asynchronous, [&](SqlConnection& c) {
        // Returns the number of events removed.
        return c.run("DELETE FROM call_events WHERE at < ?", SqlParams().add(before));
    });
}

void SqlStore::backup(const std::string& file)
{
    m_db->backup(file);
}

int64_t SqlStore::changeCounter()
{
    return m_db->changeCounter();
}

int64_t SqlStore::tokenCounter()
{
    return m_db->tokenCounter();
}

// --- manager's accounts, sessions and audit log

namespace {

const std::string kAdminAccountColumns = "name, role, enabled, password_hash, created_at";

AdminAccount readAdminAccount(const SqlRow& r)
{
    // A role name this code does not know reads as Viewer.
    return AdminAccount{r.text(0), adminRoleFromName(r.text(1)).value_or(AdminRole::Viewer), r.boolean(2), r.text(3),
                        r.integer(4)};
}

StoreConflict noAdminAccount(const std::string& name)
{
    return StoreConflict("no manager's account " + name);
}

// Ends every session of one account, after a change to it.
const char* const kEndAdminSessionsOf = "DELETE FROM admin_sessions WHERE name = ?";

// A branch given twice is stored once.
void insertAdminBranches(SqlConnection& c, const std::string& name, const std::vector<std::string>& branches)
{
    for (const std::string& branch : branches)
        c.run("INSERT INTO admin_account_branches (name, branch) VALUES (?, ?) ON CONFLICT DO NOTHING",
              SqlParams().add(name).add(branch));
}

} // namespace

std::vector<std::string> SqlStore::adminBranches(SqlConnection& c, const std::string& name)
{
    // Byte order, as for every list of codes here.
    return allRows(c, "SELECT branch FROM admin_account_branches WHERE name = ? ORDER BY branch" + m_dialect.byteOrder,
                   SqlParams().add(name), [](const SqlRow& r) { return r.text(0); });
}

std::optional<AdminAccount> SqlStore::findAdminAccount(const std::string& name)
{
    return read([&](SqlConnection& c) {
        // The account and its branches are read in the same call.
        std::optional<AdminAccount> account =
            firstRow(c, "SELECT " + kAdminAccountColumns + " FROM admin_accounts WHERE name = ?", SqlParams().add(name),
                     readAdminAccount);
        if (account)
            account->branches = adminBranches(c, name);
        return account;
    });
}

std::vector<AdminAccount> SqlStore::listAdminAccounts()
{
    return read([&](SqlConnection& c) {
        std::vector<AdminAccount> list =
            allRows(c, "SELECT " + kAdminAccountColumns + " FROM admin_accounts ORDER BY name", {}, readAdminAccount);
        // One query per account for its branches.
        for (AdminAccount& account : list)
            account.branches = adminBranches(c, account.name);
        return list;
    });
}

void SqlStore::addAdminAccount(const AdminAccount& a)
{
    write(Commit::Synchronous, [&](SqlConnection& c) {
        // A name already taken breaks the schema's key. The account's branches are stored in the
        // same transaction.
        c.run("INSERT INTO admin_accounts (" + kAdminAccountColumns + ") VALUES (?, ?, ?, ?, ?)",
              SqlParams().add(a.name).add(adminRoleName(a.role)).add(a.enabled).add(a.passwordHash).add(a.createdAt));
        insertAdminBranches(c, a.name, a.branches);
    });
}

// The SQL must end with its name placeholder, since the name is bound after every other parameter.
// After any change the account's sessions end, so none survives a new role, password or enabled
// flag.
void SqlStore::changeAdminAccount(const std::string& name, const std::string& sql, SqlParams params)
{
    params.add(name);
    write(Commit::Synchronous, [&](SqlConnection& c) {
        if (c.run(sql, params) == 0)
            throw noAdminAccount(name);
        c.run(kEndAdminSessionsOf, SqlParams().add(name));
    });
}

void SqlStore::setAdminRole(const std::string& name, AdminRole role)
{
    changeAdminAccount(name, "UPDATE admin_accounts SET role = ? WHERE name = ?", SqlParams().add(adminRoleName(role)));
}

void SqlStore::setAdminPasswordHash(const std::string& name, const std::string& hash)
{
    changeAdminAccount(name, "UPDATE admin_accounts SET password_hash = ? WHERE name = ?", SqlParams().add(hash));
}

void SqlStore::setAdminEnabled(const std::string& name, bool enabled)
{
    changeAdminAccount(name, "UPDATE admin_accounts SET enabled = ? WHERE name = ?", SqlParams().add(enabled));
}

void SqlStore::setAdminBranches(const std::string& name, const std::vector<std::string>& branches)
{
    write(Commit::Synchronous, [&](SqlConnection& c) {
        // Holds the account's row, so that two changes of its branches never mix.
        if (!anyRow(c, "SELECT 1 FROM admin_accounts WHERE name = ?" + m_dialect.forUpdate, SqlParams().add(name)))
            throw noAdminAccount(name);
        // The branch list is replaced whole: every old row goes, then the new list is inserted.
        c.run("DELETE FROM admin_account_branches WHERE name = ?", SqlParams().add(name));
        insertAdminBranches(c, name, branches);
        c.run(kEndAdminSessionsOf, SqlParams().add(name));
    });
}

void SqlStore::createAdminSession(const AdminSession& s)
{
    write(Commit::Synchronous, [&](SqlConnection& c) {
        // The session row keeps no role: useAdminSession reads the role from the account at each
        // use.
        c.run("INSERT INTO admin_sessions (token_hash, name, csrf_token, address, created_at, used_at) "
              "VALUES (?, ?, ?, ?, ?, ?)",
              SqlParams().add(s.tokenHash).add(s.name).add(s.csrfToken).add(s.address).add(s.createdAt).add(s.usedAt));
    });
}

std::optional<AdminSession> SqlStore::useAdminSession(const std::string& tokenHash, int64_t now, int64_t idleMs)
{
    std::optional<AdminSession> session = read([&](SqlConnection& c) {
        // A session counts only if used within idleMs and its account exists and is enabled.
        // Disabling an account therefore stops its sessions at once.
        std::optional<AdminSession> found = firstRow(
            c,
            "SELECT s.token_hash, s.name, a.role, s.csrf_token, s.address, s.created_at, s.used_at FROM admin_sessions "
            "s JOIN admin_accounts a ON a.name = s.name WHERE s.token_hash = ? AND s.used_at >= ? AND a.enabled = TRUE",
            SqlParams().add(tokenHash).add(now - idleMs), [](const SqlRow& r) {
                return AdminSession{r.text(0),   r.text(1), adminRoleFromName(r.text(2)).value_or(AdminRole::Viewer),
                                    r.text(3),   r.text(4), r.integer(5),
                                    r.integer(6)};
            });
        if (found)
            found->branches = adminBranches(c, found->name);
        return found;
    });
    // The touch follows the same rule as useDeviceSession. The returned copy also takes the new
    // time, unlike a device session.
    if (session && session->usedAt < now - sessionTouchMs(idleMs)) {
        write(Commit::Asynchronous, [&](SqlConnection& c) {
            c.run("UPDATE admin_sessions SET used_at = ? WHERE token_hash = ? AND used_at < ?",
                  SqlParams().add(now).add(tokenHash).add(now));
        });
        session->usedAt = now;
    }
    return session;
}

void SqlStore::endAdminSession(const std::string& tokenHash)
{
    write(Commit::Synchronous, [&](SqlConnection& c) {
        // An unknown token hash changes nothing and throws nothing.
        c.run("DELETE FROM admin_sessions WHERE token_hash = ?", SqlParams().add(tokenHash));
    });
}

int SqlStore::expireAdminSessions(int64_t before)
{
    return write(Commit::Asynchronous, [&](SqlConnection& c) {
        // Returns the number of sessions removed.
        return int(c.run("DELETE FROM admin_sessions WHERE used_at < ?", SqlParams().add(before)));
    });
}

void SqlStore::appendAudit(const AuditEntry& e)
{
    // Each audit entry reaches the disk before the call returns.
    write(Commit::Synchronous, [&](SqlConnection& c) {
        c.run("INSERT INTO audit_log (at, who, address, action, detail) VALUES (?, ?, ?, ?, ?)",
              SqlParams().add(e.at).add(e.who).add(e.address).add(e.action).add(e.detail));
    });
}

std::vector<AuditEntry> SqlStore::auditLog(int64_t beforeId, int limit, const AuditFilter& filter)
{
    // The filter's fields that are set, each a bound parameter.
    std::string sql = "SELECT id, at, who, address, action, detail FROM audit_log WHERE id < ?";
    SqlParams p;
    // A beforeId of 0 or less starts at the newest entry. Example: beforeId 0, who "x" and limit
    // 50 give "WHERE id < ? AND who = ? ORDER BY id DESC LIMIT ?" bound to INT64_MAX, "x" and 50.
    p.add(beforeId > 0 ? beforeId : INT64_MAX);
    if (!filter.who.empty()) {
        sql += " AND who = ?";
        p.add(filter.who);
    }
    if (!filter.action.empty()) {
        sql += " AND action = ?";
        p.add(filter.action);
    }
    // A from or to of 0 leaves that end of the time range open.
    if (filter.from > 0) {
        sql += " AND at >= ?";
        p.add(filter.from);
    }
    if (filter.to > 0) {
        sql += " AND at < ?";
        p.add(filter.to);
    }
    sql += " ORDER BY id DESC LIMIT ?";
    // A negative limit is bound as 0, which returns no entries.
    p.add(std::max(limit, 0));
    return read([&](SqlConnection& c) {
        return allRows(c, sql, p, [](const SqlRow& r) {
            return AuditEntry{r.integer(0), r.integer(1), r.text(2), r.text(3), r.text(4), r.text(5)};
        });
    });
}

// --- wall boards

namespace {

// A wall's branches as its row keeps them: codes separated by commas, which no code holds.
std::string branchesColumn(const std::vector<std::string>& branches)
{
    // Example: A and B give "A,B", and an empty list gives empty text.
    std::string text;
    for (const std::string& branch : branches)
        text += (text.empty() ? "" : ",") + branch;
    return text;
}

std::vector<std::string> branchesOfColumn(const std::string& text)
{
    // Example: "A,B" gives A and B, and "" gives no branches. "A,,B" gives A, an empty code and B;
    // ",A" gives an empty code and A; a trailing comma, as in "A,", adds nothing.
    std::vector<std::string> branches;
    size_t start = 0;
    while (start < text.size()) {
        // find gives npos when no comma is left, and min turns that into the end of the text.
        const size_t end = std::min(text.find(',', start), text.size());
        branches.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return branches;
}

Wall wallOfRow(const SqlRow& r)
{
    // A wall never revoked has a NULL revoked_at, which reads as 0.
    return Wall{r.text(0), branchesOfColumn(r.text(1)), r.integer(2), r.isNull(3) ? 0 : r.integer(3)};
}

// A whole SELECT head: callers append only the WHERE or ORDER BY.
constexpr const char* kWallColumns = "SELECT name, branches, created_at, revoked_at FROM walls";

} // namespace

void SqlStore::addWall(const Wall& wall, const std::string& tokenHash)
{
    write(Commit::Synchronous, [&](SqlConnection& c) {
        // A wall in use keeps its name. A revoked one with the name is deleted so that the name
        // can be used again.
        if (anyRow(c, "SELECT 1 FROM walls WHERE name = ? AND revoked_at IS NULL", SqlParams().add(wall.name)))
            throw StoreConflict("a wall named " + wall.name + " is in use already (revoke it first)");
        c.run("DELETE FROM walls WHERE name = ?", SqlParams().add(wall.name));
        c.run("INSERT INTO walls (name, token_hash, branches, created_at) VALUES (?, ?, ?, ?)",
              SqlParams().add(wall.name).add(tokenHash).add(branchesColumn(wall.branches)).add(wall.createdAt));
    });
}

std::optional<Wall> SqlStore::findWall(const std::string& tokenHash)
{
    // A revoked wall is still found, with its revocation time, for the caller to judge.
    return read([&](SqlConnection& c) {
        return firstRow(c, std::string(kWallColumns) + " WHERE token_hash = ?", SqlParams().add(tokenHash), wallOfRow);
    });
}

std::vector<Wall> SqlStore::listWalls()
{
    return read([&](SqlConnection& c) {
        return allRows(c, std::string(kWallColumns) + " ORDER BY name" + m_dialect.byteOrder, {}, wallOfRow);
    });
}

bool SqlStore::revokeWall(const std::string& name, int64_t now)
{
    return write(Commit::Synchronous, [&](SqlConnection& c) {
        // True only when this call revoked the wall.
        return c.run("UPDATE walls SET revoked_at = ? WHERE name = ? AND revoked_at IS NULL",
                     SqlParams().add(now).add(name)) > 0;
    });
}

// --- lobby pages

std::optional<BranchLobby> SqlStore::branchLobby(const std::string& code)
{
    return read([&](SqlConnection& c) {
        // Gives nullopt when no branch has the code.
        return firstRow(c, "SELECT code, name, lobby, lobby_names FROM branches WHERE code = ?", SqlParams().add(code),
                        [](const SqlRow& r) {
                            return BranchLobby{{r.text(0), r.text(1)}, r.boolean(2), r.boolean(3)};
                        });
    });
}

void SqlStore::setBranchLobby(const std::string& code, std::optional<bool> lobby, std::optional<bool> names)
{
    write(Commit::Synchronous, [&](SqlConnection& c) {
        // The branch is checked first, because an UPDATE that changes no row would pass silently.
        // Each flag is written only when given.
        if (!anyRow(c, "SELECT 1 FROM branches WHERE code = ?", SqlParams().add(code)))
            throw StoreConflict("no branch with code " + code);
        if (lobby)
            c.run("UPDATE branches SET lobby = ? WHERE code = ?", SqlParams().add(*lobby).add(code));
        if (names)
            c.run("UPDATE branches SET lobby_names = ? WHERE code = ?", SqlParams().add(*names).add(code));
    });
}

// --- roll-ups and reports

void SqlStore::addToRollups(SqlConnection& c, const RollupKey& key, const RollupNames& names,
                            const RollupCounts& counts)
{
    // Both statements are built once per process.
    static const std::string daily = rollupUpsertSql(RollupTable::Daily);
    static const std::string monthly = rollupUpsertSql(RollupTable::Monthly);
    SqlParams p;
    // Each level row goes to both tables. The month is the day number without its last two decimal
    // digits, so a day number of 12345 gives month 123.
    for (const RollupLevelRow& row : rollupLevelRows(counts)) {
        // One SqlParams is reused for every statement, so it is cleared before each.
        p.clear();
        addRollupParams(p, key.day, key, names, row);
        c.run(daily, p);
        p.clear();
        addRollupParams(p, key.day / 100, key, names, row);
        c.run(monthly, p);
    }
}

// Returns the number of prompts counted. It runs inside the caller's transaction, either a
// migration or rebuildRollups.
int64_t SqlStore::rebuildRollupsOn(SqlConnection& c)
{
    // Prompts stored before the roll-ups get their local day, through a table of the days that
    // takes them all in few statements.
    std::vector<std::pair<int64_t, int32_t>> days;
    // A local day of 0 marks a prompt stored before the roll-ups. Its day comes from the site's
    // calendar at its opening time.
    c.scan("SELECT id, opened_at FROM prompts WHERE local_day = 0",
           [&](const SqlRow& r) { days.emplace_back(r.integer(0), m_calendar.dateOf(r.integer(1)).number()); });
    if (!days.empty()) {
        // The temporary table lets one UPDATE give every such prompt its day. It is dropped before
        // the transaction ends.
        c.run("CREATE TEMPORARY TABLE prompt_days (id bigint PRIMARY KEY, day integer NOT NULL)");
        auto next = days.begin();
        c.insertRows("INSERT INTO prompt_days (id, day) VALUES (?, ?)", [&](SqlParams& p) {
            if (next == days.end())
                return false;
            p.add(next->first).add(next->second);
            ++next;
            return true;
        });
        c.run("UPDATE prompts SET local_day = d.day FROM prompt_days d WHERE prompts.id = d.id");
        c.run("DROP TABLE prompt_days");
    }

    RollupBuilder builder;
    int64_t count = 0;
    // Columns 0 to 6 are the key and names, 7 the end kind (empty for an open prompt), 8 the
    // rating and 9 the scale. ended takes the kind, then the scale, then the rating.
    c.scan("SELECT " + kRollupKeyColumns + ", coalesce(end_kind, ''), rating, scale FROM prompts",
           [&](const SqlRow& r) {
               // Each prompt counts once as opened, plus its end.
               RollupCounts counts = RollupCounts::opened();
               counts += RollupCounts::ended(r.text(7), int(r.integer(9)), int(r.integer(8)));
               builder.add(readRollupKey(r), readRollupNames(r), counts);
               ++count;
           });
    // Late ratings are counted apart, under their prompt's key, as writeChange counts them.
    c.scan("SELECT p.local_day, p.dev, p.staff_login, p.dept_code, p.branch, p.staff_name, p.dept_name FROM ratings r "
           "JOIN prompts p ON p.id = r.prompt_id WHERE r.late = TRUE",
           [&](const SqlRow& r) { builder.add(readRollupKey(r), readRollupNames(r), RollupCounts::lateRating()); });
    // Both tables are emptied and refilled in the same transaction, so other connections go on
    // seeing the old roll-ups until the commit.
    c.run("DELETE FROM rollup_daily");
    c.run("DELETE FROM rollup_monthly");
    // The monthly rows are kept in a local, so the pointer taken below stays valid through the
    // loop.
    const auto monthly = builder.monthly();
    for (const auto& [table, rows] :
         {std::pair{RollupTable::Daily, &builder.daily()}, std::pair{RollupTable::Monthly, &monthly}}) {
        // Each key's level rows in turn.
        auto next = rows->begin();
        const RollupKey* key = nullptr;
        const RollupNames* names = nullptr;
        std::vector<RollupLevelRow> levelRows;
        size_t nextLevel = 0;
        c.insertRows(rollupInsertSql(table), [&](SqlParams& p) {
            // The loop moves to the next key whenever the current one has no level rows left, and
            // skips keys with none at all. Example: a key with two level rows gives two rows, then
            // the next key begins.
            while (nextLevel == levelRows.size()) {
                if (next == rows->end())
                    return false;
                key = &next->first;
                names = &next->second.names;
                levelRows = rollupLevelRows(next->second.counts);
                nextLevel = 0;
                ++next;
            }
            // The period is the key's own day field, as the builder made it for the table being
            // filled.
            addRollupParams(p, key->day, *key, *names, levelRows[nextLevel++]);
            return true;
        });
    }
    return count;
}

int64_t SqlStore::rebuildRollups()
{
    // A rebuild on demand, in its own synchronous transaction.
    return write(Commit::Synchronous, [&](SqlConnection& c) { return rebuildRollupsOn(c); });
}

namespace {

// filterSql's parameters.
void addFilterParams(SqlParams& p, const ReportFilter& filter)
{
    // The parameters are bound in the order staff login, department code, branch, device, then
    // each listed branch. filterSql's placeholders must come in that order.
    if (filter.staffLogin)
        p.add(*filter.staffLogin);
    if (filter.deptCode)
        p.add(*filter.deptCode);
    if (filter.branch)
        p.add(*filter.branch);
    if (filter.dev)
        p.add(*filter.dev);
    for (const std::string& branch : filter.branches)
        p.add(branch);
}

// Ratings a read at a time: a page is small enough for memory and a short read.
constexpr size_t kRatingsPerRead = 5000;

} // namespace

void SqlStore::eachRating(int64_t from, int64_t to, const ReportFilter& filter,
                          const std::function<void(const StoredRating&)>& each)
{
    // Each part begins after the last rating of the one before (time, then id), so that no read
    // holds a transaction open while the caller writes its file.
    const std::string order =
        " ORDER BY r.at, r.rating_id" + m_dialect.byteOrder + " LIMIT " + std::to_string(kRatingsPerRead);
    const std::string head = "SELECT r.rating_id, r.prompt_id, r.dev, r.rating, r.late, r.at, r.scale, p.staff_login, "
                             "p.staff_work_no, p.staff_name, p.dept_code, p.dept_name, p.branch FROM ratings r "
                             "JOIN prompts p ON p.id = r.prompt_id WHERE r.at >= ? AND r.at < ?";
    const std::string first = head + filterSql("p.", filter) + order;
    // The next page begins after the last rating's time and id. Its parameters are from, to, the
    // time twice, the id, then the filter's.
    const std::string next = head + " AND (r.at > ? OR (r.at = ? AND r.rating_id" + m_dialect.byteOrder + " > ?))" +
                             filterSql("p.", filter) + order;
    std::optional<RatingRow> last;
    for (;;) {
        SqlParams params;
        params.add(from).add(to);
        if (last)
            params.add(last->at).add(last->at).add(last->ratingId);
        addFilterParams(params, filter);
        // Each page is its own read, and the callback runs after that read has returned.
        const std::vector<StoredRating> part = read([&](SqlConnection& c) {
            return allRows(c, last ? next : first, params, [](const SqlRow& r) {
                return StoredRating{readRating(r), DutySnapshot{r.text(7), r.text(8), r.text(9), r.text(10), r.text(11),
                                                                r.text(12), 0}};
            });
        });
        for (const StoredRating& rating : part)
            each(rating);
        // A page shorter than kRatingsPerRead is the last one. A total that is an exact multiple
        // costs one extra, empty read.
        if (part.size() < kRatingsPerRead)
            return;
        last = part.back().row;
    }
}

std::vector<RollupRow> SqlStore::rollupReport(RollupTable table, int32_t from, int32_t to, RollupColumn by,
                                              const ReportFilter& filter)
{
    // The stored roll-ups of the table.
    return report(rollupReportSql(table, false, by, filter), from, to, filter);
}

std::vector<RollupRow> SqlStore::rawReport(int32_t fromDay, int32_t toDay, RollupColumn by, const ReportFilter& filter)
{
    // Built from the daily table's raw rows, as rollupReportSql makes them when its flag is true.
    return report(rollupReportSql(RollupTable::Daily, true, by, filter), fromDay, toDay, filter);
}

std::vector<RollupRow> SqlStore::report(const std::string& sql, int32_t from, int32_t to, const ReportFilter& filter)
{
    // The range is bound first, then the filter, in the order the statement's placeholders take
    // them.
    SqlParams params;
    params.add(from).add(to);
    addFilterParams(params, filter);
    return read([&](SqlConnection& c) {
        // A row per group and level, the groups in order: the levels of a group are added up.
        std::vector<RollupRow> rows;
        // Rows of one key must come together, or a key would appear twice. Each group's label is
        // the largest among its rows, and columns 2 to 8 are one level row's scale, level and
        // counts.
        c.run(sql, params, [&](const SqlRow& r) {
            std::string key = r.text(0);
            if (rows.empty() || rows.back().key != key)
                rows.push_back({std::move(key), {}, {}});
            RollupRow& row = rows.back();
            row.label = std::max(row.label, r.text(1));
            addRollupLevelRow(row.counts, {int(r.integer(2)), int(r.integer(3)), r.integer(4), r.integer(5),
                                           r.integer(6), r.integer(7), r.integer(8)});
        });
        return rows;
    });
}

std::vector<PromptRecord> SqlStore::ratedPrompts(int32_t fromDay, int32_t toDay, const std::vector<ScaleLevel>& levels,
                                                 const ReportFilter& filter)
{
    // No levels would leave an empty "AND ()", so the query is not run and nothing is returned.
    if (levels.empty())
        return {};
    std::string sql = "SELECT " + kPromptColumns +
                      " FROM prompts WHERE local_day >= ? AND local_day <= ? AND end_kind = 'rated' AND (";
    // Example: two levels give "AND ((scale = ? AND rating = ?) OR (scale = ? AND rating = ?))",
    // each level binding its scale, then its value.
    for (size_t i = 0; i < levels.size(); ++i)
        sql += i ? " OR (scale = ? AND rating = ?)" : "(scale = ? AND rating = ?)";
    sql += ")";
    // Only the prompts table is read, so the filter needs no prefix.
    sql += filterSql("", filter);
    sql += " ORDER BY ended_at, id";
    SqlParams params;
    params.add(fromDay).add(toDay);
    for (const ScaleLevel& level : levels)
        params.add(level.scale).add(level.value);
    addFilterParams(params, filter);
    return read([&](SqlConnection& c) { return allRows(c, sql, params, readPrompt); });
}

// --- several server instances on one database

void SqlStore::renewLease(SqlConnection& c, const std::string& instance, int64_t leaseMs)
{
    // The expiry is counted on the database's clock, so the leases of every instance share one
    // clock. An existing lease is moved to the new expiry.
    c.run("INSERT INTO site_instances (instance, expires_at) VALUES (?, " + m_dialect.nowMs +
              " + ?) ON CONFLICT (instance) DO UPDATE SET expires_at = excluded.expires_at",
          SqlParams().add(instance).add(leaseMs));
}

std::vector<int32_t> SqlStore::renewPresence(const std::string& instance, int64_t leaseMs,
                                             const std::vector<int32_t>& devs)
{
    // A JSON array of the device numbers, such as [3,7], or [] when there are none, bound to the
    // integer set's one placeholder.
    std::string list = "[";
    for (size_t i = 0; i < devs.size(); ++i)
        list += (i ? "," : "") + std::to_string(devs[i]);
    list += "]";
    return write(Commit::Asynchronous, [&](SqlConnection& c) {
        // One instance at a time forgets the others that ran out, so that two never wait for each
        // other's rows.
        const bool upkeep = c.holdUpkeep();
        if (upkeep) {
            // Its own lease ran out: it could not reach the database for that long. The others whose
            // leases ran out no sooner than a lease before its own were most likely cut off by the
            // same outage (the database's primary failing over), not stopped: they are given a lease
            // again rather than forgotten, so that their pages count until they renew.
            const auto lapsed = firstRow(
                c, "SELECT expires_at FROM site_instances WHERE instance = ? AND expires_at <= " + m_dialect.nowMs,
                SqlParams().add(instance), [](const SqlRow& r) { return r.integer(0); });
            // Example: lease 30000 and an own lapse at 100000: the other instances whose leases
            // lapsed at 70000 or later get a new lease. Older ones are forgotten below.
            if (lapsed)
                c.run("UPDATE site_instances SET expires_at = " + m_dialect.nowMs +
                          " + ? WHERE expires_at <= " + m_dialect.nowMs + " AND expires_at >= ?",
                      SqlParams().add(leaseMs).add(*lapsed - leaseMs));
        }
        // The instance's own lease is renewed after any rescue, so it never counts among those
        // renewed by it.
        renewLease(c, instance, leaseMs);
        // Devices this instance no longer shows are dropped, and new ones are added below.
        // Together they make its presence rows match the list.
        c.run("DELETE FROM page_presence WHERE instance = ? AND dev NOT IN (" + m_dialect.integerSet + ")",
              SqlParams().add(instance).add(list));
        c.run("INSERT INTO page_presence (instance, dev) SELECT ?, value FROM (" + m_dialect.integerSet +
                  ") AS devs WHERE true ON CONFLICT DO NOTHING",
              SqlParams().add(instance).add(list));
        notePagesSeen(c, list);
        // Lapsed instances are forgotten only after the renewals, so an instance rescued above
        // stays. Their presence rows no longer count, because the answer joins only live leases.
        if (upkeep)
            c.run("DELETE FROM site_instances WHERE expires_at <= " + m_dialect.nowMs);
        // A device counts once, however many live instances show it.
        return allRows(c,
                       "SELECT DISTINCT p.dev FROM page_presence p JOIN site_instances i ON i.instance = p.instance "
                       "WHERE i.expires_at > " +
                           m_dialect.nowMs + " ORDER BY p.dev",
                       {}, [](const SqlRow& r) { return int32_t(r.integer(0)); });
    });
}

// Adds one device without dropping any others, and renews the lease that makes it count.
void SqlStore::addPresence(const std::string& instance, int64_t leaseMs, int32_t dev)
{
    write(Commit::Asynchronous, [&](SqlConnection& c) {
        renewLease(c, instance, leaseMs);
        c.run("INSERT INTO page_presence (instance, dev) VALUES (?, ?) ON CONFLICT DO NOTHING",
              SqlParams().add(instance).add(dev));
    });
}

// Example, with a step of 60000: a seen_at of 100000 stays at time 150000, and is rewritten at
// time 170000.
void SqlStore::notePagesSeen(SqlConnection& c, const std::string& list)
{
    // Rewritten once a step, not at every renewal: the board's "since when" needs no more.
    c.run("INSERT INTO page_seen (dev, seen_at) SELECT value, " + m_dialect.nowMs + " FROM (" + m_dialect.integerSet +
              ") AS devs WHERE true ON CONFLICT (dev) DO UPDATE SET seen_at = excluded.seen_at "
              "WHERE page_seen.seen_at < excluded.seen_at - ?",
          SqlParams().add(list).add(kPageSeenStepMs));
}

void SqlStore::notePagesSeen(const std::vector<int32_t>& devs)
{
    // The same JSON array as in renewPresence.
    std::string list = "[";
    for (size_t i = 0; i < devs.size(); ++i)
        list += (i ? "," : "") + std::to_string(devs[i]);
    list += "]";
    write(Commit::Asynchronous, [&](SqlConnection& c) { notePagesSeen(c, list); });
}

std::vector<std::pair<int32_t, int64_t>> SqlStore::pagesSeen()
{
    return read([&](SqlConnection& c) {
        // Lists each device with its seen time, in device order.
        return allRows(c, "SELECT dev, seen_at FROM page_seen ORDER BY dev", {}, [](const SqlRow& r) {
            return std::pair<int32_t, int64_t>(int32_t(r.integer(0)), r.integer(1));
        });
    });
}

bool SqlStore::pagePresent(int32_t dev)
{
    return read([&](SqlConnection& c) {
        // True only while some instance with a live lease shows the device.
        return anyRow(c,
                      "SELECT 1 FROM page_presence p JOIN site_instances i ON i.instance = p.instance WHERE p.dev = ? "
                      "AND i.expires_at > " +
                          m_dialect.nowMs + " LIMIT 1",
                      SqlParams().add(dev));
    });
}

void SqlStore::leavePresence(const std::string& instance)
{
    // Without its lease, the instance's presence rows stop counting at once, because every
    // presence query joins live leases.
    write(Commit::Asynchronous,
          [&](SqlConnection& c) { c.run("DELETE FROM site_instances WHERE instance = ?", SqlParams().add(instance)); });
}

void SqlStore::publish(const std::string& event)
{
    m_db->publish(event);
}

void SqlStore::subscribe(EventHandler heard, std::function<void()> resync)
{
    m_db->subscribe(std::move(heard), std::move(resync));
}

bool SqlStore::reachable()
{
    return m_db->reachable();
}

void SqlStore::probeWrite(const std::string& instance, std::chrono::milliseconds bound)
{
    m_db->probeWrite(instance, bound);
}

void SqlStore::checkIntegrity()
{
    m_db->checkIntegrity();
}

// --- failed logins

std::optional<Store::LoginAttempts> SqlStore::loginAttempts(const std::string& scope, const std::string& key)
{
    return read([&](SqlConnection& c) {
        // Gives nullopt for a scope and key without a row.
        return firstRow(c, "SELECT count, not_before FROM login_attempts WHERE scope = ? AND key = ?",
                        SqlParams().add(scope).add(key), [](const SqlRow& r) {
                            return LoginAttempts{int(r.integer(0)), r.integer(1)};
                        });
    });
}

bool SqlStore::replaceLoginAttempts(const std::string& scope, const std::string& key,
                                    const std::optional<LoginAttempts>& expected, const LoginAttempts& next,
                                    int64_t forgetBefore)
{
    // A compare-and-swap of one key's row: false means another request changed it first, and the
    // caller may read again and retry.
    return write(Commit::Asynchronous, [&](SqlConnection& c) {
        // Stale rows of other keys are forgotten here. The key in hand is left out, so that its
        // comparison below sees the row the caller read.
        c.run("DELETE FROM login_attempts WHERE not_before < ? AND NOT (scope = ? AND key = ?)",
              SqlParams().add(forgetBefore).add(scope).add(key));
        if (!expected)
            return c.run("INSERT INTO login_attempts (scope, key, count, not_before) VALUES (?, ?, ?, ?) ON CONFLICT "
                         "(scope, key) DO NOTHING",
                         SqlParams().add(scope).add(key).add(next.count).add(next.notBefore)) == 1;
        // The row changes only if both its count and its time still match what the caller read.
        return c.run("UPDATE login_attempts SET count = ?, not_before = ? WHERE scope = ? AND key = ? AND count = ? "
                     "AND not_before = ?",
                     SqlParams()
                         .add(next.count)
                         .add(next.notBefore)
                         .add(scope)
                         .add(key)
                         .add(expected->count)
                         .add(expected->notBefore)) == 1;
    });
}

void SqlStore::clearLoginAttempts(const std::string& scope, const std::string& key)
{
    write(Commit::Asynchronous, [&](SqlConnection& c) {
        // An unknown scope and key change nothing.
        c.run("DELETE FROM login_attempts WHERE scope = ? AND key = ?", SqlParams().add(scope).add(key));
    });
}
