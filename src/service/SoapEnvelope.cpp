#include "SoapEnvelope.h"

#include <cstring>

QByteArray SoapEnvelope::escape(const QString& text, bool attribute)
{
    QByteArray utf8 = text.toUtf8();
    QByteArray out;
    // Room for every character escaped, so that the result never moves while it is written.
    out.reserve(utf8.size() * 6);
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
    explicit_bzero(utf8.data(), size_t(utf8.size()));
    return out;
}

namespace {

// Bytes that held a parameter (the password among them) are zeroed before they are freed.
void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty() && !bytes.isDetached())
        bytes.clear(); // another owner still holds the bytes: only ours goes
    else if (!bytes.isEmpty())
        explicit_bzero(bytes.data(), size_t(bytes.size()));
}

} // namespace

QByteArray SoapEnvelope::writeRequest(const QString& bodyNamespace, const QString& operation,
                                      const Parameters& parameters)
{
    const QByteArray op = operation.toUtf8();
    const QByteArray ns = escape(bodyNamespace, true);
    // Escaped values and the envelope itself are sized first, so that the envelope is written
    // into one buffer that never moves: a moved buffer would leave a copy of the password behind.
    std::vector<std::pair<QByteArray, QByteArray>> escaped;
    qsizetype size = 512 + 2 * op.size() + ns.size();
    for (const auto& [name, value] : parameters) {
        escaped.emplace_back(name.toUtf8(), escape(value, false));
        size += 2 * escaped.back().first.size() + escaped.back().second.size() + 8;
    }
    QByteArray out;
    out.reserve(size);
    out += "<?xml version=\"1.0\"?>"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
           " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
           "<SOAP-ENV:Body>";
    out += '<';
    out += op;
    out += " xmlns=\"";
    out += ns;
    out += "\">";
    for (auto& [tag, value] : escaped) {
        out += '<';
        out += tag;
        if (value.isEmpty()) {
            out += "/>";
        } else {
            out += '>';
            out += value;
            out += "</";
            out += tag;
            out += '>';
        }
        wipe(value);
    }
    out += "</";
    out += op;
    out += "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return out;
}
