#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

// The staff web service: its contract, the record it returns, and the factory of proxies.

// The target namespace of the service, as ASP.NET publishes an .asmx service by default.
inline const QString ServiceNamespace = QStringLiteral("http://tempuri.org/");
// The simulator's default address on this machine.
inline const QString DefaultServiceHost = QStringLiteral("127.0.0.1:60002");

inline const QString ServiceName = QStringLiteral("ClientInterface");
inline const QString PortName = QStringLiteral("ClientInterfaceSoap");
inline const QString DefaultSoapAction = ServiceNamespace + QStringLiteral("%operationName%");
inline const QString DefaultWsdlAddress =
    QStringLiteral("http://") + DefaultServiceHost + QStringLiteral("/api/ClientInterface.asmx?WSDL");
inline const QString DefaultEndpointAddress =
    QStringLiteral("http://") + DefaultServiceHost + QStringLiteral("/api/ClientInterface.asmx");

// The staff record. A reply is matched against the fields in this order.
struct Staff
{
    qint32 id = 0;
    QString st_vCode, st_vName, st_vPassword, st_vSex, st_vPhone, st_vPhotoUrl, st_vInfo;
    qint32 st_iStarLevel = 0;
    QString st_vOrgCode, st_vDeptCode;
    qint32 st_iJobType = 0, st_iSysRole = 0;
    // The dateTime as received, after it passed the XML Schema check; absent when not sent.
    std::optional<QString> st_dAddTime;
    QString sDeptName, sJobType;
};

// Failures throw AppError (a SOAP fault: SoapFault, see SoapFault.h) with the text to show.
class ClientInterfaceSoap
{
public:
    virtual ~ClientInterfaceSoap() = default;
    virtual bool SendAction(qint32 DevID, const QString& CmdStr, const QString& CmdPack) = 0;
    // No record: the service knows no such staff member with that password.
    virtual std::unique_ptr<Staff> ClientLogin(qint32 DevID, const QString& UserID, const QString& UserPSW) = 0;
};

class THTTPRIO;

// UseWSDL true: Addr names the service description, fetched at the first call; false: Addr is
// the endpoint. Empty Addr: the default of the mode. A proxy passed in stays the caller's and
// must outlive the interface; without one, the interface owns a new proxy.
std::shared_ptr<ClientInterfaceSoap> GetClientInterfaceSoap(bool UseWSDL = false, const QString& Addr = {},
                                                            THTTPRIO* HTTPRIO = nullptr);

// Registers the contract and the record type; called once at start-up, before any proxy is made.
void RegisterClientInterface();

// Asked when a server or proxy answers 401 or 407. Returns false when the user cancels; the call
// then fails with "Operation aborted", as it does when no prompt is installed.
struct CredentialsRequest
{
    QString url;
    QString realm;
    bool proxy = false;
};
using CredentialsPrompt = std::function<bool(const CredentialsRequest&, QString& user, QString& password)>;
void SetCredentialsPrompt(CredentialsPrompt prompt);
