/*
 * Implements the evaluator function table over a FakeDevice. Each entry point logs its call as
 * text in device->calls and then answers through answer, which looks up the reply set for that
 * method name. MakeFakeControl points the file-wide g_device at the device and builds the control
 * on the table, and create copies that pointer into each new instance. LastError is not kept in
 * its own field: answer stores each reply it uses under the key "LastError", and getLastError
 * reads the lastError of that entry.
 */
#include "FakeDriver.h"

#include <string>

struct VeInstance
{
    FakeDevice* device;
    std::string lastErrorText;
    std::string description;
};

namespace {

FakeDevice* g_device = nullptr;

// A method with no reply set answers with a default Reply: status 0, result 0, empty description
// and empty lastError. The reply it uses is written back under method plus ".last" (for example
// "Connect.last") and under "LastError". So LastError follows the latest answered call, whether
// that call succeeded or failed with a status.
int32_t answer(VeInstance* self, const std::string& method, int32_t* result)
{
    auto it = self->device->replies.find(method);
    const FakeDevice::Reply reply = it == self->device->replies.end() ? FakeDevice::Reply{} : it->second;
    self->description = reply.description;
    *result = reply.result;
    self->device->replies[method + ".last"] = reply;
    self->device->replies["LastError"] = reply;
    return reply.status;
}

// The instance keeps whatever g_device holds at this moment, which is why MakeFakeControl sets
// g_device before it builds the control.
int32_t create(VeInstance** out)
{
    *out = new VeInstance{g_device, {}, {}};
    return 0;
}

void destroy(VeInstance* self)
{
    delete self;
}

const char* description(VeInstance* self)
{
    return self->description.c_str();
}

int32_t setProperty(VeInstance* self, int32_t id, int32_t value)
{
    // A refused id returns the refusal status and description without storing the value, so
    // timeout and waitAppTimeOut keep their earlier values. Ids other than the two timeouts are
    // accepted and ignored.
    if (id == self->device->refusedPropertyId) {
        self->description = self->device->propertyRefusal.description;
        return self->device->propertyRefusal.status;
    }
    if (id == VE_PROP_TIMEOUT)
        self->device->timeout = value;
    else if (id == VE_PROP_WAIT_APP_TIMEOUT)
        self->device->waitAppTimeOut = value;
    return 0;
}

// Text is copied into lastErrorText so the returned pointer stays valid after this returns, until
// the next getLastError on this instance overwrites it. An empty variant comes back as
// VE_VALUE_NULL, which is also what happens before any call, because operator[] then inserts an
// empty Reply.
int32_t getLastError(VeInstance* self, VeValue* out)
{
    const OleVariant& value = self->device->replies["LastError"].lastError;
    *out = VeValue{VE_VALUE_NULL, 0, nullptr};
    if (const QString* text = std::get_if<QString>(&value)) {
        self->lastErrorText = text->toStdString();
        *out = VeValue{VE_VALUE_TEXT, 0, self->lastErrorText.c_str()};
    } else if (const qint32* number = std::get_if<qint32>(&value)) {
        *out = VeValue{VE_VALUE_INT, *number, nullptr};
    }
    return 0;
}

void log(VeInstance* self, const QString& call)
{
    self->device->calls << call;
}

int32_t connectFn(VeInstance* self, const char* address, int32_t port, int32_t devId, int32_t* result)
{
    log(self, QStringLiteral("Connect(%1,%2,%3)").arg(QString::fromUtf8(address)).arg(port).arg(devId));
    return answer(self, "Connect", result);
}

int32_t loginFn(VeInstance* self, const char* name, const char*, int32_t* result)
{
    log(self, QStringLiteral("Login(%1)").arg(QString::fromUtf8(name)));
    return answer(self, "Login", result);
}

int32_t logoutFn(VeInstance* self, int32_t* result)
{
    log(self, QStringLiteral("Logout()"));
    return answer(self, "Logout", result);
}

int32_t appraiseFn(VeInstance* self, int32_t arg, int32_t* result)
{
    log(self, QStringLiteral("Appraise(%1)").arg(arg));
    return answer(self, "Appraise", result);
}

int32_t pauseFn(VeInstance* self, int32_t arg, int32_t* result)
{
    log(self, QStringLiteral("Pause(%1)").arg(arg));
    return answer(self, "Pause", result);
}

int32_t resumeFn(VeInstance* self, int32_t* result)
{
    log(self, QStringLiteral("Resume()"));
    return answer(self, "Resume", result);
}

int32_t welcomeFn(VeInstance* self, int32_t arg, int32_t* result)
{
    log(self, QStringLiteral("Welcome(%1)").arg(arg));
    return answer(self, "Welcome", result);
}

int32_t noticeFn(VeInstance* self, int32_t mode, const char* text, int32_t* result)
{
    log(self, QStringLiteral("Notice(%1,%2)").arg(mode).arg(QString::fromUtf8(text)));
    return answer(self, "Notice", result);
}

const VantrelEvaluatorApi kFakeApi = {
    VANTREL_EVALUATOR_ABI_VERSION,
    sizeof(VantrelEvaluatorApi),
    create,
    destroy,
    description,
    setProperty,
    getLastError,
    connectFn,
    loginFn,
    logoutFn,
    appraiseFn,
    pauseFn,
    resumeFn,
    welcomeFn,
    noticeFn,
};

} // namespace

// Counts the calls whose text starts with prefix. For example, with Connect(a,1,2), Login(x) and
// Connect(b,3,4) logged, count("Connect") returns 2.
int FakeDevice::count(const QString& prefix) const
{
    int n = 0;
    for (const QString& call : calls)
        n += call.startsWith(prefix) ? 1 : 0;
    return n;
}

std::unique_ptr<TOrvoAppraise> MakeFakeControl(FakeDevice& device)
{
    // Every instance created after this is tied to device, until the next MakeFakeControl replaces
    // the pointer.
    g_device = &device;
    return std::make_unique<TOrvoAppraise>(&kFakeApi);
}
