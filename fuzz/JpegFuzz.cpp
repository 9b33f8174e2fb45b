// The photo reader on arbitrary bytes: no read past the buffer, no abort from libjpeg, and a
// picture that decodes always has a valid header.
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
    const QImage image = JpegImage::decode(bytes);
    if (!image.isNull() && !header)
        std::abort();
    return 0;
}
