/*
 * Imitates a SOAP 1.1 staff web service under one caseless path. A GET returns an HTML page or a
 * WSDL, and a POST runs ClientLogin or SendAction. It also serves one JPEG photo per work number.
 * The constructor loads the staff list from a JSON-lines file or built-in demo data and fills
 * `m_photos`. The handlers only read both afterwards. `serveCall` parses the envelope with
 * `readCall`, checks that the SOAPAction header and the body element agree, and parses DevID with
 * `toInt`. It answers with `envelope` and `staffXml`, or with a `fault`. Every request is written
 * to the recorder as a JSON line, with the password replaced by a mark.
 */
#include "StaffService.h"

#include "Recorder.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QXmlStreamReader>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

// Namespace for the operation elements, their parameters, the response elements and the SOAPAction
// values.
const std::string kNs = "http://tempuri.org/";
const std::string kSoapNs = "http://schemas.xmlsoap.org/soap/envelope/";
const std::string kServicePath = "/API/ClientInterface.asmx";

// IIS matches paths without regard to case; so does the service.
std::string caseless(const std::string& path)
{
    // Builds a regular expression for httplib's router. For example, "/API/x.asmx" becomes
    // "/[aA][pP][iI]/[xX]\.[aA][sS][mM][xX]". Letters become two-case classes, dots are escaped,
    // and everything else is copied as is.
    std::string out;
    for (const char c : path) {
        if (std::isalpha(static_cast<unsigned char>(c)))
            out += std::string("[") + char(std::tolower(c)) + char(std::toupper(c)) + "]";
        else if (c == '.')
            out += "\\.";
        else
            out += c;
    }
    return out;
}

std::string escapeXml(const std::string& s)
{
    // Covers the characters that matter in element text and in double-quoted attributes, which is
    // how every caller here uses it.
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

std::string percentEncode(const std::string& s)
{
    // Keeps only RFC 3986 unreserved characters; every other byte becomes %XX. For example, "A 1"
    // gives "A%201", and each byte of a multi-byte UTF-8 character is encoded on its own.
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

// The host the client asked for, as the addresses the service hands out name it. A Host header
// with anything but host-name characters is not trusted; the address of the socket stands in.
std::string requestHost(const httplib::Request& req)
{
    const std::string host = req.get_header_value("Host");
    // The host must be non-empty, shorter than 256 bytes, and made of letters, digits, '.', '-',
    // ':' and brackets. That covers names, IPv4, bracketed IPv6 and a port.
    bool clean = !host.empty() && host.size() < 256;
    for (const unsigned char c : host)
        clean = clean && (std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']');
    if (clean)
        return host;
    const bool v6 = req.local_addr.find(':') != std::string::npos;
    // Fallback from the local socket. An IPv6 address gets brackets, so "::1" on port 8080 gives
    // "[::1]:8080".
    return (v6 ? "[" + req.local_addr + "]" : req.local_addr) + ":" + std::to_string(req.local_port);
}

bool sameSecret(const std::string& a, const std::string& b)
{
    // Time depends on the lengths only, never on where the texts first differ.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? a[i] : 0;
        const unsigned char y = i < b.size() ? b[i] : 0;
        diff |= unsigned(x ^ y);
    }
    return diff == 0;
}

std::string drawPhoto(const std::string& code)
{
    // A plain figure on a colour of its own for every work number; no text, so no fonts needed.
    const uint hash = qHash(QString::fromStdString(code));
    QImage image(120, 120, QImage::Format_RGB32);
    // The low part of the hash modulo 360 picks the background hue. The hash divided by 360, again
    // modulo 360, picks the hue of the figure, so the two colours usually differ.
    image.fill(QColor::fromHsv(int(hash % 360), 60, 235));
    {
        // The painter lives in its own block, so it ends painting on the image before the image is
        // saved.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromHsv(int((hash / 360) % 360), 120, 110));
        p.drawEllipse(QRectF(35, 18, 50, 54));
        // This ellipse reaches to y = 168, below the 120-pixel image, so only its top shows under
        // the smaller one.
        p.drawEllipse(QRectF(12, 78, 96, 90));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // JPEG at quality 88. The bytes are returned as a std::string and served unchanged by
    // `servePhoto`.
    image.save(&buffer, "JPG", 88);
    return bytes.toStdString();
}

std::vector<StaffService::Member> demoStaff()
{
    // Three built-in members in `Member` field order. The third is disabled, so its login gets a
    // Server fault instead of staff data. None has a photo file, so the constructor draws a photo
    // for each.
    std::vector<StaffService::Member> list(3);
    list[0] = {"demo",
               "demo123",
               1,
               "A1024",
               "张伟",
               "男",
               "13800001024",
               "",
               5,
               "0001",
               "D01",
               "个人业务部",
               1,
               "柜员",
               0,
               "2021-03-15T09:30:00+08:00",
               "",
               false};
    list[1] = {"wangfang",
               "wang123",
               2,
               "A1026",
               "王芳",
               "女",
               "13800001026",
               "",
               4,
               "0001",
               "D02",
               "公司业务部",
               1,
               "柜员",
               0,
               "2022-07-01T08:00:00+08:00",
               "",
               false};
    list[2] = {"lisi",
               "lisi123",
               3,
               "A1025",
               "李四",
               "男",
               "13800001025",
               "",
               3,
               "0001",
               "D01",
               "个人业务部",
               1,
               "柜员",
               0,
               "2020-01-06T09:00:00+08:00",
               "",
               true};
    return list;
}

[[noreturn]] void fail(const std::string& message)
{
    // Any staff-file error ends the program with exit code 2 before the server starts.
    std::fprintf(stderr, "vantrel-sim: %s\n", message.c_str());
    std::exit(2);
}

std::vector<StaffService::Member> readStaffFile(const std::string& path, std::map<std::string, std::string>& photos)
{
    std::ifstream in(path);
    if (!in)
        fail("cannot read staff file " + path);
    // Relative photo paths resolve against the staff file's folder; with a bare file name they
    // resolve against the working directory.
    const std::string dir = path.find('/') == std::string::npos ? std::string() : path.substr(0, path.rfind('/') + 1);
    std::vector<StaffService::Member> list;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const auto first = line.find_first_not_of(" \t\r");
        // Blank lines and lines whose first non-blank character is '#' are skipped, but still
        // counted in the line numbers that errors report.
        if (first == std::string::npos || line[first] == '#')
            continue;
        const std::string where = path + " line " + std::to_string(number) + ": ";
        try {
            // One JSON object per line. `at` makes login and password required, while `value`
            // gives defaults for every other key. A key that is present but of the wrong type
            // throws, and the handler below turns that into `fail` with the line number.
            const nlohmann::json j = nlohmann::json::parse(line);
            StaffService::Member m;
            m.login = j.at("login").get<std::string>();
            m.password = j.at("password").get<std::string>();
            // The default id is one more than the number of members accepted so far; skipped lines
            // do not count.
            m.id = j.value("id", int(list.size()) + 1);
            // The work number defaults to the login, and it is both the photo key and the URL
            // segment.
            m.code = j.value("code", m.login);
            m.name = j.value("name", std::string());
            m.sex = j.value("sex", std::string());
            m.phone = j.value("phone", std::string());
            m.info = j.value("info", std::string());
            m.starLevel = j.value("starLevel", 0);
            m.orgCode = j.value("orgCode", std::string());
            m.deptCode = j.value("deptCode", std::string());
            m.dept = j.value("dept", std::string());
            m.jobType = j.value("jobType", 0);
            m.jobTypeName = j.value("jobTypeName", std::string());
            m.sysRole = j.value("sysRole", 0);
            m.addTime = j.value("addTime", std::string());
            m.photoFile = j.value("photo", std::string());
            m.disabled = j.value("disabled", false);
            if (m.login.empty())
                fail(where + "empty login");
            if (!m.photoFile.empty()) {
                const std::string file = m.photoFile.front() == '/' ? m.photoFile : dir + m.photoFile;
                std::ifstream photo(file, std::ios::binary);
                if (!photo)
                    fail(where + "cannot read photo " + file);
                std::ostringstream bytes;
                bytes << photo.rdbuf();
                // Photos are keyed by work number, so a later line with the same code replaces an
                // earlier photo.
                photos[m.code] = bytes.str();
            }
            list.push_back(std::move(m));
        } catch (const nlohmann::json::exception& e) {
            fail(where + e.what());
        }
    }
    return list;
}

std::string envelope(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>" +
           body + "</soap:Body></soap:Envelope>";
}

void fault(httplib::Response& res, const std::string& code, const std::string& text)
{
    // SOAP 1.1 reports faults with HTTP 500. `code` gets the "soap:" prefix, so "Client" gives
    // "soap:Client", and the text is escaped.
    res.status = 500;
    res.set_content(envelope("<soap:Fault><faultcode>soap:" + code + "</faultcode><faultstring>" + escapeXml(text) +
                             "</faultstring><detail /></soap:Fault>"),
                    "text/xml; charset=utf-8");
}

struct Call
{
    std::string operationNs;
    std::string operation;
    std::map<std::string, std::string> parameters;
};

// The operation element of the body and its parameters; an error text when the request is not
// a SOAP 1.1 envelope. QXmlStreamReader resolves no external entity and bounds expansion.
std::optional<Call> readCall(const std::string& body, std::string& error)
{
    // Walks the tokens once, with `depth` counting the open elements. Level 1 must be the SOAP
    // Envelope, level 2 Body turns `inBody` on, the first level-3 element in Body is the
    // operation, and level-4 children in the service namespace are its parameters. Elements in
    // other namespaces and a Header are passed over.
    QXmlStreamReader xml(QByteArray::fromStdString(body));
    Call call;
    int depth = 0;
    bool inBody = false;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            const std::string ns = xml.namespaceUri().toString().toStdString();
            const std::string name = xml.name().toString().toStdString();
            if (depth == 1 && (name != "Envelope" || ns != kSoapNs)) {
                error = "Possible SOAP version mismatch: Envelope namespace " + ns + " was unexpected.";
                return std::nullopt;
            }
            if (depth == 2 && name == "Body" && ns == kSoapNs)
                inBody = true;
            else if (depth == 3 && inBody && call.operation.empty()) {
                call.operation = name;
                call.operationNs = ns;
            } else if (depth == 4 && inBody && !call.operation.empty() && ns == kNs) {
                // `readElementText` consumes the element's end tag, so no EndElement token comes
                // for it; `depth` is lowered here instead. Child elements' text is joined into the
                // value.
                const std::string value = xml.readElementText(QXmlStreamReader::IncludeChildElements).toStdString();
                --depth;
                // `emplace` keeps the first of two parameters with the same name.
                call.parameters.emplace(name, value);
            }
        } else if (token == QXmlStreamReader::EndElement) {
            // Closing any level-2 element clears `inBody`, so elements after Body are never taken
            // for an operation.
            if (depth == 2)
                inBody = false;
            --depth;
        }
    }
    // A reader error, such as malformed XML or input that ends early, takes precedence over
    // anything collected so far.
    if (xml.hasError()) {
        error = "Server was unable to read request. ---> " + xml.errorString().toStdString();
        return std::nullopt;
    }
    if (call.operation.empty()) {
        error = "Server was unable to read request. ---> The body holds no operation.";
        return std::nullopt;
    }
    return call;
}

std::string field(const char* name, const std::string& value)
{
    // An empty value gives a self-closing element, so `field("st_vInfo", "")` yields "<st_vInfo
    // />".
    if (value.empty())
        return std::string("<") + name + " />";
    return std::string("<") + name + ">" + escapeXml(value) + "</" + name + ">";
}

std::string staffXml(const StaffService::Member& m, const std::string& photoUrl)
{
    // st_vPassword stays empty: the service never hands a password back.
    std::string x = "<ClientLoginResult>";
    x += field("id", std::to_string(m.id));
    x += field("st_vCode", m.code);
    x += field("st_vName", m.name);
    x += field("st_vPassword", "");
    x += field("st_vSex", m.sex);
    x += field("st_vPhone", m.phone);
    x += field("st_vPhotoUrl", photoUrl);
    x += field("st_vInfo", m.info);
    x += field("st_iStarLevel", std::to_string(m.starLevel));
    x += field("st_vOrgCode", m.orgCode);
    x += field("st_vDeptCode", m.deptCode);
    x += field("st_iJobType", std::to_string(m.jobType));
    x += field("st_iSysRole", std::to_string(m.sysRole));
    // An empty add time is sent as xsi:nil, which the WSDL declares nillable; any other value is
    // passed through as given.
    x += m.addTime.empty() ? "<st_dAddTime xsi:nil=\"true\" />" : field("st_dAddTime", m.addTime);
    x += field("sDeptName", m.dept);
    x += field("sJobType", m.jobTypeName);
    return x + "</ClientLoginResult>";
}

std::optional<int> toInt(const std::string& s)
{
    try {
        std::size_t used = 0;
        // `used` must cover the whole text, so "12a" fails, while leading whitespace is accepted
        // by `stol`. Empty or non-numeric text throws invalid_argument and out-of-range text
        // throws out_of_range, and both give nullopt. Values outside the 32-bit range, like
        // 4294967296, fail the bounds check.
        const long v = std::stol(s, &used);
        if (used != s.size() || v < INT32_MIN || v > INT32_MAX)
            return std::nullopt;
        return int(v);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

StaffService::StaffService(const std::string& staffFile, Recorder& recorder) : m_recorder(recorder)
{
    // Photos from the file come first; every member still without one then gets a drawn photo, so
    // each work number has a photo.
    m_staff = staffFile.empty() ? demoStaff() : readStaffFile(staffFile, m_photos);
    for (const Member& m : m_staff) {
        if (!m_photos.count(m.code))
            m_photos[m.code] = drawPhoto(m.code);
    }
}

void StaffService::registerRoutes(httplib::Server& server)
{
    // The GET and POST routes match the service path in any letter case; the photo route does not.
    const std::string path = caseless(kServicePath);
    server.Get(path, [this](const httplib::Request& req, httplib::Response& res) { serveDescription(req, res); });
    server.Post(path, [this](const httplib::Request& req, httplib::Response& res) { serveCall(req, res); });
    server.Get("/photos/(.+)\\.jpg",
               [this](const httplib::Request& req, httplib::Response& res) { servePhoto(req, res); });
}

void StaffService::serveDescription(const httplib::Request& req, httplib::Response& res)
{
    // Only the number of query parameters is logged, not their values.
    m_recorder.record({{"service", "staff"}, {"method", "GET"}, {"path", req.path}, {"query", req.params.size()}});
    bool wsdl = false;
    for (const auto& [key, value] : req.params) {
        std::string lower = key;
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        // Any query key that lowercases to "wsdl" asks for the description, so both "?WSDL" and
        // "?wsdl" work.
        wsdl = wsdl || lower == "wsdl";
    }
    if (!wsdl) {
        res.set_content("<html><body><h1>ClientInterface</h1><p>The following operations are supported: "
                        "ClientLogin, SendAction. Service description: <a href=\"?WSDL\">WSDL</a></p></body></html>",
                        "text/html; charset=utf-8");
        return;
    }
    // The address in the WSDL follows the host the client used, so a client that reads it calls
    // back through the same host and port.
    const std::string location = "http://" + escapeXml(requestHost(req)) + kServicePath;
    // String elements are optional and int elements are required (minOccurs 1), matching what
    // `toInt` demands of DevID.
    auto stringElement = [](const char* name) {
        return std::string("<s:element minOccurs=\"0\" maxOccurs=\"1\" name=\"") + name + "\" type=\"s:string\" />";
    };
    auto intElement = [](const char* name) {
        return std::string("<s:element minOccurs=\"1\" maxOccurs=\"1\" name=\"") + name + "\" type=\"s:int\" />";
    };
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
    d += "<s:complexType name=\"Staff\"><s:sequence>" + intElement("id");
    for (const char* name :
         {"st_vCode", "st_vName", "st_vPassword", "st_vSex", "st_vPhone", "st_vPhotoUrl", "st_vInfo"})
        d += stringElement(name);
    d += intElement("st_iStarLevel") + stringElement("st_vOrgCode") + stringElement("st_vDeptCode") +
         intElement("st_iJobType") + intElement("st_iSysRole");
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
    res.set_content(d, "text/xml; charset=utf-8");
}

void StaffService::serveCall(const httplib::Request& req, httplib::Response& res)
{
    nlohmann::json line = {{"service", "staff"}, {"method", "POST"}, {"path", req.path}};
    std::string action = req.get_header_value("SOAPAction");
    // The header value is usually quoted, and only a matched pair of quotes is removed.
    if (action.size() >= 2 && action.front() == '"' && action.back() == '"')
        action = action.substr(1, action.size() - 2);
    line["soapAction"] = action;

    std::string error;
    const auto call = readCall(req.body, error);
    if (!call) {
        line["result"] = "fault";
        m_recorder.record(line);
        fault(res, "Client", error);
        return;
    }
    line["operation"] = call->operation;
    // ASP.NET routes by the SOAPAction header when there is one, else by the body element.
    std::string operation = call->operation;
    // A header naming neither operation is rejected. A known one decides the operation, and the
    // body element must then be that same operation.
    if (!action.empty()) {
        if (action != kNs + "ClientLogin" && action != kNs + "SendAction") {
            line["result"] = "fault";
            m_recorder.record(line);
            fault(res, "Client", "Server did not recognize the value of HTTP Header SOAPAction: " + action + ".");
            return;
        }
        operation = action.substr(kNs.size());
    }
    if (call->operation != operation || call->operationNs != kNs) {
        line["result"] = "fault";
        m_recorder.record(line);
        fault(res, "Client",
              "Server was unable to read request. ---> Unexpected element {" + call->operationNs + "}" +
                  call->operation + ".");
        return;
    }
    auto param = [&](const char* name) {
        const auto it = call->parameters.find(name);
        return it == call->parameters.end() ? std::string() : it->second;
    };
    // DevID is required by both operations. A missing one reads as empty text, which `toInt`
    // rejects.
    const auto devId = toInt(param("DevID"));
    if (!devId) {
        line["result"] = "fault";
        m_recorder.record(line);
        fault(res, "Client", "Server was unable to read request. ---> Input string was not in a correct format.");
        return;
    }
    line["DevID"] = *devId;

    // SendAction is logged with its CmdStr and always answers true. CmdPack is not read.
    if (operation == "SendAction") {
        line["CmdStr"] = param("CmdStr");
        line["result"] = true;
        m_recorder.record(line);
        res.set_content(envelope("<SendActionResponse xmlns=\"" + kNs +
                                 "\"><SendActionResult>true</SendActionResult></SendActionResponse>"),
                        "text/xml; charset=utf-8");
        return;
    }

    const std::string user = param("UserID");
    const std::string password = param("UserPSW");
    line["UserID"] = user;
    // The recorder gets a fixed mark in place of the password text.
    line["UserPSW"] = Recorder::kPasswordMark;
    const Member* found = nullptr;
    // The loop never stops at a match, so each login compares every member. If two entries share a
    // login and password, the later one wins.
    for (const Member& m : m_staff) {
        if (m.login == user && sameSecret(m.password, password))
            found = &m;
    }
    if (!found) {
        line["result"] = "none";
        m_recorder.record(line);
        // An unknown login or wrong password gives an empty response element with no result, not a
        // fault.
        res.set_content(envelope("<ClientLoginResponse xmlns=\"" + kNs + "\" />"), "text/xml; charset=utf-8");
        return;
    }
    if (found->disabled) {
        line["result"] = "fault";
        m_recorder.record(line);
        fault(res, "Server", "账号已停用，请联系管理员");
        return;
    }
    line["result"] = "staff";
    m_recorder.record(line);
    // The photo URL uses the host the client asked for and the percent-encoded work number,
    // matching the photo route.
    const std::string photoUrl = "http://" + requestHost(req) + "/photos/" + percentEncode(found->code) + ".jpg";
    res.set_content(
        envelope("<ClientLoginResponse xmlns=\"" + kNs + "\">" + staffXml(*found, photoUrl) + "</ClientLoginResponse>"),
        "text/xml; charset=utf-8");
}

void StaffService::servePhoto(const httplib::Request& req, httplib::Response& res)
{
    // `matches[1]` is the work number captured by the route's pattern; without a capture the empty
    // key finds no photo.
    const std::string code = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
    const auto it = m_photos.find(code);
    m_recorder.record({{"service", "staff"}, {"method", "GET"}, {"path", req.path}, {"found", it != m_photos.end()}});
    if (it == m_photos.end()) {
        // An unknown work number gives a plain-text 404, which is also logged as not found.
        res.status = 404;
        res.set_content("Not Found", "text/plain");
        return;
    }
    res.set_content(it->second, "image/jpeg");
}
