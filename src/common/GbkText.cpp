#include "GbkText.h"
// placeholder: implemented with glibc iconv
namespace GbkText {
QByteArray toGbk(const QString& text) { return text.toUtf8(); }
QString fromGbk(const QByteArray& bytes) { return QString::fromUtf8(bytes); }
int gbkLength(const QString& text) { return int(toGbk(text).size()); }
QString cutToGbkBytes(const QString& text, int maxBytes) { return text.left(maxBytes); }
bool isValidUtf8(const QByteArray&) { return true; }
QString decodeFileText(const QByteArray& bytes) { return QString::fromUtf8(bytes); }
} // namespace GbkText
