// CLUSceneReceiver: construction, the acting-state guards and the entry points the socket layer
// calls. Handlers are in message_dispatch.cpp, the merge in scene_merge.cpp.
#include "linktag/receiver/scene_receiver.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "linktag/protocol/message_codes.h"

namespace mesharo {
namespace {

// A hook that throws must not take the delivery thread down; the message is dropped.
void ReportHookException(const char* where) {
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumora receiver: %s: exception from a hook: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "lumora receiver: %s: exception from a hook\n", where);
  }
}

}  // namespace

CLUSceneReceiver::CLUSceneReceiver(ReceiverCallbacks* owner) : owner_(owner) {
  SetCallbackData(owner);
  SetUserCancelCallback(owner ? &CLUSceneReceiver::UserCancelThunk : nullptr);
}

CLUSceneReceiver::~CLUSceneReceiver() { StopListening(true); }

bool CLUSceneReceiver::UserCancelThunk(void* owner) {
  return owner != nullptr && static_cast<ReceiverCallbacks*>(owner)->UserCancel();
}

bool CLUSceneReceiver::IsActing() const {
  return owner_ != nullptr && owner_->in_exchange_ && !owner_->cancelled_;
}

bool CLUSceneReceiver::IsActing(const CXSocket* socket) const {
  return IsActing() && owner_->exchange_owner_ == static_cast<std::uint64_t>(socket->GetHandle());
}

bool CLUSceneReceiver::FromExchangeOwner() const {
  const CXSocket* from = GetDeliveringSocket();
  return from == nullptr || IsActing(from);
}

bool CLUSceneReceiver::HasSyncMode() const {
  return owner_ != nullptr && (static_cast<std::uint32_t>(owner_->sync_mode_) & 0xFFFFu) != 0;
}

bool CLUSceneReceiver::ReceiveMessageData(CXSocket* socket, std::uint32_t code,
                                          const void* /*data*/, std::uint32_t /*size*/,
                                          CCustomData* customData) const {
  if (!protocol::IsMessageCode(code)) return false;
  if (owner_ == nullptr || socket == nullptr) return true;
  try {
    const_cast<CLUSceneReceiver*>(this)->Dispatch(socket, code, customData);
  } catch (...) {
    ReportHookException("message");
  }
  return true;
}

bool CLUSceneReceiver::ReceiveScene(C3DScene* scene, CCustomData* /*customData*/) const {
  CLUSceneReceiver* self = const_cast<CLUSceneReceiver*>(this);
  if (!FromExchangeOwner()) return false;
  try {
    return self->MergeScene(scene);
  } catch (...) {
    ReportHookException("scene");
    return self->RecoverFromHookException(scene);
  }
}

bool CLUSceneReceiver::ReceiveNode(C3DSceneNode* node, CCustomData* /*customData*/) const {
  if (node == nullptr || !IsActing() || !HasSyncMode() || !FromExchangeOwner()) return false;
  auto scene = std::make_unique<C3DScene>();
  scene->AddNode(nullptr, node, false);
  return const_cast<CLUSceneReceiver*>(this)->MergeNodes(std::move(scene));
}

bool CLUSceneReceiver::ReceiveNodes(CXArray<C3DSceneNode*>& nodes,
                                    CCustomData* /*customData*/) const {
  if (!IsActing() || !HasSyncMode() || nodes.IsEmpty() || !FromExchangeOwner()) return false;
  auto scene = std::make_unique<C3DScene>();
  for (XIndex i = nodes.GetSize() - 1; i >= 0; --i) {
    if (nodes[i] != nullptr) scene->AddNode(nullptr, nodes[i], false);
  }
  return const_cast<CLUSceneReceiver*>(this)->MergeNodes(std::move(scene));
}

bool CLUSceneReceiver::RecoverFromHookException(C3DScene* scene) {
  // The merge sets the current scene before its first hook call and clears it once the scene
  // is released; a replacement made by the optimisation step is the merge's to release.
  C3DScene* current = owner_ ? std::exchange(owner_->current_scene_, nullptr) : nullptr;
  if (current == scene) return false;
  if (current != nullptr) current->Delete();
  return true;
}

bool CLUSceneReceiver::MergeNodes(std::unique_ptr<C3DScene> scene) {
  C3DScene* raw = scene.release();
  bool handled = false;
  try {
    handled = MergeScene(raw);
  } catch (...) {
    ReportHookException("nodes");
    handled = RecoverFromHookException(raw);
  }
  if (!handled) raw->Delete();
  return true;
}

}  // namespace mesharo
