// The keys under which a CLinkTag keeps its fields. A record is two CCustomData stores (the core
// store, which Save persists, and the runtime store, which only travels); a key names a field only
// within its store, so GUID and GFGS mean different things in each. Plain constants, thread-safe.
#pragma once

#include <cstdint>

#include "platform/mesharo/core/four_cc.h"

namespace mesharo::link_tag_key {

// Containers under which SetLinkTag writes the two stores into another container.
inline constexpr std::uint32_t kCoreStore = FourCC("YSNC");
inline constexpr std::uint32_t kRuntimeStore = FourCC("YRTS");

// Core store.
inline constexpr std::uint32_t kObjectGuid = FourCC("GUID");          // u64
inline constexpr std::uint32_t kParentGuid = FourCC("PRID");          // u64
inline constexpr std::uint32_t kParentIsRoot = FourCC("PRRO");        // u32
inline constexpr std::uint32_t kInstanceGuid = FourCC("ISID");        // u64
inline constexpr std::uint32_t kDocumentGuid = FourCC("DCID");        // u64
inline constexpr std::uint32_t kDocumentTime = FourCC("DCTM");        // u64
inline constexpr std::uint32_t kDocumentUnit = FourCC("DCUT");        // u32, default 4
inline constexpr std::uint32_t kDocumentScale = FourCC("DCSC");       // f64, default 1.0
inline constexpr std::uint32_t kDocumentData = FourCC("DCDT");        // nested container
inline constexpr std::uint32_t kDataType = FourCC("DTTY");            // u32
inline constexpr std::uint32_t kNodeType = FourCC("NDTY");            // u32, default 1
inline constexpr std::uint32_t kModifiedTime = FourCC("TMST");        // u64
inline constexpr std::uint32_t kChecksum = FourCC("CHKS");            // u32
inline constexpr std::uint32_t kOptimisation = FourCC("OPTM");        // u32
inline constexpr std::uint32_t kOptimisationRatio = FourCC("RATI");   // f64, default 1.0
inline constexpr std::uint32_t kOptimisationInfo = FourCC("TRGT");    // 24 bytes
inline constexpr std::uint32_t kPreprocess = FourCC("PREP");          // u32
inline constexpr std::uint32_t kCollapseMode = FourCC("CPMD");        // u32
inline constexpr std::uint32_t kCollapseSubType = FourCC("CPSB");     // u32
inline constexpr std::uint32_t kFullUv = FourCC("FUUV");              // u32
inline constexpr std::uint32_t kPreventPropagation = FourCC("PRGT");  // u32
inline constexpr std::uint32_t kGuidFlags = FourCC("GFGS");           // u32
inline constexpr std::uint32_t kSoftware = FourCC("SOFT");            // u32
inline constexpr std::uint32_t kSoftwareVersion = FourCC("SFVR");     // u32
inline constexpr std::uint32_t kSoftwareBuild = FourCC("SBVR");       // u32
inline constexpr std::uint32_t kCompatibleVersion = FourCC("SYVR");   // u32
inline constexpr std::uint32_t kRecordVersion = FourCC("VERS");       // u32
inline constexpr std::uint32_t kQueryResult = FourCC("GIDR");         // u32
inline constexpr std::uint32_t kCollapsedGuids = FourCC("CPID");      // u64[]
inline constexpr std::uint32_t kLayerCount = 0;                       // u32

// Runtime store.
inline constexpr std::uint32_t kSynchroMode = FourCC("SYMD");       // u32
inline constexpr std::uint32_t kFullSynchroTime = FourCC("SYTM");   // u64
inline constexpr std::uint32_t kExchangeStatus = FourCC("EXST");    // u32, default 1
inline constexpr std::uint32_t kExchangeError = FourCC("EXRO");     // u32
inline constexpr std::uint32_t kTexturePath = FourCC("TXPH");       // string
inline constexpr std::uint32_t kRuntimeGuidFlags = FourCC("GFGS");  // u32
inline constexpr std::uint32_t kCollapseKeyName = FourCC("CPKY");   // string
inline constexpr std::uint32_t kCollapseKeyGuid = FourCC("CPKG");   // u64
inline constexpr std::uint32_t kSubstitutionKey = FourCC("YSBK");   // string
inline constexpr std::uint32_t kSubstitutionType = FourCC("YSBT");  // u32
inline constexpr std::uint32_t kBim = FourCC("BIMT");               // nested container
inline constexpr std::uint32_t kGuids = FourCC("GUID");             // u64[] or archived actions
inline constexpr std::uint32_t kDeletedGuids = FourCC("DLAR");      // u64[]
inline constexpr std::uint32_t kCollapsedKeys = FourCC("CLKY");     // u64[]

// Layer i of a layer record: its GUID list in the runtime store, flags and name in the core store.
constexpr std::uint32_t LayerGuidsKey(std::uint32_t i) { return 1 + 3 * i; }
constexpr std::uint32_t LayerFlagsKey(std::uint32_t i) { return 2 + 3 * i; }
constexpr std::uint32_t LayerNameKey(std::uint32_t i) { return 3 + 3 * i; }

// BIMT: one container per topic under 0, 1, ...; in each, the topic under 1 and entry j's key and
// value under 2 + 2j and 3 + 2j.
inline constexpr std::uint32_t kBimTopic = 1;
constexpr std::uint32_t BimEntryKey(std::uint32_t j) { return 2 + 2 * j; }
constexpr std::uint32_t BimEntryValue(std::uint32_t j) { return 3 + 2 * j; }

}  // namespace mesharo::link_tag_key
