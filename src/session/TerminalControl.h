#pragma once

#include "device/ServiceActions.h"
#include "shell/ControlChannel.h"
#include "shell/ControlServer.h"

#include <QJsonObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

struct Staff;

// The running terminal's side of the control channel: one terminal per user and display, the
// request of a second start to come to the front, and the commands of business systems, which
// run the very action entry points of the panel's buttons.
class TerminalControl
{
public:
    enum class Claim
    {
        Claimed,        // this process is the terminal; its socket listens
        AlreadyRunning, // another one runs and was asked to come to the front
        Unavailable,    // no private folder or socket: this terminal runs without the channel
    };

    // Tries to become the terminal of this user and display. message says what happened when
    // the result is not Claimed.
    Claim claim(QString* message);

    // The panel's service actions, and the busy timer it was given. Until then requests are
    // refused.
    void setActions(ServiceActions* actions, const OperTimer* busyTimer);
    // What a second start's request to come to the front does: the login dialog or the panel.
    void setBringToFront(std::function<void()> bringToFront);
    // The login gate was passed by loginName with this staff record; service actions are
    // accepted from now on.
    void setOnDuty(const QString& loginName, const Staff& staff);

    QJsonObject handle(const QJsonObject& request);

private:
    QJsonObject bringToFront();
    QJsonObject status() const;
    QJsonObject runAction(void (ServiceActions::*action)());
    QJsonObject notice(const QJsonObject& request);

    ControlChannel::Place m_place;
    ControlChannel::InstanceLock m_lock;
    std::optional<ControlServer> m_server;
    QPointer<ServiceActions> m_actions;
    const OperTimer* m_busyTimer = nullptr;
    std::function<void()> m_bringToFront;
    bool m_onDuty = false;
    QString m_loginName;
    QString m_workNo, m_name, m_department;
    // The choice a control command hands to the notice action in place of the dialog.
    std::optional<NoticeChoice> m_pendingNotice;
};
