/*
 * Carries out a staff login in three steps, each of which can also be called alone. askService
 * asks the staff service for the staff record, fetchPhoto gets the head photo, and putOnDuty logs
 * the staff member in on the device. run chains the three steps and passes each result to the
 * optional Shown callbacks. It records the staff member and the login name only after the device
 * has accepted the login.
 */
#include "LoginSequence.h"

#include "common/AppError.h"
#include "device/OrvoAppraise.h"
#include "service/HeadPhotoClient.h"
#include "shell/ErrorGuard.h"
#include "shell/IniOptUnit.h"

QString LoginSequence::serviceAddress(const TIniOpt& settings)
{
    return QStringLiteral("http://") + settings.ServerIP + QLatin1Char(':') + QString::number(settings.ServerPort) +
           QStringLiteral("/API/ClientInterface.asmx?WSDL");
}

LoginSequence::LoginSequence(const TIniOpt& settings, HeadPhotoClient& photos) : m_settings(settings), m_photos(photos)
{
}

std::optional<Staff> LoginSequence::askService(const QString& loginName, const QString& password) const
{
    const std::shared_ptr<ClientInterfaceSoap> service = GetClientInterfaceSoap(true, serviceAddress(m_settings));
    const std::unique_ptr<Staff> staff = service->ClientLogin(m_settings.DevID, loginName, password);
    if (!staff)
        return std::nullopt;
    // The record is copied out of the unique_ptr, which then frees its own copy.
    return *staff;
}

QImage LoginSequence::fetchPhoto(const Staff& staff) const
{
    return m_photos.Fetch(staff.st_vPhotoUrl);
}

void LoginSequence::putOnDuty(TOrvoAppraise& device, const QString& loginName, const QString& password)
{
    if (device.Login(loginName, password) != 0)
        throw AppError(LastErrorText(device));
}

bool LoginSequence::run(TOrvoAppraise& device, const QString& loginName, const QString& password, const Shown& shown)
{
    const std::optional<Staff> staff = askService(loginName, password);
    if (!staff)
        return false;
    if (shown.staff)
        shown.staff(*staff);
    try {
        const QImage photo = fetchPhoto(*staff);
        if (shown.photo)
            shown.photo(photo);
    } catch (...) {
        if (shown.photoFailed)
            shown.photoFailed(ExceptionMessage(std::current_exception()));
    }
    // A device refusal throws from here, and m_onDuty and m_loginName then keep their earlier
    // values.
    putOnDuty(device, loginName, password);
    m_onDuty = staff;
    m_loginName = loginName;
    return true;
}
