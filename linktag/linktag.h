// Umbrella header of Lu2020-LinkTag: include this to use any of the sync library's public types.
#pragma once

#include "linktag/linktag_api.h"
#include "linktag/protocol/message_codes.h"
#include "linktag/protocol/message_payload.h"
#include "linktag/receiver/collapse_filters.h"
#include "linktag/receiver/receiver_callbacks.h"
#include "linktag/receiver/scene_receiver.h"
#include "linktag/record/exchanger_callbacks.h"
#include "linktag/record/guid_action.h"
#include "linktag/record/link_tag.h"
#include "linktag/record/link_tag_keys.h"
#include "linktag/sender/message_sender.h"
#include "linktag/sender/sender_callbacks.h"
