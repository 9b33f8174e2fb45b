#pragma once

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

// The request envelope of a document-style call: one element named after the operation in the
// body namespace, one child per parameter, no encoding and no type attributes.
namespace SoapEnvelope {

using Parameters = std::vector<std::pair<QString, QString>>;

QByteArray writeRequest(const QString& bodyNamespace, const QString& operation, const Parameters& parameters);

// Element text and attribute values escaped by the XML rules.
QByteArray escape(const QString& text, bool attribute);

} // namespace SoapEnvelope
