/*
 * Binds the evaluator function table to a FakeDriver object. Each call entry formats its arguments
 * as text and hands that text, with the method name, to FakeDriver::answer, which logs the call
 * and picks the reply. description, setProperty and getLastError read or write what the driver
 * holds. makeControl stores this in g_creating before constructing the control, and create copies
 * that pointer into each new instance. appraiseCaseFn and noticeExpiringFn use the same method
 * names as appraiseFn and noticeFn, so one script for "Appraise" or "Notice" serves both forms.
 */
#include "FakeDriver.h"

struct VeInstance
{
    FakeDriver* fake;
    std::string text; // LastError text handed out, valid until the next call
};

namespace {

FakeDriver* g_creating = nullptr;

int32_t create(VeInstance** out)
{
    *out = new VeInstance{g_creating, {}};
    return VE_OK;
}

void destroy(VeInstance* self)
{
    delete self;
}

const char* description(VeInstance* self)
{
    // The pointer refers into the driver's m_description, so its text changes with the next answer
    // or refused setProperty.
    return self->fake->description().c_str();
}

int32_t setProperty(VeInstance* self, int32_t id, int32_t value)
{
    return self->fake->setProperty(id, value);
}

// An empty variant, or one holding a type other than QString or qint32, reads as VE_VALUE_NULL.
int32_t getLastError(VeInstance* self, VeValue* out)
{
    const OleVariant& value = self->fake->lastError();
    *out = VeValue{VE_VALUE_NULL, 0, nullptr};
    if (const auto* text = std::get_if<QString>(&value)) {
        self->text = text->toStdString();
        *out = VeValue{VE_VALUE_TEXT, 0, self->text.c_str()};
    } else if (const auto* number = std::get_if<qint32>(&value)) {
        *out = VeValue{VE_VALUE_INT, *number, nullptr};
    }
    return VE_OK;
}

int32_t connectFn(VeInstance* self, const char* address, int32_t port, int32_t devId, int32_t* result)
{
    return self->fake->answer(
        "Connect", QStringLiteral("Connect(%1,%2,%3)").arg(QString::fromUtf8(address)).arg(port).arg(devId), result);
}

int32_t loginFn(VeInstance* self, const char* name, const char*, int32_t* result)
{
    return self->fake->answer("Login", QStringLiteral("Login(%1)").arg(QString::fromUtf8(name)), result);
}

int32_t logoutFn(VeInstance* self, int32_t* result)
{
    return self->fake->answer("Logout", QStringLiteral("Logout()"), result);
}

int32_t appraiseFn(VeInstance* self, int32_t arg, int32_t* result)
{
    return self->fake->answer("Appraise", QStringLiteral("Appraise(%1)").arg(arg), result);
}

int32_t pauseFn(VeInstance* self, int32_t arg, int32_t* result)
{
    return self->fake->answer("Pause", QStringLiteral("Pause(%1)").arg(arg), result);
}

int32_t resumeFn(VeInstance* self, int32_t* result)
{
    return self->fake->answer("Resume", QStringLiteral("Resume()"), result);
}

int32_t welcomeFn(VeInstance* self, int32_t arg, int32_t* result)
{
    return self->fake->answer("Welcome", QStringLiteral("Welcome(%1)").arg(arg), result);
}

int32_t noticeFn(VeInstance* self, int32_t mode, const char* text, int32_t* result)
{
    return self->fake->answer("Notice", QStringLiteral("Notice(%1,%2)").arg(mode).arg(QString::fromUtf8(text)), result);
}

int32_t pairDeviceFn(VeInstance* self, const char* address, int32_t port, int32_t devId, const char*, int32_t* result)
{
    return self->fake->answer(
        "PairDevice", QStringLiteral("PairDevice(%1,%2,%3)").arg(QString::fromUtf8(address)).arg(port).arg(devId),
        result);
}

int32_t appraiseCaseFn(VeInstance* self, int32_t arg, const char* caseId, int32_t* result)
{
    return self->fake->answer("Appraise", QStringLiteral("Appraise(%1,%2)").arg(arg).arg(QString::fromUtf8(caseId)),
                              result);
}

int32_t noticeExpiringFn(VeInstance* self, int32_t mode, const char* text, int32_t expireSeconds, int32_t* result)
{
    return self->fake->answer(
        "Notice", QStringLiteral("Notice(%1,%2,%3)").arg(mode).arg(QString::fromUtf8(text)).arg(expireSeconds), result);
}

const VantrelEvaluatorApi kApi = {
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
    pairDeviceFn,
    appraiseCaseFn,
    noticeExpiringFn,
};

} // namespace

// create reads g_creating, so it must point here before the control is constructed.
std::unique_ptr<TOrvoAppraise> FakeDriver::makeControl()
{
    g_creating = this;
    return std::make_unique<TOrvoAppraise>(&kApi);
}

// Matching is by prefix. "Appraise(" counts both Appraise(3) and Appraise(3,case), while
// "Appraise(3," counts only the case form.
int FakeDriver::count(const QString& prefix) const
{
    int n = 0;
    for (const QString& call : calls)
        n += call.startsWith(prefix) ? 1 : 0;
    return n;
}

// Picks the reply in three tiers: first the front of the method's script, otherwise its standing
// reply, otherwise a default Reply that succeeds with result 0. For example, with Connect scripted
// as results 1 and 2 and a standing result of 5, four Connect calls return 1, 2, 5 and 5.
int32_t FakeDriver::answer(const std::string& method, const QString& call, int32_t* result)
{
    calls << call;
    // Notes the timer state at the moment of the call, or false when no timer is set, so calls and
    // timerRunningAtCall stay index-aligned.
    timerRunningAtCall << (timer && timer->isActive());
    Reply reply;
    // operator[] leaves an empty queue for a method that was never scripted, which behaves the
    // same as having no script.
    auto& queue = m_script[method];
    if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
    } else if (const auto standing = m_standing.find(method); standing != m_standing.end()) {
        reply = standing->second;
    }
    *result = reply.result;
    // The description is replaced on every call, successful or not.
    m_description = reply.description;
    // A call that fails with a status has no result, and leaves LastError as it was.
    if (reply.status >= 0)
        m_lastError = reply.lastError;
    return reply.status;
}

int32_t FakeDriver::setProperty(int id, int32_t value)
{
    if (id == m_refusedPropertyId) {
        m_description = m_propertyRefusal.description;
        return m_propertyRefusal.status;
    }
    // Ids other than the two timeouts are accepted and not kept.
    if (id == VE_PROP_TIMEOUT)
        timeout = value;
    else if (id == VE_PROP_WAIT_APP_TIMEOUT)
        waitAppTimeOut = value;
    return VE_OK;
}
