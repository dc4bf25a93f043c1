// Four-character keys and message codes as 32-bit constants, computed from their characters in
// reading order ("GUID" -> 0x47554944) instead of implementation-defined multi-character literals.
#pragma once

#include <cstdint>

namespace mesharo {

consteval std::uint32_t FourCC(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

static_assert(FourCC("GUID") == 0x47554944u);

}  // namespace mesharo
