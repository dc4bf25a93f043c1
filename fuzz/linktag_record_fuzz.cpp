// Feeds arbitrary bytes to the record's decoders: a saved record (Load), an archived GUID-action
// list (GetQueryGuids) and a tagged container (GetLinkTag and the readers that follow it). None
// may crash, hang or allocate beyond what the bytes can hold; what decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "linktag/linktag.h"
#include "platform/mesharo/core/custom_data.h"
#include "platform/mesharo/core/memory.h"

namespace {

using mesharo::CCustomData;
using mesharo::CGuidActionArrayBase;
using mesharo::CLinkTag;
using mesharo::CXArray;
using mesharo::CXString;
using mesharo::XIndex;
namespace key = mesharo::link_tag_key;

void Check(bool condition) {
  if (!condition) std::abort();
}

void ReadEverything(const CLinkTag& tag) {
  unsigned major = 0, minor = 0, build = 0;
  tag.GetSoftware(major, minor, build);
  double ratio = 0;
  CLinkTag::OptimisationInfo info;
  tag.GetOptimisationMethod(ratio, &info);
  CXArray<std::uint64_t> guids;
  tag.GetNodeGuids(guids, true);
  tag.GetGuids(guids);
  tag.GetDeletedGuids(guids);
  CXArray<CLinkTag::Layers> layers;
  tag.GetLayers(layers);
  tag.PrepareBim();
  CXArray<CXString> topics;
  tag.GetRuntimeBimTopics(topics);
  for (const CXString& topic : topics) {
    CXArray<CLinkTag::BimInfo> entries;
    tag.GetRuntimeBimKeyByTopic(topic, entries);
  }
  tag.ReleaseBim();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A saved record.
  CLinkTag loaded;
  if (loaded.Load(data, static_cast<std::uint32_t>(size)) || loaded.GetIDCount() > 0) {
    ReadEverything(loaded);
    std::uint8_t* saved = nullptr;
    std::uint32_t savedSize = 0;
    Check(loaded.Save(saved, savedSize));
    CLinkTag again;
    Check(again.Load(saved, savedSize));
    mesharo::XFree(saved);
  }

  // An archived GUID-action list under the runtime GUID key.
  CCustomData runtime;
  runtime.SetData(key::kGuids, data, size);
  CCustomData message;
  message.SetCustom(key::kRuntimeStore, runtime);
  CLinkTag query;
  query.GetLinkTag(message);
  CGuidActionArrayBase actions;
  const XIndex n = query.GetQueryGuids(actions);
  Check(actions.GetSize() == n);
  if (n > 0) {
    CLinkTag copy;
    copy.SetQueryGuids(actions);
    CGuidActionArrayBase reread;
    Check(copy.GetQueryGuids(reread) == n);
  }

  // A tagged container.
  CCustomData container;
  if (container.SerializeFromData(data, size)) {
    CLinkTag tag;
    tag.GetLinkTag(container);
    ReadEverything(tag);
    tag.GetQueryGuids(actions);
    CCustomData written;
    Check(tag.SetLinkTag(written));
  }
  return 0;
}
