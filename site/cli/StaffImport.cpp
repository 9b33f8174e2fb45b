/*
 * Turns an uploaded staff file into rows ready to store. The bytes are first made UTF-8: a
 * byte-order mark is dropped, and text that is not valid UTF-8 is converted from GB18030 through
 * iconv. A small CSV parser then splits the text into records, each tagged with the line it starts
 * on. The header row maps lowercased column names to positions, and each later record fills a
 * StaffMember, an optional first password and an optional photo named after the login. read
 * collects every problem it finds and returns rows only when none was reported, so the caller gets
 * either the whole file or the full list of errors.
 */
#include "cli/StaffImport.h"

#include "staff/JpegCheck.h"

#include <iconv.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

// Walks lead bytes and checks that each following byte has the 10xxxxxx form; for example C3 A9
// passes, because C3 >> 5 is 6 (one continuation byte) and A9 & C0 is 80.
bool validUtf8(const std::string& s)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The count of continuation bytes comes from the lead byte's high bits; for example E4 >>
        // 4 is E, so two follow. Lead bytes C0 and C1 are refused, and so is a sequence cut off by
        // the end of the string.
        int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : -1;
        if (extra < 0 || (extra == 1 && c < 0xc2) || i + size_t(extra) >= s.size())
            return false;
        for (int k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(s[i + size_t(k)]) & 0xc0) != 0x80)
                return false;
        i += size_t(extra) + 1;
    }
    return true;
}

// Only spaces and tabs are stripped, and an all-blank string becomes empty.
std::string trim(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Beside the record's fields: a new member's first password.
const char* const kPasswordColumn = "password";

} // namespace

bool StaffImport::toUtf8(std::string& text)
{
    // The mark is removed only at the very start, and before validation.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
    if (validUtf8(text))
        return true;
    // Text that fails the UTF-8 check is read as GB18030, which covers GBK.
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == iconv_t(-1))
        return false;
    // A two-byte GB18030 character becomes at most three UTF-8 bytes, so twice the input size
    // leaves enough room.
    std::string out(text.size() * 2 + 16, '\0');
    char* in = text.data();
    size_t inLeft = text.size();
    char* to = out.data();
    size_t toLeft = out.size();
    const size_t rc = iconv(cd, &in, &inLeft, &to, &toLeft);
    iconv_close(cd);
    // An invalid or incomplete sequence fails the whole conversion and leaves text unconverted;
    // the caller then rejects the file.
    if (rc == size_t(-1))
        return false;
    out.resize(out.size() - toLeft);
    text = std::move(out);
    return true;
}

std::vector<StaffImport::Record> StaffImport::parseCsv(const std::string& text, std::string& error)
{
    std::vector<Record> records;
    Record current;
    std::string field;
    bool quoted = false;
    bool fieldStarted = false;
    // Counts physical lines, including newlines inside quoted fields, so that each record's line
    // is the one it starts on.
    int line = 1;
    current.line = 1;
    auto endField = [&] {
        current.fields.push_back(field);
        field.clear();
        fieldStarted = false;
    };
    auto endRecord = [&] {
        endField();
        // A line that is empty or holds only blanks yields no record.
        const bool blank = current.fields.size() == 1 && trim(current.fields[0]).empty();
        if (!blank)
            records.push_back(std::move(current));
        current = Record{};
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                if (c == '\n')
                    ++line;
                field += c;
            }
            continue;
        }
        // A quote opens a quoted field only when no other character has come before it, and any
        // leading blanks are dropped; after the closing quote, further characters are appended, so
        // "a"b gives ab.
        if (c == '"' && !fieldStarted && trim(field).empty()) {
            quoted = true;
            fieldStarted = true;
            field.clear();
        } else if (c == ',') {
            endField();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        } else if (c == '\n') {
            endRecord();
            current.line = ++line;
        } else {
            field += c;
            if (c != ' ' && c != '\t')
                fieldStarted = true;
        }
    }
    // An unclosed quote returns no records, and the error names the line where that record began.
    if (quoted) {
        error = "line " + std::to_string(current.line) + ": a quoted field is not closed";
        return {};
    }
    // Closes a last record that has no trailing newline; a file ending in a newline adds nothing
    // here.
    if (!field.empty() || !current.fields.empty())
        endRecord();
    return records;
}

std::vector<StaffImport::Row> StaffImport::read(const std::string& original, const std::string& photoDir,
                                                const std::vector<StaffMember>& existing,
                                                std::vector<std::string>& errors,
                                                const std::vector<NamedCode>& departments)
{
    std::string text = original;
    if (!toUtf8(text)) {
        errors.push_back("the file is neither UTF-8 nor GBK");
        return {};
    }
    std::string csvError;
    const std::vector<Record> records = parseCsv(text, csvError);
    if (!csvError.empty()) {
        errors.push_back(csvError);
        return {};
    }
    if (records.empty()) {
        errors.push_back("the file is empty (a header row is needed)");
        return {};
    }
    // Every unknown column is reported so that all header errors appear at once; a column named
    // twice is reported and keeps its later position.
    std::map<std::string, size_t> column;
    for (size_t i = 0; i < records[0].fields.size(); ++i) {
        std::string name = trim(records[0].fields[i]);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (!StaffFields::byColumn(name) && name != kPasswordColumn) {
            errors.push_back("line 1: unknown column \"" + name + "\"");
            continue;
        }
        if (column.count(name))
            errors.push_back("line 1: column " + name + " twice");
        column[name] = i;
    }
    for (const StaffFieldInfo& info : StaffFields::all())
        if (info.required && !column.count(info.column))
            errors.push_back(std::string("line 1: the column ") + info.column + " is missing");
    if (!errors.empty())
        return {};

    std::map<std::string, std::string> workNoOwner; // work number -> login, of the database
    for (const StaffMember& m : existing)
        workNoOwner[m.workNo] = m.login;
    std::map<std::string, int> loginsSeen, workNosSeen;
    // A department code's name: the list's, or the first row's that brings the code (with its line).
    std::map<std::string, std::pair<std::string, int>> departmentNames;
    for (const NamedCode& d : departments)
        departmentNames[d.code] = {d.name, 0};
    // Name conflicts are reported only when the file has a department-name column.
    const bool namesDepartments = column.count(StaffFields::of(StaffField::DeptName).column) > 0;
    std::vector<Row> rows;
    for (size_t r = 1; r < records.size(); ++r) {
        const Record& record = records[r];
        const std::string where = "line " + std::to_string(record.line) + ": ";
        auto get = [&](const char* name) {
            const auto it = column.find(name);
            // Trailing columns missing from a short record read as empty strings.
            return it == column.end() || it->second >= record.fields.size() ? std::string()
                                                                            : trim(record.fields[it->second]);
        };
        if (record.fields.size() > records[0].fields.size()) {
            errors.push_back(where + "more fields than the header has");
            continue;
        }
        Row row;
        row.line = record.line;
        StaffMember& m = row.data.member;
        // A member who exists already keeps what the file does not name.
        row.data.fields.clear();
        // Tells whether this record added errors, so that only clean records become rows.
        const size_t before = errors.size();
        for (const StaffFieldInfo& info : StaffFields::all()) {
            if (!column.count(info.column))
                continue;
            const std::string value = get(info.column);
            if (const auto problem = StaffFields::check(info.field, value, info.column)) {
                errors.push_back(where + problem->english);
                continue;
            }
            StaffFields::set(m, info.field, value);
            // The login is set on the member but not listed among the fields to update.
            if (info.field != StaffField::Login)
                row.data.fields.push_back(info.field);
        }
        // Unlike the other fields, the password is not trimmed, so its spaces are kept.
        row.password = column.count(kPasswordColumn) && column[kPasswordColumn] < record.fields.size()
                           ? record.fields[column[kPasswordColumn]]
                           : std::string();
        if (!m.deptCode.empty()) {
            auto [known, added] = departmentNames.try_emplace(m.deptCode, m.deptName, record.line);
            auto& [name, line] = known->second;
            if (name.empty() && !m.deptName.empty())
                known->second = {m.deptName, record.line}; // an unnamed department is named
            else if (!added && namesDepartments && !m.deptName.empty() && m.deptName != name)
                errors.push_back(where + "dept_code " + m.deptCode + " is " + name +
                                 (line ? " on line " + std::to_string(line) : std::string()) + ", not " + m.deptName);
        }
        if (!m.login.empty()) {
            if (const auto seen = loginsSeen.find(m.login); seen != loginsSeen.end())
                errors.push_back(where + "login " + m.login + " already on line " + std::to_string(seen->second));
            // emplace keeps the first line, so each later duplicate points to the first
            // occurrence.
            loginsSeen.emplace(m.login, record.line);
        }
        if (!m.workNo.empty()) {
            if (const auto seen = workNosSeen.find(m.workNo); seen != workNosSeen.end())
                errors.push_back(where + "work_no " + m.workNo + " already on line " + std::to_string(seen->second));
            workNosSeen.emplace(m.workNo, record.line);
            // A work number held in the database by the same login is allowed; any other holder,
            // including one for a row with no login, is an error.
            if (const auto owner = workNoOwner.find(m.workNo); owner != workNoOwner.end() && owner->second != m.login)
                errors.push_back(where + "work_no " + m.workNo + " belongs to " + owner->second + " already");
        }
        // The login becomes a file name only without a slash and when it is not . or .., which
        // keeps the path inside photoDir; a missing photo is not an error.
        if (!photoDir.empty() && !m.login.empty() && m.login.find('/') == std::string::npos && m.login != "." &&
            m.login != "..") {
            const std::string path = photoDir + "/" + m.login + ".jpg";
            std::ifstream photo(path, std::ios::binary);
            if (photo) {
                std::ostringstream bytes;
                bytes << photo.rdbuf();
                row.data.photo = bytes.str();
                if (const std::string problem = JpegCheck::problem(row.data.photo); !problem.empty())
                    errors.push_back(where + path + ": " + problem);
            }
        }
        if (errors.size() == before)
            rows.push_back(std::move(row));
    }
    // A single error anywhere discards every row.
    if (!errors.empty())
        return {};
    return rows;
}
