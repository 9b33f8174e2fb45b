/*
 * Adds to ManagerPages the admin pages and JSON routes for staff records, department and branch
 * codes, and evaluator devices, all requiring the Admin role. Each handler reads its request body
 * through Form, where the first broken rule becomes the reply's error. It then checks that the
 * account reaches the branch concerned before it writes to the Store. Conflicts that the Store
 * itself reports are answered as 409, like the ones found by the earlier lookups. Every change is
 * audited through ManagerPages, and most staff changes answer with the record as read back from
 * the Store.
 */
#include "pages/manager/DirectoryPages.h"

#include "common/Clock.h"
#include "common/JsonInput.h"
#include "common/Log.h"
#include "device/DevicePages.h"
#include "device/DeviceService.h"
#include "net/JsonReply.h"
#include "pages/evaluator/EvaluatorHub.h"
#include "pages/manager/ManagerPages.h"
#include "pairing/Pairing.h"
#include "pairing/QrCode.h"
#include "staff/JpegCheck.h"
#include "staff/PasswordHash.h"
#include "staff/StaffService.h"
#include "store/Store.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <vector>

using nlohmann::json;

namespace {

// The default limit for Form::text, counted in characters rather than bytes.
constexpr size_t kMaxTextChars = 64;
// Counted in bytes, before the minimum length in characters is checked.
constexpr size_t kMaxPasswordBytes = 1024;
// A photo of JpegCheck's size cap, as base64 inside the JSON body.
constexpr size_t kMaxPhotoText = (JpegCheck::kMaxPhotoBytes + 2) / 3 * 4 + 64;

HttpReply refused(const std::string& text, unsigned status = 400)
{
    // Every refusal has the same JSON shape, an "error" text, with 400 unless a status is given.
    return jsonReply({{"error", text}}, status);
}

// A branch-limited account asking about another branch's staff member or device. Logins and device
// numbers are one namespace for the whole site, so that the answer may say that it is another's.
HttpReply otherBranch(const std::string& what)
{
    // A 403 whose text names the kind of record that belongs to another branch.
    return refused("无权管理其他机构的" + what, 403);
}

// A branch that the account may put a staff member or device into; the refusal's text otherwise.
std::optional<std::string> branchProblem(const ManagerUser& user, const std::string& branch)
{
    // Whether the branch is allowed is decided by ManagerUser::reaches; the refusal lists the
    // account's own branches.
    if (user.reaches(branch))
        return std::nullopt;
    return "机构代码只能是本账号的机构：" + user.branchesText();
}

size_t characters(const std::string& text)
{
    // Counts the UTF-8 bytes that are not continuation bytes (10xxxxxx), which gives the number of
    // code points. For example, "张三" is six bytes but two characters.
    return size_t(std::count_if(text.begin(), text.end(), [](unsigned char c) { return (c & 0xc0) != 0x80; }));
}

// The fields of one form, checked one after another; the first broken rule is the answer.
class Form
{
public:
    // A body that fails to parse, or is not a JSON object, sets the error at once, so every reader
    // afterwards returns an empty value.
    explicit Form(const std::string& body) : m_body(JsonInput::parseObject(body))
    {
        if (!m_body.is_object())
            m_error = "请求格式错误";
    }

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    // Reports false once any error is set, so callers cannot mistake a broken form for a missing
    // member.
    bool has(const char* key) const { return ok() && m_body.contains(key); }

    // A line of text without control characters, trimmed of spaces at its ends.
    std::string text(const char* key, const std::string& label, bool required, size_t maxChars = kMaxTextChars)
    {
        // Each reader returns an empty value once an error is set. Only the first problem is
        // reported, and later fields go unchecked.
        if (!ok())
            return {};
        const auto it = m_body.find(key);
        // A missing member or null counts as an empty string; numbers, booleans, arrays and
        // objects are refused.
        if (it != m_body.end() && !it->is_string() && !it->is_null()) {
            m_error = label + "必须是文字";
            return {};
        }
        std::string value = it == m_body.end() || it->is_null() ? "" : it->get<std::string>();
        const size_t first = value.find_first_not_of(' ');
        // Only spaces are trimmed: "  ab  " becomes "ab". A tab stays and is then refused below as
        // a control character.
        value = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of(' ') - first + 1);
        // The rules are checked in order (empty when required, control characters, then length),
        // and the value is returned even when a rule fails.
        if (required && value.empty())
            m_error = label + "不能为空";
        else if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
            m_error = label + "不能含有控制字符";
        else if (characters(value) > maxChars)
            m_error = label + "不能超过 " + std::to_string(maxChars) + " 个字";
        return value;
    }

    // A field of the staff record, by the record's rules (a star by star()); key: the member that
    // holds it when not the field's own.
    std::string field(StaffField field, const char* key = nullptr)
    {
        const StaffFieldInfo& info = StaffFields::of(field);
        if (!ok())
            return {};
        // The key override lets changeCode read its "code" and "name" members under a staff
        // field's rules.
        const auto it = m_body.find(key ? key : info.key);
        if (it != m_body.end() && !it->is_string() && !it->is_null()) {
            m_error = std::string(info.label) + "必须是文字";
            return {};
        }
        const std::string value =
            StaffFields::trimmed(it == m_body.end() || it->is_null() ? "" : it->get<std::string>());
        // StaffFields::check decides whether the value is valid, and its Chinese text becomes the
        // form's error.
        if (const auto problem = StaffFields::check(field, value, info.key))
            m_error = problem->chinese;
        return value;
    }

    std::string login() { return field(StaffField::Login); }

    // A missing member, null, or an empty string gives 0. The one-character strings "0" to "5"
    // give their digit, and otherwise an int32 from 0 to 5 is taken. For example, "3" gives 3,
    // while 6 sets the error.
    int star()
    {
        if (!ok())
            return 0;
        const auto it = m_body.find("star");
        if (it == m_body.end() || it->is_null())
            return 0;
        if (it->is_string() && it->get_ref<const std::string&>().empty())
            return 0;
        if (it->is_string() && it->get_ref<const std::string&>().size() == 1) {
            const char c = it->get_ref<const std::string&>()[0];
            if (c >= '0' && c <= '5')
                return c - '0';
        }
        const auto value = JsonInput::int32Member(m_body, "star");
        if (value && *value >= 0 && *value <= 5)
            return *value;
        m_error = "星级必须是 0 到 5 的整数";
        return 0;
    }

    int32_t dev()
    {
        if (!ok())
            return 0;
        // A missing member is an error here as well; only a positive int32 is accepted.
        const auto value = JsonInput::int32Member(m_body, "dev");
        if (!value || *value <= 0) {
            m_error = "评价器编号必须是正整数";
            return 0;
        }
        return *value;
    }

    bool flag(const char* key, const std::string& label)
    {
        if (!ok())
            return false;
        const auto it = m_body.find(key);
        // A flag has no default: a missing member, or a non-boolean such as the string "true",
        // sets the error.
        if (it == m_body.end() || !it->is_boolean()) {
            m_error = label + "必须是 true 或 false";
            return false;
        }
        return it->get<bool>();
    }

    // The member's bytes for a secret: taken out of the parsed body, which is wiped with it.
    std::string secret(const char* key)
    {
        if (!ok())
            return {};
        const auto it = m_body.find(key);
        if (it == m_body.end() || !it->is_string())
            return {};
        // The bytes are copied out and then zeroed inside the parsed body, so only the returned
        // string still holds them. A missing or non-string member gives an empty string without
        // setting an error, and the caller decides what empty means.
        std::string& held = it->get_ref<std::string&>();
        std::string value = held;
        sodium_memzero(held.data(), held.size());
        return value;
    }

    std::string raw(const char* key)
    {
        // raw checks nothing and sets no error; a missing or non-string member gives an empty
        // string.
        const auto it = ok() ? m_body.find(key) : m_body.end();
        return it != m_body.end() && it->is_string() ? it->get<std::string>() : std::string();
    }

private:
    json m_body;
    std::string m_error;
};

// Wipes a secret when it goes out of scope, whichever way the handler leaves.
struct Wiped
{
    // Wiped holds only a reference. Each handler declares it after the string it wipes, so it is
    // destroyed first and zeroes the string while the string still exists.
    std::string& text;
    ~Wiped() { sodium_memzero(text.data(), text.size()); }
};

json staffJson(const StaffMember& m)
{
    // The reply says whether a password is set, never the hash. The photo path is given even when
    // hasPhoto is false.
    json out = {{"hasPhoto", m.hasPhoto},
                {"photo", StaffService::photoPath(m.workNo)},
                {"addedAt", m.addedAt},
                {"hasPassword", !m.passwordHash.empty()}};
    // Each field becomes one JSON member according to its rule: the star as a number, flags as
    // booleans (true only for "1"), and everything else as the stored string.
    for (const StaffFieldInfo& info : StaffFields::all()) {
        if (info.rule == StaffFieldRule::Star)
            out[info.key] = m.star;
        else if (info.rule == StaffFieldRule::Flag)
            out[info.key] = StaffFields::get(m, info.field) == "1";
        else
            out[info.key] = StaffFields::get(m, info.field);
    }
    return out;
}

// The editable fields of a staff member from the form; the error text is the form's.
void readStaffFields(Form& form, StaffMember& m)
{
    for (const StaffFieldInfo& info : StaffFields::all()) {
        // Login and Enabled are skipped here. The login is read by the caller because it
        // identifies the record, and enabled changes only through enableStaff.
        if (info.field == StaffField::Login || info.field == StaffField::Enabled)
            continue;
        if (info.field == StaffField::Star)
            m.star = form.star();
        else
            StaffFields::set(m, info.field, form.field(info.field));
    }
}

// A department code that the list gives another name; a code alone takes the list's name.
std::optional<std::string> departmentProblem(Store& store, StaffMember& m)
{
    // A record with no department code is never checked against the list.
    if (m.deptCode.empty())
        return std::nullopt;
    const std::optional<NamedCode> known = store.findCode(CodeList::Departments, m.deptCode);
    // An unknown code, or a listed code without a name, is accepted exactly as the form gave it.
    if (!known || known->name.empty())
        return std::nullopt;
    // For example, if D1 is listed as 财务 and the form names no department, the name becomes 财务. If
    // the form gives another name, the edit is refused with 409.
    if (m.deptName.empty())
        m.deptName = known->name;
    else if (m.deptName != known->name)
        return "部门代码 " + m.deptCode + " 已是“" + known->name + "”的代码，不能用于“" + m.deptName + "”";
    return std::nullopt;
}

json codeJson(const NamedCode& entry)
{
    return {{"code", entry.code}, {"name", entry.name}};
}

// Who else holds this work number, as the account may be told: the login, or only that someone of
// another branch does. Nothing when nobody else holds it.
std::optional<std::string> workNoHolder(Store& store, const ManagerUser& user, const std::string& workNo,
                                        const std::string& login)
{
    // A full scan of all staff. The record's own login is skipped, so keeping one's own work
    // number is not a clash. A holder in an unreachable branch is not named.
    for (const StaffMember& other : store.listStaff())
        if (other.workNo == workNo && other.login != login)
            return user.reaches(other.branch) ? other.login : std::string("其他机构的员工");
    return std::nullopt;
}

std::optional<std::string> passwordProblem(const std::string& password, int minimum)
{
    // The checks run in order: empty, more than kMaxPasswordBytes, then fewer characters than the
    // minimum as PasswordHash counts them.
    if (password.empty())
        return "密码不能为空";
    if (password.size() > kMaxPasswordBytes)
        return "密码过长";
    if (PasswordHash::characters(password) < size_t(minimum))
        return "密码至少 " + std::to_string(minimum) + " 个字符";
    return std::nullopt;
}

// Where the tablet opens the page: the address the manager's browser reached this site at.
std::optional<std::string> siteOrigin(const HttpRequest& request)
{
    const std::string& host = request.header("host");
    // The Host header must be at most 255 characters, each a letter, digit or one of . - : [ ].
    // This admits only a name or an IP literal with a port into the pairing URL; any other Host
    // refuses the pairing.
    const bool fit = !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
    if (!fit)
        return std::nullopt;
    // The scheme follows how the manager's own request arrived, so a manager on HTTPS hands the
    // tablet an https address.
    return std::string(request.tls ? "https://" : "http://") + host;
}

std::string base64(const std::string& bytes)
{
    // The encoded length libsodium reports includes the terminating NUL, which is cut off below.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

std::optional<std::string> fromBase64(const std::string& text)
{
    // Every 4 base64 characters decode to at most 3 bytes, so 8 characters get a 9-byte buffer of
    // which at most 6 are used. With no characters to ignore, whitespace or any invalid character
    // makes the decoding fail.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

} // namespace

DirectoryPages::DirectoryPages(Store& store, ManagerPages& manager, EvaluatorHub& hub, DevicePages& pages,
                               DeviceService& devices, Clock& clock, int minPasswordLength)
    : m_store(store), m_manager(manager), m_hub(hub), m_pages(pages), m_devices(devices), m_clock(clock),
      m_minPasswordLength(minPasswordLength)
{
    using Method = HttpReply (DirectoryPages::*)(const HttpRequest&, const ManagerUser&);
    // Wraps each member function pointer in a callback registered with the Admin role; each route
    // below goes through it.
    const auto route = [this](const char* method, const char* path, Method handler) {
        m_manager.addRoute(method, path, AdminRole::Admin,
                           [this, handler](const HttpRequest& request, const ManagerUser& user) {
                               return (this->*handler)(request, user);
                           });
    };
    m_manager.addPage("/admin/staff", AdminRole::Admin, "/admin/staff.html", "员工");
    route("GET", "/admin/api/staff", &DirectoryPages::listStaff);
    route("POST", "/admin/api/staff/add", &DirectoryPages::addStaff);
    route("POST", "/admin/api/staff/edit", &DirectoryPages::editStaff);
    route("POST", "/admin/api/staff/enable", &DirectoryPages::enableStaff);
    route("POST", "/admin/api/staff/photo", &DirectoryPages::staffPhoto);
    route("POST", "/admin/api/staff/password", &DirectoryPages::staffPassword);
    route("GET", "/admin/api/departments", &DirectoryPages::listDepartments);
    route("POST", "/admin/api/departments/add", &DirectoryPages::addDepartment);
    route("POST", "/admin/api/departments/edit", &DirectoryPages::editDepartment);
    route("GET", "/admin/api/branches", &DirectoryPages::listBranches);
    route("POST", "/admin/api/branches/add", &DirectoryPages::addBranch);
    route("POST", "/admin/api/branches/edit", &DirectoryPages::editBranch);
    m_manager.addPage("/admin/devices", AdminRole::Admin, "/admin/devices.html", "评价器");
    route("GET", "/admin/api/devices", &DirectoryPages::listDevices);
    route("POST", "/admin/api/devices/add", &DirectoryPages::addDevice);
    route("POST", "/admin/api/devices/rename", &DirectoryPages::renameDevice);
    route("POST", "/admin/api/devices/pair", &DirectoryPages::pairDevice);
    route("POST", "/admin/api/devices/revoke", &DirectoryPages::revokeDevice);
}

HttpReply DirectoryPages::listStaff(const HttpRequest&, const ManagerUser& user)
{
    json list = json::array();
    // Only staff in branches the account reaches are listed. The field descriptions come with the
    // list so the page can build its form from them.
    for (const StaffMember& m : m_store.listStaff())
        if (user.reaches(m.branch))
            list.push_back(staffJson(m));
    return jsonReply({{"fields", StaffFields::json()}, {"staff", list}});
}

HttpReply DirectoryPages::addStaff(const HttpRequest& request, const ManagerUser& user)
{
    Form form(request.body);
    // The password is taken out of the form first, so it is wiped whichever check fails below.
    std::string password = form.secret("password");
    Wiped wiped{password};
    StaffMember m;
    m.login = form.login();
    readStaffFields(form, m);
    if (!form.ok())
        return refused(form.error());
    // A password is optional when adding: an empty one leaves the new member without a password
    // hash.
    if (!password.empty())
        if (const auto problem = passwordProblem(password, m_minPasswordLength))
            return refused(*problem);
    if (const auto problem = branchProblem(user, m.branch))
        return refused(*problem, 403);
    // These lookups give specific messages. The StoreConflict caught below answers duplicates that
    // only the Store itself finds.
    if (m_store.findStaff(m.login))
        return refused("登录名已存在：" + m.login, 409);
    if (const auto holder = workNoHolder(m_store, user, m.workNo, m.login))
        return refused("工号已被 " + *holder + " 使用", 409);
    if (const auto problem = departmentProblem(m_store, m))
        return refused(*problem, 409);
    m.addedAt = m_clock.nowMs();
    m.enabled = true;
    if (!password.empty())
        m.passwordHash = PasswordHash::make(password);
    try {
        m_store.addStaff(m, "");
    } catch (const StoreConflict&) {
        return refused("登录名、工号或部门代码已被使用", 409);
    }
    m_manager.audit(user, request, "staff_add", m.login + " " + m.workNo + " " + m.name);
    // The reply is read back from the Store, so it shows exactly what was stored.
    return jsonReply({{"ok", true}, {"staff", staffJson(*m_store.findStaff(m.login))}});
}

HttpReply DirectoryPages::editStaff(const HttpRequest& request, const ManagerUser& user)
{
    Form form(request.body);
    // The login only selects the record to edit; the form cannot change it.
    const std::string login = form.login();
    StaffMember edited;
    readStaffFields(form, edited);
    if (!form.ok())
        return refused(form.error());
    std::optional<StaffMember> m = m_store.findStaff(login);
    if (!m)
        return refused("没有这个员工：" + login, 404);
    // Both the record's current branch and the branch it is moved to must be reachable, so staff
    // cannot be moved into or out of another branch.
    if (!user.reaches(m->branch))
        return otherBranch("员工");
    if (const auto problem = branchProblem(user, edited.branch))
        return refused(*problem, 403);
    // The holder lookup skips this login, so keeping the same work number is accepted.
    if (const auto holder = workNoHolder(m_store, user, edited.workNo, login))
        return refused("工号已被 " + *holder + " 使用", 409);
    if (const auto problem = departmentProblem(m_store, edited))
        return refused(*problem, 409);
    // Only these fields come from the form. The login, the enabled state, the password hash, the
    // photo and addedAt stay as stored.
    m->workNo = edited.workNo;
    m->name = edited.name;
    m->deptCode = edited.deptCode;
    m->deptName = edited.deptName;
    m->branch = edited.branch;
    m->star = edited.star;
    m->sex = edited.sex;
    m->phone = edited.phone;
    try {
        m_store.updateStaff(*m, std::nullopt);
    } catch (const StoreConflict&) {
        return refused("工号或部门代码已被使用", 409);
    }
    m_manager.audit(user, request, "staff_edit", m->login + " " + m->workNo + " " + m->name);
    return jsonReply({{"ok", true}, {"staff", staffJson(*m_store.findStaff(login))}});
}

HttpReply DirectoryPages::enableStaff(const HttpRequest& request, const ManagerUser& user)
{
    Form form(request.body);
    const std::string login = form.login();
    // The flag is required: a body without a boolean "enabled" is refused rather than treated as
    // false.
    const bool enabled = form.flag("enabled", "启用状态");
    if (!form.ok())
        return refused(form.error());
    const std::optional<StaffMember> m = m_store.findStaff(login);
    if (!m)
        return refused("没有这个员工：" + login, 404);
    if (!user.reaches(m->branch))
        return otherBranch("员工");
    m_store.setEnabled(login, enabled);
    // Disabling a member also ends their duty through DeviceService. Enabling leaves duty alone.
    if (!enabled)
        m_devices.endDuty(login);
    m_manager.audit(user, request, enabled ? "staff_enable" : "staff_disable", login);
    return jsonReply({{"ok", true}, {"staff", staffJson(*m_store.findStaff(login))}});
}

HttpReply DirectoryPages::staffPhoto(const HttpRequest& request, const ManagerUser& user)
{
    Form form(request.body);
    const std::string login = form.login();
    std::string text = form.raw("photo");
    if (!form.ok())
        return refused(form.error());
    // What FileReader.readAsDataURL gives: the type the browser guessed, then the bytes.
    if (text.rfind("data:", 0) == 0)
        text.erase(0, std::min(text.find(',') + 1, text.size()));
    // A data URL is cut up to and including its comma, so "data:image/jpeg;base64,/9j..." keeps
    // "/9j...". Without a comma, npos + 1 wraps to 0 and nothing is cut.
    if (text.empty())
        return refused("请选择照片");
    // The size is checked before decoding, against the base64 length of JpegCheck's largest photo
    // plus 64 characters. For a 3000-byte limit that would be 4064.
    if (text.size() > kMaxPhotoText)
        return refused("照片不能大于 " + std::to_string(JpegCheck::kMaxPhotoBytes / 1024) + " KB");
    const std::optional<std::string> photo = fromBase64(text);
    if (!photo)
        return refused("照片数据无效");
    // The detailed reason goes only to the log; the reply states the general rule.
    if (const std::string problem = JpegCheck::problem(*photo); !problem.empty()) {
        SiteLog::info("admin_photo_refused", {{"login", login}, {"reason", problem}});
        return refused("照片必须是 JPEG 图片，不大于 " + std::to_string(JpegCheck::kMaxPhotoBytes / 1024) +
                       " KB，边长不超过 " + std::to_string(JpegCheck::kMaxSide) + " 像素");
    }
    // The photo is validated before the member is looked up, so an invalid photo is refused even
    // for an unknown login.
    std::optional<StaffMember> m = m_store.findStaff(login);
    if (!m)
        return refused("没有这个员工：" + login, 404);
    if (!user.reaches(m->branch))
        return otherBranch("员工");
    m_store.updateStaff(*m, *photo);
    m_manager.audit(user, request, "staff_photo", login + " " + std::to_string(photo->size()) + " 字节");
    return jsonReply({{"ok", true}, {"staff", staffJson(*m_store.findStaff(login))}});
}

HttpReply DirectoryPages::staffPassword(const HttpRequest& request, const ManagerUser& user)
{
    Form form(request.body);
    std::string password = form.secret("password");
    Wiped wiped{password};
    const std::string login = form.login();
    if (!form.ok())
        return refused(form.error());
    // Unlike addStaff, a password is required here.
    if (const auto problem = passwordProblem(password, m_minPasswordLength))
        return refused(*problem);
    const std::optional<StaffMember> m = m_store.findStaff(login);
    if (!m)
        return refused("没有这个员工：" + login, 404);
    if (!user.reaches(m->branch))
        return otherBranch("员工");
    m_store.setPasswordHash(login, PasswordHash::make(password));
    // A password change also ends the member's duty.
    m_devices.endDuty(login);
    m_manager.audit(user, request, "staff_password", login);
    return jsonReply({{"ok", true}});
}

HttpReply DirectoryPages::listDepartments(const HttpRequest&, const ManagerUser&)
{
    json list = json::array();
    // Departments are one list for the whole site and are not filtered by branch.
    for (const NamedCode& entry : m_store.listCodes(CodeList::Departments))
        list.push_back(codeJson(entry));
    return jsonReply({{"departments", list}});
}

HttpReply DirectoryPages::listBranches(const HttpRequest&, const ManagerUser& user)
{
    json list = json::array();
    // Branch codes are listed only if the account reaches them.
    for (const NamedCode& entry : m_store.listCodes(CodeList::Branches))
        if (user.reaches(entry.code))
            list.push_back(codeJson(entry));
    return jsonReply({{"branches", list}});
}

HttpReply DirectoryPages::addDepartment(const HttpRequest& request, const ManagerUser& user)
{
    return changeCode(request, user, CodeList::Departments, true);
}

HttpReply DirectoryPages::editDepartment(const HttpRequest& request, const ManagerUser& user)
{
    return changeCode(request, user, CodeList::Departments, false);
}

HttpReply DirectoryPages::addBranch(const HttpRequest& request, const ManagerUser& user)
{
    return changeCode(request, user, CodeList::Branches, true);
}

HttpReply DirectoryPages::editBranch(const HttpRequest& request, const ManagerUser& user)
{
    return changeCode(request, user, CodeList::Branches, false);
}

HttpReply DirectoryPages::changeCode(const HttpRequest& request, const ManagerUser& user, CodeList list, bool add)
{
    // Used by all four code routes; only the list and whether to add or rename differ.
    const bool departments = list == CodeList::Departments;
    const char* what = departments ? "部门" : "机构";
    Form form(request.body);
    // The code by the rules of the staff record's field that holds it; the name by a department name's.
    const std::string code = form.field(departments ? StaffField::DeptCode : StaffField::Branch, "code");
    const std::string name = form.field(StaffField::DeptName, "name");
    if (!form.ok())
        return refused(form.error());
    // The code must not be empty even when the field's own rules would allow it.
    if (code.empty())
        return refused(std::string(what) + "代码不能为空");
    // A branch code must be one the account reaches; department codes have no such limit.
    if (!departments && !user.reaches(code))
        return otherBranch("机构");
    const std::optional<NamedCode> known = m_store.findCode(list, code);
    // Adding refuses a code already in the list, and the message names its holder when the list
    // has a name for it.
    if (add && known)
        return refused(std::string(what) + "代码 " + code + " 已" +
                           (known->name.empty() ? "在列表中" : "是“" + known->name + "”的代码"),
                       409);
    if (!add && !known)
        return refused(std::string("没有这个") + what + "：" + code, 404);
    // The Store's own conflict check covers a code that was added between the lookup and this
    // write.
    try {
        if (add)
            m_store.addCode(list, {code, name});
        else
            m_store.renameCode(list, {code, name});
    } catch (const StoreConflict&) {
        return refused(std::string(what) + "代码 " + code + " 已在列表中", 409);
    }
    // The audit action is put together from the two parts, for example "branch_edit".
    m_manager.audit(user, request, std::string(departments ? "department_" : "branch_") + (add ? "add" : "edit"),
                    code + " " + name);
    return jsonReply({{"ok", true}, {departments ? "department" : "branch", codeJson({code, name})}});
}

std::optional<HttpReply> DirectoryPages::deviceProblem(const ManagerUser& user, int32_t dev)
{
    // An unknown device gives 404, and a device of an unreachable branch gives 403.
    const std::optional<Device> device = m_store.findDevice(dev);
    if (!device)
        return refused("没有这个评价器：" + std::to_string(dev), 404);
    if (!user.reaches(device->branch))
        return otherBranch("评价器");
    return std::nullopt;
}

HttpReply DirectoryPages::listDevices(const HttpRequest&, const ManagerUser& user)
{
    json list = json::array();
    // "connected" comes from DevicePages, not from the Store.
    for (const Device& d : m_store.listDevices())
        if (user.reaches(d.branch))
            list.push_back({{"dev", d.dev},
                            {"name", d.name},
                            {"branch", d.branch},
                            {"addedAt", d.addedAt},
                            {"connected", m_pages.connected(d.dev)}});
    return jsonReply({{"devices", list}});
}

HttpReply DirectoryPages::addDevice(const HttpRequest& request, const ManagerUser& user)
{
    Form form(request.body);
    const int32_t dev = form.dev();
    // The name is optional. The branch code is limited to 32 characters and then checked for
    // reach.
    const std::string name = form.text("name", "名称", false);
    const std::string branch = form.text("branch", "机构代码", false, 32);
    if (!form.ok())
        return refused(form.error());
    if (const auto problem = branchProblem(user, branch))
        return refused(*problem, 403);
    if (m_store.findDevice(dev))
        return refused("评价器编号已登记：" + std::to_string(dev), 409);
    try {
        m_store.addDevice({dev, name, branch, m_clock.nowMs()});
    } catch (const StoreConflict&) {
        return refused("评价器编号已登记：" + std::to_string(dev), 409);
    }
    m_manager.audit(user, request, "device_add", std::to_string(dev) + " " + name);
    return jsonReply({{"ok", true}});
}

HttpReply DirectoryPages::renameDevice(const HttpRequest& request, const ManagerUser& user)
{
    Form form(request.body);
    const int32_t dev = form.dev();
    // Renaming requires a name, unlike adding.
    const std::string name = form.text("name", "名称", true);
    if (!form.ok())
        return refused(form.error());
    if (auto problem = deviceProblem(user, dev))
        return std::move(*problem);
    // A device removed between the check and the rename is still answered with 404.
    if (!m_store.renameDevice(dev, name))
        return refused("没有这个评价器：" + std::to_string(dev), 404);
    m_manager.audit(user, request, "device_rename", std::to_string(dev) + " " + name);
    return jsonReply({{"ok", true}});
}

HttpReply DirectoryPages::pairDevice(const HttpRequest& request, const ManagerUser& user)
{
    Form form(request.body);
    const int32_t dev = form.dev();
    if (!form.ok())
        return refused(form.error());
    if (auto problem = deviceProblem(user, dev))
        return std::move(*problem);
    // Without a usable Host header there is no address to put in the link, and no code is made.
    const std::optional<std::string> origin = siteOrigin(request);
    if (!origin)
        return refused("无法确定本站地址");
    // The Store keeps only the code's hash and its expiry. The plain code leaves only in this
    // reply, inside the URL that EvaluatorPage::pair redeems.
    const std::string code = Pairing::newCode();
    const int64_t now = m_clock.nowMs();
    m_store.createPairCode(Pairing::secretHash(code), dev, now, now + Pairing::kCodeLifetimeMs);
    const std::string url = *origin + "/evaluator/?pair=" + code;
    // If the URL cannot be encoded as a QR code, "qr" is empty, but the code and URL are still
    // returned.
    const std::optional<QrCode> qr = QrCode::encode(url);
    // The code is a secret of the tablet's: the audit log says that one was made, not which.
    m_manager.audit(user, request, "device_pair", std::to_string(dev));
    return jsonReply({{"code", code},
                      {"url", url},
                      {"expiresAt", now + Pairing::kCodeLifetimeMs},
                      {"qr", qr ? "data:image/png;base64," + base64(qr->png(6)) : ""}});
}

HttpReply DirectoryPages::revokeDevice(const HttpRequest& request, const ManagerUser& user)
{
    Form form(request.body);
    const int32_t dev = form.dev();
    if (!form.ok())
        return refused(form.error());
    if (auto problem = deviceProblem(user, dev))
        return std::move(*problem);
    // ended is the count the Store returns for this device's revoked page tokens, passed on to the
    // page.
    const int ended = m_store.revokePageTokens(dev, m_clock.nowMs());
    // This instance's pages hear it at once; another instance's at its next check of the tokens.
    m_hub.unpair(dev, "revoked");
    m_manager.audit(user, request, "device_revoke", std::to_string(dev));
    return jsonReply({{"ok", true}, {"ended", ended}});
}
