#pragma once

#include "XmlDocument.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A WSDL 1.1 service description with the documents it imports: where a port's endpoint is,
// which SOAPAction and body namespace an operation has.
class WsdlDescription
{
public:
    // Fetches one document by address; throws AppError on failure.
    using Fetch = std::function<QByteArray(const QString& address)>;

    // Loads the description at address with fetchFirst and every document it imports with
    // fetchImport. Imports resolve against the address of the document that names them and must
    // be http or https URLs with a host, so a description from the network can never make the
    // client read a local file. Failures throw AppError
    // "Unable to load WSDL File/Location: %s.  Error [%s]"; OperationAborted passes unchanged.
    static std::unique_ptr<WsdlDescription> load(const QString& address, const Fetch& fetchFirst,
                                                 const Fetch& fetchImport);
    static std::unique_ptr<WsdlDescription> load(const QString& address, const Fetch& fetch)
    {
        return load(address, fetch, fetch);
    }
    // The same for a proxy, which loads the description anew at every login: a description of one
    // document, fetched byte for byte as the last one from the same address, is that one again,
    // shared instead of parsed anew. Imports are never taken from it: their fetches stay.
    static std::shared_ptr<const WsdlDescription> loadShared(const QString& address, const Fetch& fetchFirst,
                                                             const Fetch& fetchImport);
    // The same, for a first document already in hand.
    WsdlDescription(const QString& address, const QByteArray& bytes, const Fetch& fetchImport);

    std::optional<QString> endpoint(const QString& service, const QString& port) const;
    // The soapAction of the binding operation; no value when the description gives none.
    std::optional<QString> soapAction(const QString& service, const QString& port, const QString& operation) const;
    // The namespace of the input's soap:body; no value when the description gives none.
    std::optional<QString> bodyNamespace(const QString& service, const QString& port, const QString& operation) const;
    // The target namespace of the document that defines the port's binding, where the service
    // declares its messages (empty when that document names none); no value without the binding.
    std::optional<QString> targetNamespace(const QString& service, const QString& port) const;

    static constexpr int kMaxDocuments = 16;

private:
    struct Document
    {
        QString address;
        std::unique_ptr<XmlDocument> xml;
        QString targetNamespace;
    };

    void add(const QString& address, const QByteArray& bytes, const Fetch& fetchImport);
    struct Binding
    {
        XmlDocument::Node node = nullptr;
        const Document* document = nullptr;
    };

    XmlDocument::Node findPort(const QString& service, const QString& port) const;
    Binding findBinding(const QString& service, const QString& port) const;
    XmlDocument::Node findBindingOperation(const QString& service, const QString& port, const QString& operation) const;

    std::vector<Document> m_documents;
};
