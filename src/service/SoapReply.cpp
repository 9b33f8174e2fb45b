/*
 * Reads the staff service's SOAP replies into a Staff record or a boolean. Each reader parses the
 * body; findResult then checks the envelope, refuses unhandled mustUnderstand headers, turns a
 * Fault into a thrown SoapFault and picks the result element. FieldSource then hands out the
 * result's children by name, once each, converting integers and checking dateTimes. A reply with
 * no result element gives null or nullopt rather than an error.
 */
#include "SoapReply.h"

#include "SoapFault.h"
#include "XmlDocument.h"
#include "XsdDateTime.h"

#include "common/AppError.h"

#include <limits>
#include <vector>

namespace {

const char* const kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
const char* const kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";
using Node = XmlDocument::Node;

// The result element, or null when the reply carries none.
Node findResult(const XmlDocument& doc)
{
    const Node envelope = doc.root();
    // The root must be Envelope in the SOAP 1.1 envelope namespace; otherwise the error names both
    // the expected and the found qualified name.
    if (!XmlDocument::hasLocalName(envelope, "Envelope") || !XmlDocument::inNamespace(envelope, kEnvelopeNs))
        throw AppError(QStringLiteral("DocumentElement %1:%2 expected, %3:%4 found")
                           .arg(QLatin1String(kEnvelopeNs), QStringLiteral("Envelope"),
                                XmlDocument::namespaceUri(envelope), XmlDocument::localName(envelope)));

    const auto children = XmlDocument::childElements(envelope);
    if (children.empty())
        throw AppError(QStringLiteral("Invalid SOAP response"));
    Node header = nullptr;
    Node body = nullptr;
    // Header and Body are matched by local name only; a second of either makes the reply invalid,
    // and other children are skipped.
    for (Node child : children) {
        Node* slot = XmlDocument::hasLocalName(child, "Header") ? &header
                     : XmlDocument::hasLocalName(child, "Body") ? &body
                                                                : nullptr;
        if (!slot)
            continue;
        if (*slot)
            throw AppError(QStringLiteral("Invalid SOAP response"));
        *slot = child;
    }

    for (Node entry : XmlDocument::childElements(header)) {
        const auto mustUnderstand = XmlDocument::attribute(entry, "mustUnderstand");
        // An entry marked "1" or "true", in any case, stops the read because no header is
        // processed here; "0" or "false" passes.
        if (mustUnderstand &&
            (*mustUnderstand == QLatin1String("1") || mustUnderstand->compare(u"true", Qt::CaseInsensitive) == 0))
            throw AppError(QStringLiteral("Soap header %1 with attribute 'mustUnderstand' set to true was not handled")
                               .arg(XmlDocument::localName(entry)));
    }

    const auto bodyChildren = XmlDocument::childElements(body);
    if (bodyChildren.empty())
        return nullptr;
    // Only the first child of Body is looked at.
    const Node response = bodyChildren.front();

    if (XmlDocument::hasLocalName(response, "Fault")) {
        Node parts[4] = {};
        static const char16_t* const names[4] = {u"faultstring", u"faultcode", u"faultactor", u"detail"};
        for (Node child : XmlDocument::childElements(response)) {
            for (int i = 0; i < 4; ++i) {
                // The first child of each name wins, compared without regard to case; the detail
                // travels as serialized XML.
                if (!parts[i] && XmlDocument::localName(child).compare(names[i], Qt::CaseInsensitive) == 0)
                    parts[i] = child;
            }
        }
        throw SoapFault(XmlDocument::text(parts[0]), XmlDocument::text(parts[1]), XmlDocument::text(parts[2]),
                        doc.serialize(parts[3]));
    }

    const auto results = XmlDocument::childElements(response);
    // A lone child is the result whatever its name; among several children, the result is the
    // first named Result or Return in any case, or else none.
    if (results.size() == 1)
        return results.front();
    for (Node child : results) {
        const QString name = XmlDocument::localName(child);
        if (name.compare(u"Result", Qt::CaseInsensitive) == 0 || name.compare(u"Return", Qt::CaseInsensitive) == 0)
            return child;
    }
    return nullptr;
}

qint32 toInteger(const QString& text)
{
    // The error is built only when it is thrown: a valid reply is the common case.
    const auto invalid = [&] { return AppError(QStringLiteral("'%1' is not a valid integer value").arg(text)); };
    const qsizetype start = (text.startsWith(u'-') || text.startsWith(u'+')) ? 1 : 0;
    // At most 12 characters, a sign and 11 digits, so toLongLong cannot overflow qint64 before the
    // range check; a bare sign is refused.
    if (text.size() == start || text.size() > 12)
        throw invalid();
    for (qsizetype i = start; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9')
            throw invalid();
    }
    const qint64 value = text.toLongLong();
    // For example "+2147483648" passes the digit check but exceeds qint32 and is refused.
    if (value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max())
        throw invalid();
    return qint32(value);
}

// Hands out each child of the result at most once, the first of a name first.
class FieldSource
{
public:
    // m_taken runs parallel to m_children, with one flag per child.
    explicit FieldSource(Node result) : m_children(XmlDocument::childElements(result))
    {
        m_taken.assign(m_children.size(), false);
    }

    // A nil element is taken but gives no value: the field keeps its initial value, as when the
    // element is missing (ASP.NET writes a null DateTime? that way).
    Node take(const char* name)
    {
        // The fields usually come in the record's order: the search starts at the first one
        // not yet taken.
        while (m_first < m_children.size() && m_taken[m_first])
            ++m_first;
        for (std::size_t i = m_first; i < m_children.size(); ++i) {
            if (!m_taken[i] && XmlDocument::hasLocalName(m_children[i], name)) {
                m_taken[i] = true;
                // Only xsi:nil in the XML Schema instance namespace counts, and only with "true"
                // or "1" after trimming.
                const auto nil = XmlDocument::attribute(m_children[i], "nil", kXsiNs);
                if (nil && (nil->trimmed() == QLatin1String("true") || nil->trimmed() == QLatin1String("1")))
                    return nullptr;
                return m_children[i];
            }
        }
        // A missing name, or one whose elements are all taken, gives null; a second call for the
        // same name gets the next element of that name.
        return nullptr;
    }
    void text(const char* name, QString& field)
    {
        if (const Node n = take(name))
            field = XmlDocument::text(n);
    }
    void integer(const char* name, qint32& field)
    {
        if (const Node n = take(name))
            field = toInteger(XmlDocument::text(n));
    }
    void dateTime(const char* name, std::optional<QString>& field)
    {
        if (const Node n = take(name)) {
            const QString value = XmlDocument::text(n);
            // The value is kept as the text the service sent, not converted.
            XsdDateTime::check(value);
            field = value;
        }
    }

private:
    std::vector<Node> m_children;
    std::vector<bool> m_taken;
    std::size_t m_first = 0;
};

} // namespace

std::unique_ptr<Staff> SoapReply::readStaff(const QByteArray& body)
{
    const XmlDocument doc(body);
    const Node result = findResult(doc);
    // No result element means no record; a record with missing fields keeps Staff's initial values
    // for them.
    if (!result)
        return nullptr;
    auto staff = std::make_unique<Staff>();
    FieldSource f(result);
    f.integer("id", staff->id);
    f.text("st_vCode", staff->st_vCode);
    f.text("st_vName", staff->st_vName);
    f.text("st_vPassword", staff->st_vPassword);
    f.text("st_vSex", staff->st_vSex);
    f.text("st_vPhone", staff->st_vPhone);
    f.text("st_vPhotoUrl", staff->st_vPhotoUrl);
    f.text("st_vInfo", staff->st_vInfo);
    f.integer("st_iStarLevel", staff->st_iStarLevel);
    f.text("st_vOrgCode", staff->st_vOrgCode);
    f.text("st_vDeptCode", staff->st_vDeptCode);
    f.integer("st_iJobType", staff->st_iJobType);
    f.integer("st_iSysRole", staff->st_iSysRole);
    f.dateTime("st_dAddTime", staff->st_dAddTime);
    f.text("sDeptName", staff->sDeptName);
    f.text("sJobType", staff->sJobType);
    return staff;
}

std::optional<bool> SoapReply::readBoolean(const QByteArray& body)
{
    const XmlDocument doc(body);
    const Node result = findResult(doc);
    if (!result)
        return std::nullopt;
    const QString text = XmlDocument::text(result).trimmed();
    if (text == QLatin1String("true") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("0"))
        return false;
    // The text is trimmed first, so " true " reads as true; any other word, "True" among them,
    // throws.
    throw AppError(QStringLiteral("'%1' is not a valid boolean value").arg(text));
}
