#pragma once

#include "GbkText.h"

#include <QString>

// The device refuses longer notices; the limit is counted on the GBK form of the text. The notice
// dialog and the control channel both hold a notice to it, with the same words.
namespace NoticeText {

inline constexpr int kMaxGbkBytes = 30;
inline const QString TooLong = QStringLiteral("通知内容最大长度不超过30个字符");

inline bool fits(const QString& text)
{
    return GbkText::gbkLength(text) <= kMaxGbkBytes;
}

} // namespace NoticeText
