// The C entry of the reference driver: argument checks and the status channel around
// EvaluatorClient. Nothing thrown inside may cross into the host.
#include "EvaluatorClient.h"
#include "VantrelEvaluator.h"

#include <new>
#include <string>

// A build with VANTREL_DRIVER_ABI_V1 is the driver as it was before version 2 (the tests load it
// to show that such a driver still works): the version 1 table only, and no device key.
#ifdef VANTREL_DRIVER_ABI_V1
constexpr bool kDeviceKeys = false;
#else
// Each VeInstance builds its client with this flag, so a version 1 build makes clients that never
// read a device key file.
constexpr bool kDeviceKeys = true;
#endif

// The opaque handle the host holds. errorDescription backs the pointer that errorDescription()
// hands out, so that pointer stays valid only until the next call on the same instance clears or
// replaces the text.
struct VeInstance
{
    EvaluatorClient client{kDeviceKeys};
    std::string errorDescription;
};

namespace {

// Records the description for the host and passes the status through, so each check can return in
// one statement. An empty description makes errorDescription() return null.
int32_t refuse(VeInstance* instance, int32_t status, const char* description)
{
    instance->errorDescription = description;
    return status;
}

// Runs a call on a valid instance and turns anything thrown into a negative status with a
// description the host can show.
template <typename F> int32_t guarded(VeInstance* instance, int32_t* result, F&& call)
{
    // A null instance has nowhere to keep a description, so only the status tells the host why the
    // call failed.
    if (!instance)
        return VE_E_INVALIDARG;
    // Cleared on every call so that a text left from an earlier failure is not shown for this one.
    instance->errorDescription.clear();
    if (!result)
        return refuse(instance, VE_E_INVALIDARG, "The result pointer is NULL.");
    // The client's own result (0 on success) goes into *result while the function returns VE_OK. A
    // negative status means the call threw before it produced a result.
    try {
        *result = call(instance->client);
        return VE_OK;
    } catch (const std::bad_alloc&) {
        // Out of memory gets an empty description, because building a text could itself need
        // memory.
        return refuse(instance, VE_E_OUTOFMEMORY, "");
    } catch (const std::exception& error) {
        // Copying what() into the std::string may allocate. The inner try keeps a failure there
        // from escaping into the host.
        try {
            instance->errorDescription = error.what();
        } catch (...) {
        }
        return VE_E_FAIL;
    } catch (...) {
        // Anything not derived from std::exception has no text to offer, so only the status is
        // returned.
        return VE_E_FAIL;
    }
}

// *out is nulled before the allocation, so on any failure the host is left holding a null handle
// rather than an old value.
int32_t createInstance(VeInstance** out)
{
    if (!out)
        return VE_E_INVALIDARG;
    *out = nullptr;
    try {
        *out = new VeInstance();
        return VE_OK;
    } catch (const std::bad_alloc&) {
        return VE_E_OUTOFMEMORY;
    } catch (...) {
        return VE_E_FAIL;
    }
}

// Deleting null does nothing, so a null handle may be passed here.
void destroyInstance(VeInstance* instance)
{
    delete instance;
}

// Returns null both for a null instance and for an empty text. Otherwise the pointer points into
// the instance's own string.
const char* errorDescription(VeInstance* instance)
{
    if (!instance || instance->errorDescription.empty())
        return nullptr;
    return instance->errorDescription.c_str();
}

int32_t setProperty(VeInstance* instance, int32_t id, int32_t value)
{
    if (!instance)
        return VE_E_INVALIDARG;
    instance->errorDescription.clear();
    switch (id) {
    case VE_PROP_TIMEOUT:
        // Zero would mean "wait for ever" to curl; every call must stay bounded.
        if (value <= 0)
            return refuse(instance, VE_E_INVALIDARG, "Timeout must be a positive number of milliseconds.");
        // Applies to the client's calls made after this one.
        instance->client.setTimeoutMs(value);
        return VE_OK;
    case VE_PROP_WAIT_APP_TIMEOUT:
        // Unlike the timeout, zero is accepted here.
        if (value < 0)
            return refuse(instance, VE_E_INVALIDARG, "WaitAppTimeOut must not be negative.");
        instance->client.setWaitAppSeconds(value);
        return VE_OK;
    case VE_PROP_LAST_ERROR:
        // LastError has a property id, but its value can only be read through getLastError.
        return refuse(instance, VE_E_INVALIDARG, "LastError is read only.");
    default:
        // An unknown id gets an empty description; the status alone says why.
        return refuse(instance, VE_E_BADPROPERTY, "");
    }
}

int32_t getLastError(VeInstance* instance, VeValue* out)
{
    if (!instance)
        return VE_E_INVALIDARG;
    instance->errorDescription.clear();
    if (!out)
        return refuse(instance, VE_E_INVALIDARG, "The value pointer is NULL.");
    const EvaluatorClient::LastErrorValue& value = instance->client.lastError();
    out->kind = value.kind;
    out->integer = value.integer;
    // The text pointer points into the client's LastErrorValue, so it stays valid only until the
    // client replaces its last error. It is null for every kind other than text.
    out->text = value.kind == VE_VALUE_TEXT ? value.text.c_str() : nullptr;
    return VE_OK;
}

int32_t connectMethod(VeInstance* instance, const char* address, int32_t port, int32_t dev, int32_t* result)
{
    // Checked only for a real instance, because guarded refuses a null one. Without this check a
    // null address would reach the construction of a std::string, which is undefined.
    if (instance && !address)
        return refuse(instance, VE_E_INVALIDARG, "The server address is NULL.");
    return guarded(instance, result, [&](EvaluatorClient& c) { return c.connect(address, port, dev); });
}

int32_t loginMethod(VeInstance* instance, const char* loginName, const char* password, int32_t* result)
{
    if (instance && (!loginName || !password))
        return refuse(instance, VE_E_INVALIDARG, "The login name or the password is NULL.");
    return guarded(instance, result, [&](EvaluatorClient& c) { return c.login(loginName, password); });
}

int32_t logoutMethod(VeInstance* instance, int32_t* result)
{
    return guarded(instance, result, [](EvaluatorClient& c) { return c.logout(); });
}

int32_t appraiseMethod(VeInstance* instance, int32_t arg, int32_t* result)
{
    return guarded(instance, result, [&](EvaluatorClient& c) { return c.appraise(arg); });
}

int32_t pauseMethod(VeInstance* instance, int32_t arg, int32_t* result)
{
    return guarded(instance, result, [&](EvaluatorClient& c) { return c.pause(arg); });
}

int32_t resumeMethod(VeInstance* instance, int32_t* result)
{
    return guarded(instance, result, [](EvaluatorClient& c) { return c.resume(); });
}

int32_t welcomeMethod(VeInstance* instance, int32_t arg, int32_t* result)
{
    return guarded(instance, result, [&](EvaluatorClient& c) { return c.welcome(arg); });
}

int32_t noticeMethod(VeInstance* instance, int32_t mode, const char* text, int32_t* result)
{
    if (instance && !text)
        return refuse(instance, VE_E_INVALIDARG, "The notice text is NULL.");
    return guarded(instance, result, [&](EvaluatorClient& c) { return c.notice(mode, text); });
}

int32_t pairDeviceMethod(VeInstance* instance, const char* address, int32_t port, int32_t dev, const char* code,
                         int32_t* result)
{
    if (instance && (!address || !code))
        return refuse(instance, VE_E_INVALIDARG, "The server address or the pairing code is NULL.");
    return guarded(instance, result, [&](EvaluatorClient& c) { return c.pairDevice(address, port, dev, code); });
}

int32_t appraiseCaseMethod(VeInstance* instance, int32_t arg, const char* caseId, int32_t* result)
{
    // A null caseId is passed on as the empty id, which appraiseCase takes as no case.
    return guarded(instance, result, [&](EvaluatorClient& c) { return c.appraiseCase(arg, caseId ? caseId : ""); });
}

int32_t noticeExpiringMethod(VeInstance* instance, int32_t mode, const char* text, int32_t expireSeconds,
                             int32_t* result)
{
    if (instance && !text)
        return refuse(instance, VE_E_INVALIDARG, "The notice text is NULL.");
    // Negative expiries are refused here, while zero passes through; zero is also the client's
    // default when no expiry is given.
    if (instance && expireSeconds < 0)
        return refuse(instance, VE_E_INVALIDARG, "The notice's expiry must not be negative.");
    return guarded(instance, result, [&](EvaluatorClient& c) { return c.notice(mode, text, expireSeconds); });
}

#ifdef VANTREL_DRIVER_ABI_V1
// A version 1 build announces itself with the version 1 number and table size.
constexpr uint32_t kAbiVersion = VANTREL_EVALUATOR_ABI_VERSION_1;
constexpr uint32_t kTableSize = VANTREL_EVALUATOR_API_V1_SIZE;
#else
constexpr uint32_t kAbiVersion = VANTREL_EVALUATOR_ABI_VERSION;
// A version 2 table reports the size of the whole struct.
constexpr uint32_t kTableSize = sizeof(VantrelEvaluatorApi);
#endif

// Aggregate initialization fills the fields by position, so this order must follow the field order
// of VantrelEvaluatorApi.
const VantrelEvaluatorApi kApi = {
    kAbiVersion,  kTableSize,    createInstance, destroyInstance,  errorDescription,   setProperty,
    getLastError, connectMethod, loginMethod,    logoutMethod,     appraiseMethod,     pauseMethod,
    resumeMethod, welcomeMethod, noticeMethod,   pairDeviceMethod, appraiseCaseMethod, noticeExpiringMethod,
};

// The same functions for a host built before version 2, which takes a version 1 table only.
const VantrelEvaluatorApi kApiV1 = [] {
    // The function pointers are the same as in kApi; only the version and size fields differ.
    VantrelEvaluatorApi api = kApi;
    api.abi_version = VANTREL_EVALUATOR_ABI_VERSION_1;
    api.struct_size = VANTREL_EVALUATOR_API_V1_SIZE;
    return api;
}();

} // namespace

extern "C" __attribute__((visibility("default"))) const VantrelEvaluatorApi*
vantrel_evaluator_api(uint32_t host_abi_version)
{
    // In a version 2 build, a host asking for version 2 gets kApi, one asking for version 1 gets
    // kApiV1, and any other version gets null. In a version 1 build, kAbiVersion is version 1, so
    // the first branch already answers that request.
    if (host_abi_version == kAbiVersion)
        return &kApi;
    return host_abi_version == VANTREL_EVALUATOR_ABI_VERSION_1 ? &kApiV1 : nullptr;
}
