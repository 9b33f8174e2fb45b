#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

// JPEG through libjpeg: the staff photo and the panel's placeholder photo.
namespace JpegImage {

// Pictures that claim more pixels than this are refused rather than allocated.
constexpr long long kMaxPixels = 64LL * 1024 * 1024;
// Every scan is one more pass over the coefficients of the whole picture, also when the picture
// is decoded scaled. Encoders write a dozen at most (libjpeg's progressive script has 10);
// hundreds of repeated scans are only ever a cost.
constexpr int kMaxScans = 32;

// True when bytes begin with a valid JPEG header: start-of-image up to the first scan, as
// jpeg_read_header() reads it. Never reads past the buffer, never aborts the process.
bool hasValidHeader(const QByteArray& bytes);
// The decoded picture, or a null QImage when bytes are not a decodable JPEG, claim more than
// kMaxPixels or have more than kMaxScans scans. With a shown size, the picture comes no larger
// than it takes to cover that size: libjpeg decodes it scaled down by up to 8, and what is still
// larger is scaled down to cover it exactly. A picture is never scaled up.
QImage decode(const QByteArray& bytes, QSize shown = QSize());

} // namespace JpegImage
