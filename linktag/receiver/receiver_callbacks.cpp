// ReceiverCallbacks: lifecycle of the process-wide server, events, progress and material maps.
#include "linktag/receiver/receiver_callbacks.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "linktag/receiver/scene_receiver.h"
#include "platform/mesharo/core/application.h"
#include "platform/mesharo/net/socket_error.h"
#include "platform/mesharo/scene/scene.h"

namespace mesharo {
namespace {

// The one server of the process and the receiver that created it.
std::unique_ptr<CLUSceneReceiver> g_server;
// Identifies the owner by address, so a copy of the creating object never counts as owner and
// cannot close the server.
const ReceiverCallbacks* g_server_owner = nullptr;

// Stands for material id 0. It differs from 0, which GetMaterialBinding returns when an id has no
// binding.
constexpr std::uint64_t kUndefinedMaterialGuid = 1;
constexpr wchar_t kUndefinedMaterialName[] = L"Undefined material";

// Arguments of SyncBegun, in the order the event carries them.
enum BegunField { kBegunSoftware, kBegunV1, kBegunV2, kBegunV3, kBegunMode, kBegunCollapse };

}  // namespace

ReceiverCallbacks::ReceiverCallbacks() = default;

ReceiverCallbacks::ReceiverCallbacks(const ReceiverCallbacks& other) : ExchangerCallbacks(other) {
  CopyStateFrom(other);
}

ReceiverCallbacks& ReceiverCallbacks::operator=(const ReceiverCallbacks& other) {
  // Self-assignment has to be kept out: CopyStateFrom resets substitutions_ and current_scene_
  // before it reads the other object's maps.
  if (this != &other) {
    ExchangerCallbacks::operator=(other);
    CopyStateFrom(other);
  }
  return *this;
}

ReceiverCallbacks::~ReceiverCallbacks() { CloseReceiver(); }

// Gives the copy its own maps, and leaves a map absent where the original has none. The exchange
// state and the callback with its user data are taken over, but not the server, which belongs to
// g_server_owner.
void ReceiverCallbacks::CopyStateFrom(const ReceiverCallbacks& other) {
  sync_mode_ = other.sync_mode_;
  collapse_mode_ = other.collapse_mode_;
  preferred_collapse_mode_ = other.preferred_collapse_mode_;
  prevent_material_propagation_ = other.prevent_material_propagation_;
  collapse_sub_type_ = other.collapse_sub_type_;
  sender_software_ = other.sender_software_;
  sender_version1_ = other.sender_version1_;
  sender_version2_ = other.sender_version2_;
  sender_version3_ = other.sender_version3_;
  current_scene_ = nullptr;  // the scene belongs to the merge running on the original
  pending_parents_ = other.pending_parents_;
  substitutions_.reset();
  if (other.substitutions_) {
    substitutions_ = std::make_unique<SubstitutionMap>();
    // Copied entry by entry because the word list is held through a unique_ptr, which the map
    // could not duplicate by itself.
    for (const auto& [key, target] : *other.substitutions_) {
      SubstitutionTarget copy;
      copy.name = target.name;
      if (target.words) copy.words = std::make_unique<CXArray<CXString>>(*target.words);
      substitutions_->SetAt(key, std::move(copy));
    }
  }
  material_bindings_ = other.material_bindings_
                           ? std::make_unique<MaterialBindingMap>(*other.material_bindings_)
                           : nullptr;
  material_names_ =
      other.material_names_ ? std::make_unique<MaterialNameMap>(*other.material_names_) : nullptr;
  cancelled_ = other.cancelled_;
  in_exchange_ = other.in_exchange_;
  exchange_owner_ = other.exchange_owner_;
  progress_callback_ = other.progress_callback_;
  callback_data_ = other.callback_data_;
}

bool ReceiverCallbacks::OwnsServer() const { return g_server && g_server_owner == this; }

// Creates the server of the process, or joins the one that exists. In the second case the
// requested port is ignored, the running server's port is adopted and no maps are created here.
bool ReceiverCallbacks::InitReceiver(std::uint16_t port) {
  if (g_server) {
    SetSocketPort(g_server->GetPort());
    return true;
  }
  InitMesharoApplication();
  g_server = std::make_unique<CLUSceneReceiver>(this);
  // Set before CreateServer can fail, because CloseReceiver does nothing unless this object is the
  // owner; the failure path relies on it to release the server and the application.
  g_server_owner = this;
  if (!g_server->CreateServer(port, 4, true)) {
    CloseReceiver();
    return false;
  }
  SetSocketPort(g_server->GetPort());
  substitutions_ = std::make_unique<SubstitutionMap>();
  material_bindings_ = std::make_unique<MaterialBindingMap>();
  material_names_ = std::make_unique<MaterialNameMap>();
  InitSubstitutionFiles();
  return true;
}

// Does nothing for an object that does not own the server, so the destructor can call it for
// copies and after an earlier close. Listening stops before the server is destroyed, and the
// application is closed last.
bool ReceiverCallbacks::CloseReceiver() {
  if (!OwnsServer()) return true;
  g_server->StopListening(true);
  g_server.reset();
  g_server_owner = nullptr;
  substitutions_.reset();
  material_bindings_.reset();
  material_names_.reset();
  CloseMesharoApplication();
  return true;
}

ReceiverCallbacks::ExchangeError ReceiverCallbacks::GetError(std::uint32_t& socketError) const {
  // Returns before socketError is written, so after a user cancel the caller's variable keeps its
  // previous value.
  if (cancelled_) return UserCancelled;
  socketError = g_server ? g_server->GetSocketError() : kSocketNoError;
  if (socketError == kSocketNoError) return NoError;
  return socketError == kSocketUserCancelled ? UserCancelled : SocketError;
}

CLinkTag::SoftwareID ReceiverCallbacks::GetSenderSoftware(std::uint32_t& version1,
                                                          std::uint32_t& version2) const {
  version1 = sender_version1_;
  version2 = sender_version2_;
  return sender_software_;
}

bool ReceiverCallbacks::IsFrontBackMaterialEnabled() const {
  return sender_software_ == CLinkTag::SOFTWARE_SKETCHUP || sender_software_ == 4;
}

void ReceiverCallbacks::SetProgressCallback(ReceiverProgressCallback callback, void* userData) {
  progress_callback_ = callback;
  callback_data_ = userData;
}

void ReceiverCallbacks::SkipNode(const CLinkTag& /*tag*/, C3DSceneNode* /*node*/) {}

void ReceiverCallbacks::DeleteScene(C3DScene* scene) {
  if (scene) scene->Delete();
}

// Brings the state up to date, then passes the event to OnSyncEvent. SceneRelease and SyncEnded
// reverse this order, so that their hooks still see the scene or the mode that is about to go.
void ReceiverCallbacks::SendSyncEvent(SyncEvent event, void* data) {
  switch (event) {
    case SyncReset:
      sync_mode_ = CLinkTag::SYNC_NONE;
      collapse_mode_ = CLinkTag::COLLAPSE_NONE;
      sender_software_ = static_cast<CLinkTag::SoftwareID>(0);
      sender_version1_ = 0;
      sender_version2_ = 0;
      if (material_names_) material_names_->RemoveAll();
      if (material_bindings_) material_bindings_->RemoveAll();
      pending_parents_.RemoveAll();
      break;
    case SyncRefused:
      // The refusal value is parked in sync_mode_, from where OnExchangeBegin copies it into its
      // answer.
      if (data) sync_mode_ = static_cast<CLinkTag::SyncMode>(*static_cast<std::uint32_t*>(data));
      break;
    case SyncBegun:
      if (data) {
        const auto* v = static_cast<const std::uint32_t*>(data);
        sender_software_ = static_cast<CLinkTag::SoftwareID>(v[kBegunSoftware]);
        sender_version1_ = v[kBegunV1];
        sender_version2_ = v[kBegunV2];
        sender_version3_ = v[kBegunV3];
        sync_mode_ = static_cast<CLinkTag::SyncMode>(v[kBegunMode]);
        collapse_mode_ = static_cast<CLinkTag::CollapseMode>(v[kBegunCollapse]);
      }
      // The values are in the members by now, so the hook gets no pointer to the sender's local
      // array.
      data = nullptr;
      break;
    case SceneReceived:
      current_scene_ = static_cast<C3DScene*>(data);
      data = nullptr;
      break;
    case SceneReplace:
      // The hook is told of the release of the old scene only; the return below means that
      // SceneReplace itself is not forwarded.
      SendSyncEvent(SceneRelease, nullptr);
      current_scene_ = static_cast<C3DScene*>(data);
      return;
    case SceneRelease: {
      OnSyncEvent(SceneRelease, nullptr);
      // The member is emptied before the scene is deleted, so it never points to a deleted scene.
      C3DScene* scene = std::exchange(current_scene_, nullptr);
      DeleteScene(scene);
      return;
    }
    case SyncEnded:
      OnSyncEvent(SyncEnded, data);
      // Reset after the hook has run. collapse_mode_ keeps its value until the next SyncReset.
      sync_mode_ = CLinkTag::SYNC_NONE;
      sender_software_ = static_cast<CLinkTag::SoftwareID>(0);
      return;
    default:
      break;
  }
  OnSyncEvent(event, data);
}

// Returns true only at the moment of cancelling. Once cancelled_ is set the callback is not asked
// again and the result is false, so later callers must look at cancelled_ itself.
bool ReceiverCallbacks::UserCancel() {
  if (!progress_callback_ || cancelled_) return false;
  cancelled_ = progress_callback_(ProgressIdle, 0, callback_data_);
  return cancelled_;
}

bool ReceiverCallbacks::UpdateProgress(ProgressEvent event, std::uint32_t stage) {
  if (!progress_callback_ || cancelled_) return false;
  // Packs event and stage into one number: an event with value 3 at stage 66 is reported as 366.
  const std::uint32_t value = static_cast<std::uint32_t>(event) * 100u + stage;
  cancelled_ = progress_callback_(event, value, callback_data_);
  return cancelled_;
}

// Id 0 always yields the undefined material. For other ids a result of 0 means that there is no
// binding, or no map because this object did not create the server.
std::uint64_t ReceiverCallbacks::GetMaterialBinding(std::uint32_t materialId) const {
  if (materialId == 0) return kUndefinedMaterialGuid;
  if (!material_bindings_) return 0;
  const std::uint64_t* guid = material_bindings_->Find(materialId);
  return guid ? *guid : 0;
}

void ReceiverCallbacks::SetMaterialBinding(std::uint32_t materialId, std::uint64_t materialGuid) {
  // Without a map the binding is dropped silently.
  if (material_bindings_) material_bindings_->SetAt(materialId, materialGuid);
}

CXString ReceiverCallbacks::GetMaterialName(std::uint64_t materialGuid) const {
  if (materialGuid == kUndefinedMaterialGuid) return CXString(kUndefinedMaterialName);
  if (!material_names_) return CXString();
  const CXString* name = material_names_->Find(materialGuid);
  return name ? *name : CXString();
}

void ReceiverCallbacks::SetMaterialName(std::uint64_t materialGuid, const CXString& name) {
  if (material_names_) material_names_->SetAt(materialGuid, name);
}

bool ReceiverCallbacks::UpdateLinkTag(CLinkTag::DataType type, std::uint64_t guid,
                                      const CLinkTag& tag) {
  return StoreLinkTag(type, guid, tag);
}

// Orders entries by how much hangs below them, so callers that remove in this order reach children
// before parents. Depths 2, -1, 0 and 1 become -1, 0, 1 and 2.
void ReceiverCallbacks::SortByChildDepth(CXArray<CLinkTag::GuidSortInfo>& entries) {
  if (entries.IsEmpty()) return;
  CLinkTag scratch;
  for (XIndex i = 0; i < entries.GetSize(); ++i) {
    CLinkTag::GuidSortInfo& entry = entries[i];
    if (!GetStoredLinkTag(entry.type, entry.guid, &scratch)) {
      // Entries without a stored record sort to the front; callers look the record up again and
      // pass over them.
      entry.depth = -1;
    } else if (entry.type == CLinkTag::DATA_MATERIAL) {
      entry.depth = 1;
    } else {
      entry.depth = GetChildDepth(entry.guid, 0);
    }
  }
  CLinkTag::GuidSortInfo* first = entries.GetData();
  // A stable sort, so entries of equal depth keep the order in which the caller added them.
  std::stable_sort(first, first + entries.GetSize(),
                   [](const CLinkTag::GuidSortInfo& a, const CLinkTag::GuidSortInfo& b) {
                     return a.depth < b.depth;
                   });
}

}  // namespace mesharo
