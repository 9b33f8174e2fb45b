/*
 * Tests TOrvoAppraise against an in-process version 1 driver table rather than a loaded library.
 * Each entry records its call in g_script and answers with the scripted status, result,
 * description or LastError value. The checks cover how a failing status becomes EOleError with a
 * trimmed description or a standard text, how results and UTF-8 arguments pass through, and how
 * LastError values become text. They also cover refusing unusable tables as unsupported
 * interfaces, reporting a failed create as not creatable, and destroying the instance with the
 * control. SetUp resets g_script so no script carries over between tests.
 */
#include "device/OrvoAppraise.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// An in-process driver table whose every call answers with the status, description and
// LastError the test scripts, and remembers the arguments it received.
struct Script
{
    // Returned by every entry except create and description. Each failing code used below makes
    // the control throw.
    int32_t status = VE_OK;
    // Returned by the description entry; null and an empty text both lead to the standard text of
    // the status.
    const char* description = nullptr;
    // Written through the result out-parameter of each method call.
    int32_t result = 0;
    // Copied out by the LastError entry; the null kind is the default.
    VeValue lastError{VE_VALUE_NULL, 0, nullptr};
    // Status of create alone. When it is negative, create also hands out a null instance.
    int32_t createStatus = VE_OK;
    // Every recorded call in order, as text, for the tests to compare. create is not recorded.
    std::vector<std::string> calls;
};
Script g_script;

// An empty type whose single global object gives create a stable, non-null pointer to hand out as
// the instance; no entry reads through it.
struct VeInstanceTag
{
};
VeInstanceTag g_instance;

VeInstance* instance()
{
    return reinterpret_cast<VeInstance*>(&g_instance);
}

// Records the call, writes the scripted result and returns the scripted status, so every method
// entry behaves alike.
int32_t answer(int32_t* result, std::string call)
{
    g_script.calls.push_back(std::move(call));
    *result = g_script.result;
    return g_script.status;
}

// A version 1 table, as a driver made before version 2 hands it out.
const VantrelEvaluatorApi kFakeApi = {
    VANTREL_EVALUATOR_ABI_VERSION_1,
    VANTREL_EVALUATOR_API_V1_SIZE,
    [](VeInstance** out) {
        *out = g_script.createStatus < 0 ? nullptr : instance();
        return g_script.createStatus;
    },
    [](VeInstance*) { g_script.calls.push_back("destroy"); },
    [](VeInstance*) { return g_script.description; },
    [](VeInstance*, int32_t id, int32_t value) {
        g_script.calls.push_back("set " + std::to_string(id) + "=" + std::to_string(value));
        return g_script.status;
    },
    [](VeInstance*, VeValue* out) {
        *out = g_script.lastError;
        return g_script.status;
    },
    [](VeInstance*, const char* address, int32_t port, int32_t dev, int32_t* result) {
        return answer(result,
                      "Connect " + std::string(address) + " " + std::to_string(port) + " " + std::to_string(dev));
    },
    [](VeInstance*, const char* name, const char* password, int32_t* result) {
        return answer(result, "Login " + std::string(name) + " " + std::string(password));
    },
    [](VeInstance*, int32_t* result) { return answer(result, "Logout"); },
    [](VeInstance*, int32_t arg, int32_t* result) { return answer(result, "Appraise " + std::to_string(arg)); },
    [](VeInstance*, int32_t arg, int32_t* result) { return answer(result, "Pause " + std::to_string(arg)); },
    [](VeInstance*, int32_t* result) { return answer(result, "Resume"); },
    [](VeInstance*, int32_t arg, int32_t* result) { return answer(result, "Welcome " + std::to_string(arg)); },
    [](VeInstance*, int32_t mode, const char* text, int32_t* result) {
        return answer(result, "Notice " + std::to_string(mode) + " " + std::string(text));
    },
    nullptr, // version 2's members: a version 1 table has none
    nullptr,
    nullptr,
};

class OrvoAppraiseTest : public ::testing::Test
{
protected:
    void SetUp() override { g_script = Script{}; }
};

// Every member of the control, so that a rule can be checked on all of them at once.
const std::vector<std::pair<const char*, std::function<void(TOrvoAppraise&)>>> kEveryCall = {
    {"Timeout", [](TOrvoAppraise& c) { c.SetTimeout(5000); }},
    {"WaitAppTimeOut", [](TOrvoAppraise& c) { c.SetWaitAppTimeOut(30); }},
    {"LastError", [](TOrvoAppraise& c) { c.LastError(); }},
    {"Connect", [](TOrvoAppraise& c) { c.Connect(QStringLiteral("127.0.0.1"), 60002, 7); }},
    {"Login", [](TOrvoAppraise& c) { c.Login(QStringLiteral("zhang"), QStringLiteral("pw")); }},
    {"Logout", [](TOrvoAppraise& c) { c.Logout(); }},
    {"Appraise", [](TOrvoAppraise& c) { c.Appraise(0); }},
    {"Pause", [](TOrvoAppraise& c) { c.Pause(0); }},
    {"Resume", [](TOrvoAppraise& c) { c.Resume(); }},
    {"Welcome", [](TOrvoAppraise& c) { c.Welcome(0); }},
    {"Notice", [](TOrvoAppraise& c) { c.Notice(2, QStringLiteral("x")); }},
};

TEST_F(OrvoAppraiseTest, FailingStatusBecomesExceptionWithTheDescriptionRule)
{
    struct Case
    {
        int32_t status;
        const char* description;
        QString expected;
    };
    // Trailing whitespace and ASCII periods are cut in turn from the end only. "Device busy. \r\n"
    // loses "\r\n", then ".", then the space. When nothing is left or there is no description,
    // known codes get their standard text. Any other status shows as its 32-bit value in hex, so
    // -123 becomes ffffff85.
    const Case cases[] = {
        {VE_E_FAIL, "Device busy. \r\n", QStringLiteral("Device busy")},
        {VE_E_FAIL, "Trailing dots...\t", QStringLiteral("Trailing dots")},
        {VE_E_FAIL, "设备忙。", QStringLiteral("设备忙。")}, // the ideographic full stop is not cut
        {VE_E_FAIL, "a.b", QStringLiteral("a.b")},
        {VE_E_INVALIDARG, "", QStringLiteral("The parameter is incorrect")},
        {VE_E_INVALIDARG, nullptr, QStringLiteral("The parameter is incorrect")},
        {VE_E_FAIL, " . \n", QStringLiteral("Unspecified error")},
        {VE_E_NOTIMPL, nullptr, QStringLiteral("Not implemented")},
        {VE_E_OUTOFMEMORY, nullptr, QStringLiteral("Not enough storage is available to complete this operation")},
        {VE_E_BADPROPERTY, nullptr, QStringLiteral("Unknown name")},
        {-123, nullptr, QStringLiteral("OLE error ffffff85")},
        {static_cast<int32_t>(0x80004005u), "", QStringLiteral("OLE error 80004005")},
    };
    // One control serves every case. Each member in kEveryCall must throw with the scripted status
    // unchanged, the property setters and LastError included.
    TOrvoAppraise control(&kFakeApi);
    for (const Case& c : cases) {
        g_script.status = c.status;
        g_script.description = c.description;
        for (const auto& [name, call] : kEveryCall) {
            SCOPED_TRACE(std::string(name) + " with status " + std::to_string(c.status));
            try {
                call(control);
                ADD_FAILURE() << "no exception";
            } catch (const EOleError& error) {
                EXPECT_EQ(error.message(), c.expected);
                EXPECT_EQ(error.status(), c.status);
            }
        }
    }
}

TEST_F(OrvoAppraiseTest, ResultsAndArgumentsPassThroughAsUtf8)
{
    TOrvoAppraise control(&kFakeApi);
    g_script.result = 17; // a refused method is a result, not an exception
    EXPECT_EQ(control.Connect(QStringLiteral("服务器.example"), 60002, 7), 17);
    EXPECT_EQ(control.Login(QStringLiteral("张三"), QStringLiteral("口令 \"x\"")), 17);
    EXPECT_EQ(control.Notice(1, QStringLiteral("今天下午休息")), 17);
    g_script.result = 0;
    EXPECT_EQ(control.Welcome(0), 0);
    // The setters arrive as properties: 300 for SetTimeout and 302 for SetWaitAppTimeOut.
    control.SetTimeout(5000);
    control.SetWaitAppTimeOut(30);
    // Non-ASCII text and quotes arrive as UTF-8, byte for byte, in call order.
    const std::vector<std::string> expected = {
        "Connect 服务器.example 60002 7",
        "Login 张三 口令 \"x\"",
        "Notice 1 今天下午休息",
        "Welcome 0",
        "set 300=5000",
        "set 302=30",
    };
    EXPECT_EQ(g_script.calls, expected);
}

TEST_F(OrvoAppraiseTest, LastErrorTextForNullTextAndNumber)
{
    TOrvoAppraise control(&kFakeApi);
    struct Case
    {
        VeValue value;
        QString text;
        bool isNull;
    };
    // A null LastError gives a fixed text while IsNull still reports null. An empty text stays
    // empty, integers are written in decimal, and LastErrorText matches VariantText in each case.
    const Case cases[] = {
        {{VE_VALUE_NULL, 0, nullptr}, QStringLiteral("设备响应超时"), true},
        {{VE_VALUE_TEXT, 0, "设备未连接"}, QStringLiteral("设备未连接"), false},
        {{VE_VALUE_TEXT, 0, ""}, QString(), false},
        {{VE_VALUE_TEXT, 0, "null"}, QStringLiteral("null"), false}, // ShowTip decides about "null", not the conversion
        {{VE_VALUE_INT, 42, nullptr}, QStringLiteral("42"), false},
        {{VE_VALUE_INT, -7, nullptr}, QStringLiteral("-7"), false},
    };
    for (const Case& c : cases) {
        g_script.lastError = c.value;
        const OleVariant value = control.LastError();
        EXPECT_EQ(IsNull(value), c.isNull);
        EXPECT_EQ(VariantText(value), c.text);
        EXPECT_EQ(LastErrorText(control), c.text);
    }
    // A kind outside the known ones throws EOleError even though the status is VE_OK.
    g_script.lastError = {99, 0, nullptr};
    EXPECT_THROW(control.LastError(), EOleError);
}

TEST_F(OrvoAppraiseTest, UnusableTablesAreInterfaceNotSupported)
{
    // Each table differs from the valid one in a single way. These are a newer version, a size one
    // pointer short of version 1, the current version without its extra members, and a missing
    // notice entry.
    std::vector<std::pair<const char*, VantrelEvaluatorApi>> tables;
    VantrelEvaluatorApi api = kFakeApi;
    api.abi_version = VANTREL_EVALUATOR_ABI_VERSION + 1;
    tables.emplace_back("unknown version", api);
    api = kFakeApi;
    api.struct_size = VANTREL_EVALUATOR_API_V1_SIZE - sizeof(void*);
    tables.emplace_back("struct too small", api);
    api = kFakeApi;
    api.abi_version = VANTREL_EVALUATOR_ABI_VERSION;
    tables.emplace_back("version 2 without its members", api);
    api = kFakeApi;
    api.notice = nullptr;
    tables.emplace_back("missing function", api);

    // The table is at fault, not the driver's create, so a not-creatable error counts as a failure
    // here.
    const auto expectUnsupported = [](const VantrelEvaluatorApi* table) {
        try {
            TOrvoAppraise control(table);
            ADD_FAILURE() << "accepted";
        } catch (const EControlNotCreatable&) {
            ADD_FAILURE() << "reported as not creatable";
        } catch (const AppError& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Interface not supported"));
        }
    };
    for (const auto& [name, table] : tables) {
        SCOPED_TRACE(name);
        expectUnsupported(&table);
    }
    SCOPED_TRACE("null table");
    expectUnsupported(nullptr);
    // No recording entry ran for any of these tables: no instance was destroyed and no method or
    // property was reached.
    EXPECT_TRUE(g_script.calls.empty());
}

TEST_F(OrvoAppraiseTest, CreateFailingIsNotCreatable)
{
    // A failing create is reported as EControlNotCreatable, with the standard text for its code.
    g_script.createStatus = VE_E_OUTOFMEMORY;
    try {
        TOrvoAppraise control(&kFakeApi);
        ADD_FAILURE() << "created";
    } catch (const EControlNotCreatable& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Not enough storage is available to complete this operation"));
    }
}

TEST_F(OrvoAppraiseTest, InstanceIsDestroyedWithTheControl)
{
    {
        TOrvoAppraise control(&kFakeApi);
    }
    // Leaving the scope destroys the control, which calls the table's destroy once and nothing
    // else.
    EXPECT_EQ(g_script.calls, std::vector<std::string>{"destroy"});
}

} // namespace
