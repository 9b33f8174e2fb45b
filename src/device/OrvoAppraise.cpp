/*
 * Wraps the driver's C function table as TOrvoAppraise. The constructor checks the table and
 * creates one VeInstance; each method then goes through invoke(), which makes the driver call,
 * writes a trace line when a Trace writer exists, and throws EOleError for a negative status.
 * Error text comes from statusMessage(): the instance's own description, else a fixed text for a
 * standard status, else the status in hex. Secrets pass through WipedUtf8, so their UTF-8 copy is
 * zeroed when the call returns.
 */
#include "OrvoAppraise.h"

#include "DriverLibrary.h"

#include "shell/Trace.h"

#include <QByteArray>
#include <cstring>

namespace {

// The texts Windows gives for the standard statuses, which the operator would have seen from
// the original control when it failed without a description of its own.
QString systemText(int32_t status)
{
    switch (status) {
    case VE_E_FAIL:
        return QStringLiteral("Unspecified error");
    case VE_E_INVALIDARG:
        return QStringLiteral("The parameter is incorrect");
    case VE_E_NOTIMPL:
        return QStringLiteral("Not implemented");
    case VE_E_OUTOFMEMORY:
        return QStringLiteral("Not enough storage is available to complete this operation");
    case VE_E_BADPROPERTY:
        return QStringLiteral("Unknown name");
    default:
        return {};
    }
}

// Trailing control characters, blanks and periods go: the error box adds its own period.
QString trimDescription(QString text)
{
    // Example: "Device busy.\r\n" loses the LF, CR and period and becomes "Device busy"; any
    // character up to U+0020 counts as a blank.
    qsizetype end = text.size();
    while (end > 0) {
        const QChar c = text.at(end - 1);
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f || c == QLatin1Char('.'))
            --end;
        else
            break;
    }
    text.truncate(end);
    return text;
}

QString statusMessage(const VantrelEvaluatorApi* api, VeInstance* instance, int32_t status)
{
    QString message;
    // A null instance, as after a failed create, skips the driver's description, so only the
    // status decides the text.
    if (instance) {
        if (const char* description = api->error_description(instance))
            message = trimDescription(QString::fromUtf8(description));
    }
    if (message.isEmpty())
        message = systemText(status);
    if (message.isEmpty())
        message = QString::asprintf("OLE error %.8x", static_cast<uint32_t>(status));
    return message;
}

// The password's UTF-8 copy lives only for the call.
class WipedUtf8
{
public:
    explicit WipedUtf8(const QString& text) : m_bytes(text.toUtf8()) {}
    ~WipedUtf8()
    {
        // explicit_bzero, unlike a plain memset just before destruction, is not removed by the
        // optimiser.
        if (!m_bytes.isEmpty())
            explicit_bzero(m_bytes.data(), static_cast<size_t>(m_bytes.size()));
    }
    WipedUtf8(const WipedUtf8&) = delete;
    WipedUtf8& operator=(const WipedUtf8&) = delete;
    const char* c_str() const { return m_bytes.constData(); }

private:
    QByteArray m_bytes;
};

// LastError as the driver reads it out: the status of the read and, after a successful read of
// a kind this host knows, the value.
struct LastErrorRead
{
    int32_t status = VE_OK;
    int32_t kind = VE_VALUE_NULL;
    std::optional<OleVariant> value;
};

LastErrorRead readLastError(const VantrelEvaluatorApi* api, VeInstance* instance)
{
    VeValue value{VE_VALUE_NULL, 0, nullptr};
    LastErrorRead read;
    read.status = api->get_last_error(instance, &value);
    // The kind is kept even when it is unknown, so LastError() can name it in its error message.
    read.kind = value.kind;
    if (read.status < 0)
        return read;
    switch (value.kind) {
    case VE_VALUE_TEXT:
        read.value = QString::fromUtf8(value.text ? value.text : "");
        break;
    case VE_VALUE_INT:
        read.value = qint32(value.integer);
        break;
    case VE_VALUE_NULL:
        read.value = OleVariant{};
        break;
    // Any other kind leaves value empty, which LastError() turns into an "Invalid variant type"
    // error and the trace shows as Null.
    default:
        break;
    }
    return read;
}

QJsonValue lastErrorJson(const VantrelEvaluatorApi* api, VeInstance* instance)
{
    const LastErrorRead read = readLastError(api, instance);
    // A failed read is marked in the trace instead of throwing, so tracing does not change the
    // outcome of the traced call.
    if (read.status < 0)
        return QStringLiteral("(LastError unreadable)");
    if (!read.value)
        return QJsonValue::Null;
    if (const auto* text = std::get_if<QString>(&*read.value))
        return *text;
    if (const auto* number = std::get_if<qint32>(&*read.value))
        return qint64(*number);
    return QJsonValue::Null;
}

// One trace line for a call; the callers check that tracing is on, so that nothing is built
// for it while it is off.
void trace(const VantrelEvaluatorApi* api, VeInstance* instance, const char* method, const QJsonArray& arguments,
           int32_t status, int32_t result)
{
    Trace* writer = Trace::writer();
    const QString name = QString::fromLatin1(method);
    // A failing call is traced with its error text; a successful one with LastError read again, an
    // extra get_last_error call made only while tracing is on.
    if (status < 0)
        writer->controlFailure(name, arguments, status, statusMessage(api, instance, status));
    else
        writer->controlCall(name, arguments, result, lastErrorJson(api, instance));
}

} // namespace

std::unique_ptr<TOrvoAppraise> TOrvoAppraise::Create()
{
    std::shared_ptr<DriverLibrary> library = DriverLibrary::load();
    const VantrelEvaluatorApi* api = library->api();
    return std::make_unique<TOrvoAppraise>(api, std::move(library));
}

TOrvoAppraise::TOrvoAppraise(const VantrelEvaluatorApi* api, std::shared_ptr<DriverLibrary> library)
    : m_api(api), m_library(std::move(library))
{
    // Checked here as well as in loadFile(), since a table handed in directly has not been through
    // the loader.
    CheckDriverApi(m_api);
    VeInstance* instance = nullptr;
    const int32_t status = m_api->create(&instance);
    if (status < 0 || !instance) {
        // The description is read before destroy, while the instance still exists; a non-negative
        // status with no instance is reported as VE_E_FAIL.
        QString message = statusMessage(m_api, instance, status < 0 ? status : VE_E_FAIL);
        if (instance)
            m_api->destroy(instance);
        throw EControlNotCreatable(message);
    }
    m_instance = instance;
}

TOrvoAppraise::~TOrvoAppraise()
{
    // Runs before m_library is released, so the driver code is still loaded when destroy is
    // called.
    if (m_instance)
        m_api->destroy(m_instance);
}

void TOrvoAppraise::check(int32_t status)
{
    // Only a negative status fails; zero and positive statuses return normally.
    if (status < 0)
        throw EOleError(statusMessage(m_api, m_instance, status), status);
}

void TOrvoAppraise::SetTimeout(qint32 value)
{
    const int32_t status = m_api->set_property(m_instance, VE_PROP_TIMEOUT, value);
    // A property has no control result, so the trace records 0.
    if (Trace::writer())
        trace(m_api, m_instance, "Timeout", {value}, status, 0);
    check(status);
}

void TOrvoAppraise::SetWaitAppTimeOut(qint32 value)
{
    const int32_t status = m_api->set_property(m_instance, VE_PROP_WAIT_APP_TIMEOUT, value);
    if (Trace::writer())
        trace(m_api, m_instance, "WaitAppTimeOut", {value}, status, 0);
    check(status);
}

OleVariant TOrvoAppraise::LastError()
{
    const LastErrorRead read = readLastError(m_api, m_instance);
    // A failed read throws here, before its kind is looked at.
    check(read.status);
    if (!read.value)
        throw EOleError(QStringLiteral("Invalid variant type %1").arg(read.kind), VE_E_FAIL);
    return *read.value;
}

template <typename Call, typename Arguments>
qint32 TOrvoAppraise::invoke(const char* method, Call call, Arguments arguments)
{
    int32_t result = 0;
    const int32_t status = call(&result);
    // Traced before check(), so a failing call is logged too, with the driver's message.
    if (Trace::writer())
        trace(m_api, m_instance, method, arguments(), status, result);
    check(status);
    return result;
}

qint32 TOrvoAppraise::Connect(const QString& serverAddress, qint32 serverPort, qint32 devId)
{
    return invoke(
        "Connect",
        [&](int32_t* result) {
            // The temporary UTF-8 array lives to the end of the full expression, which covers the
            // driver call, so the pointer is valid for that call only.
            return m_api->connect(m_instance, serverAddress.toUtf8().constData(), serverPort, devId, result);
        },
        [&] {
            return QJsonArray{serverAddress, serverPort, devId};
        });
}

qint32 TOrvoAppraise::Login(const QString& loginName, const QString& password)
{
    // Declared outside the lambdas so the bytes outlive the driver call and are zeroed when Login
    // returns, whether it returns or throws.
    const WipedUtf8 secret(password);
    // The password stays out of the trace.
    return invoke(
        "Login",
        [&](int32_t* result) {
            return m_api->login(m_instance, loginName.toUtf8().constData(), secret.c_str(), result);
        },
        [&] { return QJsonArray{loginName}; });
}

qint32 TOrvoAppraise::Logout()
{
    return invoke(
        "Logout", [&](int32_t* result) { return m_api->logout(m_instance, result); }, [] { return QJsonArray{}; });
}

qint32 TOrvoAppraise::Appraise(qint32 arg)
{
    return invoke(
        "Appraise", [&](int32_t* result) { return m_api->appraise(m_instance, arg, result); },
        [&] { return QJsonArray{arg}; });
}

qint32 TOrvoAppraise::Pause(qint32 arg)
{
    return invoke(
        "Pause", [&](int32_t* result) { return m_api->pause(m_instance, arg, result); },
        [&] { return QJsonArray{arg}; });
}

qint32 TOrvoAppraise::Resume()
{
    return invoke(
        "Resume", [&](int32_t* result) { return m_api->resume(m_instance, result); }, [] { return QJsonArray{}; });
}

qint32 TOrvoAppraise::Welcome(qint32 arg)
{
    return invoke(
        "Welcome", [&](int32_t* result) { return m_api->welcome(m_instance, arg, result); },
        [&] { return QJsonArray{arg}; });
}

qint32 TOrvoAppraise::Appraise(qint32 arg, const QString& caseId)
{
    // Falls back to the version 1 call, traced under the same name, so an empty case or a version
    // 1 driver drops the case without an error.
    if (caseId.isEmpty() || !HasVersion2())
        return Appraise(arg);
    return invoke(
        "Appraise",
        [&](int32_t* result) { return m_api->appraise_case(m_instance, arg, caseId.toUtf8().constData(), result); },
        [&] {
            return QJsonArray{arg, caseId};
        });
}

qint32 TOrvoAppraise::Notice(qint32 mode, const QString& text, qint32 expireSeconds)
{
    // A zero or negative expiry, or a version 1 driver, sends the notice through the call without
    // an expiry.
    if (expireSeconds <= 0 || !HasVersion2())
        return Notice(mode, text);
    return invoke(
        "Notice",
        [&](int32_t* result) {
            return m_api->notice_expiring(m_instance, mode, text.toUtf8().constData(), expireSeconds, result);
        },
        [&] {
            return QJsonArray{mode, text, expireSeconds};
        });
}

bool TOrvoAppraise::HasVersion2() const
{
    return HasDriverApiV2(m_api);
}

qint32 TOrvoAppraise::PairDevice(const QString& serverAddress, qint32 serverPort, qint32 devId, const QString& code)
{
    // Refused before any driver call, with VE_E_NOTIMPL as the status and the table's abi_version
    // in the message.
    if (!HasVersion2())
        throw EOleError(QStringLiteral("评价器驱动不支持配对（驱动接口版本 %1）").arg(m_api->abi_version),
                        VE_E_NOTIMPL);
    const WipedUtf8 secret(code);
    // The code stays out of the trace.
    return invoke(
        "PairDevice",
        [&](int32_t* result) {
            return m_api->pair_device(m_instance, serverAddress.toUtf8().constData(), serverPort, devId, secret.c_str(),
                                      result);
        },
        [&] {
            return QJsonArray{serverAddress, serverPort, devId};
        });
}

qint32 TOrvoAppraise::Notice(qint32 mode, const QString& text)
{
    return invoke(
        "Notice", [&](int32_t* result) { return m_api->notice(m_instance, mode, text.toUtf8().constData(), result); },
        [&] {
            return QJsonArray{mode, text};
        });
}

QString LastErrorText(TOrvoAppraise& control)
{
    // LastError() throws EOleError when the read fails or the kind is unknown, so this can throw
    // too.
    return VariantText(control.LastError());
}

QString VariantText(const OleVariant& value)
{
    if (auto text = std::get_if<QString>(&value))
        return *text;
    if (auto number = std::get_if<qint32>(&value))
        return QString::number(*number);
    // A Null LastError means the device did not answer in time, which the operator is told in
    // words rather than with a failed conversion of Null to text.
    return kNoAnswerText;
}
