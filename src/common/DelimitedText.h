#pragma once

#include <QString>
#include <QStringList>

// The comma-delimited text of a string list, with double-quote quoting, as the remembered
// login names are stored in Local.dat.
namespace DelimitedText {

QString join(const QStringList& items);
QStringList split(const QString& text);

} // namespace DelimitedText
