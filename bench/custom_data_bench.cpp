// Container speed: every record read decodes a buffer (receiver side, record loads), every record
// write encodes one, and the sender copies every node's nested record out of its container.
// Goal: a typical 20-key record decodes in well under a microsecond.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/mesharo/core/custom_data.h"
#include "platform/mesharo/core/four_cc.h"
#include "platform/mesharo/core/memory.h"

namespace {

using mesharo::CCustomData;
using mesharo::FourCC;

// The core store of a node record: GUIDs, times, types, a checksum, a name and a small GUID list.
CCustomData MakeRecord() {
  CCustomData c;
  c.SetUInt64(FourCC("GUID"), 0x9E3779B97F4A7C15ull);
  c.SetUInt64(FourCC("PRID"), 0x1234567890ull);
  c.SetUInt(FourCC("PRRO"), 1);
  c.SetUInt64(FourCC("ISID"), 77);
  c.SetUInt64(FourCC("DCID"), 0xABCDEFull);
  c.SetUInt64(FourCC("DCTM"), 1600000000);
  c.SetUInt(FourCC("DCUT"), 4);
  c.SetDouble(FourCC("DCSC"), 1.0);
  c.SetUInt(FourCC("DTTY"), 1);
  c.SetUInt(FourCC("NDTY"), 1);
  c.SetUInt64(FourCC("TMST"), 1600000123);
  c.SetUInt(FourCC("CHKS"), 0xDEADBEEF);
  c.SetUInt(FourCC("OPTM"), 2);
  c.SetUInt(FourCC("CPMD"), 2);
  c.SetUInt(FourCC("SOFT"), 3);
  c.SetUInt(FourCC("SFVR"), 0x7E40003);
  c.SetUInt(FourCC("SBVR"), 71);
  c.SetUInt(FourCC("VERS"), 1);
  c.SetString(FourCC("NAME"), L"Component#12 Wall");
  const std::uint64_t guids[4] = {1, 2, 3, 4};
  c.SetArray(FourCC("CPID"), guids, 8, 4);
  return c;
}

void BM_DecodeRecord(benchmark::State& state) {
  std::uint64_t size = 0;
  std::uint8_t* bytes = MakeRecord().SerializeToData(size);
  CCustomData c;  // reused, as readers reuse one record for many items
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.SerializeFromData(bytes, size));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  mesharo::XFree(bytes);
}
BENCHMARK(BM_DecodeRecord);

void BM_EncodeRecord(benchmark::State& state) {
  const CCustomData c = MakeRecord();
  for (auto _ : state) {
    std::uint64_t size = 0;
    std::uint8_t* bytes = c.SerializeToData(size);
    benchmark::DoNotOptimize(bytes);
    mesharo::XFree(bytes);
  }
}
BENCHMARK(BM_EncodeRecord);

void BM_ChecksumRecord(benchmark::State& state) {
  const CCustomData c = MakeRecord();
  const std::uint32_t excluded[] = {FourCC("YSNC"), FourCC("YRTS"), 0};
  for (auto _ : state) benchmark::DoNotOptimize(c.GetChecksum(excluded));
}
BENCHMARK(BM_ChecksumRecord);

// Reading a nested record out of an item's container, as the sender does for every node: a copy
// into a fresh container each time, and a copy into one container reused for every item.
void BM_ReadNestedRecord(benchmark::State& state) {
  CCustomData item;
  item.SetCustom(FourCC("YSNC"), MakeRecord());
  item.SetCustom(FourCC("YRTS"), CCustomData());
  const bool reuse = state.range(0) != 0;
  CCustomData reused;
  for (auto _ : state) {
    if (reuse) {
      benchmark::DoNotOptimize(item.GetCustomInto(FourCC("YSNC"), reused));
    } else {
      CCustomData fresh;
      benchmark::DoNotOptimize(item.GetCustom(FourCC("YSNC"), fresh));
    }
  }
}
BENCHMARK(BM_ReadNestedRecord)->ArgName("reused")->Arg(0)->Arg(1);

// Rewriting an item's nested record with one of the same shape (a record written back on a node).
void BM_RewriteNestedRecord(benchmark::State& state) {
  CCustomData item;
  const CCustomData record = MakeRecord();
  item.SetCustom(FourCC("YSNC"), record);
  for (auto _ : state) item.SetCustom(FourCC("YSNC"), record);
}
BENCHMARK(BM_RewriteNestedRecord);

}  // namespace

BENCHMARK_MAIN();
