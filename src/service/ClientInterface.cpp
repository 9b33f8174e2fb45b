/*
 * Client side of the staff service. RegisterClientInterface records the contract and the Staff
 * type in InvokeRegistry. GetClientInterfaceSoap then binds a THTTPRIO to that contract and wraps
 * it in a proxy. Each of the proxy's two methods makes one SOAP call by operation name, with its
 * arguments passed as text. Registration must come first; without it the factory throws
 * EIntfCastError.
 */
#include "ClientInterface.h"

#include "InvokeRegistry.h"
#include "SoapReply.h"
#include "THTTPRIO.h"

#include "common/AppError.h"

namespace {

// The key under which registration stores the contract and the factory looks it up; both must use
// this same name.
const QString kContractName = QStringLiteral("ClientInterfaceSoap");

class ClientInterfaceSoapProxy : public ClientInterfaceSoap
{
public:
    explicit ClientInterfaceSoapProxy(std::shared_ptr<THTTPRIO> rio) : m_rio(std::move(rio)) {}

    // A reply without a readable boolean gives false.
    bool SendAction(qint32 DevID, const QString& CmdStr, const QString& CmdPack) override
    {
        const QByteArray reply =
            m_rio->Invoke(QStringLiteral("SendAction"), {{QStringLiteral("DevID"), QString::number(DevID)},
                                                         {QStringLiteral("CmdStr"), CmdStr},
                                                         {QStringLiteral("CmdPack"), CmdPack}});
        return SoapReply::readBoolean(reply).value_or(false);
    }

    // The record as readStaff builds it from the reply, or null when the reply carries none.
    std::unique_ptr<Staff> ClientLogin(qint32 DevID, const QString& UserID, const QString& UserPSW) override
    {
        const QByteArray reply =
            m_rio->Invoke(QStringLiteral("ClientLogin"), {{QStringLiteral("DevID"), QString::number(DevID)},
                                                          {QStringLiteral("UserID"), UserID},
                                                          {QStringLiteral("UserPSW"), UserPSW}});
        return SoapReply::readStaff(reply);
    }

private:
    // Either owns the proxy or holds the caller's through a deleter that does nothing, as the
    // factory chose.
    std::shared_ptr<THTTPRIO> m_rio;
};

} // namespace

void RegisterClientInterface()
{
    InvokeRegistry& registry = InvokeRegistry::instance();
    registry.registerInterface(
        kContractName, InvokeRegistry::Interface{ServiceNamespace, QStringLiteral("utf-8"), DefaultSoapAction, true});
    registry.registerType(QStringLiteral("Staff"),
                          InvokeRegistry::RemotableType{QStringLiteral("Staff"), ServiceNamespace});
}

std::shared_ptr<ClientInterfaceSoap> GetClientInterfaceSoap(bool UseWSDL, const QString& Addr, THTTPRIO* HTTPRIO)
{
    // An empty Addr picks the mode's default: the description address ending in ?WSDL when
    // UseWSDL, the endpoint address otherwise.
    const QString address = Addr.isEmpty() ? (UseWSDL ? DefaultWsdlAddress : DefaultEndpointAddress) : Addr;
    // A proxy made here dies with the interface, or here when a step fails; one passed in stays the caller's.
    std::shared_ptr<THTTPRIO> rio =
        HTTPRIO ? std::shared_ptr<THTTPRIO>(HTTPRIO, [](THTTPRIO*) {}) : std::make_shared<THTTPRIO>();
    rio->setUseUTF8InHeader(true);
    const auto contract = InvokeRegistry::instance().interface(kContractName);
    if (!contract)
        throw EIntfCastError(QStringLiteral("Interface not supported: %1 is not registered").arg(kContractName));
    rio->bindInterface(*contract);
    // With a description, service and port select which binding in it to use; without one, the
    // address is the endpoint itself.
    if (UseWSDL) {
        rio->setWSDLLocation(address);
        rio->setService(ServiceName);
        rio->setPort(PortName);
    } else {
        rio->setURL(address);
    }
    return std::make_shared<ClientInterfaceSoapProxy>(std::move(rio));
}
