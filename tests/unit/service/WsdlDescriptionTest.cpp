/*
 * Checks that WsdlDescription::load reads a WSDL document, and the documents it imports, into a
 * lookup of endpoint, SOAP action, body namespace and target namespace by service, port and
 * operation name. Documents come from an in-memory map through a Fetch callback that records each
 * address asked for, so tests check both the answers and which documents were fetched. Load
 * failures surface as AppError messages naming the address that failed. The cases cover exact name
 * matching, binding references resolved through prefixes, relative imports, import cycles, refused
 * URL schemes and refused document type declarations.
 */
#include "QtPrinters.h"
#include "WsdlFixtures.h"

#include "service/WsdlDescription.h"

#include "common/AppError.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <map>

namespace {

// The names used by aspNetDescription and the hand-written documents; lookups compare them
// exactly.
const QString kService = QStringLiteral("ClientInterface");
const QString kPort = QStringLiteral("ClientInterfaceSoap");
const QString kLogin = QStringLiteral("ClientLogin");

// Documents by address; every fetch is written down.
struct Documents
{
    // Keyed by the exact address text, so a resolved import address must match character for
    // character.
    std::map<QString, std::string> byAddress;
    // Every address passed to the fetch, in call order, including those not found.
    QStringList fetched;

    WsdlDescription::Fetch fetch()
    {
        // The callback captures this, so these Documents must outlive the load that uses it. An
        // address missing from the map throws an HTTP-style 404 message, which load then wraps
        // with the address.
        return [this](const QString& address) {
            fetched << address;
            const auto it = byAddress.find(address);
            if (it == byAddress.end())
                throw AppError(QStringLiteral("Not Found (404) - '%1'").arg(address));
            return QByteArray::fromStdString(it->second);
        };
    }
};

QString loadError(const QString& address, Documents& docs)
{
    try {
        WsdlDescription::load(address, docs.fetch());
    } catch (const AppError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// The tns prefix is bound to the target namespace, so tns-qualified references resolve to the
// document's own namespace.
std::string definitions(const std::string& content, const std::string& tns = "http://tempuri.org/")
{
    return "<wsdl:definitions xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\" "
           "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:tns=\"" +
           tns + "\" targetNamespace=\"" + tns + "\">" + content + "</wsdl:definitions>";
}

} // namespace

// The endpoint comes from soap:address even though it names a different host and port from the
// description's address. bodyNamespace is nullopt when soap:body has no namespace attribute. Names
// that differ only in case miss.
TEST(WsdlDescription, AspNetShape)
{
    Documents docs;
    docs.byAddress[QStringLiteral("http://a/x?WSDL")] = aspNetDescription("http://other:81/API/ClientInterface.asmx");
    const auto d = WsdlDescription::load(QStringLiteral("http://a/x?WSDL"), docs.fetch());
    EXPECT_EQ(d->endpoint(kService, kPort), QStringLiteral("http://other:81/API/ClientInterface.asmx"));
    EXPECT_EQ(d->soapAction(kService, kPort, kLogin), QStringLiteral("http://tempuri.org/ClientLogin"));
    EXPECT_EQ(d->soapAction(kService, kPort, QStringLiteral("SendAction")),
              QStringLiteral("http://tempuri.org/SendAction"));
    EXPECT_EQ(d->bodyNamespace(kService, kPort, kLogin), std::nullopt);
    // Names are compared exactly.
    EXPECT_EQ(d->endpoint(QStringLiteral("clientinterface"), kPort), std::nullopt);
    EXPECT_EQ(d->soapAction(kService, kPort, QStringLiteral("clientLogin")), std::nullopt);
}

TEST(WsdlDescription, ActionAndBodyNamespaceFromTheBindingOperation)
{
    Documents docs;
    // An empty soapAction attribute gives an empty string, while a missing one gives nullopt. The
    // body namespace comes from the namespace attribute on soap:body in the operation's input.
    docs.byAddress[QStringLiteral("http://a/1")] =
        aspNetDescription("http://a/e", "soapAction=\"\"", "use=\"literal\" namespace=\"urn:body\"");
    docs.byAddress[QStringLiteral("http://a/2")] = aspNetDescription("http://a/e", "", "use=\"literal\"");
    const auto one = WsdlDescription::load(QStringLiteral("http://a/1"), docs.fetch());
    EXPECT_EQ(one->soapAction(kService, kPort, kLogin), QString());
    EXPECT_EQ(one->bodyNamespace(kService, kPort, kLogin), QStringLiteral("urn:body"));
    const auto two = WsdlDescription::load(QStringLiteral("http://a/2"), docs.fetch());
    EXPECT_EQ(two->soapAction(kService, kPort, kLogin), std::nullopt);
}

// The port's binding reference is resolved through the prefixes in scope at the port. tns and an
// unprefixed name both find binding B; a prefix bound to another namespace, an undeclared prefix
// or a name differing in case find none. The endpoint is read from the port itself, so it is found
// in every case.
TEST(WsdlDescription, BindingPrefixMustResolveToTheTargetNamespace)
{
    const std::string binding = "<wsdl:binding name=\"B\"><wsdl:operation name=\"ClientLogin\">"
                                "<soap:operation soapAction=\"found\"/></wsdl:operation></wsdl:binding>";
    auto service = [](const std::string& ref) {
        return "<wsdl:service name=\"ClientInterface\"><wsdl:port name=\"ClientInterfaceSoap\" binding=\"" + ref +
               "\" xmlns:o=\"urn:other\"><soap:address location=\"http://a/e\"/></wsdl:port></wsdl:service>";
    };
    const std::vector<std::pair<std::string, std::optional<QString>>> cases = {
        {"tns:B", QStringLiteral("found")}, {"B", QStringLiteral("found")}, {"o:B", std::nullopt},
        {"undeclared:B", std::nullopt},     {"tns:b", std::nullopt},
    };
    for (const auto& [ref, action] : cases) {
        Documents docs;
        docs.byAddress[QStringLiteral("http://a/d")] = definitions(binding + service(ref));
        const auto d = WsdlDescription::load(QStringLiteral("http://a/d"), docs.fetch());
        EXPECT_EQ(d->soapAction(kService, kPort, kLogin), action) << ref;
        EXPECT_EQ(d->endpoint(kService, kPort), QStringLiteral("http://a/e")) << ref;
    }
}

TEST(WsdlDescription, ServiceAndBindingFromImportedDocuments)
{
    Documents docs;
    // main.wsdl holds only imports: a relative location resolved against its own address, and an
    // absolute one on another host. The service document names the binding through a prefix bound
    // to urn:b and imports main.wsdl back, which closes a cycle.
    docs.byAddress[QStringLiteral("http://a/api/main.wsdl")] =
        definitions("<wsdl:import namespace=\"urn:b\" location=\"parts/binding.wsdl\"/>"
                    "<wsdl:import namespace=\"urn:s\" location=\"http://c/service.wsdl\"/>");
    docs.byAddress[QStringLiteral("http://a/api/parts/binding.wsdl")] = definitions(
        "<wsdl:binding name=\"B\"><wsdl:operation name=\"ClientLogin\"><soap:operation soapAction=\"urn:act\"/>"
        "</wsdl:operation></wsdl:binding>",
        "urn:b");
    docs.byAddress[QStringLiteral("http://c/service.wsdl")] =
        definitions("<wsdl:service name=\"ClientInterface\"><wsdl:port name=\"ClientInterfaceSoap\" binding=\"b:B\" "
                    "xmlns:b=\"urn:b\"><soap:address location=\"http://c/endpoint\"/></wsdl:port></wsdl:service>"
                    "<wsdl:import location=\"http://a/api/main.wsdl\"/>",
                    "urn:s");
    const auto d = WsdlDescription::load(QStringLiteral("http://a/api/main.wsdl"), docs.fetch());
    EXPECT_EQ(d->endpoint(kService, kPort), QStringLiteral("http://c/endpoint"));
    EXPECT_EQ(d->soapAction(kService, kPort, kLogin), QStringLiteral("urn:act"));
    // The messages are declared beside the binding, not where the service or the first document is.
    EXPECT_EQ(d->targetNamespace(kService, kPort), QStringLiteral("urn:b"));
    EXPECT_EQ(d->targetNamespace(kService, QStringLiteral("OtherPort")), std::nullopt);
    // The import back to the first document is not fetched again.
    EXPECT_EQ(docs.fetched,
              QStringList({QStringLiteral("http://a/api/main.wsdl"), QStringLiteral("http://a/api/parts/binding.wsdl"),
                           QStringLiteral("http://c/service.wsdl")}));
}

TEST(WsdlDescription, ImportsNeverReachLocalFiles)
{
    // Each import is resolved against its document's address and refused before fetching unless it
    // is http or https with a host. The starting address is fetched whatever its scheme, so only
    // imports are checked. The error names the resolved address with the scheme lowercased, as the
    // HTTPS case shows.
    const QString badScheme = QStringLiteral("Invalid url '%1' - only supports 'http' and 'https' schemes");
    struct Case
    {
        QString base;
        std::string location;
        QString resolved;
        QString reason; // %1: the resolved address
    };
    const std::vector<Case> cases = {
        {QStringLiteral("http://a/d.wsdl"), "file:///etc/passwd", QStringLiteral("file:///etc/passwd"), badScheme},
        {QStringLiteral("file:///srv/d.wsdl"), "parts.wsdl", QStringLiteral("file:///srv/parts.wsdl"), badScheme},
        {QStringLiteral("http://a/d.wsdl"), "ftp://a/parts.wsdl", QStringLiteral("ftp://a/parts.wsdl"), badScheme},
        // http URLs without a host, which as text name files in the working directory
        {QStringLiteral("http://a/d.wsdl"), "http:parts.wsdl", QStringLiteral("http:parts.wsdl"),
         QStringLiteral("Invalid url '%1' - no host")},
        {QStringLiteral("http://a/d.wsdl"), "HTTPS:/parts.wsdl", QStringLiteral("https:/parts.wsdl"),
         QStringLiteral("Invalid url '%1' - no host")},
    };
    for (const Case& c : cases) {
        Documents docs;
        docs.byAddress[c.base] = definitions("<wsdl:import location=\"" + c.location + "\"/>");
        EXPECT_EQ(loadError(c.base, docs), QStringLiteral("Unable to load WSDL File/Location: %1.  Error [%2]")
                                               .arg(c.resolved, c.reason.arg(c.resolved)))
            << c.location;
        EXPECT_EQ(docs.fetched, QStringList{c.base});
    }
    // A path on the description's own server is an address like any other.
    Documents docs;
    docs.byAddress[QStringLiteral("http://a/d.wsdl")] = definitions("<wsdl:import location=\"/etc/passwd\"/>");
    loadError(QStringLiteral("http://a/d.wsdl"), docs);
    EXPECT_EQ(docs.fetched, QStringList({QStringLiteral("http://a/d.wsdl"), QStringLiteral("http://a/etc/passwd")}));
}

TEST(WsdlDescription, LoadFailuresNameTheAddress)
{
    // Each message names the address being loaded when the failure happened. For a missing import
    // that is the import's resolved address, not the first document's.
    Documents docs;
    docs.byAddress[QStringLiteral("http://a/empty")] = "";
    docs.byAddress[QStringLiteral("http://a/bad")] = "<wsdl:definitions>";
    docs.byAddress[QStringLiteral("http://a/imports-missing")] = definitions("<wsdl:import location=\"gone.wsdl\"/>");
    EXPECT_EQ(loadError(QStringLiteral("http://a/empty"), docs),
              QStringLiteral("Unable to load WSDL File/Location: http://a/empty.  Error [Empty document]"));
    EXPECT_EQ(loadError(QStringLiteral("http://a/bad"), docs),
              QStringLiteral("Unable to load WSDL File/Location: http://a/bad.  Error [Namespace prefix wsdl on "
                             "definitions is not defined]"));
    EXPECT_EQ(loadError(QStringLiteral("http://a/none"), docs),
              QStringLiteral("Unable to load WSDL File/Location: http://a/none.  Error [Not Found (404) - "
                             "'http://a/none']"));
    EXPECT_EQ(loadError(QStringLiteral("http://a/imports-missing"), docs),
              QStringLiteral("Unable to load WSDL File/Location: http://a/gone.wsdl.  Error [Not Found (404) - "
                             "'http://a/gone.wsdl']"));
}

TEST(WsdlDescription, DocumentTypeDeclarationsAreRefused)
{
    // The address refers to an entity declared in the DOCTYPE, so it would only resolve if the
    // declaration were accepted.
    const std::string service = "<wsdl:service name=\"ClientInterface\"><wsdl:port name=\"ClientInterfaceSoap\">"
                                "<soap:address location=\"http://&host;/e\"/></wsdl:port></wsdl:service>";
    std::string namespaceOfMegabytes;
    for (int i = 0; i < 3'000; ++i)
        namespaceOfMegabytes += "&a;";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"external entity", "<!DOCTYPE d [<!ENTITY host SYSTEM \"file:///etc/hostname\">]>" + definitions(service)},
        // The target namespace, read at load, would be 90 MB.
        {"one entity thousands of times in an attribute",
         "<!DOCTYPE d [<!ENTITY a \"" + std::string(30'000, 'a') + "\">]>" +
             "<wsdl:definitions xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\" targetNamespace=\"" +
             namespaceOfMegabytes + "\"/>"},
    };
    for (const auto& [name, text] : cases) {
        Documents docs;
        docs.byAddress[QStringLiteral("http://a/d")] = "<?xml version=\"1.0\"?>" + text;
        // The same refusal message as for SOAP replies, wrapped with the address that was being
        // loaded.
        EXPECT_EQ(loadError(QStringLiteral("http://a/d"), docs),
                  QStringLiteral("Unable to load WSDL File/Location: http://a/d.  Error [%1]")
                      .arg(QLatin1String(XmlDocument::kDoctypeRefused)))
            << name;
    }
}
