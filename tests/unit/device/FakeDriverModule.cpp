// A driver library for the loader tests, built in three shapes by compile definitions: a
// working table whose calls are observable (FAKE_SHAPE_GOOD), a library without the entry
// point (FAKE_SHAPE_NO_ENTRY) and one that hands out a table of an unknown ABI version
// (FAKE_SHAPE_BAD_VERSION).
#include "VantrelEvaluator.h"

#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))

struct VeInstance
{
    int unused = 0;
};

namespace {

std::string g_calls; // what the host called, for the test to read through fake_driver_calls()

int32_t create(VeInstance** out)
{
    *out = new VeInstance;
    g_calls += "create;";
    return VE_OK;
}
void destroy(VeInstance* instance)
{
    g_calls += "destroy;";
    delete instance;
}
const char* description(VeInstance*)
{
    return "Fake driver refused.";
}
int32_t setProperty(VeInstance*, int32_t id, int32_t value)
{
    g_calls += "set " + std::to_string(id) + "=" + std::to_string(value) + ";";
    return VE_OK;
}
int32_t lastError(VeInstance*, VeValue* out)
{
    out->kind = VE_VALUE_TEXT;
    out->text = "设备忙";
    return VE_OK;
}
int32_t connect(VeInstance*, const char* address, int32_t port, int32_t dev, int32_t* result)
{
    g_calls += "connect " + std::string(address) + " " + std::to_string(port) + " " + std::to_string(dev) + ";";
    *result = 0;
    return VE_OK;
}
int32_t login(VeInstance*, const char*, const char*, int32_t* result)
{
    *result = 0;
    return -1;
}
int32_t noArg(VeInstance*, int32_t* result)
{
    *result = 3;
    return VE_OK;
}
int32_t oneArg(VeInstance*, int32_t, int32_t* result)
{
    *result = 3;
    return VE_OK;
}
int32_t notice(VeInstance*, int32_t, const char*, int32_t* result)
{
    *result = 0;
    return VE_OK;
}

[[maybe_unused]] VantrelEvaluatorApi g_api = {
    VANTREL_EVALUATOR_ABI_VERSION_1,
    VANTREL_EVALUATOR_API_V1_SIZE,
    create,
    destroy,
    description,
    setProperty,
    lastError,
    connect,
    login,
    noArg,
    oneArg,
    oneArg,
    noArg,
    oneArg,
    notice,
    nullptr, // version 2's members: a version 1 table has none
    nullptr,
    nullptr,
};

} // namespace

EXPORT const char* fake_driver_calls()
{
    return g_calls.c_str();
}

#ifndef FAKE_SHAPE_NO_ENTRY
EXPORT const VantrelEvaluatorApi* vantrel_evaluator_api(uint32_t)
{
#ifdef FAKE_SHAPE_BAD_VERSION
    g_api.abi_version = VANTREL_EVALUATOR_ABI_VERSION + 1;
#endif
    return &g_api;
}
#endif
