#pragma once

#include "InvokeRegistry.h"
#include "SoapEnvelope.h"

#include <QByteArray>
#include <QString>

#include <memory>

class HttpTransport;
class WsdlDescription;

// The SOAP proxy with its HTTP transport. In description mode (WSDLLocation set) it loads the
// description at its first call and keeps it for its life; in URL mode it posts to URL.
class THTTPRIO
{
public:
    static constexpr int DefaultConnectTimeoutMs = 10'000;
    // One call, from the description and its imports to the last byte of the reply.
    static constexpr int DefaultTimeoutMs = 30'000;
    static constexpr qsizetype MaxBodyBytes = 4 * 1024 * 1024;

    THTTPRIO();
    ~THTTPRIO();
    THTTPRIO(const THTTPRIO&) = delete;
    THTTPRIO& operator=(const THTTPRIO&) = delete;

    void setWSDLLocation(const QString& location);
    const QString& WSDLLocation() const { return m_wsdlLocation; }
    void setService(const QString& service) { m_service = service; }
    const QString& Service() const { return m_service; }
    void setPort(const QString& port) { m_port = port; }
    const QString& Port() const { return m_port; }
    // Throws AppError "Invalid url ..." for a scheme other than http or https.
    void setURL(const QString& url);
    const QString& URL() const { return m_url; }
    // Content-Type with charset="utf-8".
    void setUseUTF8InHeader(bool on) { m_useUtf8InHeader = on; }

    // Bounds of every call: the connect of each exchange, and the whole call from the first
    // connect to the last byte, the description and every import it loads included.
    void setTimeouts(int connectMs, int totalMs);

    // Applies a contract's registration: body namespace, SOAPAction pattern, style.
    void bindInterface(const InvokeRegistry::Interface& contract);

    // The description at WSDLLocation, loaded now as one call unless this proxy holds it already
    // (for the diagnostics, which show the endpoint and SOAPAction it names). Throws AppError.
    const WsdlDescription& Description();

    // One call: the reply body of a 2xx or 500 reply with an acceptable content type.
    QByteArray Invoke(const QString& operation, const SoapEnvelope::Parameters& parameters);

    static void checkScheme(const QString& url);

private:
    // The description at the caller's address: an http or https URL, or else a local file.
    QByteArray readDescription(const QString& address);
    // A document over http or https only: every import.
    QByteArray httpGet(const QString& address);
    // The description within the call under way.
    const WsdlDescription& loadDescription();

    QString m_wsdlLocation;
    QString m_service;
    QString m_port;
    QString m_url;
    bool m_useUtf8InHeader = false;
    int m_callTimeoutMs = DefaultTimeoutMs;
    InvokeRegistry::Interface m_contract;
    std::unique_ptr<HttpTransport> m_transport;
    std::shared_ptr<const WsdlDescription> m_description;
};
