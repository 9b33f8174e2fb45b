// The remembered-names list: any text splits without failing, and joining a list and splitting
// it again gives the same list, both for lists read from a text and for lists of any items.
#include "common/DelimitedText.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // UTF-16 code units as they come, lone surrogates included: a list item is any QString.
    const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(data), qsizetype(size / 2));

    const QStringList items = DelimitedText::split(text);
    if (DelimitedText::split(DelimitedText::join(items)) != items)
        std::abort();

    // A list whose items are the pieces of the text between U+FFFF marks.
    const QStringList pieces = text.split(QChar(0xFFFF));
    if (DelimitedText::split(DelimitedText::join(pieces)) != pieces)
        std::abort();
    return 0;
}
