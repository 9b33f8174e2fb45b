#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

// A parsed XML document, read the safe way: a document type declaration is refused, so no entity
// beyond the five predefined ones exists and nothing is ever loaded or fetched for one; a document
// that is not well-formed fails with libxml2's own first error text.
class XmlDocument
{
public:
    using Node = const _xmlNode*;

    // Throws AppError carrying the parser's text when bytes are not well-formed XML, and
    // kDoctypeRefused when they declare a document type.
    explicit XmlDocument(const QByteArray& bytes);
    ~XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    Node root() const;
    // The XML of one node as it stands in the document (a fault's detail).
    QByteArray serialize(Node node) const;

    static QString localName(Node node);
    // Whether the node's local name is exactly this one; no text is made to find out.
    static bool hasLocalName(Node node, const char* localName);
    // Whether the node is in exactly this namespace.
    static bool inNamespace(Node node, const char* ns);
    static QString namespaceUri(Node node);
    static std::vector<Node> childElements(Node node);
    // The first child element with this local name in this namespace.
    static Node firstChild(Node node, const char* localName, const char* ns);
    // The concatenated text below the node.
    static QString text(Node node);
    // An attribute by local name; ns null matches an attribute in any namespace.
    static std::optional<QString> attribute(Node node, const char* localName, const char* ns = nullptr);
    // The namespace a prefix stands for at this node; empty prefix: the default namespace.
    static std::optional<QString> resolvePrefix(Node node, const QString& prefix);

    static constexpr const char* kDoctypeRefused = "Document type declaration not allowed";

private:
    _xmlDoc* m_doc = nullptr;
};
