/*
 * Binds the evaluator function table to a FakeEvaluator. makeControl stores this in g_creating
 * before building the control, create copies that pointer into each instance, and each call entry
 * formats its arguments as text and passes them to answer. Only getLastError reads state back from
 * the fake. description always returns the same fixed text, and setProperty accepts every write
 * without keeping it.
 */
#include "FakeEvaluator.h"

struct VeInstance
{
    FakeEvaluator* fake;
    std::string text; // LastError text handed out, valid until the next call
};

namespace {

FakeEvaluator* g_creating = nullptr;

int32_t create(VeInstance** out)
{
    *out = new VeInstance{g_creating, {}};
    return VE_OK;
}

void destroy(VeInstance* self)
{
    delete self;
}

const char* description(VeInstance*)
{
    return "the device link is gone";
}

int32_t setProperty(VeInstance*, int32_t, int32_t)
{
    return VE_OK;
}

// The text is copied into the instance so the returned C string outlives this call. An empty
// variant reads as VE_VALUE_NULL.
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
    return self->fake->answer("Connect", QStringLiteral("Connect(%1,%2,%3)").arg(address).arg(port).arg(devId), result);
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
};

} // namespace

// create reads g_creating, so it must point here before the control is constructed.
std::unique_ptr<TOrvoAppraise> FakeEvaluator::makeControl()
{
    g_creating = this;
    return std::make_unique<TOrvoAppraise>(&kApi);
}

// Each scripted reply is used once. A method with nothing left in its queue gets a default Reply,
// with status 0, result 0 and an empty lastError, so it succeeds and clears LastError. For
// example, if Welcome is scripted once with status -1, the first Welcome fails and leaves
// LastError as it was, and the second succeeds with result 0.
int32_t FakeEvaluator::answer(const std::string& method, const QString& call, int32_t* result)
{
    calls << call;
    // Records the timer state at call time, or false when no timer is set, keeping one entry per
    // call in step with calls.
    timerRunningAtCall << (timer && timer->isActive());
    Reply reply;
    auto& queue = m_script[method];
    if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
    }
    *result = reply.result;
    if (reply.status >= 0)
        m_lastError = reply.lastError;
    return reply.status;
}
