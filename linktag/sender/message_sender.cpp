// CLUMessageSender: the sender's client socket and its answer wait.
#include "linktag/sender/message_sender.h"

#include <cassert>

#include "linktag/protocol/message_payload.h"
#include "platform/mesharo/net/socket_error.h"

namespace mesharo {

CLUMessageSender::CLUMessageSender(SenderCallbacks* owner) : owner_(owner) {
  assert(owner != nullptr);
}

CLUMessageSender::~CLUMessageSender() = default;

SenderCallbacks::SenderError CLUMessageSender::WaitAnswer(std::uint32_t code, CLinkTag& answer,
                                                          SenderCallbacks::ProgressEvent event,
                                                          std::uint32_t value) {
  const int mode = owner_->progress_callback_ != nullptr ? kReadModePolling : kReadModeBlocking;
  CCustomData payload;
  for (;;) {
    std::uint32_t received = 0;
    payload.RemoveAll();
    if (ReadCustomData(received, payload, mode)) {
      if (received == code) {
        protocol::ReadPayload(&payload, answer);
        return SenderCallbacks::NoError;
      }
      // Any other message is not the answer: drop it and keep waiting.
    } else {
      const std::uint32_t error = GetSocketError();
      if (error == kSocketUserCancelled) {
        // The user-cancel hook has answered true (and set the owner's Cancelled flag).
        answer.RemoveAll();
        return SenderCallbacks::UserCancelled;
      }
      if (error != kSocketTimeout) {
        answer.RemoveAll();
        return SenderCallbacks::ConnectionFailed;
      }
    }
    if (owner_->PollWaitCancel(event, value)) return SenderCallbacks::UserCancelled;
  }
}

}  // namespace mesharo
