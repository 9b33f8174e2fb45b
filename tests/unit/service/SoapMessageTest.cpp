/*
 * Checks how SOAP request envelopes are written and how reply envelopes are read into a Staff
 * record, a boolean or a SoapFault. Requests are compared, byte for byte or by substring, with
 * what SoapEnvelope::writeRequest returns. Replies are built as text by inBody and loginResult and
 * passed through SoapReply::readStaff. The result is then inspected field by field or, through
 * errorOf, reduced to the message of the AppError it raises. The cases cover which element holds
 * the result, nil and repeated fields, date-time and integer parsing, envelope structure errors,
 * faults and document type declarations.
 */
#include "QtPrinters.h"
#include "service/SoapEnvelope.h"
#include "service/SoapFault.h"
#include "service/SoapReply.h"
#include "service/XmlDocument.h"

#include <gtest/gtest.h>

#include <QString>

namespace {

// Left open so each case can append its own children and closing tag; it declares the soap prefix
// for the SOAP 1.1 envelope namespace and the xsi prefix that the nil attributes in later cases
// need.
const std::string kEnvelopeOpen = "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                  "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";

std::string inBody(const std::string& content)
{
    // Content becomes the only child of Body unless it holds several sibling elements itself.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + kEnvelopeOpen + "<soap:Body>" + content +
           "</soap:Body></soap:Envelope>";
}

std::string loginResult(const std::string& fields)
{
    // Gives the single-child shape from which readStaff takes its record. The fields sit in the
    // response's default namespace, yet they still match by name.
    return inBody("<ClientLoginResponse xmlns=\"http://tempuri.org/\"><ClientLoginResult>" + fields +
                  "</ClientLoginResult></ClientLoginResponse>");
}

std::unique_ptr<Staff> read(const std::string& xml)
{
    // Returns the record, or null when the body has no result element; malformed replies throw
    // instead.
    return SoapReply::readStaff(QByteArray::fromStdString(xml));
}

// The marker text makes a case that expects an error fail with a readable value when the read
// succeeds; the record from a successful read is discarded.
QString errorOf(const std::string& xml)
{
    try {
        read(xml);
    } catch (const AppError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

} // namespace

// Parameters become child elements, in the given order, in the operation's default namespace. The
// password shows which characters are escaped in text: &, < and > become entities and the carriage
// return becomes a character reference, while the double quote is left as it is.
TEST(SoapEnvelope, RequestIsWrittenByteForByte)
{
    const QByteArray written =
        SoapEnvelope::writeRequest(QStringLiteral("http://tempuri.org/"), QStringLiteral("ClientLogin"),
                                   {{QStringLiteral("DevID"), QStringLiteral("-12")},
                                    {QStringLiteral("UserID"), QStringLiteral("张伟")},
                                    {QStringLiteral("UserPSW"), QStringLiteral("a&b<c>\"d\r")}});
    // The whole request is compared, so any change in prefixes, namespace declarations or their
    // order breaks this expectation.
    EXPECT_EQ(written.toStdString(),
              "<?xml version=\"1.0\"?>"
              "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
              "<SOAP-ENV:Body><ClientLogin xmlns=\"http://tempuri.org/\"><DevID>-12</DevID>"
              "<UserID>\xE5\xBC\xA0\xE4\xBC\x9F</UserID><UserPSW>a&amp;b&lt;c&gt;\"d&#xD;</UserPSW></ClientLogin>"
              "</SOAP-ENV:Body></SOAP-ENV:Envelope>");
}

TEST(SoapEnvelope, EmptyTextGivesEmptyElementAndNamespaceIsEscaped)
{
    const QByteArray written = SoapEnvelope::writeRequest(QStringLiteral("urn:a\"b&c"), QStringLiteral("SendAction"),
                                                          {{QStringLiteral("DevID"), QStringLiteral("0")},
                                                           {QStringLiteral("CmdStr"), QString()},
                                                           {QStringLiteral("CmdPack"), QString()}});
    // A null QString gives a self-closing element. The namespace is an attribute value, so its
    // double quote becomes &quot; as well as & becoming &amp;, unlike text content in the request
    // above.
    EXPECT_NE(written.indexOf("<SendAction xmlns=\"urn:a&quot;b&amp;c\"><DevID>0</DevID><CmdStr/><CmdPack/>"
                              "</SendAction>"),
              -1)
        << written.toStdString();
}

TEST(SoapReply, NoRecordWithoutResult)
{
    // None of these holds a result element: a self-closing response, an empty Body, an envelope
    // with a Header and no Body, and a response whose several children include none named Result
    // or Return. Each gives null rather than an error.
    const std::vector<std::string> cases = {
        inBody("<ClientLoginResponse xmlns=\"http://tempuri.org/\" />"),
        inBody(""),
        "<?xml version=\"1.0\"?>" + kEnvelopeOpen + "<soap:Header/></soap:Envelope>",
        inBody("<ClientLoginResponse><a>1</a><b>2</b></ClientLoginResponse>"),
    };
    for (const auto& xml : cases)
        EXPECT_EQ(read(xml), nullptr) << xml;
}

TEST(SoapReply, EmptyOrNilResultGivesRecordWithInitialValues)
{
    // A result element with no children, plain or marked xsi:nil, still yields a record whose
    // fields keep their initial values: zero integers, empty strings and an unset st_dAddTime.
    for (const std::string& result :
         {std::string("<ClientLoginResult/>"), std::string("<ClientLoginResult xsi:nil=\"true\"/>")}) {
        const auto staff = read(inBody("<ClientLoginResponse>" + result + "</ClientLoginResponse>"));
        ASSERT_NE(staff, nullptr) << result;
        EXPECT_EQ(staff->id, 0);
        EXPECT_TRUE(staff->st_vCode.isEmpty());
        EXPECT_TRUE(staff->st_vName.isEmpty());
        EXPECT_EQ(staff->st_iSysRole, 0);
        EXPECT_FALSE(staff->st_dAddTime.has_value());
    }
}

TEST(SoapReply, FieldsInAnyOrderUnknownIgnoredCaseSignificantFirstWins)
{
    // Fields match by local name with exact letter case, so ST_VNAME is ignored and x:st_vCode in
    // another namespace still counts. For the repeated st_vName the first occurrence is kept, with
    // its surrounding blanks intact. Unknown elements such as Extra are passed over, the entity in
    // the photo URL is decoded, and the date is stored as received, with seven fractional digits
    // and an offset.
    const auto staff = read(loginResult("<sDeptName>个人业务部</sDeptName>"
                                        "<Extra>x</Extra>"
                                        "<ST_VNAME>wrong case</ST_VNAME>"
                                        "<st_vName> 张伟 </st_vName>"
                                        "<st_vName>second</st_vName>"
                                        "<st_iStarLevel>-5</st_iStarLevel>"
                                        "<x:st_vCode xmlns:x=\"urn:other\">A1024</x:st_vCode>"
                                        "<id>7</id>"
                                        "<st_vPhotoUrl>http://h/p.jpg?a=1&amp;b=2</st_vPhotoUrl>"
                                        "<st_dAddTime>2021-03-15T09:30:00.1234567+08:00</st_dAddTime>"));
    ASSERT_NE(staff, nullptr);
    EXPECT_EQ(staff->id, 7);
    EXPECT_EQ(staff->st_vCode, QStringLiteral("A1024"));
    EXPECT_EQ(staff->st_vName, QStringLiteral(" 张伟 "));
    EXPECT_EQ(staff->sDeptName, QStringLiteral("个人业务部"));
    EXPECT_EQ(staff->st_iStarLevel, -5);
    EXPECT_EQ(staff->st_vPhotoUrl, QStringLiteral("http://h/p.jpg?a=1&b=2"));
    EXPECT_EQ(staff->st_dAddTime, QStringLiteral("2021-03-15T09:30:00.1234567+08:00"));
    EXPECT_TRUE(staff->st_vInfo.isEmpty());
}

TEST(SoapReply, NilFieldsKeepTheirInitialValue)
{
    // A nil id or date leaves the initial value, and xsi:nil="1" counts as true. A nil st_vName
    // with text still counts as that field's first occurrence, so the later st_vName is not used.
    const auto staff = read(loginResult("<st_dAddTime xsi:nil=\"true\"/><id xsi:nil=\"1\"/>"
                                        "<st_vName xsi:nil=\"true\">x</st_vName><st_vName>second</st_vName>"));
    ASSERT_NE(staff, nullptr);
    EXPECT_FALSE(staff->st_dAddTime.has_value());
    EXPECT_EQ(staff->id, 0);
    EXPECT_TRUE(staff->st_vName.isEmpty());
    // Only the XML Schema instance attribute counts.
    EXPECT_EQ(errorOf(loginResult("<st_dAddTime nil=\"true\"/>")), QStringLiteral("Invalid date string: "));
}

TEST(SoapReply, ResultElementChoice)
{
    // One child: whatever its name. Several: the one named Result or Return, letter case ignored.
    const auto single = read(inBody("<R><Anything><st_vCode>1</st_vCode></Anything></R>"));
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->st_vCode, QStringLiteral("1"));
    // RETURN and result both match once case is ignored; the earlier one, RETURN, is read, so the
    // later empty result does not replace it.
    const auto several = read(inBody("<R><a/><RETURN><st_vCode>2</st_vCode></RETURN><result/></R>"));
    ASSERT_NE(several, nullptr);
    EXPECT_EQ(several->st_vCode, QStringLiteral("2"));
}

// Accepted: a date alone, or a date and a time with two-digit hours, minutes and seconds. The time
// may carry a fraction of at least one digit and a Z or two-digit hh:mm offset; a negative year is
// also accepted. An offset of 15 hours, 29 February in a non-leap year and a trailing blank are
// refused. Each error quotes only the part that failed: the date before the T or the time after
// it.
TEST(SoapReply, DateTimeForms)
{
    struct Case
    {
        std::string text;
        QString error; // empty: accepted and stored as received
    };
    const std::vector<Case> cases = {
        {"2021-03-15T09:30:00", {}},
        {"2021-03-15T09:30:00.5-05:30", {}},
        {"2021-03-15T09:30:00Z", {}},
        {"2021-03-15", {}},
        {"-0044-03-15T12:00:00", {}},
        {"2021-03-15T09:30", QStringLiteral("Invalid time string: 09:30")},
        {"2021-03-15T9:30:00", QStringLiteral("Invalid time string: 9:30:00")},
        {"2021-03-15T09:30:00.", QStringLiteral("Invalid time string: 09:30:00.")},
        {"2021-03-15T09:30:00 ", QStringLiteral("Invalid time string: 09:30:00 ")},
        {"2021-03-15T09:30:00+8:00", QStringLiteral("Hour Offset portion of time invalid")},
        {"2021-03-15T09:30:00+08:00:00", QStringLiteral("Hour Offset portion of time invalid")},
        {"2021-03-15T09:30:00+15:00", QStringLiteral("Hour Offset portion of time invalid")},
        {"2021-13-15", QStringLiteral("Invalid date string: 2021-13-15")},
        {"2021-02-29T00:00:00", QStringLiteral("Invalid date string: 2021-02-29")},
        {"15.03.2021", QStringLiteral("Invalid date string: 15.03.2021")},
        {"", QStringLiteral("Invalid date string: ")},
    };
    for (const Case& c : cases) {
        const std::string xml = loginResult("<st_dAddTime>" + c.text + "</st_dAddTime>");
        if (c.error.isEmpty()) {
            const auto staff = read(xml);
            ASSERT_NE(staff, nullptr) << c.text;
            // Stored as the received text, not reformatted, so the fraction and offset survive.
            EXPECT_EQ(staff->st_dAddTime, QString::fromStdString(c.text));
        } else {
            EXPECT_EQ(errorOf(xml), c.error) << c.text;
        }
    }
}

TEST(SoapReply, IntegerFieldsMustBeIntegers)
{
    // Integers take an optional sign and decimal digits within the signed 32-bit range. A leading
    // blank, a value one above the maximum, an empty element and a decimal point each raise an
    // error quoting the text in single quotes.
    const std::vector<std::pair<std::string, QString>> cases = {
        {"<id>abc</id>", QStringLiteral("'abc' is not a valid integer value")},
        {"<st_iJobType> 1</st_iJobType>", QStringLiteral("' 1' is not a valid integer value")},
        {"<st_iSysRole>2147483648</st_iSysRole>", QStringLiteral("'2147483648' is not a valid integer value")},
        {"<st_iStarLevel/>", QStringLiteral("'' is not a valid integer value")},
        {"<id>1.0</id>", QStringLiteral("'1.0' is not a valid integer value")},
    };
    for (const auto& [fields, error] : cases)
        EXPECT_EQ(errorOf(loginResult(fields)), error) << fields;
    const auto edge = read(loginResult("<id>-2147483648</id><st_iSysRole>+3</st_iSysRole>"));
    ASSERT_NE(edge, nullptr);
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit an int before
    // negation.
    EXPECT_EQ(edge->id, -2147483647 - 1);
    EXPECT_EQ(edge->st_iSysRole, 3);
}

TEST(SoapReply, EnvelopeErrors)
{
    const std::string soap = "http://schemas.xmlsoap.org/soap/envelope/";
    // The document element must be Envelope in the SOAP 1.1 namespace; a SOAP 1.2 or unqualified
    // root is named in the error as namespace:local name. An envelope with no child elements, or
    // with two Headers or two Bodies, gives the generic message. A header entry with
    // mustUnderstand set to 1 or TRUE is refused under its local name. The last three cases pass
    // parser errors through as the message.
    const std::vector<std::pair<std::string, QString>> cases = {
        {"<html><body>oops</body></html>",
         QStringLiteral("DocumentElement http://schemas.xmlsoap.org/soap/envelope/:Envelope expected, :html found")},
        {"<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body/></e:Envelope>",
         QStringLiteral("DocumentElement http://schemas.xmlsoap.org/soap/envelope/:Envelope expected, "
                        "http://www.w3.org/2003/05/soap-envelope:Envelope found")},
        {kEnvelopeOpen + "</soap:Envelope>", QStringLiteral("Invalid SOAP response")},
        {kEnvelopeOpen + "  </soap:Envelope>", QStringLiteral("Invalid SOAP response")},
        {kEnvelopeOpen + "<soap:Header/><soap:Header/><soap:Body/></soap:Envelope>",
         QStringLiteral("Invalid SOAP response")},
        {kEnvelopeOpen + "<soap:Body/><soap:Body/></soap:Envelope>", QStringLiteral("Invalid SOAP response")},
        {kEnvelopeOpen + "<soap:Header><Auth soap:mustUnderstand=\"1\"/></soap:Header><soap:Body/></soap:Envelope>",
         QStringLiteral("Soap header Auth with attribute 'mustUnderstand' set to true was not handled")},
        {kEnvelopeOpen + "<soap:Header><a:Session xmlns:a=\"urn:a\" soap:mustUnderstand=\"TRUE\"/></soap:Header>"
                         "<soap:Body/></soap:Envelope>",
         QStringLiteral("Soap header Session with attribute 'mustUnderstand' set to true was not handled")},
        {"not xml at all", QStringLiteral("Start tag expected, '<' not found")},
        {kEnvelopeOpen + "<soap:Body>", QStringLiteral("Premature end of data in tag Body line 1")},
        {"<a:Envelope/>", QStringLiteral("Namespace prefix a on Envelope is not defined")},
    };
    for (const auto& [xml, error] : cases)
        EXPECT_EQ(errorOf(xml), error) << xml;
    // Headers that need not be understood, and other envelope children, are passed over.
    EXPECT_NE(read(kEnvelopeOpen + "<soap:Header><A soap:mustUnderstand=\"0\"/></soap:Header><Other/><soap:Body><R>"
                                   "<X/></R></soap:Body></soap:Envelope>"),
              nullptr);
}

TEST(SoapReply, FaultCarriesItsParts)
{
    try {
        // FaultCode with capitals is still taken as the fault code, and the detail element comes
        // back as serialized XML with its own tags.
        read(inBody("<soap:Fault><FaultCode>soap:Server</FaultCode><faultstring>账号已停用</faultstring>"
                    "<faultactor>urn:svc</faultactor><detail><why>disabled</why></detail></soap:Fault>"));
        FAIL() << "no fault raised";
    } catch (const SoapFault& f) {
        EXPECT_EQ(f.message(), QStringLiteral("账号已停用"));
        EXPECT_EQ(f.faultCode(), QStringLiteral("soap:Server"));
        EXPECT_EQ(f.faultActor(), QStringLiteral("urn:svc"));
        EXPECT_EQ(f.detail().toStdString(), "<detail><why>disabled</why></detail>");
    }
    try {
        // A Fault in any namespace and with no children still throws, with an empty message.
        read(inBody("<x:Fault xmlns:x=\"urn:any\"/>"));
        FAIL() << "no fault raised";
    } catch (const SoapFault& f) {
        EXPECT_TRUE(f.message().isEmpty());
    }
}

TEST(SoapReply, DocumentTypeDeclarationsAreRefused)
{
    const auto repeated = [](const std::string& part, int times) {
        std::string out;
        for (int i = 0; i < times; ++i)
            out += part;
        return out;
    };
    // The declaration goes before the envelope and header entries go in the Header. The name goes
    // inside st_vName, so an expanded entity would land in a field the record keeps.
    const auto reply = [](const std::string& doctype, const std::string& header, const std::string& name) {
        return "<?xml version=\"1.0\"?>" + doctype + kEnvelopeOpen + "<soap:Header>" + header +
               "</soap:Header><soap:Body><R><Result><st_vName>" + name +
               "</st_vName></Result></R></soap:Body></soap:Envelope>";
    };
    // l0 is 20 characters and each later entity is ten references to the one before, so l9 would
    // expand to 20 × 10^9 characters.
    std::string laughs = "<!ENTITY l0 \"hahahahahahahahahaha\">";
    for (int i = 1; i <= 9; ++i)
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" + repeated("&l" + std::to_string(i - 1) + ";", 10) + "\">";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"external entity", reply("<!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>", "", "[&x;]")},
        {"nested entities", reply("<!DOCTYPE e [" + laughs + "]>", "", "&l9;")},
        // 40 KB that read as 90 MB of attribute value, at a cost of seconds.
        {"one entity thousands of times in an attribute",
         reply("<!DOCTYPE e [<!ENTITY a \"" + std::string(30'000, 'a') + "\">]>",
               "<A soap:mustUnderstand=\"" + repeated("&a;", 3'000) + "\"/>", "x")},
        // No text at all, but 25 million nodes to walk for 40 KB.
        {"entities that expand to nothing",
         reply("<!DOCTYPE e [<!ENTITY c \"<!---->\"><!ENTITY n \"" + repeated("&c;", 5'000) + "\">]>", "",
               repeated("&n;", 5'000))},
        {"declaration alone", reply("<!DOCTYPE soap:Envelope>", "", "x")},
    };
    // Every case, including a declaration with no internal subset, gives the same
    // XmlDocument::kDoctypeRefused message.
    for (const auto& [name, xml] : cases)
        EXPECT_EQ(errorOf(xml), QString::fromLatin1(XmlDocument::kDoctypeRefused)) << name;
}

TEST(SoapReply, BooleanResult)
{
    // The text true gives true, and a response without a result child gives nullopt, like the null
    // record from readStaff.
    EXPECT_EQ(SoapReply::readBoolean(QByteArray::fromStdString(
                  inBody("<SendActionResponse><SendActionResult>true</SendActionResult></SendActionResponse>"))),
              true);
    EXPECT_EQ(SoapReply::readBoolean(QByteArray::fromStdString(inBody("<SendActionResponse/>"))), std::nullopt);
}
