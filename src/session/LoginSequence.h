#pragma once

#include "service/ClientInterface.h"

#include <QImage>
#include <QString>

#include <functional>
#include <optional>

class HeadPhotoClient;
class TIniOpt;
class TOrvoAppraise;

// A staff member's login at this terminal, in the order the terminal runs it: the staff service
// checks the login name and password and hands out the staff record, the photo is fetched (its
// failure is only reported), then the device puts the staff member on duty. The panel shows what
// each step brings, diagnostics print it, and the control channel's status reads the record of
// the staff member on duty from here.
class LoginSequence
{
public:
    // The staff service's description, at the communication server's address and port.
    static QString serviceAddress(const TIniOpt& settings);

    // What the sequence hands to the side that shows it, as each step ends.
    struct Shown
    {
        std::function<void(const Staff&)> staff;
        std::function<void(const QImage&)> photo;
        // The reason, for a log; the operator sees LoginTexts::PhotoFailed.
        std::function<void(const QString& reason)> photoFailed;
    };

    LoginSequence(const TIniOpt& settings, HeadPhotoClient& photos);

    // The first step: the record, or nothing when the service knows no such staff member with
    // that password. A new proxy per attempt, released at the end of the exchange on every path.
    // Throws with the text to show when the exchange fails.
    std::optional<Staff> askService(const QString& loginName, const QString& password) const;
    // The second step. Throws with the reason when no usable photo arrives.
    QImage fetchPhoto(const Staff& staff) const;
    // The third step. Throws AppError with LastError's text when the device refuses.
    static void putOnDuty(TOrvoAppraise& device, const QString& loginName, const QString& password);

    // The whole sequence: true when both the staff service and the device accepted the login,
    // false when the service returned no staff; throws with the text to show otherwise. The
    // staff member is on duty from a true on.
    bool run(TOrvoAppraise& device, const QString& loginName, const QString& password, const Shown& shown);

    // The staff member on duty after the last successful run, and the name that logged in.
    const std::optional<Staff>& onDuty() const { return m_onDuty; }
    const QString& loginName() const { return m_loginName; }

private:
    const TIniOpt& m_settings;
    HeadPhotoClient& m_photos;
    std::optional<Staff> m_onDuty;
    QString m_loginName;
};
