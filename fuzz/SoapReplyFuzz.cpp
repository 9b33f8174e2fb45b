// The staff service's reply on arbitrary bytes: a record, no record, or an AppError with a text;
// never a crash, a hang or an exception of another kind.
#include "service/SoapReply.h"

#include "common/AppError.h"

#include <QByteArray>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        if (auto staff = SoapReply::readStaff(body))
            (void)staff->st_vPhotoUrl.size();
    } catch (const AppError& e) {
        (void)e.message().size();
    }
    try {
        (void)SoapReply::readBoolean(body);
    } catch (const AppError& e) {
        (void)e.message().size();
    }
    return 0;
}
