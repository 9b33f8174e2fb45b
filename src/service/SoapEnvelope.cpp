#include "SoapEnvelope.h"

QByteArray SoapEnvelope::escape(const QString& text, bool attribute)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size());
    for (const char c : utf8) {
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
        // A parser turns a bare CR into LF, and whitespace in an attribute into blanks; a
        // character reference keeps the value as it was.
        case '\r':
            out += "&#xD;";
            break;
        case '"':
            out += attribute ? "&quot;" : "\"";
            break;
        case '\n':
            out += attribute ? "&#xA;" : "\n";
            break;
        case '\t':
            out += attribute ? "&#x9;" : "\t";
            break;
        default:
            out += c;
        }
    }
    return out;
}

QByteArray SoapEnvelope::writeRequest(const QString& bodyNamespace, const QString& operation,
                                      const Parameters& parameters)
{
    QByteArray out = "<?xml version=\"1.0\"?>"
                     "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
                     " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
                     " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
                     "<SOAP-ENV:Body>";
    const QByteArray op = operation.toUtf8();
    out += "<" + op + " xmlns=\"" + escape(bodyNamespace, true) + "\">";
    for (const auto& [name, value] : parameters) {
        const QByteArray tag = name.toUtf8();
        if (value.isEmpty())
            out += "<" + tag + "/>";
        else
            out += "<" + tag + ">" + escape(value, false) + "</" + tag + ">";
    }
    out += "</" + op + "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return out;
}
