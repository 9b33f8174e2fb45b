// The service description with its imports on arbitrary bytes. The input is split at "\n--\n"
// into the first document and the documents handed out, in order, for each import fetched.
#include "service/WsdlDescription.h"

#include "common/AppError.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    QList<QByteArray> documents;
    for (qsizetype from = 0;;) {
        const qsizetype at = input.indexOf("\n--\n", from);
        documents << input.mid(from, at < 0 ? -1 : at - from);
        if (at < 0)
            break;
        from = at + 4;
    }
    qsizetype next = 1;
    const WsdlDescription::Fetch fetch = [&](const QString&) -> QByteArray {
        if (next >= documents.size())
            throw AppError(QStringLiteral("Not Found"));
        return documents[next++];
    };
    try {
        const WsdlDescription description(QStringLiteral("http://127.0.0.1:60002/API/ClientInterface.asmx?WSDL"),
                                          documents.front(), fetch);
        const QString service = QStringLiteral("ClientInterface");
        const QString port = QStringLiteral("ClientInterfaceSoap");
        (void)description.endpoint(service, port);
        for (const QString op : {QStringLiteral("ClientLogin"), QStringLiteral("SendAction")}) {
            (void)description.soapAction(service, port, op);
            (void)description.bodyNamespace(service, port, op);
        }
    } catch (const AppError& e) {
        (void)e.message().size();
    }
    return 0;
}
