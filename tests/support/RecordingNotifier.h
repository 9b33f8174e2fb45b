/*
 * Installs itself as the current notifier while it lives, recording balloon texts, message-box
 * texts, captions and flags, and counting hides. The destructor reinstates the notifier that was
 * current at construction, so nested instances must end in reverse order.
 */
#pragma once

#include "shell/Notify.h"

#include <QStringList>

// Records notifications instead of showing them; installed for the life of the object.
class RecordingNotifier : public Notifier
{
public:
    RecordingNotifier() : m_previous(CurrentNotifier()) { SetNotifier(this); }
    ~RecordingNotifier() override { SetNotifier(m_previous); }

    void showBalloon(const QString&, const QString& text) override { balloons << text; }
    void hideBalloon() override { ++hides; }
    void messageBox(const QString& caption, const QString& text, int flags) override
    {
        boxes << text;
        captions << caption;
        boxFlags << flags;
    }

    QStringList balloons;
    QStringList boxes;
    QStringList captions;
    QList<int> boxFlags;
    int hides = 0;

private:
    Notifier* m_previous;
};
