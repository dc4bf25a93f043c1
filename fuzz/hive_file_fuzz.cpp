// Parses arbitrary bytes as a registry hive file of the Windows services stand-in. Nothing may
// crash; the first line, taken as a key path, is looked up, and every value found there must
// have the size its type implies.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/mesharo/core/xstring.h"
#include "platform/windows/hive_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto hive = winstub::internal::Hive::Parse(text);
  const auto path = winstub::internal::Hive::NormalizeKeyPath(
      mesharo::FromUtf8(text.substr(0, text.find('\n'))).view());
  if (!path) return 0;
  const auto* values = hive.Values(*path);
  if (values == nullptr) return 0;
  if (!hive.HasKey(*path)) std::abort();
  for (const auto& [name, value] : *values) {
    const std::size_t n = value.data.size();
    const bool sized = value.type == 4    ? n == 4
                       : value.type == 11 ? n == 8
                       : value.type == 1 || value.type == 2
                           ? n >= sizeof(wchar_t) && n % sizeof(wchar_t) == 0
                           : value.type == 3;
    if (!sized) {
      std::fprintf(stderr, "hive_file_fuzz: value of type %u has %zu bytes\n", value.type, n);
      std::abort();
    }
  }
  return 0;
}
