#pragma once

#include <QString>

// Operator notifications. There is no log: these are the only way the program tells the
// operator anything. The GUI installs the real Notifier; tests install a recording one.
enum MessageBoxFlags : int
{
    MB_OK = 0x00,
    MB_ICONERROR = 0x10,
    MB_ICONINFORMATION = 0x40,
};

class Notifier
{
public:
    virtual ~Notifier() = default;
    // Already past the "null" and empty-text rules of ShowTip: text is non-empty and not "null".
    virtual void showBalloon(const QString& title, const QString& text) = 0;
    // Removes a balloon still on show.
    virtual void hideBalloon() = 0;
    virtual void messageBox(const QString& caption, const QString& text, int flags) = 0;
};

// The program's title: caption of every message box and balloon.
inline const QString kAppTitle = QStringLiteral("Vantrel");

// Installs the notifier used by the functions below; nullptr drops notifications.
void SetNotifier(Notifier* notifier);
Notifier* CurrentNotifier();

void ShowTip(const QString& text);
void ShowMessageBox(const QString& text, int flags);
void ShowError(const QString& text);
