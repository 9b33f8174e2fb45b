#pragma once

#include "common/AppError.h"

#include <QByteArray>
#include <QString>

// A SOAP fault from the staff service. The message is the fault's faultstring; the code, actor
// and detail travel with it for whoever wants to look closer, but are not shown to the operator.
class SoapFault : public AppError
{
public:
    SoapFault(QString faultString, QString faultCode, QString faultActor, QByteArray detail)
        : AppError(std::move(faultString)), m_faultCode(std::move(faultCode)), m_faultActor(std::move(faultActor)),
          m_detail(std::move(detail))
    {
    }
    const QString& faultCode() const noexcept { return m_faultCode; }
    const QString& faultActor() const noexcept { return m_faultActor; }
    // The XML of the fault's detail element, empty when it has none.
    const QByteArray& detail() const noexcept { return m_detail; }

private:
    QString m_faultCode;
    QString m_faultActor;
    QByteArray m_detail;
};
