#pragma once
// The default window icon: the emblem at 32 x 32, straight RGBA, rows from
// the top, every pixel opaque.
#include <array>
#include <cstddef>
#include <cstdint>

namespace myrelbrook::config {

inline constexpr int kIconSize = 32;
inline constexpr std::size_t kIconBytes = kIconSize * kIconSize * 4;
extern const std::array<std::uint8_t, kIconBytes> kIconRgba;

}  // namespace myrelbrook::config
