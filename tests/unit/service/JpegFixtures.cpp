/*
 * Builds test JPEGs with libjpeg and edits their bytes. encode writes a flat mid-grey image in
 * memory, scans counts start-of-scan markers, withScans repeats the last scan up to a requested
 * count, and claiming rewrites the size the frame header declares without touching the coded data.
 * The edits work on raw marker positions, so they expect a single image that ends in the two-byte
 * end marker.
 */
#include "JpegFixtures.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace {

const QByteArray kStartOfScan("\xFF\xDA", 2);

} // namespace

QByteArray JpegFixtures::encode(int width, int height, bool progressive)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the output buffer itself; it is freed with std::free once the bytes are
    // copied out.
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // jpeg_set_defaults reads in_color_space, so the colour fields must be set before it.
    jpeg_set_defaults(&cinfo);
    if (progressive)
        jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(std::size_t(width) * 3, JSAMPLE(128));
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    QByteArray bytes(reinterpret_cast<const char*>(out), qsizetype(size));
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return bytes;
}

int JpegFixtures::scans(const QByteArray& jpeg)
{
    // Entropy-coded data stuffs every 0xFF with 0x00, so the marker appears nowhere else.
    return int(jpeg.count(kStartOfScan));
}

QByteArray JpegFixtures::withScans(const QByteArray& jpeg, int total)
{
    // The last scan runs from its marker up to the end marker. An image with 10 scans and a total
    // of 12 gets two copies, and a total at or below the current count adds none.
    const qsizetype last = jpeg.lastIndexOf(kStartOfScan);
    const qsizetype end = jpeg.size() - 2; // the end-of-image marker
    const QByteArray scan = jpeg.mid(last, end - last);
    QByteArray out = jpeg.left(end);
    for (int n = scans(jpeg); n < total; ++n)
        out += scan;
    return out + jpeg.right(2);
}

QByteArray JpegFixtures::claiming(const QByteArray& jpeg, int width, int height)
{
    // Baseline or progressive frame header: marker, length, precision, height, width.
    qsizetype at = jpeg.indexOf(QByteArray("\xFF\xC0", 2));
    if (at < 0)
        at = jpeg.indexOf(QByteArray("\xFF\xC2", 2));
    QByteArray out = jpeg;
    // Height and width are 16-bit big-endian fields at offsets 5 and 7 after the marker; 8193
    // becomes the bytes 0x20 and 0x01.
    out[at + 5] = char(height >> 8);
    out[at + 6] = char(height & 0xFF);
    out[at + 7] = char(width >> 8);
    out[at + 8] = char(width & 0xFF);
    return out;
}
