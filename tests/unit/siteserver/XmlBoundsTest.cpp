// The look at a SOAP body before libxml2 parses it: the envelopes that clients send pass, and the
// shapes that cost a parser more than their size are refused, whatever their size.
#include "staff/XmlBounds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What the terminal sends, byte for byte.
const std::string kTerminalEnvelope =
    "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
    "<SOAP-ENV:Body><ClientLogin xmlns=\"http://tempuri.org/\"><DevID>7</DevID><UserID>wang&amp;fang</UserID>"
    "<UserPSW>p&lt;a=s\"s'</UserPSW></ClientLogin></SOAP-ENV:Body></SOAP-ENV:Envelope>";

std::string nested(int depth)
{
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += "<e" + std::to_string(i) + ">";
        close = "</e" + std::to_string(i) + ">" + close;
    }
    return open + close;
}

std::string withAttributes(int count)
{
    std::string element = "<a";
    for (int i = 0; i < count; ++i)
        element += " a" + std::to_string(i) + "=\"\"";
    return element + "/>";
}

TEST(XmlBounds, PassesWhatClientsSendAndRefusesWhatCostsMoreThanItsSize)
{
    struct Case
    {
        const char* what;
        std::string document;
        const char* refusal; // a part of the refusal's text; nullptr: passes
    };
    const std::string asmxClient =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><!-- made by a .NET client < > = -->"
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header/>"
        "<soap:Body><ClientLogin xmlns=\"http://tempuri.org/\"><DevID>7</DevID><UserID><![CDATA[a<b=c]]></UserID>"
        "<UserPSW a='x=y=z=w=v=u=t=s=r=q=p=o=n=m=l=k=j=i'>=====================</UserPSW></ClientLogin>"
        "</soap:Body></soap:Envelope>";
    std::string siblings = "<r>";
    for (int i = 0; i < 300; ++i)
        siblings += "<s/>";
    siblings += "</r>";
    const Case cases[] = {
        {"the terminal's envelope", kTerminalEnvelope, nullptr},
        {"a header, comments, CDATA, '=' in values and text", asmxClient, nullptr},
        {"16 attributes on one element", withAttributes(16), nullptr},
        {"17 attributes on one element", withAttributes(17), "more than 16 attributes"},
        {"80,000 attributes on one element", withAttributes(80000), "more than 16 attributes"},
        {"16 levels", nested(16), nullptr},
        {"17 levels", nested(17), "nested deeper than 16"},
        {"a closed element does not nest", "<r>" + std::string(2000, ' ') + nested(10) + nested(15) + "</r>", nullptr},
        {"300 elements side by side", siblings, "more than 256 XML nodes"},
        {"a document type", "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaa\">]><r>&a;</r>",
         "DTD is prohibited"},
        {"a tag left open", "<r a=\"1\" b=\"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string refusal = XmlBounds{}.check(c.document);
        if (!c.refusal)
            EXPECT_EQ(refusal, "");
        else
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
}

} // namespace
