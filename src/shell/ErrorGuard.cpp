#include "ErrorGuard.h"

#include "Notify.h"
#include "common/AppError.h"

QString DefaultErrorBoxText(const QString& message)
{
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

QString ExceptionMessage(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown exception");
    }
}

void ShowDefaultErrorBox(std::exception_ptr error)
{
    ShowMessageBox(DefaultErrorBoxText(ExceptionMessage(error)), MB_ICONERROR);
}

bool Guarded(const std::function<void()>& f)
{
    try {
        f();
        return true;
    } catch (...) {
        ShowDefaultErrorBox(std::current_exception());
        return false;
    }
}
