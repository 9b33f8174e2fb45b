#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct StaffMember;

// The fields of a staff member's record, each named once for every path that reads or writes
// one: the command line, the CSV import, the directory pages and the store. A field is checked
// by the same rule wherever it comes from.
enum class StaffField
{
    Login,
    WorkNo,
    Name,
    DeptCode,
    DeptName,
    Branch,
    Star,
    Sex,
    Phone,
    Enabled,
};

enum class StaffFieldRule
{
    Text,  // one line, no control characters
    Login, // a line without spaces either: the operator types it at the terminal
    Star,  // 0 to 5
    Phone, // digits, spaces, + and -
    Flag,  // yes or no
};

struct StaffFieldInfo
{
    StaffField field;
    const char* key;    // in the pages' JSON
    const char* label;  // on the pages, and in their refusals
    const char* column; // in the CSV import and in the store's table
    const char* option; // on the command line (--option); empty: not an option there
    StaffFieldRule rule;
    size_t maxChars; // characters, not bytes; 0: the rule bounds it
    bool required;
    // Values the pages offer to pick from, comma-separated; any other value that fits the rule is
    // taken as well.
    const char* suggestions = "";
};

// Why a value does not fit its field, told to people in the site's two languages: the command
// line's English (naming the column or option) and the pages' Chinese (naming the label).
struct StaffFieldProblem
{
    std::string english;
    std::string chinese;
};

class StaffFields
{
public:
    static std::span<const StaffFieldInfo> all();
    static const StaffFieldInfo& of(StaffField field);
    static const StaffFieldInfo* byColumn(std::string_view column);
    static const StaffFieldInfo* byOption(std::string_view option);
    // The fields that a change of an existing member may set (all but the login).
    static std::vector<StaffField> editable();

    // The value trimmed of spaces at its ends, as it is checked and stored.
    static std::string trimmed(const std::string& value);
    // Checks a trimmed value; english names the field as the caller's input does ("--star",
    // "star"). Nothing when it fits.
    static std::optional<StaffFieldProblem> check(StaffField field, const std::string& value,
                                                  const std::string& english);
    // The list of fields as the pages build their forms and tables from it: key, label, rule
    // (text, login, star, phone, flag), maxChars, required, suggestions.
    static nlohmann::json json();
    // The value of a text field as its text ("1" or "0" for a flag, the digit for the star).
    static std::string get(const StaffMember& member, StaffField field);
    // Sets a checked value: a star of its digit (empty 0), a flag of a yes or a no.
    static void set(StaffMember& member, StaffField field, const std::string& value);
    // Characters of UTF-8 text.
    static size_t characters(const std::string& text);
};
