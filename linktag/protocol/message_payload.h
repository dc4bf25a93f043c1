// Putting one record into a message payload and reading it back. The payload of every control
// message holds exactly one record; a message that arrives without payload reads as an empty
// record. Stateless.
#pragma once

#include "linktag/linktag_api.h"
#include "linktag/record/link_tag.h"
#include "platform/mesharo/core/custom_data.h"

namespace mesharo::protocol {

// Empties `payload`, then writes `record` into it. Always true.
LINKTAG_API bool WritePayload(const CLinkTag& record, CCustomData& payload);
// Replaces `record` with the one held by `payload`; null or a payload without record gives an
// empty record. True when a record was present.
LINKTAG_API bool ReadPayload(const CCustomData* payload, CLinkTag& record);

}  // namespace mesharo::protocol
