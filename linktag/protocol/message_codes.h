// The control messages exchanged between a sender and a receiver: one 32-bit code per message,
// each carrying one record as its payload (message_payload.h). The order of an exchange and the
// fields each message carries are described in docs/protocol.md. Constants only.
#pragma once

#include <cstdint>

#include "platform/mesharo/core/four_cc.h"

namespace mesharo::protocol {

inline constexpr std::uint32_t kCheckExchange = FourCC("CKHX");  // sender: is the receiver free
inline constexpr std::uint32_t kCheckExchangeAnswer = FourCC("CKHA");  // receiver: exchange status
inline constexpr std::uint32_t kExchangeBegin = FourCC("EXCB");        // sender: open an exchange
inline constexpr std::uint32_t kExchangeBeginAnswer = FourCC("EXBA");  // receiver: decided mode
inline constexpr std::uint32_t kExchangeEnd = FourCC("EXCE");          // sender: close, no answer
inline constexpr std::uint32_t kQueryActions = FourCC("EXCQ");         // sender: identity query
inline constexpr std::uint32_t kQueryActionsAnswer =
    FourCC("EXQA");                                                 // receiver: per-object actions
inline constexpr std::uint32_t kQueryGuids = FourCC("QGID");        // sender: which GUIDs are held
inline constexpr std::uint32_t kQueryGuidsAnswer = FourCC("QGIA");  // receiver: held GUIDs
inline constexpr std::uint32_t kQueryGroups = FourCC("QYGP");       // sender: collapsed-group query
inline constexpr std::uint32_t kQueryGroupsAnswer = FourCC("QYGA");  // receiver: nodes to resend
inline constexpr std::uint32_t kLayers = FourCC("LYRS");             // sender: layer table
inline constexpr std::uint32_t kDeleteMaterial = FourCC("MTDL");     // sender: delete one material
inline constexpr std::uint32_t kDeleteMaterials = FourCC("MSDL");    // sender: delete materials
inline constexpr std::uint32_t kDeleteNode = FourCC("NDDL");         // sender: delete one node
inline constexpr std::uint32_t kDeleteNodes = FourCC("NSDL");        // sender: delete nodes

// Every control code, in the order above.
inline constexpr std::uint32_t kAllMessageCodes[] = {
    kCheckExchange,    kCheckExchangeAnswer, kExchangeBegin,      kExchangeBeginAnswer,
    kExchangeEnd,      kQueryActions,        kQueryActionsAnswer, kQueryGuids,
    kQueryGuidsAnswer, kQueryGroups,         kQueryGroupsAnswer,  kLayers,
    kDeleteMaterial,   kDeleteMaterials,     kDeleteNode,         kDeleteNodes,
};

// True for the codes above.
constexpr bool IsMessageCode(std::uint32_t code) {
  for (std::uint32_t c : kAllMessageCodes) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace mesharo::protocol
