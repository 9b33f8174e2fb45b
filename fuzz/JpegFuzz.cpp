// The photo reader on arbitrary bytes: no read past the buffer, no abort from libjpeg, a picture
// that decodes always has a valid header, and a picture decoded for the photo box is never larger
// than it takes to cover the box (one side at most the box's).
#include "service/HeadPhotoClient.h"
#include "service/JpegImage.h"

#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // No copy: a read past the end of the input is a heap overflow that ASan reports.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const bool header = JpegImage::hasValidHeader(bytes);
    const QSize shown = HeadPhotoClient::ShownSize;
    const QImage image = JpegImage::decode(bytes, shown);
    if (!image.isNull() && !header)
        std::abort();
    if (image.width() > shown.width() && image.height() > shown.height())
        std::abort();
    return 0;
}
