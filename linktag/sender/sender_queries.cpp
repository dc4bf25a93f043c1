// SenderCallbacks: deletions, the three identity queries and the action map that tells, per
// object, what the receiver wants sent.
#include "linktag/protocol/message_codes.h"
#include "linktag/sender/message_sender.h"
#include "linktag/sender/sender_callbacks.h"

namespace mesharo {

namespace {

// The cancel poll of a query wait reports 55 percent: 75 within the query band (40 + 75 / 5).
constexpr std::uint32_t kQueryWaitValue = 75;

}  // namespace

// ---- Deletions ----------------------------------------------------------------------------

namespace {

// A deletion message: one GUID under GUID, or a list under the GUID list.
CLinkTag DeletionOf(std::uint64_t guid) {
  CLinkTag record;
  record.SetObjectGuid(guid);
  return record;
}
CLinkTag DeletionOf(const CXArray<std::uint64_t>& guids) {
  CLinkTag record;
  record.SetGuids(guids);
  return record;
}

}  // namespace

bool SenderCallbacks::DeleteNode(std::uint64_t guid) {
  return CanSend() && SendOnMainSocket(protocol::kDeleteNode, DeletionOf(guid));
}

bool SenderCallbacks::DeleteNodes(const CXArray<std::uint64_t>& guids) {
  if (!CanSend()) return false;
  return guids.IsEmpty() || SendOnMainSocket(protocol::kDeleteNodes, DeletionOf(guids));
}

bool SenderCallbacks::DeleteMaterial(std::uint64_t guid) {
  return CanSend() && SendOnMainSocket(protocol::kDeleteMaterial, DeletionOf(guid));
}

bool SenderCallbacks::DeleteMaterials(const CXArray<std::uint64_t>& guids) {
  if (!CanSend()) return false;
  return guids.IsEmpty() || SendOnMainSocket(protocol::kDeleteMaterials, DeletionOf(guids));
}

// ---- Queries ------------------------------------------------------------------------------

bool SenderCallbacks::QueryExistingGuids(CXArray<std::uint64_t>& guids, CLinkTag::DataType type) {
  if (!CanSend()) return false;
  if (type != CLinkTag::DATA_NODE && type != CLinkTag::DATA_MATERIAL) return false;
  CLinkTag request;
  request.SetDataType(type);
  if (!SendOnMainSocket(protocol::kQueryGuids, request)) return false;

  CLinkTag answer;
  last_error_ = message_socket_->WaitAnswer(protocol::kQueryGuidsAnswer, answer, ProgressIdle,
                                            kNoProgressFigure);
  if (last_error_ != NoError || answer.GetQueryResult() != CLinkTag::QUERY_LIST) return false;
  answer.GetGuids(guids);
  return true;
}

bool SenderCallbacks::QueryGroups(CXArray<std::uint64_t>& groups,
                                  const CXArray<std::uint64_t>& deleted,
                                  const CHashTable<std::uint64_t>& collapsedKeys) {
  if (!CanSend() || synchro_mode_ == CLinkTag::SYNC_NONE) return false;
  // Groups are rebuilt only by a collapsing receiver during an incremental update.
  if (receiver_collapse_mode_ == CLinkTag::COLLAPSE_NONE ||
      synchro_mode_ != CLinkTag::SYNC_UPDATE || (groups.IsEmpty() && deleted.IsEmpty()))
    return true;
  if (UpdateProgress(ProgressQuery, 0)) return false;

  CLinkTag request;
  request.SetDataType(CLinkTag::DATA_QUERY_GROUPS);
  request.SetQueryGroupsGuids(groups);
  request.SetDeletedGuids(deleted);
  request.SetQueryGroupsCollapsedGuidsKeys(collapsedKeys);
  if (!SendOnMainSocket(protocol::kQueryGroups, request)) return false;

  CLinkTag answer;
  last_error_ = message_socket_->WaitAnswer(protocol::kQueryGroupsAnswer, answer, ProgressQuery,
                                            kQueryWaitValue);
  if (last_error_ != NoError) return false;
  switch (answer.GetQueryResult()) {
    case CLinkTag::QUERY_NONE:
      return false;
    case CLinkTag::QUERY_NO_LIST:
      return true;
    default:
      answer.GetQueryGroupsGuids(groups);
      return true;
  }
}

bool SenderCallbacks::QueryGuids(CGuidActionArrayBase& actions) {
  if (!CanSend() || synchro_mode_ == CLinkTag::SYNC_NONE) return false;
  if (synchro_mode_ == CLinkTag::SYNC_NEW || actions.IsEmpty()) return true;
  if (UpdateProgress(ProgressQuery, 50)) return false;

  CLinkTag request;
  request.SetDataType(CLinkTag::DATA_QUERY_GUIDS);
  request.SetQueryGuids(actions);
  if (!SendOnMainSocket(protocol::kQueryActions, request)) return false;

  CLinkTag answer;
  last_error_ = message_socket_->WaitAnswer(protocol::kQueryActionsAnswer, answer, ProgressQuery,
                                            kQueryWaitValue);
  if (last_error_ != NoError) return false;
  switch (answer.GetQueryResult()) {
    case CLinkTag::QUERY_NONE:
      return false;
    case CLinkTag::QUERY_NO_LIST:
      return true;
    default:
      break;
  }
  answer.GetQueryGuids(actions);
  state_ |= ActionMapValid;
  DeleteActionMap();
  action_map_.InitHashTable(static_cast<std::size_t>(actions.GetSize()));
  for (XIndex i = 0; i < actions.GetSize(); ++i) {
    const CGuidActionBase& entry = actions[i];
    // A GUID met twice keeps its later entry.
    action_map_.SetAt(entry.GetRecord().GetObjectGuid(), std::make_unique<CGuidActionBase>(entry));
  }
  return true;
}

std::uint32_t SenderCallbacks::GetGuidCheckMode(CLinkTag::DataType type, std::uint64_t guid,
                                                bool update, CLinkTag* local) const {
  if ((state_ & InExchange) == 0 || (state_ & Cancelled) != 0) return 0;
  if ((state_ & ActionMapValid) == 0) return UPDATE_NEW;
  std::unique_ptr<CGuidActionBase>* found = action_map_.Find(guid);
  if (found == nullptr || *found == nullptr) return UPDATE_NEW;
  CGuidActionBase& entry = **found;
  if (update && entry.GetAction() != UPDATE_NEW && local != nullptr) {
    // The sender's current record is the incoming one, the receiver's record (the entry's) the
    // one held, as the receiver itself would judge the object.
    entry.SetAction(GetUpdateMode(type, guid, *local, entry.GetRecord(), false));
  }
  return entry.GetAction();
}

void SenderCallbacks::DeleteActionMap() {
  // The table keeps its size; only the entries go.
  for (auto& slot : action_map_) slot.second.reset();
  action_map_.RemoveAll();
}

}  // namespace mesharo
