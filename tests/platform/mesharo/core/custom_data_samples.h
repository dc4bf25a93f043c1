// Sample containers shared by the container, archive and preferences tests: one value of every
// type, empty values and nested containers included.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/mesharo/core/custom_data.h"
#include "platform/mesharo/core/four_cc.h"
#include "platform/mesharo/core/memory.h"
#include "platform/mesharo/core/xarray.h"

namespace mesharo::testing {

struct Triple {
  std::uint8_t b[3];
};

inline CCustomData MakeEveryType() {
  CCustomData inner;
  inner.SetString(1, L"inner");
  inner.SetCustom(2, CCustomData());  // empty container two levels down

  CCustomData nested;
  nested.SetUInt(FourCC("GUID"), 7);
  nested.SetCustom(FourCC("DEEP"), inner);

  CXArray<std::uint64_t> guids;
  guids.Add(1);
  guids.Add(0x8000000000000000ull);
  const Triple triples[2] = {{{1, 2, 3}}, {{4, 5, 6}}};
  const std::uint8_t bytes[] = {0, 1, 2, 0xFF};

  CCustomData c;
  c.SetUInt(0, 3);  // key 0 is a real key (layer count)
  c.SetUInt(FourCC("U32 "), 0xDEADBEEFu);
  c.SetUInt64(FourCC("U64 "), 0x0123456789ABCDEFull);
  c.SetInt(FourCC("I32 "), -5);
  c.SetFloat(FourCC("F32 "), 1.5f);
  c.SetDouble(FourCC("F64 "), -2.25);
  c.SetBool(FourCC("BOOL"), true);
  c.SetBool(0xFFFFFFFFu, false);
  c.SetString(FourCC("STR "), L"h\u00e9llo \U0001F600");  // a character beyond 16 bits
  c.SetString(FourCC("STR0"), L"");
  c.SetData(FourCC("BIN "), bytes, sizeof(bytes));
  c.SetData(FourCC("BIN0"), nullptr, 0);
  c.SetArray(FourCC("ARR "), guids);
  c.SetArray(FourCC("ARR0"), CXArray<std::uint64_t>());
  c.SetArray(FourCC("ARR3"), triples, 3, 2);
  c.SetCustom(FourCC("YSNC"), nested);
  c.SetCustom(FourCC("EMPT"), CCustomData());
  return c;
}

// SerializeToData's bytes as a vector.
inline std::vector<std::uint8_t> EncodeToVector(const CCustomData& c) {
  std::uint64_t size = 0;
  std::uint8_t* p = c.SerializeToData(size);
  std::vector<std::uint8_t> out(p, p + size);
  XFree(p);
  return out;
}

}  // namespace mesharo::testing
