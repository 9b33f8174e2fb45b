/*
 * Checks photo bytes against the byte cap, then lets libjpeg read only the header and checks the
 * pixel cap. libjpeg's fatal errors become a returned reason by jumping back out of an error
 * handler.
 */
#include "staff/JpegCheck.h"

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

namespace {

// base must stay the first member, because onError casts the jpeg_error_mgr pointer that libjpeg
// passes back into the whole struct.
struct ErrorManager
{
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr info)
{
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    // libjpeg expects error_exit never to return, so jumping back to the setjmp in problem is how
    // the message comes out.
    std::longjmp(manager->jump, 1);
}

void onMessage(j_common_ptr, int) {}

} // namespace

std::string JpegCheck::problem(const std::string& bytes)
{
    if (bytes.empty())
        return "the photo is empty";
    if (bytes.size() > kMaxPhotoBytes)
        return "the photo is larger than " + std::to_string(kMaxPhotoBytes / 1024) + " KiB";
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onError;
    errors.base.emit_message = onMessage;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return std::string("not a JPEG photo: ") + errors.message;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    const bool tooLarge = info.image_width > unsigned(kMaxSide) || info.image_height > unsigned(kMaxSide);
    jpeg_destroy_decompress(&info);
    if (tooLarge)
        return "the photo is larger than " + std::to_string(kMaxSide) + " pixels on a side";
    return {};
}
