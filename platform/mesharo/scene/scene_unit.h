// Length units of a scene (C3DScene::SetUnit) and their size in centimetres. Constants only.
#pragma once

#include <cstdint>

namespace mesharo {

// Unit codes. Codes 1, 2 and above 10 are unused; ConvertToUnit treats unknown codes as
// centimetres.
enum UnitMode : std::uint32_t {
  kUnitUndefined = 0,
  kUnitMillimetre = 3,
  kUnitCentimetre = 4,
  kUnitMetre = 5,
  kUnitKilometre = 6,
  kUnitInch = 7,
  kUnitFoot = 8,
  kUnitYard = 9,
  kUnitMile = 10,
};

// Centimetres in one `unit`; 1 for undefined or unknown codes.
constexpr double CentimetresPerUnit(std::uint32_t unit) {
  switch (unit) {
    case kUnitMillimetre:
      return 0.1;
    case kUnitCentimetre:
      return 1.0;
    case kUnitMetre:
      return 100.0;
    case kUnitKilometre:
      return 100000.0;
    case kUnitInch:
      return 2.54;
    case kUnitFoot:
      return 30.48;
    case kUnitYard:
      return 91.44;
    case kUnitMile:
      return 160934.4;
    default:
      return 1.0;
  }
}

}  // namespace mesharo
