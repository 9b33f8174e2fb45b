#include "DelimitedText.h"

namespace DelimitedText {

namespace {

constexpr QChar kQuote = QLatin1Char('"');
constexpr QChar kDelimiter = QLatin1Char(',');

bool isBlank(QChar c)
{
    return c.unicode() >= 1 && c.unicode() <= 32;
}

bool needsQuotes(const QString& item)
{
    for (QChar c : item) {
        if (c == kQuote || c == kDelimiter || c.unicode() < 33)
            return true;
    }
    return false;
}

QString quoted(const QString& item)
{
    QString result;
    result.reserve(item.size() + 2);
    result += kQuote;
    for (QChar c : item) {
        if (c == kQuote)
            result += kQuote;
        result += c;
    }
    result += kQuote;
    return result;
}

} // namespace

QString join(const QStringList& items)
{
    // A list of one empty name would otherwise be written as an empty text, which reads back as
    // no names at all; the quoted form keeps the entry.
    if (items.size() == 1 && items.front().isEmpty())
        return QString(2, kQuote);
    QString result;
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0)
            result += kDelimiter;
        result += needsQuotes(items[i]) ? quoted(items[i]) : items[i];
    }
    return result;
}

QStringList split(const QString& text)
{
    QStringList items;
    const qsizetype n = text.size();
    qsizetype p = 0;
    auto skipBlanks = [&] {
        while (p < n && isBlank(text[p]))
            ++p;
    };

    skipBlanks();
    while (p < n) {
        QString item;
        if (text[p] == kQuote) {
            // Runs to the matching closing quote; a doubled quote stands for one. A quote that is
            // never closed takes the rest of the text, so nothing typed is lost.
            ++p;
            while (p < n) {
                if (text[p] == kQuote) {
                    if (p + 1 < n && text[p + 1] == kQuote) {
                        item += kQuote;
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                item += text[p++];
            }
        } else {
            const qsizetype start = p;
            while (p < n && !isBlank(text[p]) && text[p] != kDelimiter)
                ++p;
            item = text.mid(start, p - start);
        }
        items << item;

        skipBlanks();
        if (p < n && text[p] == kDelimiter) {
            if (p + 1 == n)
                items << QString();
            ++p;
            skipBlanks();
        }
    }
    return items;
}

} // namespace DelimitedText
