#include "OrvoAppraise.h"
// placeholder
class DriverLibrary {};
std::unique_ptr<TOrvoAppraise> TOrvoAppraise::Create() { throw EControlNotCreatable(QStringLiteral("not built yet")); }
TOrvoAppraise::TOrvoAppraise(const VantrelEvaluatorApi* api, std::shared_ptr<DriverLibrary> library) : m_api(api), m_library(std::move(library)) {}
TOrvoAppraise::~TOrvoAppraise() = default;
void TOrvoAppraise::SetTimeout(qint32) {}
void TOrvoAppraise::SetWaitAppTimeOut(qint32) {}
OleVariant TOrvoAppraise::LastError() { return {}; }
qint32 TOrvoAppraise::Connect(const QString&, qint32, qint32) { return 0; }
qint32 TOrvoAppraise::Login(const QString&, const QString&) { return 0; }
qint32 TOrvoAppraise::Logout() { return 0; }
qint32 TOrvoAppraise::Appraise(qint32) { return 0; }
qint32 TOrvoAppraise::Pause(qint32) { return 0; }
qint32 TOrvoAppraise::Resume() { return 0; }
qint32 TOrvoAppraise::Welcome(qint32) { return 0; }
qint32 TOrvoAppraise::Notice(qint32, const QString&) { return 0; }
void TOrvoAppraise::check(int32_t) {}
QString LastErrorText(TOrvoAppraise& control) { return VariantText(control.LastError()); }
QString VariantText(const OleVariant& value)
{
    if (auto s = std::get_if<QString>(&value)) return *s;
    if (auto i = std::get_if<qint32>(&value)) return QString::number(*i);
    return kNoAnswerText;
}
