/*
 * Moves a record into or out of a message payload, emptying the destination first.
 */
#include "linktag/protocol/message_payload.h"

namespace mesharo::protocol {

bool WritePayload(const CLinkTag& record, CCustomData& payload) {
  payload.RemoveAll();
  return record.SetLinkTag(payload);
}

bool ReadPayload(const CCustomData* payload, CLinkTag& record) {
  // Runs before the null check, so a reused record keeps no stale fields.
  record.RemoveAll();
  if (payload == nullptr) return false;
  return record.GetLinkTag(*payload);
}

}  // namespace mesharo::protocol
