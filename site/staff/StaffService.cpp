/*
 * Answers the staff SOAP 1.1 service and its photos over HTTP. serveDescription returns an HTML
 * page, or with a wsdl query key a WSDL naming the host the client asked for. serveCall bounds and
 * parses the envelope with libxml2, matches SOAPAction against the body's operation, and either
 * acknowledges SendAction or runs ClientLogin through StaffLogin. servePhoto reads the store and
 * keeps PhotoCache in step, so servePhotoFromCache can answer when the store cannot. Calls go to
 * the recorder as JSON lines, with the password replaced by a mark and an unknown login hidden.
 */
#include "staff/StaffService.h"

#include "common/Clock.h"
#include "common/Log.h"
#include "common/Recorder.h"
#include "common/ServerBusy.h"
#include "staff/StaffLogin.h"
#include "staff/XmlBounds.h"
#include "store/Store.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

namespace {

// The namespace of the operation and its parameters, and the prefix of each accepted SOAPAction
// value.
const std::string kNs = "http://tempuri.org/";
const std::string kSoapNs = "http://schemas.xmlsoap.org/soap/envelope/";
const std::string kServicePath = StaffService::kServicePath;
constexpr const char* kXmlType = "text/xml; charset=utf-8";

// Lowers each byte with std::tolower, so the service path can be compared without regard to case.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Escapes what element text and double-quoted attributes need, the two places its output goes;
// apostrophes pass unchanged.
std::string escapeXml(const std::string& s)
{
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Keeps letters, digits and -_.~ as they are and writes every other byte as %XX in upper-case hex,
// so "A 01" becomes "A%2001".
std::string percentEncode(const std::string& s)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Reverses percentEncode. A % without two hex digits after it gives nothing, so "a%2Fb" decodes to
// "a/b" but "ab%4" fails; a plus sign stays a plus sign.
std::optional<std::string> percentDecode(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
            return std::nullopt;
        out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

// The host the client asked for, as the addresses the service hands out name it. A Host header
// with anything but host-name characters is not trusted; the address of the socket stands in.
std::string requestHost(const HttpRequest& request)
{
    const std::string& host = request.header("host");
    // A Host value must be non-empty, under 256 bytes, and made only of letters, digits and . - :
    // [ ] characters.
    bool clean = !host.empty() && host.size() < 256;
    for (const unsigned char c : host)
        clean = clean && (std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']');
    return clean ? host : request.localHost;
}

// Wraps an operation's XML in a SOAP 1.1 envelope, with the xsi and xsd prefixes declared.
std::string envelope(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>" +
           body + "</soap:Body></soap:Envelope>";
}

HttpReply xmlReply(unsigned status, std::string body)
{
    HttpReply reply;
    reply.status = status;
    reply.contentType = kXmlType;
    reply.body = std::move(body);
    return reply;
}

// A SOAP 1.1 fault sent with status 500; code becomes soap:Client or soap:Server, and the text is
// escaped.
HttpReply fault(const std::string& code, const std::string& text)
{
    return xmlReply(500, envelope("<soap:Fault><faultcode>soap:" + code + "</faultcode><faultstring>" +
                                  escapeXml(text) + "</faultstring><detail /></soap:Fault>"));
}

// The operation element's local name and namespace, plus each parameter's text keyed by local
// name.
struct Call
{
    std::string operationNs;
    std::string operation;
    std::map<std::string, std::string> parameters;
};

// Empty when the node has no namespace, so a comparison with kSoapNs or kNs then fails.
std::string nodeNs(xmlNodePtr node)
{
    return node->ns && node->ns->href ? reinterpret_cast<const char*>(node->ns->href) : "";
}

std::string nodeName(xmlNodePtr node)
{
    return reinterpret_cast<const char*>(node->name);
}

// Starts at node itself and skips text, comment and other non-element siblings; returns null when
// none is left.
xmlNodePtr firstElement(xmlNodePtr node)
{
    for (; node; node = node->next)
        if (node->type == XML_ELEMENT_NODE)
            return node;
    return nullptr;
}

// The operation element of the body and its parameters; an error text when the request is not
// a SOAP 1.1 envelope. No network, no DTD (SOAP forbids one), and nothing reaches libxml2 that
// would cost it more than its size: libxml2's checks of an element's attributes grow with their
// square.
std::optional<Call> readCall(const std::string& body, std::string& error)
{
    const std::string prefix = "Server was unable to read request. ---> ";
    // The bounds are checked on the raw text before libxml2 sees it, and any reason that check
    // returns becomes the fault text.
    if (const std::string outside = XmlBounds{}.check(body); !outside.empty()) {
        error = prefix + outside;
        return std::nullopt;
    }
    // The parser context is held apart from the document so that its last error can still be read
    // when xmlCtxtReadMemory returns nothing.
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> context(xmlNewParserCtxt(), xmlFreeParserCtxt);
    if (!context) {
        error = prefix + "out of memory";
        return std::nullopt;
    }
    // libxml2 takes an int length, so the size is capped at INT_MAX. NONET keeps the parser off
    // the network, and NOERROR and NOWARNING keep it from printing its messages.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlCtxtReadMemory(context.get(), body.data(), int(std::min<size_t>(body.size(), INT_MAX)), "request.xml",
                          nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (!doc) {
        const xmlError* e = xmlCtxtGetLastError(context.get());
        std::string message = e && e->message ? e->message : "the request is not XML";
        // Trailing newlines and spaces are trimmed from libxml2's message before it goes into the
        // fault text.
        while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
            message.pop_back();
        error = prefix + message;
        return std::nullopt;
    }
    // A document type declaration is refused even when parsing accepted it, whether it is an
    // internal or an external subset.
    if (doc->intSubset || doc->extSubset) {
        error = prefix + "For security reasons DTD is prohibited in this XML document.";
        return std::nullopt;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    // The root must be an Envelope element in the SOAP 1.1 envelope namespace. Anything else, such
    // as a SOAP 1.2 envelope, is answered as a version mismatch that names the root's namespace.
    if (!root || nodeName(root) != "Envelope" || nodeNs(root) != kSoapNs) {
        error = "Possible SOAP version mismatch: Envelope namespace " + (root ? nodeNs(root) : std::string()) +
                " was unexpected.";
        return std::nullopt;
    }
    Call call;
    // Scans the envelope's child elements for the first Body in the SOAP namespace, passing over a
    // Header or anything else.
    for (xmlNodePtr child = firstElement(root->children); child; child = firstElement(child->next)) {
        if (nodeName(child) != "Body" || nodeNs(child) != kSoapNs)
            continue;
        // The first element inside Body is the operation; any further elements there are ignored.
        xmlNodePtr operation = firstElement(child->children);
        if (!operation)
            break;
        call.operation = nodeName(operation);
        call.operationNs = nodeNs(operation);
        for (xmlNodePtr p = firstElement(operation->children); p; p = firstElement(p->next)) {
            // Parameters outside the operation namespace are dropped, so an unqualified UserID is
            // read as absent.
            if (nodeNs(p) != kNs)
                continue;
            // xmlNodeGetContent joins the text of all descendants, and the buffer it returns is
            // freed as soon as it has been copied.
            xmlChar* content = xmlNodeGetContent(p);
            // emplace keeps the first of two parameters that share a name.
            call.parameters.emplace(nodeName(p), content ? reinterpret_cast<const char*>(content) : "");
            xmlFree(content);
        }
        break;
    }
    // Reached when the envelope has no Body, or the Body holds no element.
    if (call.operation.empty()) {
        error = prefix + "The body holds no operation.";
        return std::nullopt;
    }
    return call;
}

// Whole seconds in UTC with the milliseconds dropped: 1500 gives 1970-01-01T00:00:01Z. Division
// truncates toward zero, so -1500 gives 1969-12-31T23:59:59Z.
std::string isoTime(int64_t ms)
{
    const std::time_t seconds = std::time_t(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string field(const char* name, const std::string& value)
{
    // An empty value becomes a self-closing element, as for st_vPassword and st_vInfo.
    if (value.empty())
        return std::string("<") + name + " />";
    return std::string("<") + name + ">" + escapeXml(value) + "</" + name + ">";
}

// Writes the fields in the order of the Staff type's sequence in the WSDL, which a schema sequence
// requires; job type and system role are always 0.
std::string staffXml(const StaffMember& m, const std::string& photoUrl)
{
    // st_vPassword stays empty: the service never hands a password back.
    std::string x = "<ClientLoginResult>";
    x += field("id", std::to_string(m.id));
    x += field("st_vCode", m.workNo);
    x += field("st_vName", m.name);
    x += field("st_vPassword", "");
    x += field("st_vSex", m.sex);
    x += field("st_vPhone", m.phone);
    x += field("st_vPhotoUrl", photoUrl);
    x += field("st_vInfo", "");
    x += field("st_iStarLevel", std::to_string(m.star));
    x += field("st_vOrgCode", m.branch);
    x += field("st_vDeptCode", m.deptCode);
    x += field("st_iJobType", "0");
    x += field("st_iSysRole", "0");
    x += field("st_dAddTime", isoTime(m.addedAt));
    x += field("sDeptName", m.deptName);
    x += field("sJobType", "");
    return x + "</ClientLoginResult>";
}

std::optional<int> toInt(const std::string& s)
{
    try {
        std::size_t used = 0;
        // std::stol skips leading whitespace and throws when there are no digits or the value is
        // beyond long. Trailing characters are caught through used, so "12a" and "" give nothing
        // while " 7" gives 7.
        const long v = std::stol(s, &used);
        // The int32 range check matters where long is 64 bits wide.
        if (used != s.size() || v < INT32_MIN || v > INT32_MAX)
            return std::nullopt;
        return int(v);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The work number that a photo's path names, or nothing when it names none.
std::optional<std::string> photoWorkNo(const std::string& path)
{
    // The path must start with kPhotoPrefix, as substr assumes; what follows is the encoded work
    // number and .jpg.
    const std::string name = path.substr(std::string(StaffService::kPhotoPrefix).size());
    // A name of four bytes or fewer has nothing before .jpg. The comparison is case-sensitive, so
    // .JPG names no work number.
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".jpg") != 0)
        return std::nullopt;
    // Prefix plus "A%2001.jpg" names "A 01", the inverse of photoPath; a bad escape names nothing.
    return percentDecode(name.substr(0, name.size() - 4));
}

HttpReply photoReply(std::string photo)
{
    HttpReply reply;
    reply.contentType = "image/jpeg";
    reply.body = std::move(photo);
    return reply;
}

} // namespace

bool StaffService::isServicePath(const std::string& path)
{
    // Both sides are lowered, so the path matches whatever its letter case.
    return lower(path) == lower(kServicePath);
}

HttpReply StaffService::serveDescription(const HttpRequest& request)
{
    m_recorder.record({{"service", "staff"}, {"method", "GET"}, {"path", request.path}, {"query", request.query}});
    // Without a wsdl query key, the answer is a small HTML page that lists the two operations.
    if (!request.hasQueryKey("wsdl")) {
        HttpReply page = HttpReply::text(200, "<html><body><h1>ClientInterface</h1><p>The following operations are "
                                              "supported: ClientLogin, SendAction. Service description: <a "
                                              "href=\"?WSDL\">WSDL</a></p></body></html>");
        page.contentType = "text/html; charset=utf-8";
        return page;
    }
    // The address in the WSDL uses the host the client asked for, escaped for the double-quoted
    // attribute it goes into.
    const std::string location = "http://" + escapeXml(requestHost(request)) + kServicePath;
    // String elements are optional (minOccurs 0) and int elements are required (minOccurs 1).
    auto stringElement = [](const char* name) {
        return std::string("<s:element minOccurs=\"0\" maxOccurs=\"1\" name=\"") + name + "\" type=\"s:string\" />";
    };
    auto intElement = [](const char* name) {
        return std::string("<s:element minOccurs=\"1\" maxOccurs=\"1\" name=\"") + name + "\" type=\"s:int\" />";
    };
    // Each operation's soapAction is the namespace followed by its name: the same values serveCall
    // accepts in the SOAPAction header.
    auto operation = [](const std::string& name) {
        return "<wsdl:operation name=\"" + name + "\"><soap:operation soapAction=\"" + kNs + name +
               "\" style=\"document\" /><wsdl:input><soap:body use=\"literal\" /></wsdl:input>"
               "<wsdl:output><soap:body use=\"literal\" /></wsdl:output></wsdl:operation>";
    };
    auto messages = [](const std::string& name) {
        return "<wsdl:message name=\"" + name + "SoapIn\"><wsdl:part name=\"parameters\" element=\"tns:" + name +
               "\" /></wsdl:message><wsdl:message name=\"" + name +
               "SoapOut\"><wsdl:part name=\"parameters\" "
               "element=\"tns:" +
               name + "Response\" /></wsdl:message>";
    };
    auto portOperation = [](const std::string& name) {
        return "<wsdl:operation name=\"" + name + "\"><wsdl:input message=\"tns:" + name +
               "SoapIn\" /><wsdl:output message=\"tns:" + name + "SoapOut\" /></wsdl:operation>";
    };
    std::string d = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<wsdl:definitions xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\""
                    " xmlns:tm=\"http://microsoft.com/wsdl/mime/textMatching/\""
                    " xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\""
                    " xmlns:mime=\"http://schemas.xmlsoap.org/wsdl/mime/\" xmlns:tns=\"" +
                    kNs +
                    "\" xmlns:s=\"http://www.w3.org/2001/XMLSchema\""
                    " xmlns:http=\"http://schemas.xmlsoap.org/wsdl/http/\" targetNamespace=\"" +
                    kNs + "\" xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\">\n";
    d += "<wsdl:types><s:schema elementFormDefault=\"qualified\" targetNamespace=\"" + kNs + "\">";
    d += "<s:element name=\"SendAction\"><s:complexType><s:sequence>" + intElement("DevID") + stringElement("CmdStr") +
         stringElement("CmdPack") + "</s:sequence></s:complexType></s:element>";
    d += "<s:element name=\"SendActionResponse\"><s:complexType><s:sequence><s:element minOccurs=\"1\" "
         "maxOccurs=\"1\" name=\"SendActionResult\" type=\"s:boolean\" /></s:sequence></s:complexType></s:element>";
    d += "<s:element name=\"ClientLogin\"><s:complexType><s:sequence>" + intElement("DevID") + stringElement("UserID") +
         stringElement("UserPSW") + "</s:sequence></s:complexType></s:element>";
    d += "<s:element name=\"ClientLoginResponse\"><s:complexType><s:sequence><s:element minOccurs=\"0\" "
         "maxOccurs=\"1\" name=\"ClientLoginResult\" type=\"tns:Staff\" /></s:sequence></s:complexType></s:element>";
    // The Staff type lists its elements in the order staffXml writes them.
    d += "<s:complexType name=\"Staff\"><s:sequence>" + intElement("id");
    for (const char* name :
         {"st_vCode", "st_vName", "st_vPassword", "st_vSex", "st_vPhone", "st_vPhotoUrl", "st_vInfo"})
        d += stringElement(name);
    d += intElement("st_iStarLevel") + stringElement("st_vOrgCode") + stringElement("st_vDeptCode") +
         intElement("st_iJobType") + intElement("st_iSysRole");
    // st_dAddTime is required but nillable, unlike the other required fields.
    d += "<s:element minOccurs=\"1\" maxOccurs=\"1\" name=\"st_dAddTime\" nillable=\"true\" type=\"s:dateTime\" />";
    d += stringElement("sDeptName") + stringElement("sJobType") + "</s:sequence></s:complexType>";
    d += "</s:schema></wsdl:types>\n";
    d += messages("SendAction") + messages("ClientLogin") + "\n";
    d += "<wsdl:portType name=\"ClientInterfaceSoap\">" + portOperation("SendAction") + portOperation("ClientLogin") +
         "</wsdl:portType>\n";
    d += "<wsdl:binding name=\"ClientInterfaceSoap\" type=\"tns:ClientInterfaceSoap\">"
         "<soap:binding transport=\"http://schemas.xmlsoap.org/soap/http\" />" +
         operation("SendAction") + operation("ClientLogin") + "</wsdl:binding>\n";
    d += "<wsdl:service name=\"ClientInterface\"><wsdl:port name=\"ClientInterfaceSoap\" "
         "binding=\"tns:ClientInterfaceSoap\"><soap:address location=\"" +
         location + "\" /></wsdl:port></wsdl:service>\n</wsdl:definitions>\n";
    return xmlReply(200, d);
}

HttpReply StaffService::serveCall(const HttpRequest& request)
{
    nlohmann::json line = {{"service", "staff"}, {"method", "POST"}, {"path", request.path}};
    std::string action = request.header("soapaction");
    // One pair of surrounding quotes is removed from the header before it is compared.
    if (action.size() >= 2 && action.front() == '"' && action.back() == '"')
        action = action.substr(1, action.size() - 2);
    line["soapAction"] = action;
    // Every fault path records the line with result fault before answering, so refusals reach the
    // recorder too.
    auto refuse = [&](const std::string& code, const std::string& text) {
        line["result"] = "fault";
        m_recorder.record(line);
        return fault(code, text);
    };

    std::string error;
    const auto call = readCall(request.body, error);
    if (!call)
        return refuse("Client", error);
    line["operation"] = call->operation;
    // ASP.NET routes by the SOAPAction header when there is one, else by the body element.
    std::string operation = call->operation;
    // A SOAPAction header, when present, decides the operation, and the body's operation element
    // must then agree in name and namespace. A SendAction header with a ClientLogin body is
    // refused as an unexpected element.
    if (!action.empty()) {
        if (action != kNs + "ClientLogin" && action != kNs + "SendAction")
            return refuse("Client", "Server did not recognize the value of HTTP Header SOAPAction: " + action + ".");
        // Removes the namespace prefix, leaving ClientLogin or SendAction.
        operation = action.substr(kNs.size());
    }
    if (call->operation != operation || call->operationNs != kNs)
        return refuse("Client", "Server was unable to read request. ---> Unexpected element {" + call->operationNs +
                                    "}" + call->operation + ".");
    auto param = [&](const char* name) {
        const auto it = call->parameters.find(name);
        return it == call->parameters.end() ? std::string() : it->second;
    };
    // DevID is required for both operations; a missing DevID reads as the empty string and fails
    // like any text that is not a number.
    const auto devId = toInt(param("DevID"));
    if (!devId)
        return refuse("Client", "Server was unable to read request. ---> Input string was not in a correct format.");
    line["DevID"] = *devId;

    // SendAction is recorded with its CmdStr and answered true; CmdPack is not read here.
    if (operation == "SendAction") {
        line["CmdStr"] = param("CmdStr");
        line["result"] = true;
        m_recorder.record(line);
        return xmlReply(200, envelope("<SendActionResponse xmlns=\"" + kNs +
                                      "\"><SendActionResult>true</SendActionResult></SendActionResponse>"));
    }

    const std::string user = param("UserID");
    // The throttle counts against the socket's peer address, not against any header.
    const StaffLogin::Result result = m_login.check(user, param("UserPSW"), request.peer, m_clock.nowMs());
    line["UserID"] = StaffLogin::shownLogin(user, result.knownLogin);
    // The password itself is never recorded, only the recorder's password mark.
    line["UserPSW"] = Recorder::kPasswordMark;
    switch (result.outcome) {
    // A refused login answers 200 with an empty response element. The site log gets the shown
    // login, the peer, and the delay this failure set.
    case StaffLogin::Outcome::Refused:
        // What ASP.NET answers for a null result.
        line["result"] = "none";
        m_recorder.record(line);
        SiteLog::info("staff_login_refused", {{"login", StaffLogin::shownLogin(user, result.knownLogin)},
                                              {"peer", request.peer},
                                              {"delayMs", result.delayedMs}});
        return xmlReply(200, envelope("<ClientLoginResponse xmlns=\"" + kNs + "\" />"));
    case StaffLogin::Outcome::Disabled:
        // Disabled and Throttled answer with a soap:Server fault and a fixed message, and refuse
        // still records the line.
        return refuse("Server", StaffLogin::kDisabledText);
    case StaffLogin::Outcome::Throttled:
        // Not logged: the failure that began the delay was, and a guesser's flood would fill the log.
        return refuse("Server", StaffLogin::kThrottledText);
    case StaffLogin::Outcome::Ok:
        break;
    }
    line["result"] = "staff";
    m_recorder.record(line);
    // On Ok the check always carries the member, since a right password needs a found account.
    const StaffMember& member = *result.member;
    // A photo address is handed out only when the member has a photo; field escapes it later.
    const std::string photoUrl =
        member.hasPhoto ? "http://" + requestHost(request) + photoPath(member.workNo) : std::string();
    return xmlReply(200, envelope("<ClientLoginResponse xmlns=\"" + kNs + "\">" + staffXml(member, photoUrl) +
                                  "</ClientLoginResponse>"));
}

HttpReply StaffService::unavailable(const HttpRequest&)
{
    // Answers the same busy fault, with status 500, whatever the request.
    return fault("Server", kServerBusyText);
}

std::string StaffService::photoPath(const std::string& workNo)
{
    // The inverse of photoWorkNo: "A 01" becomes the prefix plus "A%2001.jpg".
    return kPhotoPrefix + percentEncode(workNo) + ".jpg";
}

HttpReply StaffService::servePhoto(const HttpRequest& request)
{
    // A photo is only ever fetched: for any other method there is nothing here, as under a path
    // the site does not serve.
    if (request.method != "GET" && request.method != "HEAD")
        return HttpReply::text(404, "Not Found");
    std::optional<std::string> photo;
    const std::optional<std::string> workNo = photoWorkNo(request.path);
    // Each store read refreshes the cache. A work number the store answers without a photo is
    // dropped, so the fallback stops serving it.
    if (workNo) {
        photo = m_store.photoByWorkNo(*workNo);
        if (photo)
            m_photos.put(*workNo, *photo);
        else
            m_photos.forget(*workNo);
    }
    // Recorded as GET even for HEAD, together with whether a photo was found.
    m_recorder.record({{"service", "staff"}, {"method", "GET"}, {"path", request.path}, {"found", bool(photo)}});
    if (!photo)
        return HttpReply::text(404, "Not Found");
    return photoReply(std::move(*photo));
}

HttpReply StaffService::servePhotoFromCache(const HttpRequest& request) const
{
    const std::optional<std::string> workNo = photoWorkNo(request.path);
    std::optional<std::string> photo = workNo ? m_photos.find(*workNo) : std::nullopt;
    // No cached photo, or a path that names no work number, gets a 503 with Retry-After 2, so the
    // client tries again shortly.
    if (!photo) {
        HttpReply reply = HttpReply::text(503, "Service Unavailable");
        reply.headers.emplace_back("Retry-After", "2");
        return reply;
    }
    return photoReply(std::move(*photo));
}
