// SenderCallbacks: connection settings, the process-wide message socket, the status check, the
// begin and end of an exchange, progress and errors.
#include "linktag/sender/sender_callbacks.h"

#include "linktag/protocol/message_codes.h"
#include "linktag/protocol/message_payload.h"
#include "linktag/sender/message_sender.h"
#include "platform/mesharo/net/socket_error.h"

namespace mesharo {

namespace {

// Host used when none is configured: the IPv4 loopback address, which the receiver's server
// listens on whatever the name resolver prefers for "localhost".
constexpr const wchar_t* kLoopbackHost = L"127.0.0.1";

// Releases a temporary socket through its reference count.
using TemporarySocket = std::unique_ptr<CLUMessageSender, CInstanciatedObjectReleaser>;

bool Connected(const CLUMessageSender* socket) {
  return socket != nullptr && socket->GetHandle() != -1;
}

// Connects `socket` to the configured receiver.
bool Connect(CLUMessageSender* socket, std::uint16_t port, const CXString& host) {
  return socket->CreateClient(port, false, host.IsEmpty() ? kLoopbackHost : host.c_str());
}

// Sets a flag for the lifetime of the guard and restores its earlier value afterwards, so that a
// forced check nested in another does not clear the outer check's mark.
class FlagGuard {
 public:
  explicit FlagGuard(bool& flag) : flag_(flag), saved_(flag) { flag_ = true; }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;
  ~FlagGuard() { flag_ = saved_; }

 private:
  bool& flag_;
  bool saved_;
};

}  // namespace

CLUMessageSender* SenderCallbacks::message_socket_ = nullptr;
bool SenderCallbacks::status_check_running_ = false;

SenderCallbacks::SenderCallbacks() : host_(kLoopbackHost) {}

SenderCallbacks::SenderCallbacks(const SenderCallbacks& other)
    : ExchangerCallbacks(other),
      last_percent_(other.last_percent_),
      progress_callback_(other.progress_callback_),
      callback_data_(other.callback_data_),
      state_(other.state_),
      last_error_(other.last_error_),
      host_(other.host_),
      sender_software_(other.sender_software_),
      collapse_mode_(other.collapse_mode_),
      receiver_software_(other.receiver_software_),
      receiver_major_(other.receiver_major_),
      receiver_minor_(other.receiver_minor_),
      receiver_build_(other.receiver_build_),
      synchro_mode_(other.synchro_mode_),
      receiver_collapse_mode_(other.receiver_collapse_mode_) {
  CopyActionMap(other.action_map_);
}

SenderCallbacks& SenderCallbacks::operator=(const SenderCallbacks& other) {
  if (this == &other) return *this;
  ExchangerCallbacks::operator=(other);
  last_percent_ = other.last_percent_;
  progress_callback_ = other.progress_callback_;
  callback_data_ = other.callback_data_;
  state_ = other.state_;
  last_error_ = other.last_error_;
  host_ = other.host_;
  sender_software_ = other.sender_software_;
  collapse_mode_ = other.collapse_mode_;
  receiver_software_ = other.receiver_software_;
  receiver_major_ = other.receiver_major_;
  receiver_minor_ = other.receiver_minor_;
  receiver_build_ = other.receiver_build_;
  synchro_mode_ = other.synchro_mode_;
  receiver_collapse_mode_ = other.receiver_collapse_mode_;
  CopyActionMap(other.action_map_);
  return *this;
}

SenderCallbacks::~SenderCallbacks() { CloseSender(); }

void SenderCallbacks::CopyActionMap(const ActionMap& from) {
  action_map_.InitHashTable(static_cast<std::size_t>(from.GetCount()));
  for (const auto& [guid, entry] : from) {
    if (entry) action_map_.SetAt(guid, std::make_unique<CGuidActionBase>(*entry));
  }
}

// ---- Connection ---------------------------------------------------------------------------

void SenderCallbacks::SetServerConfig(std::uint16_t port, const wchar_t* host) {
  const CXString newHost(host);
  if (message_socket_ != nullptr && port == GetSocketPort() && host_.CompareNoCase(newHost) == 0)
    return;
  SetSocketPort(port);
  host_ = newHost;
  if (message_socket_ != nullptr) {
    message_socket_->CloseSocket();
    if (!Connected(message_socket_)) {
      last_error_ = NoError;
      Connect(message_socket_, GetSocketPort(), host_);
    }
  }
}

bool SenderCallbacks::InitSender() {
  if (message_socket_ == nullptr) {
    message_socket_ = new CLUMessageSender(this);
    message_socket_->SetCallbackData(this);
    message_socket_->SetUserCancelCallback(&SenderCallbacks::UserCancelHook);
  }
  return true;
}

bool SenderCallbacks::InitConnection(bool launch) {
  if (message_socket_ == nullptr) return false;
  if (Connected(message_socket_)) return true;
  last_error_ = NoError;
  if (Connect(message_socket_, GetSocketPort(), host_)) return true;
  if (!launch) return false;
  last_error_ = LaunchReceiver();
  return last_error_ == NoError;
}

bool SenderCallbacks::CloseSender() {
  if (message_socket_ != nullptr) {
    CLUMessageSender* socket = message_socket_;
    message_socket_ = nullptr;
    socket->CloseSocket();
    socket->Delete();
  }
  return true;
}

// ---- Status check -------------------------------------------------------------------------

SenderCallbacks::SenderError SenderCallbacks::CheckExchangeStatus(bool launch, bool force,
                                                                  CLUMessageSender* socket) const {
  if (status_check_running_ && !force) return StatusCheckRunning;
  FlagGuard running(status_check_running_);

  SenderError result = ConnectionFailed;
  TemporarySocket temporary;
  if (socket == nullptr) {
    // The check owns a connection of its own; the temporary socket reaches this sender's
    // callback, which it may call from a const operation.
    temporary.reset(new CLUMessageSender(const_cast<SenderCallbacks*>(this)));
    if (!Connect(temporary.get(), GetSocketPort(), host_)) {
      if (!launch) return result;
      result = const_cast<SenderCallbacks*>(this)->LaunchReceiver();
      if (result != NoError) return result;
      // The launch has seen the receiver answer a status check: it is ready even when this
      // second connection fails.
      if (!Connect(temporary.get(), GetSocketPort(), host_)) return result;
    }
    socket = temporary.get();
  }

  if (!SendLinkTagMessage(socket, protocol::kCheckExchange, CLinkTag())) return result;

  CLinkTag answer;
  result =
      socket->WaitAnswer(protocol::kCheckExchangeAnswer, answer, ProgressIdle, kNoProgressFigure);
  if (result != NoError) return result;
  switch (answer.GetExchangeStatus()) {
    case CLinkTag::EXCHANGE_READY:
      return NoError;
    case CLinkTag::EXCHANGE_BUSY:
      return ReceiverBusy;
    default:
      return ReceiverNotReady;
  }
}

bool SenderCallbacks::CheckExchangeStatusMainSocket() {
  if (!Connected(message_socket_) || (state_ & InExchange) != 0) return false;
  return CheckExchangeStatus(false, false, message_socket_) == NoError;
}

// ---- Exchange -----------------------------------------------------------------------------

bool SenderCallbacks::BeginExchange(CLinkTag& record, bool launch) {
  if ((state_ & InExchange) != 0) return false;
  state_ = 0;
  if (message_socket_ == nullptr) return false;

  record.SetDataType(CLinkTag::DATA_EXCHANGE);
  record.SetCompatibleVersion();
  unsigned major = 0, minor = 0, build = 0;
  sender_software_ = record.GetSoftware(major, minor, build);
  collapse_mode_ = record.GetCollapseMode();

  // A connection kept from an earlier exchange may have gone stale: it is checked first and, if
  // unusable, replaced once by a fresh one, which is used without a check.
  bool fresh = false;
  for (;;) {
    if (fresh || !Connected(message_socket_)) {
      fresh = true;
      if (!InitConnection(launch)) return false;
    }
    if (progress_callback_ != nullptr) {
      last_percent_ = 20;
      if (progress_callback_(ProgressBeginExchange, 20, callback_data_)) {
        state_ |= Cancelled;
        return false;
      }
    }
    if (!fresh && !(Connected(message_socket_) &&
                    CheckExchangeStatus(false, false, message_socket_) == NoError)) {
      message_socket_->CloseSocket();
      fresh = true;
      continue;
    }
    if (SendLinkTagMessage(message_socket_, protocol::kExchangeBegin, record)) break;
    if (fresh) return false;
    message_socket_->CloseSocket();
    fresh = true;
  }

  // The wait's cancel poll reports 30 percent: 50 within the begin band (20 + 50 / 5).
  CLinkTag answer;
  last_error_ = message_socket_->WaitAnswer(protocol::kExchangeBeginAnswer, answer,
                                            ProgressBeginExchange, 50);
  if (last_error_ != NoError) return false;

  receiver_software_ = answer.GetSoftware(major, minor, build);
  receiver_major_ = major;
  receiver_minor_ = minor;
  receiver_build_ = build;
  if (receiver_software_ == CLinkTag::SOFTWARE_LEGACY && major < 2020) {
    // The exchange counts as open so that EndExchange tells the receiver why it ends.
    state_ = InExchange;
    last_error_ = ReceiverTooOld;
    return false;
  }

  switch (answer.GetExchangeError()) {
    case CLinkTag::EXCHANGE_ERROR_NONE:
      break;
    case CLinkTag::EXCHANGE_ERROR_CANCELLED:
      state_ |= Cancelled;
      return false;
    default:
      // EXCHANGE_ERROR_REFUSED, and any reason this side does not know: a refusal, so that
      // GetError never reports success for a failed begin.
      last_error_ = SenderRejected;
      return false;
  }

  receiver_collapse_mode_ = answer.GetCollapseMode();
  if (collapse_mode_ == CLinkTag::COLLAPSE_RECEIVER) collapse_mode_ = receiver_collapse_mode_;
  synchro_mode_ = answer.GetSynchroMode();
  if ((static_cast<std::uint32_t>(synchro_mode_) & 0xFFFFu) == 0) {
    // A refusal; the upper 16 bits carry the receiver's reason.
    state_ |= Cancelled;
    return false;
  }

  CCustomData documentData;
  if (answer.GetDocumentSpecificData(documentData)) record.SetDocumentSpecificData(documentData);
  const CXString texturePath = answer.GetTexturePath();
  if (!texturePath.IsEmpty()) record.SetTexturePath(texturePath);

  state_ = InExchange;
  return true;
}

bool SenderCallbacks::EndExchange() {
  if ((state_ & InExchange) == 0) return true;
  CLinkTag end;
  // A cancel is reported whether it came from a wait (the last error) or from the callback
  // during a content operation (the flag), so that the receiver does not take a cut-off exchange
  // for a complete one.
  if (last_error_ == UserCancelled || (state_ & Cancelled) != 0)
    end.SetExchangeError(CLinkTag::EXCHANGE_ERROR_CANCELLED);
  else if (last_error_ == ReceiverTooOld)
    end.SetExchangeError(CLinkTag::EXCHANGE_ERROR_REFUSED);
  const bool sent = SendOnMainSocket(protocol::kExchangeEnd, end);
  state_ &= ~static_cast<std::uint32_t>(InExchange | Cancelled);
  synchro_mode_ = CLinkTag::SYNC_NONE;
  DeleteActionMap();
  return sent;
}

// ---- Errors and progress ------------------------------------------------------------------

SenderCallbacks::SenderError SenderCallbacks::GetError(std::uint32_t& socketError) const {
  if ((state_ & Cancelled) != 0) return UserCancelled;
  if (message_socket_ == nullptr) {
    socketError = kSocketNotConnected;
    return ConnectionFailed;
  }
  socketError = 0;
  if (last_error_ != NoError) return last_error_;
  socketError = message_socket_->GetSocketError();
  switch (socketError) {
    case kSocketNoError:
      return NoError;
    case kSocketUserCancelled:
      return UserCancelled;
    default:
      return ConnectionFailed;
  }
}

CLinkTag::SoftwareID SenderCallbacks::GetReceiverSoftware(std::uint32_t& major,
                                                          std::uint32_t& minor,
                                                          std::uint32_t& build) const {
  major = receiver_major_;
  minor = receiver_minor_;
  build = receiver_build_;
  return receiver_software_;
}

void SenderCallbacks::SetProgressCallback(ProgressCallback callback, void* userData) {
  progress_callback_ = callback;
  callback_data_ = userData;
}

namespace {

// The overall figure of `value` (0-100 within the band of `event`): each event from 1 to 4 covers
// 20 points. Single precision, as the figures must match those of other senders.
std::uint32_t OverallPercent(SenderCallbacks::ProgressEvent event, std::uint32_t value) {
  const float overall =
      static_cast<float>(event) / 5.0f * 100.0f + static_cast<float>(value) / 5.0f;
  return static_cast<std::uint32_t>(overall);
}

}  // namespace

bool SenderCallbacks::UpdateProgress(ProgressEvent event, std::uint32_t value) const {
  if (progress_callback_ == nullptr) return false;
  if (value != kNoProgressFigure) last_percent_ = OverallPercent(event, value);
  const bool cancel = progress_callback_(event, last_percent_, callback_data_);
  if (cancel) state_ |= Cancelled;
  return cancel;
}

bool SenderCallbacks::UserCancel() {
  if (progress_callback_ == nullptr) return false;
  const bool cancel = progress_callback_(ProgressIdle, last_percent_, callback_data_);
  if (cancel) state_ |= Cancelled;
  return cancel;
}

bool SenderCallbacks::UserCancelHook(void* sender) {
  return sender != nullptr && static_cast<SenderCallbacks*>(sender)->UserCancel();
}

bool SenderCallbacks::PollWaitCancel(ProgressEvent event, std::uint32_t value) {
  if (progress_callback_ == nullptr) return false;
  if (event == ProgressIdle)
    return progress_callback_(ProgressIdle, kNoProgressFigure, callback_data_);
  if (value != kNoProgressFigure) last_percent_ = OverallPercent(event, value);
  const bool cancel = progress_callback_(event, last_percent_, callback_data_);
  if (cancel) state_ |= Cancelled;
  return cancel;
}

// ---- Shared helpers -----------------------------------------------------------------------

bool SenderCallbacks::CanSend() const {
  return (state_ & InExchange) != 0 && (state_ & Cancelled) == 0 && message_socket_ != nullptr;
}

bool SenderCallbacks::SendLinkTagMessage(CLUMessageSender* socket, std::uint32_t code,
                                         const CLinkTag& record) {
  if (socket == nullptr) return false;
  CCustomData payload;
  protocol::WritePayload(record, payload);
  return socket->SendMessageData(code, nullptr, 0, &payload);
}

bool SenderCallbacks::SendOnMainSocket(std::uint32_t code, const CLinkTag& record) const {
  return SendLinkTagMessage(message_socket_, code, record);
}

}  // namespace mesharo
