// The operator notifications and the default error box's text.
#include "RecordingNotifier.h"

#include "common/AppError.h"
#include "common/GbkText.h"
#include "device/OrvoAppraise.h"
#include "shell/ErrorGuard.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

TEST(ShowTip, NullEmptyAndLongTexts)
{
    struct Case
    {
        QString text;
        int hides;
        QStringList balloons;
    };
    const QString longText = QString(300, QLatin1Char('x'));
    const Case cases[] = {
        {QStringLiteral("null"), 0, {}},
        {QStringLiteral("nullx"), 1, {QStringLiteral("nullx")}},
        {QStringLiteral("NULL"), 1, {QStringLiteral("NULL")}},
        {QString(), 1, {}},
        {longText, 1, {longText.left(255)}},
        // 128 Chinese characters are 256 GBK bytes: the cut keeps 127 whole characters.
        {QString(128, QChar(0x4E2D)), 1, {QString(127, QChar(0x4E2D))}},
    };
    for (const Case& c : cases) {
        RecordingNotifier notes;
        ShowTip(c.text);
        EXPECT_EQ(c.hides, notes.hides) << c.text.left(10).toStdString();
        EXPECT_EQ(c.balloons, notes.balloons) << c.text.left(10).toStdString();
    }
}

TEST(ShowMessageBox, CaptionAndFlags)
{
    RecordingNotifier notes;
    ShowMessageBox(QStringLiteral("系统参数保存成功!重启软件后生效。"), MB_ICONINFORMATION);
    ShowError(QStringLiteral("用户名不能为空！   "));
    EXPECT_EQ((QStringList{QStringLiteral("Vantrel"), QStringLiteral("Vantrel")}), notes.captions);
    EXPECT_EQ((QList<int>{0x40, 0x10}), notes.boxFlags);
    EXPECT_EQ(QStringLiteral("用户名不能为空！   "), notes.boxes.value(1));
}

TEST(DefaultErrorBox, PeriodRule)
{
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("abc"), QStringLiteral("abc.")},
        {QStringLiteral("abc."), QStringLiteral("abc.")},
        {QStringLiteral("f(x)"), QStringLiteral("f(x)")},
        {QStringLiteral("ends "), QStringLiteral("ends ")},
        {QStringLiteral("error 42"), QStringLiteral("error 42.")},
        {QStringLiteral("设备响应超时"), QStringLiteral("设备响应超时.")},
        {QStringLiteral("path/"), QStringLiteral("path/.")},
        {QStringLiteral("wait,"), QStringLiteral("wait,")},
        {QString(), QString()},
    };
    for (const auto& [message, shown] : cases)
        EXPECT_EQ(shown, DefaultErrorBoxText(message)) << message.toStdString();
}

TEST(DefaultErrorBox, GuardShowsTheExceptionAndGoesOn)
{
    RecordingNotifier notes;
    EXPECT_FALSE(Guarded([] { throw AppError(QStringLiteral("Interface not supported")); }));
    EXPECT_FALSE(Guarded([] { throw std::runtime_error("plain"); }));
    EXPECT_TRUE(Guarded([] {}));
    EXPECT_EQ((QStringList{QStringLiteral("Interface not supported."), QStringLiteral("plain.")}), notes.boxes);
    EXPECT_EQ((QList<int>{MB_ICONERROR, MB_ICONERROR}), notes.boxFlags);
}

TEST(ApplicationError, NamesTheExceptionThatWasRaised)
{
    struct Case
    {
        std::exception_ptr error;
        QString head; // the text's first two lines
    };
    const Case cases[] = {
        {std::make_exception_ptr(EControlNotCreatable(QStringLiteral("找不到评价器驱动"))),
         QStringLiteral("Exception EControlNotCreatable in module vantrel.\n找不到评价器驱动")},
        {std::make_exception_ptr(EIntfCastError()),
         QStringLiteral("Exception EIntfCastError in module vantrel.\nInterface not supported")},
        {std::make_exception_ptr(std::bad_alloc()), QStringLiteral("Exception std::bad_alloc in module vantrel.\n")},
        {std::make_exception_ptr(42), QStringLiteral("Exception int in module vantrel.\nUnknown exception")},
    };
    for (const Case& c : cases) {
        const QString text = ApplicationErrorText(c.error);
        EXPECT_TRUE(text.startsWith(c.head)) << text.toStdString();
        EXPECT_TRUE(text.endsWith(QStringLiteral("评价器控件无法创建，请检查评价器驱动是否已正确安装。")));
    }
}

} // namespace
