#pragma once

#include <cstddef>
#include <string>

namespace JpegCheck {

inline constexpr std::size_t kMaxPhotoBytes = 512 * 1024;
inline constexpr int kMaxSide = 4096;

// Empty when the bytes are a JPEG the terminal can show (a valid header up to the first scan,
// within the size caps); otherwise the reason.
std::string problem(const std::string& bytes);

} // namespace JpegCheck
