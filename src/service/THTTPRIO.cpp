/*
 * Implements a SOAP proxy that sends one HTTP POST per call through a transport it owns. Invoke
 * first starts a single time bound for the call. When a description location is set, Invoke loads
 * the description through loadDescription, which fetches the first document with readDescription
 * and every import with httpGet, and takes the endpoint, SOAPAction and body namespace from it.
 * Without a description location, Invoke posts to the URL with the bound contract's namespace and
 * action. The parsed description stays in m_description until setWSDLLocation changes the
 * location. Every reply passes checkStatus before its body is returned.
 */
#include "THTTPRIO.h"

#include "HttpTransport.h"
#include "WsdlDescription.h"

#include "common/AppError.h"
#include "shell/Trace.h"

#include <QFile>

#include <QUrl>
#include <cstring>

namespace {

QString quoted(const QString& action)
{
    // An empty action gives the two characters `""`, which is what httpGet sends.
    return QStringLiteral("\"%1\"").arg(action);
}

bool isHttpAddress(const QString& address)
{
    return address.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           address.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// The reason phrase when the server sent none.
QString standardStatusText(long status)
{
    // Only these codes have a fallback text; any other code gives empty text, so the message
    // starts with " (status)".
    switch (status) {
    case 301:
        return QStringLiteral("Moved Permanently");
    case 302:
        return QStringLiteral("Found");
    case 304:
        return QStringLiteral("Not Modified");
    case 400:
        return QStringLiteral("Bad Request");
    case 401:
        return QStringLiteral("Unauthorized");
    case 403:
        return QStringLiteral("Forbidden");
    case 404:
        return QStringLiteral("Not Found");
    case 405:
        return QStringLiteral("Method Not Allowed");
    case 407:
        return QStringLiteral("Proxy Authentication Required");
    case 502:
        return QStringLiteral("Bad Gateway");
    case 503:
        return QStringLiteral("Service Unavailable");
    default:
        return QString();
    }
}

void checkStatus(const HttpTransport::Reply& reply, const QString& url)
{
    // A status below 300 passes, and so does 500, because a SOAP 1.1 fault arrives with status 500
    // and its body must still reach the reader. For example, a 404 with no reason phrase throws
    // "Not Found (404) - 'url'".
    if (reply.status < 300 || reply.status == 500)
        return;
    const QString text = reply.statusText.isEmpty() ? standardStatusText(reply.status) : reply.statusText;
    // One pass over the pattern: a reason phrase is the server's text and may hold "%2" itself.
    throw AppError(QStringLiteral("%1 (%2) - '%3'").arg(text, QString::number(reply.status), Trace::safeUrl(url)));
}

} // namespace

// Every exchange this proxy makes shares these defaults and the body limit: the description, its
// imports and each reply.
THTTPRIO::THTTPRIO() : m_transport(std::make_unique<HttpTransport>())
{
    m_transport->setTimeouts(DefaultConnectTimeoutMs, DefaultTimeoutMs);
    m_transport->setMaxBodyBytes(MaxBodyBytes);
}

THTTPRIO::~THTTPRIO() = default;

void THTTPRIO::setWSDLLocation(const QString& location)
{
    // Only a different location drops the cached description, so setting the same location again
    // keeps it for the next call.
    if (location != m_wsdlLocation)
        m_description.reset();
    m_wsdlLocation = location;
}

void THTTPRIO::checkScheme(const QString& url)
{
    const QString scheme = QUrl(url.trimmed()).scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        throw AppError(
            QStringLiteral("Invalid url '%1' - only supports 'http' and 'https' schemes").arg(Trace::safeUrl(url)));
}

void THTTPRIO::setURL(const QString& url)
{
    checkScheme(url);
    m_url = url;
}

void THTTPRIO::setTimeouts(int connectMs, int totalMs)
{
    m_transport->setTimeouts(connectMs, totalMs);
    // The total bound is also kept, because it is passed to startCall at the start of each call.
    m_callTimeoutMs = totalMs;
}

void THTTPRIO::bindInterface(const InvokeRegistry::Interface& contract)
{
    m_contract = contract;
}

QByteArray THTTPRIO::readDescription(const QString& address)
{
    if (isHttpAddress(address))
        return httpGet(address);
    // Only the caller's own address is read as a file. The size is not trusted: a device or a pipe
    // reports none and would be read without end.
    QFile file(address);
    if (!file.open(QIODevice::ReadOnly))
        throw AppError(file.errorString());
    // Reading one byte past the limit tells a file of exactly MaxBodyBytes apart from a larger
    // one: a file of 4 MiB plus one byte yields 4 MiB plus one bytes and is refused.
    QByteArray bytes = file.read(MaxBodyBytes + 1);
    if (bytes.size() > MaxBodyBytes)
        throw AppError(QStringLiteral("The file is larger than %1 bytes").arg(MaxBodyBytes));
    return bytes;
}

QByteArray THTTPRIO::httpGet(const QString& address)
{
    // Imports come here and never reach a file, whatever their text looks like.
    if (!isHttpAddress(address))
        throw AppError(
            QStringLiteral("Invalid url '%1' - only supports 'http' and 'https' schemes").arg(Trace::safeUrl(address)));
    HttpTransport::Request request;
    request.url = address;
    request.soapAction = quoted(QString());
    request.headers = {"Accept: */*", "Cache-Control: no-cache", "Pragma: no-cache"};
    const HttpTransport::Reply reply = m_transport->perform(request);
    checkStatus(reply, address);
    return reply.body;
}

const WsdlDescription& THTTPRIO::Description()
{
    // A bound is started only when a load is needed; a cached description is returned without
    // touching the transport.
    if (!m_description)
        m_transport->startCall(m_callTimeoutMs);
    return loadDescription();
}

const WsdlDescription& THTTPRIO::loadDescription()
{
    // Calls no startCall itself: the caller must already have started the call's bound. loadShared
    // may return the same shared description that another load produced.
    if (!m_description)
        m_description = WsdlDescription::loadShared(
            m_wsdlLocation.trimmed(), [this](const QString& a) { return readDescription(a); },
            [this](const QString& a) { return httpGet(a); });
    return *m_description;
}

QByteArray THTTPRIO::Invoke(const QString& operation, const SoapEnvelope::Parameters& parameters)
{
    // One bound for the whole call: a description that imports document after document cannot
    // hold the caller longer than a single exchange could.
    m_transport->startCall(m_callTimeoutMs);
    QString endpoint = m_url;
    QString bodyNamespace = m_contract.nameSpace;
    std::optional<QString> action;
    // An empty location means URL mode: the endpoint, namespace and action then come only from
    // m_url and the contract.
    if (!m_wsdlLocation.isEmpty()) {
        const WsdlDescription& description = loadDescription();
        // A description without a soap:body namespace for this operation falls back to the
        // contract's namespace.
        bodyNamespace = description.bodyNamespace(m_service, m_port, operation).value_or(m_contract.nameSpace);
        const auto found = description.endpoint(m_service, m_port);
        if (!found)
            throw AppError(
                QStringLiteral("Unable to retrieve the URL endpoint for Service/Port '%1'/'%2' from WSDL '%3'")
                    .arg(m_service, m_port, Trace::safeUrl(m_wsdlLocation.trimmed())));
        endpoint = *found;
        // No value here makes the registry's pattern for the contract supply the action below.
        action = description.soapAction(m_service, m_port, operation);
    }
    // An endpoint named by the description is checked too, so a description cannot direct the POST
    // to a scheme other than http or https.
    checkScheme(endpoint);
    const QString soapAction = quoted(action.value_or(InvokeRegistry::soapAction(m_contract, operation)));

    HttpTransport::Request request;
    request.post = true;
    request.url = endpoint;
    request.soapAction = soapAction;
    // The envelope holds the password: its only buffer is zeroed when the call ends, however it ends.
    request.body = SoapEnvelope::writeRequest(bodyNamespace, operation, parameters);
    // The destructor runs on every exit, including an exception from perform. It zeroes only when
    // this array is the buffer's sole owner, because on a shared buffer data() would detach and
    // zero a fresh copy instead.
    struct Wipe
    {
        QByteArray& bytes;
        ~Wipe()
        {
            if (!bytes.isEmpty() && bytes.isDetached())
                explicit_bzero(bytes.data(), size_t(bytes.size()));
        }
    } wipeBody{request.body};
    // libcurl would add "Accept: */*" and "Expect: 100-continue" of its own; the empty values drop them.
    request.headers = {"SOAPAction: " + soapAction.toUtf8(),
                       m_useUtf8InHeader ? QByteArray("Content-Type: text/xml; charset=\"utf-8\"")
                                         : QByteArray("Content-Type: text/xml"),
                       "Accept:", "Expect:"};
    const HttpTransport::Reply reply = m_transport->perform(request);
    checkStatus(reply, endpoint);
    // A reply without a Content-Type is accepted; only a trimmed value equal to one of these two
    // types is refused.
    if (reply.contentType) {
        const QString type = reply.contentType->trimmed();
        if (type.compare(u"text/plain", Qt::CaseInsensitive) == 0 ||
            type.compare(u"text/html", Qt::CaseInsensitive) == 0)
            throw AppError(
                QStringLiteral("Received content of invalid Content-Type setting: %1 - SOAP expects \"text/xml\"")
                    .arg(*reply.contentType));
    }
    return reply.body;
}
