/*
 * Encodes text as a QR code with libqrencode and draws it in two ways: as half-block text for a
 * terminal and as a PNG built by hand. The PNG path samples the modules at the scale into
 * greyscale rows. It wraps those rows in a zlib stream of uncompressed blocks ending in an
 * Adler-32 checksum, then frames the stream with the signature and the IHDR, IDAT and IEND chunks,
 * each closed by its CRC-32. Both drawings treat every position outside the module grid as light,
 * which gives the quiet zone.
 */
#include "pairing/QrCode.h"

#include <qrencode.h>

#include <algorithm>
#include <cstdint>

namespace {

constexpr int kQuiet = 4; // modules of light border a reader needs

uint32_t crc32(const std::string& data, size_t from)
{
    uint32_t crc = 0xffffffffu;
    for (size_t i = from; i < data.size(); ++i) {
        crc ^= static_cast<unsigned char>(data[i]);
        // 0xedb88320 is the reflected CRC-32 polynomial. 0u - (crc & 1) is all ones when the low
        // bit is set and zero otherwise, so the polynomial is XORed in only then.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void putBigEndian(std::string& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((value >> shift) & 0xff);
}

void chunk(std::string& png, const char* type, const std::string& data)
{
    putBigEndian(png, uint32_t(data.size()));
    // The CRC covers the chunk's type and data, not the length written just before them.
    const size_t start = png.size();
    png += type;
    png += data;
    putBigEndian(png, crc32(png, start));
}

} // namespace

std::optional<QrCode> QrCode::encode(const std::string& text)
{
    // Version 0 lets the library pick the smallest version that fits, at error correction level M,
    // in 8-bit mode and case-sensitive.
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code)
        return std::nullopt;
    QrCode qr;
    qr.m_width = code->width;
    qr.m_modules.resize(size_t(code->width) * code->width);
    // The low bit of each of the library's bytes marks a dark module; the other bits are dropped.
    for (size_t i = 0; i < qr.m_modules.size(); ++i)
        qr.m_modules[i] = (code->data[i] & 1) != 0;
    QRcode_free(code);
    return qr;
}

std::string QrCode::terminalText() const
{
    auto at = [&](int x, int y) { return x >= 0 && y >= 0 && x < m_width && y < m_width && dark(x, y); };
    std::string out;
    // Each output line covers module rows y and y+1. A width of 21 with the quiet zone of 4 on
    // each side gives 29 columns and 15 lines.
    for (int y = -kQuiet; y < m_width + kQuiet; y += 2) {
        for (int x = -kQuiet; x < m_width + kQuiet; ++x) {
            const bool top = at(x, y), bottom = at(x, y + 1);
            // Half blocks in the light colour: a dark module is the background showing through.
            if (!top && !bottom)
                out += "\u2588";
            else if (!top)
                out += "\u2580";
            else if (!bottom)
                out += "\u2584";
            else
                out += ' ';
        }
        out += '\n';
    }
    return out;
}

std::string QrCode::png(int scale) const
{
    // With a width of 21 and the default scale of 8, side is (21 + 8) * 8 = 232 pixels.
    const int side = (m_width + 2 * kQuiet) * scale;
    // One filter byte per row, then the grey values.
    std::string raw;
    raw.reserve(size_t(side) * (side + 1));
    for (int py = 0; py < side; ++py) {
        raw += '\0';
        const int y = py / scale - kQuiet;
        for (int px = 0; px < side; ++px) {
            const int x = px / scale - kQuiet;
            const bool isDark = x >= 0 && y >= 0 && x < m_width && y < m_width && dark(x, y);
            raw += isDark ? '\0' : '\xff';
        }
    }
    // zlib with stored blocks: no compression library for a picture of a few kilobytes.
    std::string z = "\x78\x01";
    // Stored blocks hold at most 65535 bytes each. The at == 0 case writes one empty final block
    // when there are no bytes. The 232-pixel picture's 232 * 233 = 54056 bytes fit in a single
    // block.
    for (size_t at = 0; at < raw.size() || at == 0;) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        const bool last = at + n >= raw.size();
        // Each block starts with the final-block bit, then LEN and its complement NLEN, both
        // little-endian.
        z += char(last ? 1 : 0);
        z += char(n & 0xff);
        z += char(n >> 8);
        z += char(~n & 0xff);
        z += char((~n >> 8) & 0xff);
        z.append(raw, at, n);
        at += n;
        if (last)
            break;
    }
    // The Adler-32 of the uncompressed bytes, written big-endian, closes the zlib stream.
    uint32_t a = 1, b = 0;
    for (const unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    putBigEndian(z, (b << 16) | a);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    putBigEndian(header, uint32_t(side));
    putBigEndian(header, uint32_t(side));
    header += '\x08'; // bit depth
    header += '\x00'; // greyscale
    header += '\x00'; // deflate
    header += '\x00'; // adaptive filtering
    header += '\x00'; // no interlace
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    return png;
}
