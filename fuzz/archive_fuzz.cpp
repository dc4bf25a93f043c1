// Runs loading archive operations over arbitrary bytes. The first bytes of the input, up to the
// first 0xFF or at most 16, are the program (one operation per byte); the rest is the archive.
// Every failure must be a CXArchiveException; a container that loads must store and load again
// to an equal container.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/mesharo/core/archive.h"
#include "platform/mesharo/core/custom_data.h"

namespace {

using mesharo::CCustomData;
using mesharo::CXArchive;
using mesharo::CXArray;
using mesharo::CXMemFile;
using mesharo::CXString;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "archive_fuzz: %s\n", what);
    std::abort();
  }
}

void RoundTrip(const CCustomData& loaded) {
  CXMemFile file;
  CXArchive store(&file, CXArchive::store);
  CCustomData copy(loaded);
  copy.Serialize(store);
  const std::vector<std::uint8_t> bytes = file.Detach();
  CXMemFile view;
  view.Attach(bytes.data(), bytes.size());
  CXArchive load(&view, CXArchive::load);
  CCustomData again;
  again.Serialize(load);
  Check(again == loaded && load.GetRemaining() == 0, "archived container changed");
}

void Run(std::uint8_t op, CXArchive& ar) {
  switch (op % 8) {
    case 0:
      ar.ReadCount();
      break;
    case 1:
      ar.ReadCount(8);
      break;
    case 2: {
      CXString s;
      ar >> s;
      break;
    }
    case 3: {
      CCustomData c;
      c.Serialize(ar);
      RoundTrip(c);
      break;
    }
    case 4: {
      std::int32_t v;
      ar >> v;
      break;
    }
    case 5: {
      bool v;
      ar >> v;
      break;
    }
    case 6: {
      double v;
      ar >> v;
      break;
    }
    case 7: {
      CXArray<std::uint64_t> a;
      a.Serialize(ar);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t program = 0;
  while (program < size && program < 16 && data[program] != 0xFF) ++program;
  const std::size_t start = program < size ? program + 1 : size;
  CXMemFile file;
  file.Attach(data + start, size - start);
  CXArchive ar(&file, CXArchive::load);
  try {
    for (std::size_t step = 0; step < 64 && program > 0; ++step) {
      const std::size_t before = ar.GetRemaining();
      Run(data[step % program], ar);
      Check(ar.GetRemaining() <= before, "an operation moved backwards");
    }
  } catch (const mesharo::CXArchiveException&) {
  }
  return 0;
}
