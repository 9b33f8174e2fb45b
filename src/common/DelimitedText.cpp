#include "DelimitedText.h"
// placeholder
namespace DelimitedText {
QString join(const QStringList& items) { return items.join(QLatin1Char(',')); }
QStringList split(const QString& text) { return text.split(QLatin1Char(',')); }
} // namespace DelimitedText
