// CLUMessageSender: the sender's client socket. It adds to the socket layer's client the owner
// whose progress callback its waits poll. The owning SenderCallbacks must outlive it; it is
// released through CInstanciatedObject::Delete. Not thread-safe: used from the sender's thread.
#pragma once

#include <cstdint>

#include "linktag/linktag_api.h"
#include "linktag/record/link_tag.h"
#include "linktag/sender/sender_callbacks.h"
#include "platform/mesharo/net/dyn_client_socket.h"
#include "platform/mesharo/scene/instanciated_object.h"

namespace mesharo {

class LINKTAG_API CLUMessageSender : public CDynClientSocket, public CInstanciatedObject {
 public:
  // `owner` is not owned and must not be null.
  explicit CLUMessageSender(SenderCallbacks* owner);
  ~CLUMessageSender() override;

  SenderCallbacks* GetOwner() const { return owner_; }

  // Reads messages until one with `code` arrives and loads its record into `answer` (NoError).
  // Other codes are dropped. Whenever a message is dropped or a read period passes, the owner's
  // callback is polled: with ProgressIdle as (ProgressIdle, kNoProgressFigure); otherwise as
  // (event, overall percent of `value`), `value` being 0-100 within the event's band
  // (kNoProgressFigure repeats the last percent). A cancel gives UserCancelled (and, but for
  // ProgressIdle, sets the owner's Cancelled flag); a broken connection empties `answer` and
  // gives ConnectionFailed. There is no overall time limit.
  SenderCallbacks::SenderError WaitAnswer(std::uint32_t code, CLinkTag& answer,
                                          SenderCallbacks::ProgressEvent event,
                                          std::uint32_t value);

 private:
  SenderCallbacks* owner_;
};

}  // namespace mesharo
