#pragma once

#include <QByteArray>
#include <QImage>

// JPEG through libjpeg: the staff photo and the panel's placeholder photo.
namespace JpegImage {

// True when bytes begin with a valid JPEG header: start-of-image up to the first scan, as
// jpeg_read_header() reads it. Never reads past the buffer, never aborts the process.
bool hasValidHeader(const QByteArray& bytes);
// The decoded picture, or a null QImage when bytes are not a decodable JPEG.
QImage decode(const QByteArray& bytes);

} // namespace JpegImage
