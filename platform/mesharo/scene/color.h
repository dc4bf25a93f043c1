// CRGBColor: a colour of three 8-bit channels (red, green, blue), a plain value.
#pragma once

#include <cstdint>

namespace mesharo {

struct CRGBColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  constexpr CRGBColor() = default;
  constexpr CRGBColor(std::uint8_t r, std::uint8_t g, std::uint8_t b) : red(r), green(g), blue(b) {}
  friend constexpr bool operator==(const CRGBColor&, const CRGBColor&) = default;
};

}  // namespace mesharo
