#pragma once

#include "shell/Notify.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>

#include <memory>

class QLabel;
class QSystemTrayIcon;
class QTimer;

// A balloon of our own, for desktops without a system tray: nothing the operator must read
// may vanish with the tray. Shown beside the panel, or at the bottom right of the screen.
class BalloonWindow : public QWidget
{
    Q_OBJECT
public:
    BalloonWindow();
    void showBalloon(const QString& title, const QString& text, QWidget* anchor, int msecs);
    QString text() const;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QLabel* m_title;
    QLabel* m_text;
    QTimer* m_hideTimer;
};

// Notifications through the tray icon: balloons on the tray where one exists, our own balloon
// window otherwise; message boxes as modal application boxes.
class TrayNotifier : public Notifier
{
public:
    TrayNotifier(QSystemTrayIcon* tray, QWidget* anchor);
    ~TrayNotifier() override;

    void showBalloon(const QString& title, const QString& text) override;
    void hideBalloon() override;
    void messageBox(const QString& caption, const QString& text, int flags) override;

    static constexpr int kBalloonMsecs = 10000;
    // How long a balloon waits for the tray to dock the icon before it shows all the same.
    static constexpr int kDockWaitMsecs = 3000;

private:
    bool trayUsable() const;
    bool iconDocked() const;
    void showOwnBalloon(const QString& title, const QString& text);
    void showPending();

    QPointer<QSystemTrayIcon> m_tray;
    QPointer<QWidget> m_anchor;
    BalloonWindow* m_balloon = nullptr;
    // A balloon that came before the tray had docked the icon (just after start).
    std::unique_ptr<QTimer> m_dockWait;
    QElapsedTimer m_pendingSince;
    QString m_pendingTitle;
    QString m_pendingText;
};
