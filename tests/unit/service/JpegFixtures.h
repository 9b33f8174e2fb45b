#pragma once

#include <QByteArray>

// JPEG pictures made with libjpeg at test time, and the hostile shapes made from them.
namespace JpegFixtures {

// A picture of one grey; progressive with libjpeg's standard script (10 scans in colour).
QByteArray encode(int width, int height, bool progressive = false);
// The number of scans (start-of-scan markers) in a picture libjpeg wrote.
int scans(const QByteArray& jpeg);
// The picture with its last scan written again until it has `total` scans.
QByteArray withScans(const QByteArray& jpeg, int total);
// The picture with other dimensions in its frame header and nothing more: libjpeg decodes what
// the data covers and fills the rest, as it does for any truncated picture.
QByteArray claiming(const QByteArray& jpeg, int width, int height);

} // namespace JpegFixtures
