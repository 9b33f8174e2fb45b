#pragma once

#include <optional>
#include <string>
#include <vector>

// A QR code of a pairing address, for the administrator's terminal and as a picture to print.
class QrCode
{
public:
    // Nothing when the text cannot be encoded.
    static std::optional<QrCode> encode(const std::string& text);

    int width() const { return m_width; }
    bool dark(int x, int y) const { return m_modules[size_t(y) * m_width + x]; }

    // Two rows per line in half blocks, with the quiet zone, dark on light whatever the
    // terminal's colours.
    std::string terminalText() const;
    // A greyscale PNG, `scale` pixels per module, with the quiet zone.
    std::string png(int scale = 8) const;

private:
    int m_width = 0;
    std::vector<bool> m_modules;
};
