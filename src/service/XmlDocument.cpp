#include "XmlDocument.h"

#include "common/AppError.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <limits>

namespace {

struct FirstError
{
    QString text;
};

void keepFirstError(void* context, xmlErrorPtr error)
{
    auto* first = static_cast<FirstError*>(context);
    if (!error || error->level < XML_ERR_ERROR || !first->text.isEmpty())
        return;
    first->text = QString::fromUtf8(error->message ? error->message : "").trimmed();
}

// A DOCTYPE is refused: SOAP messages never carry one, and its entities are the cost. One entity
// referenced thousands of times in an attribute, or entities that expand to nothing referenced
// thousands of times, make a reply of a few kilobytes cost seconds to minutes. The parser stops at
// the declaration's name, before any declaration of its internal subset is read.
void refuseDoctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*)
{
    auto* ctxt = static_cast<xmlParserCtxtPtr>(context);
    auto* first = static_cast<FirstError*>(ctxt->_private);
    if (first->text.isEmpty())
        first->text = QString::fromLatin1(XmlDocument::kDoctypeRefused);
    ctxt->wellFormed = 0;
    xmlStopParser(ctxt);
}

const xmlChar* x(const char* s)
{
    return reinterpret_cast<const xmlChar*>(s);
}

QString fromXml(const xmlChar* s)
{
    return s ? QString::fromUtf8(reinterpret_cast<const char*>(s)) : QString();
}

// Without a DTD there are no entity references to follow: the text is the text and CDATA nodes
// below the node, as long as the document itself at most.
void appendText(const xmlNode* node, QByteArray& out)
{
    for (const xmlNode* child = node->children; child; child = child->next) {
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content)
            out.append(reinterpret_cast<const char*>(child->content));
        else if (child->type == XML_ELEMENT_NODE)
            appendText(child, out);
    }
}

} // namespace

XmlDocument::XmlDocument(const QByteArray& bytes)
{
    if (bytes.size() > std::numeric_limits<int>::max())
        throw AppError(QStringLiteral("Document too large"));
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt)
        throw AppError(QStringLiteral("Out of memory"));
    FirstError first;
    ctxt->_private = &first;
    ctxt->sax->internalSubset = refuseDoctype;
    void* oldContext = xmlStructuredErrorContext;
    xmlStructuredErrorFunc oldHandler = xmlStructuredError;
    xmlSetStructuredErrorFunc(&first, keepFirstError);
    // XML_PARSE_NOENT and XML_PARSE_DTDLOAD stay off too: nothing is ever loaded for a declaration.
    m_doc = xmlCtxtReadMemory(ctxt, bytes.constData(), int(bytes.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOWARNING);
    const bool sound = m_doc && ctxt->wellFormed && ctxt->nsWellFormed;
    xmlSetStructuredErrorFunc(oldContext, oldHandler);
    if (!sound && first.text.isEmpty()) {
        if (const xmlError* last = xmlCtxtGetLastError(ctxt); last && last->message)
            first.text = QString::fromUtf8(last->message).trimmed();
    }
    xmlFreeParserCtxt(ctxt);
    if (!sound || !xmlDocGetRootElement(m_doc)) {
        if (m_doc)
            xmlFreeDoc(m_doc);
        m_doc = nullptr;
        throw AppError(first.text.isEmpty() ? QStringLiteral("Document is not well-formed") : first.text);
    }
}

XmlDocument::~XmlDocument()
{
    if (m_doc)
        xmlFreeDoc(m_doc);
}

XmlDocument::Node XmlDocument::root() const
{
    return xmlDocGetRootElement(m_doc);
}

QByteArray XmlDocument::serialize(Node node) const
{
    if (!node)
        return {};
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlNodeDump(buffer, m_doc, const_cast<xmlNode*>(node), 0, 0);
    QByteArray out(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
    xmlBufferFree(buffer);
    return out;
}

QString XmlDocument::localName(Node node)
{
    return node ? fromXml(node->name) : QString();
}

bool XmlDocument::hasLocalName(Node node, const char* localName)
{
    return node && xmlStrEqual(node->name, x(localName));
}

bool XmlDocument::inNamespace(Node node, const char* ns)
{
    return node && node->ns && xmlStrEqual(node->ns->href, x(ns));
}

QString XmlDocument::namespaceUri(Node node)
{
    return node && node->ns ? fromXml(node->ns->href) : QString();
}

std::vector<XmlDocument::Node> XmlDocument::childElements(Node node)
{
    std::vector<Node> out;
    if (!node)
        return out;
    for (const xmlNode* child = node->children; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE)
            out.push_back(child);
    }
    return out;
}

XmlDocument::Node XmlDocument::firstChild(Node node, const char* localName, const char* ns)
{
    for (Node child : childElements(node)) {
        if (hasLocalName(child, localName) && inNamespace(child, ns))
            return child;
    }
    return nullptr;
}

QString XmlDocument::text(Node node)
{
    if (!node)
        return {};
    // The common case, one plain text child, needs no buffer of its own.
    const xmlNode* only = node->children;
    if (only && !only->next && (only->type == XML_TEXT_NODE || only->type == XML_CDATA_SECTION_NODE))
        return fromXml(only->content);
    QByteArray out;
    appendText(node, out);
    return QString::fromUtf8(out);
}

std::optional<QString> XmlDocument::attribute(Node node, const char* localName, const char* ns)
{
    if (!node)
        return std::nullopt;
    for (const xmlAttr* attr = node->properties; attr; attr = attr->next) {
        if (!xmlStrEqual(attr->name, x(localName)))
            continue;
        if (ns && !(attr->ns && xmlStrEqual(attr->ns->href, x(ns))))
            continue;
        xmlChar* value = xmlNodeListGetString(node->doc, attr->children, 1);
        QString out = fromXml(value);
        xmlFree(value);
        return out;
    }
    return std::nullopt;
}

std::optional<QString> XmlDocument::resolvePrefix(Node node, const QString& prefix)
{
    if (!node)
        return std::nullopt;
    const QByteArray p = prefix.toUtf8();
    const xmlNs* ns = xmlSearchNs(node->doc, const_cast<xmlNode*>(node), prefix.isEmpty() ? nullptr : x(p.constData()));
    if (!ns)
        return std::nullopt;
    return fromXml(ns->href);
}
