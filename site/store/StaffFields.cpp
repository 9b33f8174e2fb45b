/*
 * Holds one constant table describing every staff attribute: its key, label, database column,
 * option name, validation rule, character limit, whether it is required, and its suggestions.
 * Lookups by enum, column or option, the JSON description for pages, validation and text
 * conversion all read that table. StaffMember values pass through get and set as plain text: Star
 * becomes a decimal digit and Enabled becomes "1" or "0". set expects text that check has already
 * accepted.
 */
#include "store/StaffFields.h"

#include "store/Store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>

namespace {

// The limits are the ones the manager's pages have always had; the terminal shows these fields
// in a small panel.
constexpr StaffFieldInfo kFields[] = {
    {StaffField::Login, "login", "登录名", "login", "", StaffFieldRule::Login, 64, true},
    {StaffField::WorkNo, "workNo", "工号", "work_no", "work-no", StaffFieldRule::Text, 32, true},
    {StaffField::Name, "name", "姓名", "name", "name", StaffFieldRule::Text, 64, true},
    {StaffField::DeptCode, "deptCode", "部门代码", "dept_code", "dept-code", StaffFieldRule::Text, 32, false},
    {StaffField::DeptName, "deptName", "部门名称", "dept_name", "dept", StaffFieldRule::Text, 64, false},
    {StaffField::Branch, "branch", "机构代码", "branch", "branch", StaffFieldRule::Text, 32, false},
    {StaffField::Star, "star", "星级", "star", "star", StaffFieldRule::Star, 0, false},
    {StaffField::Sex, "sex", "性别", "sex", "sex", StaffFieldRule::Text, 8, false, "男,女"},
    {StaffField::Phone, "phone", "电话", "phone", "phone", StaffFieldRule::Phone, 32, false},
    {StaffField::Enabled, "enabled", "启用状态", "enabled", "", StaffFieldRule::Flag, 0, false},
};

// StaffFields::of finds a field by its place.
static_assert([] {
    // Each entry's enum value must equal its index in the table, so reordering either the enum or
    // the table stops compilation instead of making StaffFields::of return the wrong entry.
    for (size_t i = 0; i < std::size(kFields); ++i)
        if (size_t(kFields[i].field) != i)
            return false;
    return true;
}());

std::string lower(std::string text)
{
    // Casting to unsigned char keeps bytes at 0x80 and above from reaching tolower as negative
    // values. In the default C locale only A to Z change, so multibyte UTF-8 text passes through
    // untouched.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// A flag's text: yes, no, or neither.
std::optional<bool> flag(const std::string& value)
{
    // The empty string is in the yes set, so a blank Enabled value reads as true and passes check.
    // Matching happens after lower(), so "TRUE" and "Yes" match as well.
    static const std::set<std::string> yes = {"", "1", "true", "yes", "y", "是"};
    static const std::set<std::string> no = {"0", "false", "no", "n", "否"};
    const std::string text = lower(value);
    if (yes.count(text))
        return true;
    if (no.count(text))
        return false;
    return std::nullopt;
}

} // namespace

std::span<const StaffFieldInfo> StaffFields::all()
{
    return kFields;
}

nlohmann::json StaffFields::json()
{
    // The rule is used as an index into this array, so these names must stay in StaffFieldRule's
    // enum order.
    static const char* const rules[] = {"text", "login", "star", "phone", "flag"};
    nlohmann::json list = nlohmann::json::array();
    for (const StaffFieldInfo& info : kFields) {
        nlohmann::json suggestions = nlohmann::json::array();
        // Splits the comma-separated suggestions. For "a,b", the first comma is at 1, so "a" is
        // pushed and two bytes are dropped. For "b", find returns npos, which is clamped to 1, so
        // "b" is pushed and rest becomes empty. A trailing comma adds no empty entry, and an empty
        // string yields [].
        for (std::string_view rest = info.suggestions; !rest.empty();) {
            const size_t comma = std::min(rest.find(','), rest.size());
            suggestions.push_back(std::string(rest.substr(0, comma)));
            rest.remove_prefix(std::min(comma + 1, rest.size()));
        }
        list.push_back({{"key", info.key},
                        {"label", info.label},
                        {"rule", rules[size_t(info.rule)]},
                        {"maxChars", info.maxChars},
                        {"required", info.required},
                        {"suggestions", suggestions}});
    }
    return list;
}

const StaffFieldInfo& StaffFields::of(StaffField field)
{
    // Indexes the table directly with no range check. The static_assert above is what makes this
    // index match.
    return kFields[size_t(field)];
}

const StaffFieldInfo* StaffFields::byColumn(std::string_view column)
{
    for (const StaffFieldInfo& info : kFields)
        if (column == info.column)
            return &info;
    return nullptr;
}

const StaffFieldInfo* StaffFields::byOption(std::string_view option)
{
    // Entries with an empty option, such as Login and Enabled, are skipped, so an empty argument
    // never matches and returns nullptr.
    for (const StaffFieldInfo& info : kFields)
        if (*info.option && option == info.option)
            return &info;
    return nullptr;
}

std::vector<StaffField> StaffFields::editable()
{
    std::vector<StaffField> fields;
    for (const StaffFieldInfo& info : kFields)
        if (info.field != StaffField::Login)
            fields.push_back(info.field);
    return fields;
}

size_t StaffFields::characters(const std::string& text)
{
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which gives code points
    // for valid UTF-8. A three-byte ideograph counts as 1, and "ab" counts as 2.
    return size_t(std::count_if(text.begin(), text.end(), [](unsigned char c) { return (c & 0xc0) != 0x80; }));
}

std::string StaffFields::trimmed(const std::string& value)
{
    // Only spaces and tabs are stripped, from both ends. For "  ab\t", first is 2 and last is 3,
    // giving "ab". All-blank input returns an empty string.
    const size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

std::optional<StaffFieldProblem> StaffFields::check(StaffField field, const std::string& value,
                                                    const std::string& english)
{
    const StaffFieldInfo& info = of(field);
    const std::string label = info.label;
    auto problem = [&](const std::string& en, const std::string& zh) {
        // The English text starts with the caller's english name for the field. The other text
        // starts with the table's label.
        return StaffFieldProblem{english + " " + en, label + zh};
    };
    switch (info.rule) {
    // Star and Flag return before the required, control-character and length checks. Star accepts
    // an empty value or one digit from 0 to 5, so "6" and "05" are both rejected.
    case StaffFieldRule::Star:
        if (value.empty() || (value.size() == 1 && value[0] >= '0' && value[0] <= '5'))
            return std::nullopt;
        return problem("must be 0 to 5, not \"" + value + "\"", "必须是 0 到 5 的整数");
    case StaffFieldRule::Flag:
        if (flag(value))
            return std::nullopt;
        return problem("must be 1 or 0, not \"" + value + "\"", "必须是 1 或 0");
    default:
        break;
    }
    // The checks run in order and only the first failure is reported, so an empty required value
    // is reported as empty and never as too long.
    if (info.required && value.empty())
        return problem("is empty", "不能为空");
    // Tab is 0x09, so it is rejected here as well, even though trimmed strips it only at the ends.
    if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return problem("must not contain control characters", "不能含有控制字符");
    // A maxChars of 0 means no limit. The limit is counted in characters, not bytes.
    if (info.maxChars && characters(value) > info.maxChars)
        return problem("is longer than " + std::to_string(info.maxChars) + " characters",
                       "不能超过 " + std::to_string(info.maxChars) + " 个字");
    if (info.rule == StaffFieldRule::Login && value.find(' ') != std::string::npos)
        return problem("must not contain spaces", "不能含有空格");
    if (info.rule == StaffFieldRule::Phone && !std::all_of(value.begin(), value.end(), [](unsigned char c) {
            return std::isdigit(c) || c == ' ' || c == '+' || c == '-';
        }))
        return problem("may contain only digits, spaces, + and -", "只能含有数字、空格、+ 和 -");
    return std::nullopt;
}

std::string StaffFields::get(const StaffMember& m, StaffField field)
{
    switch (field) {
    case StaffField::Login:
        return m.login;
    case StaffField::WorkNo:
        return m.workNo;
    case StaffField::Name:
        return m.name;
    case StaffField::DeptCode:
        return m.deptCode;
    case StaffField::DeptName:
        return m.deptName;
    case StaffField::Branch:
        return m.branch;
    case StaffField::Star:
        return std::to_string(m.star);
    case StaffField::Sex:
        return m.sex;
    case StaffField::Phone:
        return m.phone;
    case StaffField::Enabled:
        return m.enabled ? "1" : "0";
    }
    // Reached only for a value outside the enum, which then reads as an empty string.
    return {};
}

void StaffFields::set(StaffMember& m, StaffField field, const std::string& value)
{
    switch (field) {
    case StaffField::Login:
        m.login = value;
        break;
    case StaffField::WorkNo:
        m.workNo = value;
        break;
    case StaffField::Name:
        m.name = value;
        break;
    case StaffField::DeptCode:
        m.deptCode = value;
        break;
    case StaffField::DeptName:
        m.deptName = value;
        break;
    case StaffField::Branch:
        m.branch = value;
        break;
    case StaffField::Star:
        // Takes the first byte as a digit. This is exact only for the empty-or-one-digit text that
        // check accepts, and empty gives 0.
        m.star = value.empty() ? 0 : value[0] - '0';
        break;
    case StaffField::Sex:
        m.sex = value;
        break;
    case StaffField::Phone:
        m.phone = value;
        break;
    case StaffField::Enabled:
        // Text that flag() does not recognize leaves the member enabled, the same result as the
        // empty string.
        m.enabled = flag(value).value_or(true);
        break;
    }
}
