#include "Notify.h"

#include "Trace.h"

#include "common/GbkText.h"

namespace {
Notifier* g_notifier = nullptr;
// Limits of the tray balloon, counted in bytes of the GBK form.
constexpr int kBalloonTextBytes = 255;
constexpr int kBalloonTitleBytes = 63;
} // namespace

void SetNotifier(Notifier* notifier)
{
    g_notifier = notifier;
}

Notifier* CurrentNotifier()
{
    return g_notifier;
}

void ShowTip(const QString& text)
{
    if (Trace* trace = Trace::writer())
        trace->notification(QStringLiteral("ShowTip"), text, std::nullopt,
                            g_notifier && !text.isEmpty() && text != QLatin1String("null"));
    // "null" is the text of a Null variant, never a message for the operator.
    if (text == QLatin1String("null") || !g_notifier)
        return;
    g_notifier->hideBalloon();
    if (text.isEmpty())
        return;
    g_notifier->showBalloon(GbkText::cutToGbkBytes(kAppTitle, kBalloonTitleBytes),
                            GbkText::cutToGbkBytes(text, kBalloonTextBytes));
}

void ShowMessageBox(const QString& text, int flags)
{
    if (Trace* trace = Trace::writer())
        trace->notification(QStringLiteral("ShowMessageBox"), text, flags, g_notifier != nullptr);
    if (g_notifier)
        g_notifier->messageBox(kAppTitle, text, flags);
}

void ShowError(const QString& text)
{
    ShowMessageBox(text, MB_ICONERROR);
}
