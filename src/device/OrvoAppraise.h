#pragma once

#include "ControlErrors.h"
#include "VantrelEvaluator.h"

#include <QString>
#include <memory>
#include <optional>
#include <variant>

// LastError as the control hands it out: Null, text or integer.
using OleVariant = std::variant<std::monostate, QString, qint32>;

class DriverLibrary;

// The evaluator control, orvoApp on the main panel: the eight methods and three properties of
// the original control. Each method returns the control result (0 success). A failing status
// throws EOleError with the driver's description.
class TOrvoAppraise
{
public:
    // Loads the driver (see DriverLibrary::load) and creates one instance.
    // Throws EControlNotCreatable or EIntfCastError.
    static std::unique_ptr<TOrvoAppraise> Create();

    // Wraps a function table that is already at hand (a driver linked in, or a test's fake).
    // library keeps a loaded driver alive for the life of the control; may be null.
    TOrvoAppraise(const VantrelEvaluatorApi* api, std::shared_ptr<DriverLibrary> library = {});
    ~TOrvoAppraise();
    TOrvoAppraise(const TOrvoAppraise&) = delete;
    TOrvoAppraise& operator=(const TOrvoAppraise&) = delete;

    void SetTimeout(qint32 value);        // property 300
    void SetWaitAppTimeOut(qint32 value); // property 302
    OleVariant LastError();               // property 301

    qint32 Connect(const QString& serverAddress, qint32 serverPort, qint32 devId);
    qint32 Login(const QString& loginName, const QString& password);
    qint32 Logout();
    qint32 Appraise(qint32 arg);
    qint32 Pause(qint32 arg);
    qint32 Resume();
    qint32 Welcome(qint32 arg);
    qint32 Notice(qint32 mode, const QString& text);

    // Version 2 of the driver interface; with a version 1 driver these are the calls above, the
    // case and the expiry left out.
    bool HasVersion2() const;
    qint32 Appraise(qint32 arg, const QString& caseId);
    // expireSeconds 0: no end of its own.
    qint32 Notice(qint32 mode, const QString& text, qint32 expireSeconds);
    // Pairs the terminal with its device by the site's one-time code. Throws EOleError with a
    // version 1 driver, which cannot pair.
    qint32 PairDevice(const QString& serverAddress, qint32 serverPort, qint32 devId, const QString& code);

private:
    void check(int32_t status);
    // One driver method: call(&result) runs it; arguments() builds the trace's list, only while
    // tracing is on. A failing status becomes an EOleError.
    template <typename Call, typename Arguments> qint32 invoke(const char* method, Call call, Arguments arguments);

    const VantrelEvaluatorApi* m_api;
    std::shared_ptr<DriverLibrary> m_library;
    VeInstance* m_instance = nullptr;
};

// The text of LastError for the operator: a number becomes its decimal text; a Null LastError
// (the device did not answer in time) becomes kNoAnswerText. Every caller that reports a
// failed control result uses this.
inline const QString kNoAnswerText = QStringLiteral("设备响应超时");
QString LastErrorText(TOrvoAppraise& control);
// The same rule for a value already read.
QString VariantText(const OleVariant& value);
inline bool IsNull(const OleVariant& value)
{
    return std::holds_alternative<std::monostate>(value);
}
