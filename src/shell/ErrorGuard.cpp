/*
 * Turns any exception into error-box text and keeps exceptions from escaping: the text helpers
 * rethrow the exception_ptr to look inside it, and Guarded passes whatever f throws to
 * ShowDefaultErrorBox.
 */
#include "ErrorGuard.h"

#include "Notify.h"
#include "common/AppError.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

QString DefaultErrorBoxText(const QString& message)
{
    // For example "Disk full" ends in 'l', which sorts after '.', and becomes "Disk full.";
    // "Saved." and "Stop!" end in '.' and '!', which do not, and stay as they are.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

QString ExceptionMessage(std::exception_ptr error)
{
    try {
        // The first matching handler wins, so AppError's message is taken before what().
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown exception");
    }
}

QString ExceptionClassName(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (...) {
        // Also an exception of no class of ours, or none derived from std::exception.
        const std::type_info* type = abi::__cxa_current_exception_type();
        if (!type)
            return QStringLiteral("Exception");
        int status = 0;
        const std::unique_ptr<char, decltype(&std::free)> name(
            abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
        return QString::fromLatin1(status == 0 && name ? name.get() : type->name());
    }
}

QString ApplicationErrorText(std::exception_ptr error)
{
    return QStringLiteral("Exception %1 in module vantrel.\n").arg(ExceptionClassName(error)) +
           ExceptionMessage(error) + QStringLiteral("\n\n评价器控件无法创建，请检查评价器驱动是否已正确安装。");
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
