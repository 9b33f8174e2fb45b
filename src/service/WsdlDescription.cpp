/*
 * Loads a WSDL 1.1 description as a list of parsed documents, following wsdl:import elements
 * recursively, and answers lookups by walking service, port, binding and operation across all of
 * those documents. fetchChecked wraps every fetch failure, and an empty body, into one load error
 * that names the address, while OperationAborted passes through unchanged. loadShared keeps the
 * last single-document description in a process-wide slot guarded by a mutex, and reuses it when
 * the same address yields identical bytes. The lookups return no value instead of throwing when an
 * element is absent.
 */
#include "WsdlDescription.h"

#include "HttpTransport.h"

#include "common/AppError.h"
#include "shell/Trace.h"

#include <QUrl>

#include <mutex>

namespace {

// Elements count as WSDL only in this namespace, whatever prefix the document gives it.
const char* const kWsdlNs = "http://schemas.xmlsoap.org/wsdl/";
const char* const kSoapBindingNs = "http://schemas.xmlsoap.org/wsdl/soap/";
using Node = XmlDocument::Node;

AppError loadError(const QString& address, const QString& inner)
{
    return AppError(
        QStringLiteral("Unable to load WSDL File/Location: %1.  Error [%2]").arg(Trace::safeUrl(address), inner));
}

QByteArray fetchChecked(const QString& address, const WsdlDescription::Fetch& fetch)
{
    QByteArray bytes;
    try {
        // The fetch runs outside any lock or cache, so each load reaches the network or file
        // again.
        bytes = fetch(address);
    } catch (const OperationAborted&) {
        // Rethrown before the AppError handler, so a cancelled call is not reported as a load
        // failure.
        throw;
    } catch (const AppError& e) {
        throw loadError(address, e.message());
    }
    // An empty body is a failure too, so the parser never sees zero bytes.
    if (bytes.isEmpty())
        throw loadError(address, QStringLiteral("Empty document"));
    return bytes;
}

// Looks only at direct children that match both the local name and the WSDL namespace.
std::vector<Node> wsdlChildren(Node parent, const char* localName)
{
    std::vector<Node> out;
    for (Node child : XmlDocument::childElements(parent)) {
        if (XmlDocument::hasLocalName(child, localName) && XmlDocument::inNamespace(child, kWsdlNs))
            out.push_back(child);
    }
    return out;
}

bool named(Node node, const QString& name)
{
    // An element without a name attribute yields no value, which never equals the name, so it
    // never matches, not even an empty name.
    return XmlDocument::attribute(node, "name") == name;
}

} // namespace

std::unique_ptr<WsdlDescription> WsdlDescription::load(const QString& address, const Fetch& fetchFirst,
                                                       const Fetch& fetchImport)
{
    return std::make_unique<WsdlDescription>(address, fetchChecked(address, fetchFirst), fetchImport);
}

std::shared_ptr<const WsdlDescription> WsdlDescription::loadShared(const QString& address, const Fetch& fetchFirst,
                                                                   const Fetch& fetchImport)
{
    struct Last
    {
        std::mutex mutex;
        QString address;
        QByteArray bytes;
        std::shared_ptr<const WsdlDescription> description;
    };
    // One slot for the whole process, shared by every proxy. The mutex guards only the comparison
    // and the store, and the parse happens outside it.
    static Last last;

    QByteArray bytes = fetchChecked(address, fetchFirst);
    {
        std::lock_guard lock(last.mutex);
        // Only the bytes fetched a moment ago are compared, so a changed document at the same
        // address is parsed anew.
        if (last.description && last.address == address && last.bytes == bytes)
            return last.description;
    }
    auto description = std::make_shared<const WsdlDescription>(address, bytes, fetchImport);
    // With an import, the description is more than these bytes.
    if (description->m_documents.size() == 1) {
        std::lock_guard lock(last.mutex);
        last.address = address;
        last.bytes = std::move(bytes);
        last.description = description;
    }
    return description;
}

WsdlDescription::WsdlDescription(const QString& address, const QByteArray& bytes, const Fetch& fetchImport)
{
    add(address, bytes, fetchImport);
}

void WsdlDescription::add(const QString& address, const QByteArray& bytes, const Fetch& fetchImport)
{
    Document doc;
    doc.address = address;
    try {
        doc.xml = std::make_unique<XmlDocument>(bytes);
    } catch (const AppError& e) {
        throw loadError(address, e.message());
    }
    const Node root = doc.xml->root();
    doc.targetNamespace = XmlDocument::attribute(root, "targetNamespace").value_or(QString());
    // The imports are collected before doc is moved into the vector.
    const auto imports = wsdlChildren(root, "import");
    // Pushed before its imports are followed, so a cycle in which A imports B and B imports A
    // finds A already present and stops. The nodes stay valid while the vector grows, because each
    // XmlDocument is held on the heap.
    m_documents.push_back(std::move(doc));

    for (Node import : imports) {
        const QString location = XmlDocument::attribute(import, "location").value_or(QString()).trimmed();
        if (location.isEmpty())
            continue;
        // The resolved URL decides, never the text: "http:parts.wsdl" is an http URL without a
        // host, and as text it would name a file in the working directory.
        const QUrl resolved = QUrl(address).resolved(QUrl(location));
        const QString target = resolved.toString();
        const QString scheme = resolved.scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            throw loadError(target, QStringLiteral("Invalid url '%1' - only supports 'http' and 'https' schemes")
                                        .arg(Trace::safeUrl(target)));
        if (resolved.host().isEmpty())
            throw loadError(target, QStringLiteral("Invalid url '%1' - no host").arg(Trace::safeUrl(target)));
        // Duplicates are detected by the exact resolved text, so an address already loaded is
        // skipped instead of fetched again.
        bool seen = false;
        for (const Document& d : m_documents)
            seen = seen || d.address == target;
        if (seen)
            continue;
        // The first document counts as well: once 16 documents are loaded, any further new import
        // throws.
        if (int(m_documents.size()) >= kMaxDocuments)
            throw loadError(target, QStringLiteral("More than %1 imported documents").arg(kMaxDocuments));
        add(target, fetchChecked(target, fetchImport), fetchImport);
    }
}

XmlDocument::Node WsdlDescription::findPort(const QString& service, const QString& port) const
{
    // Documents are searched in load order, and the first matching port wins.
    for (const Document& doc : m_documents) {
        for (Node s : wsdlChildren(doc.xml->root(), "service")) {
            if (!named(s, service))
                continue;
            for (Node p : wsdlChildren(s, "port")) {
                if (named(p, port))
                    return p;
            }
        }
    }
    return nullptr;
}

WsdlDescription::Binding WsdlDescription::findBinding(const QString& service, const QString& port) const
{
    const Node p = findPort(service, port);
    if (!p)
        return {};
    const QString ref = XmlDocument::attribute(p, "binding").value_or(QString());
    // A binding reference such as "tns:B" resolves its prefix at the port element, and only a
    // document whose targetNamespace equals that namespace is searched. An unprefixed name matches
    // a binding in any document, and a prefix that does not resolve yields no binding.
    const qsizetype colon = ref.indexOf(u':');
    const QString localPart = colon < 0 ? ref : ref.mid(colon + 1);
    std::optional<QString> refNs;
    if (colon >= 0) {
        refNs = XmlDocument::resolvePrefix(p, ref.left(colon));
        if (!refNs)
            return {};
    }
    for (const Document& doc : m_documents) {
        if (refNs && *refNs != doc.targetNamespace)
            continue;
        for (Node b : wsdlChildren(doc.xml->root(), "binding")) {
            if (named(b, localPart))
                return {b, &doc};
        }
    }
    return {};
}

XmlDocument::Node WsdlDescription::findBindingOperation(const QString& service, const QString& port,
                                                        const QString& operation) const
{
    const Node binding = findBinding(service, port).node;
    if (!binding)
        return nullptr;
    for (Node op : wsdlChildren(binding, "operation")) {
        if (named(op, operation))
            return op;
    }
    return nullptr;
}

std::optional<QString> WsdlDescription::endpoint(const QString& service, const QString& port) const
{
    // Each step passes a null node through: a missing port or address gives a null node, and
    // attribute returns no value for it.
    const Node address = XmlDocument::firstChild(findPort(service, port), "address", kSoapBindingNs);
    return XmlDocument::attribute(address, "location");
}

std::optional<QString> WsdlDescription::soapAction(const QString& service, const QString& port,
                                                   const QString& operation) const
{
    const Node op = findBindingOperation(service, port, operation);
    return XmlDocument::attribute(XmlDocument::firstChild(op, "operation", kSoapBindingNs), "soapAction");
}

std::optional<QString> WsdlDescription::bodyNamespace(const QString& service, const QString& port,
                                                      const QString& operation) const
{
    const Node op = findBindingOperation(service, port, operation);
    // Only the first wsdl:input counts. A missing operation gives an empty list, so input stays
    // null.
    const Node input = wsdlChildren(op, "input").empty() ? nullptr : wsdlChildren(op, "input").front();
    const auto ns = XmlDocument::attribute(XmlDocument::firstChild(input, "body", kSoapBindingNs), "namespace");
    // An empty namespace is treated as none, so the caller falls back to its own namespace.
    if (!ns || ns->isEmpty())
        return std::nullopt;
    return ns;
}

std::optional<QString> WsdlDescription::targetNamespace(const QString& service, const QString& port) const
{
    const Binding binding = findBinding(service, port);
    if (!binding.node)
        return std::nullopt;
    // May be an empty string, because a document without targetNamespace is stored with an empty
    // one.
    return binding.document->targetNamespace;
}
