#include "GbkText.h"

#include <cerrno>
#include <iconv.h>
#include <string_view>
#include <vector>

namespace GbkText {

namespace {

constexpr char kUnmappable = '?';
constexpr char16_t kReplacement = 0xFFFD;

// One conversion descriptor for the length of one call; closed on every path.
class Converter
{
public:
    Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Converter()
    {
        if (ok())
            iconv_close(m_cd);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Converts as much of [in, in + inLeft) as fits; the result of iconv(3) with errno kept.
    size_t convert(const char*& in, size_t& inLeft, char*& out, size_t& outLeft)
    {
        auto* src = const_cast<char*>(in);
        const size_t rc = iconv(m_cd, &src, &inLeft, &out, &outLeft);
        in = src;
        return rc;
    }
    void reset() { iconv(m_cd, nullptr, nullptr, nullptr, nullptr); }

private:
    iconv_t m_cd;
};

// Length of the UTF-8 sequence that starts with lead (1 for a stray byte, so a walk always advances).
int utf8SequenceLength(unsigned char lead)
{
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    if (lead >= 0xE0)
        return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2)
        return 2;
    return 1;
}

// GBK form of valid UTF-8. Each input character is converted on its own so that the caller can
// learn how many bytes every character took (byteCounts, one entry per UTF-8 character).
QByteArray utf8ToGbk(const QByteArray& utf8, std::vector<int>* byteCounts)
{
    QByteArray result;
    if (utf8.isEmpty())
        return result;
    result.reserve(utf8.size());
    Converter cv("GBK", "UTF-8");
    const char* in = utf8.constData();
    const char* const end = in + utf8.size();
    while (in < end) {
        const int seqLen = std::min<int>(utf8SequenceLength(static_cast<unsigned char>(*in)), int(end - in));
        int produced = 1;
        if (static_cast<unsigned char>(*in) < 0x80) {
            // ASCII is the same in GBK; no need to ask iconv.
            result.append(*in);
        } else {
            char buf[8];
            char* out = buf;
            size_t outLeft = sizeof buf;
            const char* src = in;
            size_t inLeft = size_t(seqLen);
            if (cv.ok() && cv.convert(src, inLeft, out, outLeft) != size_t(-1) && inLeft == 0 && out > buf) {
                produced = int(out - buf);
                result.append(buf, produced);
            } else {
                // Not representable in GBK (EILSEQ) or not convertible at all: one placeholder byte.
                if (cv.ok())
                    cv.reset();
                result.append(kUnmappable);
            }
        }
        if (byteCounts)
            byteCounts->push_back(produced);
        in += seqLen;
    }
    return result;
}

} // namespace

QByteArray toGbk(const QString& text)
{
    return utf8ToGbk(text.toUtf8(), nullptr);
}

QString fromGbk(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return {};
    Converter cv("UTF-8", "GBK");
    if (!cv.ok())
        return QString::fromLatin1(bytes);

    QByteArray utf8;
    std::vector<char> buf(size_t(bytes.size()) * 3 + 16);
    const char* in = bytes.constData();
    size_t inLeft = size_t(bytes.size());
    while (inLeft > 0) {
        char* out = buf.data();
        size_t outLeft = buf.size();
        const size_t rc = cv.convert(in, inLeft, out, outLeft);
        const int err = errno;
        utf8.append(buf.data(), qsizetype(out - buf.data()));
        if (rc != size_t(-1))
            break;
        if (err == E2BIG)
            continue;
        // EILSEQ or a sequence cut off at the end (EINVAL): one replacement character for the
        // offending byte, then go on with the next one, so a trail byte that is ASCII survives.
        cv.reset();
        utf8.append(QString(QChar(kReplacement)).toUtf8());
        ++in;
        --inLeft;
    }
    return QString::fromUtf8(utf8);
}

int gbkLength(const QString& text)
{
    return int(toGbk(text).size());
}

QString cutToGbkBytes(const QString& text, int maxBytes)
{
    if (maxBytes <= 0)
        return {};
    // Every UTF-16 character takes at least one byte, so a short text always fits.
    if (text.size() * 2 <= maxBytes)
        return text;
    std::vector<int> counts;
    utf8ToGbk(text.toUtf8(), &counts);

    // Walk the code points of text (a surrogate pair is one code point and one entry in counts).
    int bytes = 0;
    qsizetype pos = 0;
    size_t index = 0;
    while (pos < text.size() && index < counts.size()) {
        const qsizetype units =
            (text.at(pos).isHighSurrogate() && pos + 1 < text.size() && text.at(pos + 1).isLowSurrogate()) ? 2 : 1;
        if (bytes + counts[index] > maxBytes)
            break;
        bytes += counts[index];
        pos += units;
        ++index;
    }
    return text.left(pos);
}

bool isValidUtf8(const QByteArray& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto* const end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0; // overlong
            else if (c == 0xED)
                hi = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90; // overlong
            else if (c == 0xF4)
                hi = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        if (end - p < len)
            return false;
        if (p[1] < lo || p[1] > hi)
            return false;
        for (int i = 2; i < len; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF)
                return false;
        }
        p += len;
    }
    return true;
}

QString decodeFileText(const QByteArray& bytes)
{
    if (isValidUtf8(bytes)) {
        constexpr std::string_view bom = "\xEF\xBB\xBF";
        if (bytes.startsWith(QByteArrayView(bom.data(), qsizetype(bom.size()))))
            return QString::fromUtf8(bytes.constData() + bom.size(), bytes.size() - qsizetype(bom.size()));
        return QString::fromUtf8(bytes);
    }
    return fromGbk(bytes);
}

QString decodeFileLines(const QByteArray& bytes)
{
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    QByteArrayView rest(bytes);
    if (rest.startsWith(QByteArrayView(bom.data(), qsizetype(bom.size()))))
        rest = rest.sliced(qsizetype(bom.size()));
    QString text;
    text.reserve(rest.size());
    while (!rest.isEmpty()) {
        const qsizetype end = rest.indexOf('\n');
        const QByteArray line = (end < 0 ? rest : rest.first(end + 1)).toByteArray();
        text += isValidUtf8(line) ? QString::fromUtf8(line) : fromGbk(line);
        rest = end < 0 ? QByteArrayView() : rest.sliced(end + 1);
    }
    return text;
}

} // namespace GbkText
