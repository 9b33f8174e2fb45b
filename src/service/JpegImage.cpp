#include "JpegImage.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace {

// libjpeg reports a fatal error by calling error_exit, which by default ends the process; this
// one jumps back to the caller instead, and warnings are dropped rather than printed.
struct ErrorManager
{
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void errorExit(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::longjmp(err->jump, 1);
}

void quiet(j_common_ptr, int) {}
void quietOutput(j_common_ptr) {}

// libjpeg calls the progress monitor for every row of input it consumes, so a picture with too
// many scans is stopped at the first row of the scan beyond the limit, through the error manager.
void limitScans(j_common_ptr cinfo)
{
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > JpegImage::kMaxScans)
        (*cinfo->err->error_exit)(cinfo);
}

struct Session
{
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    jpeg_progress_mgr progress{};

    explicit Session(const QByteArray& bytes)
    {
        cinfo.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = errorExit;
        err.pub.emit_message = quiet;
        err.pub.output_message = quietOutput;
        jpeg_create_decompress(&cinfo);
        progress.progress_monitor = limitScans;
        cinfo.progress = &progress;
        jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.constData()),
                     static_cast<unsigned long>(bytes.size()));
    }
    ~Session() { jpeg_destroy_decompress(&cinfo); }
};

// libjpeg's reduction: the smallest n/8 at which the picture still covers shown.
void chooseScale(jpeg_decompress_struct& cinfo, QSize shown)
{
    if (shown.isEmpty())
        return;
    const auto scaled = [](JDIMENSION side, unsigned n) { return (static_cast<long long>(side) * n + 7) / 8; };
    for (unsigned n = 1; n < 8; ++n) {
        if (scaled(cinfo.image_width, n) >= shown.width() && scaled(cinfo.image_height, n) >= shown.height()) {
            cinfo.scale_num = n;
            cinfo.scale_denom = 8;
            return;
        }
    }
}

// The byte order of a QImage::Format_RGB32 pixel (0xffRRGGBB in the machine's order), which
// libjpeg-turbo writes itself, with the fourth byte 0xff.
constexpr J_COLOR_SPACE kRgb32Order = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRA : JCS_EXT_ARGB;

// Fills *out; returns false on any libjpeg error. Nothing with a destructor lives between the
// setjmp and a possible longjmp: out is only written through its pointer.
bool decodeInto(Session& s, QSize shown, QImage* out)
{
    if (setjmp(s.err.jump))
        return false;
    if (jpeg_read_header(&s.cinfo, TRUE) != JPEG_HEADER_OK)
        return false;
    const bool cmyk = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
    // Colour pictures are decoded straight into the image's rows; CMYK takes a row of its own.
    s.cinfo.out_color_space = cmyk ? JCS_CMYK : kRgb32Order;
    if (static_cast<long long>(s.cinfo.image_width) * s.cinfo.image_height > JpegImage::kMaxPixels)
        return false;
    chooseScale(s.cinfo, shown);
    jpeg_start_decompress(&s.cinfo);
    *out = QImage(int(s.cinfo.output_width), int(s.cinfo.output_height), QImage::Format_RGB32);
    if (out->isNull())
        return false;
    if (!cmyk) {
        while (s.cinfo.output_scanline < s.cinfo.output_height) {
            JSAMPROW line = out->scanLine(int(s.cinfo.output_scanline));
            jpeg_read_scanlines(&s.cinfo, &line, 1);
        }
        jpeg_finish_decompress(&s.cinfo);
        return true;
    }
    const int components = s.cinfo.output_components;
    JSAMPARRAY row = (*s.cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&s.cinfo), JPOOL_IMAGE,
                                                  s.cinfo.output_width * JDIMENSION(components), 1);
    while (s.cinfo.output_scanline < s.cinfo.output_height) {
        const int y = int(s.cinfo.output_scanline);
        jpeg_read_scanlines(&s.cinfo, row, 1);
        auto* line = reinterpret_cast<QRgb*>(out->scanLine(y));
        const JSAMPLE* p = row[0];
        for (JDIMENSION x = 0; x < s.cinfo.output_width; ++x, p += components) {
            // Adobe writes CMYK inverted; the product with K gives the channel directly.
            const int k = p[3];
            line[x] = qRgb(p[0] * k / 255, p[1] * k / 255, p[2] * k / 255);
        }
    }
    jpeg_finish_decompress(&s.cinfo);
    return true;
}

bool readHeader(Session& s)
{
    if (setjmp(s.err.jump))
        return false;
    return jpeg_read_header(&s.cinfo, TRUE) == JPEG_HEADER_OK;
}

} // namespace

bool JpegImage::hasValidHeader(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return false;
    Session s(bytes);
    return readHeader(s);
}

QImage JpegImage::decode(const QByteArray& bytes, QSize shown)
{
    if (bytes.isEmpty())
        return {};
    QImage image;
    {
        Session s(bytes);
        if (!decodeInto(s, shown, &image))
            return {};
    }
    if (shown.isEmpty())
        return image;
    // The side that needs the larger share of itself to cover shown decides; the other follows,
    // rounded up so that it still covers.
    const long long w = image.width(), h = image.height(), sw = shown.width(), sh = shown.height();
    const QSize covering =
        sw * h >= sh * w ? QSize(int(sw), int((h * sw + w - 1) / w)) : QSize(int((w * sh + h - 1) / h), int(sh));
    if (covering.width() >= w)
        return image;
    return image.scaled(covering, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}
