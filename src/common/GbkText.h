#pragma once

#include <QByteArray>
#include <QString>

// Text is UTF-8/QString inside the program. GBK appears only where a byte count on the
// GBK form is asked for (notice limit, balloon and hint cuts) and when reading files that
// a Windows installation wrote.
namespace GbkText {

// GBK bytes of text; characters GBK cannot hold become one '?' byte each.
QByteArray toGbk(const QString& text);
// Decodes GBK bytes; invalid sequences become U+FFFD.
QString fromGbk(const QByteArray& bytes);
// Number of bytes of text in GBK; a character GBK cannot hold counts as one byte.
int gbkLength(const QString& text);
// Longest prefix of text whose GBK form has at most maxBytes bytes; never splits a character.
QString cutToGbkBytes(const QString& text, int maxBytes);
// True when bytes are valid UTF-8.
bool isValidUtf8(const QByteArray& bytes);
// Reads a text file's bytes: UTF-8 (BOM dropped) when valid, GBK otherwise.
QString decodeFileText(const QByteArray& bytes);
// The same rule for every line on its own (BOM dropped at the start): a file whose lines mix
// UTF-8 and GBK comes out right in both.
QString decodeFileLines(const QByteArray& bytes);

} // namespace GbkText
