// Control messages: one handler per code, each answering on the socket the message came from.
// Status checks, begin and end requests are always acted on; everything else only in the acting
// state (an exchange open and not cancelled): queries outside it answer query result 0,
// deletions and layers are ignored.
#include <cstdint>
#include <vector>

#include "linktag/protocol/message_codes.h"
#include "linktag/protocol/message_payload.h"
#include "linktag/receiver/scene_receiver.h"
#include "linktag/record/guid_action.h"

namespace mesharo {
namespace {

using GuidMap = CHashMap<std::uint64_t, std::uint32_t>;
using GuidSet = CHashTable<std::uint64_t>;

// Splits the value AcceptExchange returns: the low 16 bits are the granted synchro mode, the bits
// above them a refusal reason. For example 0x20002 grants mode 2, while 0x20000 grants nothing and
// refuses.
constexpr std::uint32_t kLowModeBits = 0xFFFFu;
// Lies just above the mode bits, so a refusal stored in sync_mode_ and sent back to the sender
// cannot be mistaken for a mode.
constexpr std::uint32_t kRefusedIncompatible = 0x10000u;
constexpr std::uint32_t kGuidFlagDeleteFirst = 1;  // GUID flags bit 0
// CollectCollapseGroup kinds.
constexpr std::uint32_t kGroupMembers = 2;
constexpr std::uint32_t kGroupCollapsedNodes = 1;
// Stage values of the query progress reports.
constexpr std::uint32_t kStageAnswerActions = 66;
// Stages stay below 100 because UpdateProgress adds them to the event number times 100; a larger
// stage would run into the next event's range.
constexpr std::uint32_t kStageAnswerGroups = 33;

void Answer(CXSocket* socket, std::uint32_t code, const CLinkTag& record) {
  CCustomData payload;
  protocol::WritePayload(record, payload);
  socket->SendCustomData(code, payload);
}

void AnswerQueryResult(CXSocket* socket, std::uint32_t code, CLinkTag::QueryResult result) {
  CLinkTag answer;
  answer.SetQueryResult(result);
  Answer(socket, code, answer);
}

// A snapshot of a table's elements, so hooks called per element cannot disturb the iteration.
std::vector<std::uint64_t> Elements(const GuidSet& set) {
  return std::vector<std::uint64_t>(set.begin(), set.end());
}

CXArray<std::uint64_t> ToArray(const GuidSet& set) {
  CXArray<std::uint64_t> out;
  for (std::uint64_t g : set) out.Add(g);
  return out;
}

}  // namespace

// Decodes the payload into one record that the handler may clear and refill as its own answer, so
// nothing can rely on the request after the handler returns. The result is true even for codes
// that are ignored.
bool CLUSceneReceiver::Dispatch(CXSocket* socket, std::uint32_t code,
                                const CCustomData* customData) {
  CLinkTag request;
  protocol::ReadPayload(customData, request);
  switch (code) {
    case protocol::kCheckExchange:
      OnCheckExchange(socket, request);
      break;
    case protocol::kExchangeBegin:
      OnExchangeBegin(socket, request);
      break;
    case protocol::kExchangeEnd:
      // A sender whose exchange was taken over by another must not end the new owner's.
      if (owner_->exchange_owner_ == ReceiverCallbacks::kNoOwner ||
          owner_->exchange_owner_ == static_cast<std::uint64_t>(socket->GetHandle())) {
        OnExchangeEnd();
      }
      break;
    case protocol::kQueryActions:
      OnQueryActions(socket, request);
      break;
    case protocol::kQueryGuids:
      OnQueryGuids(socket, request);
      break;
    case protocol::kQueryGroups:
      OnQueryGroups(socket, request);
      break;
    case protocol::kLayers:
      OnLayers(socket, request);
      break;
    case protocol::kDeleteMaterial:
      OnDeleteMaterial(socket, request);
      break;
    case protocol::kDeleteMaterials:
      OnDeleteMaterials(socket, request);
      break;
    case protocol::kDeleteNode:
      OnDeleteNode(socket, request);
      break;
    case protocol::kDeleteNodes:
      OnDeleteNodes(socket, request);
      break;
    default:
      break;  // answer codes reaching the receiver: nothing to do
  }
  return true;
}

// Reuses the request as the answer. It is emptied first, otherwise the sender's own fields would
// travel back along with the status.
void CLUSceneReceiver::OnCheckExchange(CXSocket* socket, CLinkTag& request) {
  const CLinkTag::ExchangeStatus status = owner_->GetReceiverStatus();
  request.RemoveAll();
  request.SetExchangeStatus(status);
  Answer(socket, protocol::kCheckExchangeAnswer, request);
}

// Negotiates an exchange in a fixed order: reset the state, ask the hook, settle a takeover or
// earlier cancel, clear the working sets, then refuse or begin. One answer goes out in either
// case, and the sender reads the outcome from its synchro mode.
void CLUSceneReceiver::OnExchangeBegin(CXSocket* socket, CLinkTag& request) {
  ReceiverCallbacks& o = *owner_;
  o.in_exchange_ = false;
  // SyncReset leaves exchange_owner_ and cancelled_ alone; the takeover and cancel tests below
  // depend on their old values.
  o.SendSyncEvent(ReceiverCallbacks::SyncReset, nullptr);

  std::uint32_t requested = request.GetSynchroMode();
  CLinkTag hookAnswer;
  // The hook gives its verdict in the return value and its collapse preference and document data
  // in hookAnswer. It is asked before the version check, so it also runs for a sender that is then
  // refused.
  const std::uint32_t accepted = o.AcceptExchange(request, hookAnswer);
  o.prevent_material_propagation_ = request.GetPreventMaterialPropagation();
  o.preferred_collapse_mode_ = hookAnswer.GetCollapseMode();
  o.collapse_sub_type_ = hookAnswer.GetCollapseSubType();

  // Another sender takes over, or the last exchange was cancelled here: end what was open
  // (its state is reset already, so the application sees no end event) and force a full send.
  const auto handle = static_cast<std::uint64_t>(socket->GetHandle());
  if (o.exchange_owner_ != ReceiverCallbacks::kNoOwner && o.exchange_owner_ != handle) {
    // pending_parents_ was emptied by the reset, so no parent is removed here. What matters is
    // that the old owner is dropped: if the new sender is refused below, the exchange is left
    // without an owner.
    OnExchangeEnd();
    o.SendSyncEvent(ReceiverCallbacks::SyncForcedFull, nullptr);
    requested = CLinkTag::SYNC_FULL;
  } else if (o.cancelled_) {
    o.SendSyncEvent(ReceiverCallbacks::SyncForcedFull, nullptr);
    requested = CLinkTag::SYNC_FULL;
  }

  // Cleared after the possible OnExchangeEnd above, and also when the begin is refused, so no guid
  // from an earlier exchange reaches the next one.
  work_scene_.RemoveAll();
  instances_.RemoveAll();
  changed_.RemoveAll();
  received_.RemoveAll();
  collapse_filter_.RemoveAll();

  if (!CLinkTag::IsCompatibleVersion(request)) {
    std::uint32_t refusal = kRefusedIncompatible;
    o.SendSyncEvent(ReceiverCallbacks::SyncRefused, &refusal);
  } else if ((accepted & kLowModeBits) == 0) {
    // With an answer of 0x30000 the low bits are 0 and the refusal value is 0x30000. In this
    // branch in_exchange_ stays false.
    std::uint32_t refusal = accepted & ~kLowModeBits;
    o.SendSyncEvent(ReceiverCallbacks::SyncRefused, &refusal);
  } else {
    // Only an accepted begin takes ownership and clears cancelled_. After a refusal a pending
    // cancel survives, so the next begin is still forced to a full send.
    o.in_exchange_ = true;
    o.exchange_owner_ = handle;
    o.cancelled_ = false;
    o.UpdateLinkTag(CLinkTag::DATA_EXCHANGE, request.GetDocumentGuid(), request);
    unsigned v1 = 0, v2 = 0, v3 = 0;
    const CLinkTag::SoftwareID software = request.GetSoftware(v1, v2, v3);
    // The upper bits of the hook's answer are a refusal reason, never part of the mode.
    const std::uint32_t acceptedMode = accepted & kLowModeBits;
    // The lower of the two modes wins, and a request of 0 leaves the choice to the receiver. With
    // accepted mode 2, a request of 1 gives 1, while requests of 0 or 3 give 2.
    std::uint32_t mode = (requested != 0 && requested < acceptedMode) ? requested : acceptedMode;
    std::uint32_t collapse = request.GetCollapseMode();
    std::uint32_t subType = request.GetCollapseSubType();
    // COLLAPSE_RECEIVER hands the choice to this side. It is resolved before the update test
    // below, which compares the final mode and sub type with the receiver's preference.
    if (o.preferred_collapse_mode_ != CLinkTag::COLLAPSE_NONE &&
        collapse == CLinkTag::COLLAPSE_RECEIVER) {
      collapse = o.preferred_collapse_mode_;
      subType = o.collapse_sub_type_;
    }
    // An update can only be merged into what was collapsed the same way.
    if (mode == CLinkTag::SYNC_UPDATE &&
        (collapse != o.preferred_collapse_mode_ || subType != o.collapse_sub_type_)) {
      mode = CLinkTag::SYNC_FULL;
    }
    // SendSyncEvent reads these six values by position, so their order must match BegunField in
    // receiver_callbacks.cpp.
    std::uint32_t begun[6] = {static_cast<std::uint32_t>(software), v1, v2, v3, mode, collapse};
    o.SendSyncEvent(ReceiverCallbacks::SyncBegun, begun);
  }

  std::uint32_t own1 = 0, own2 = 0;
  const CLinkTag::SoftwareID own = o.GetOwnSoftware(own1, own2);
  CLinkTag answer;
  // Read after the event has been handled: sync_mode_ now holds either the agreed mode or the
  // refusal value, which is how a refusal reaches the sender.
  answer.SetSynchroMode(o.sync_mode_);
  answer.SetSoftware(own, own1, own2);
  answer.SetCollapseMode(o.preferred_collapse_mode_, o.collapse_sub_type_);
  answer.SetTexturePath(request.GetTexturePath());
  // The document data supplied by the hook accompanies a full send only.
  if (o.sync_mode_ == CLinkTag::SYNC_FULL) {
    CCustomData documentData;
    if (hookAnswer.GetDocumentSpecificData(documentData)) {
      answer.SetDocumentSpecificData(documentData);
    }
  }
  Answer(socket, protocol::kExchangeBeginAnswer, answer);
}

// Closes the exchange: removes parents that lost their last child, reports the collected sets,
// then gives up ownership. cancelled_ is left as it is, so that the next begin can react to it.
void CLUSceneReceiver::OnExchangeEnd() {
  ReceiverCallbacks& o = *owner_;
  CXArray<CLinkTag::GuidSortInfo> parents;
  for (std::uint64_t g : o.pending_parents_) {
    if (g != 0) parents.Add(CLinkTag::GuidSortInfo(g, CLinkTag::DATA_NODE));
  }
  // Nodes with the least below them come first, so that a removal can empty the next parent in
  // time. If A holds only B and B is empty, B goes first and A is then found empty too.
  o.SortByChildDepth(parents);
  for (XIndex i = 0; i < parents.GetSize(); ++i) {
    const std::uint64_t g = parents[i].guid;
    if (!o.GetStoredLinkTag(CLinkTag::DATA_NODE, g, nullptr)) continue;
    GuidMap children;
    o.CollectGuids(children, CLinkTag::DATA_NODE, g);
    if (children.IsEmpty()) o.RemoveNode(g);
  }
  if (HasSyncMode()) {
    ReceiverCallbacks::SyncEndedSets sets{&received_, &changed_};
    o.SendSyncEvent(ReceiverCallbacks::SyncEnded, &sets);
  }
  // Closed after the SyncEnded event, so its hook still runs with the exchange marked open and its
  // owner set.
  o.in_exchange_ = false;
  o.exchange_owner_ = ReceiverCallbacks::kNoOwner;
  spare_records_.clear();
}

void CLUSceneReceiver::OnQueryActions(CXSocket* socket, CLinkTag& request) {
  ReceiverCallbacks& o = *owner_;
  // The progress callback is asked last, and only when the query would otherwise be served. If the
  // user cancels there, the sender gets the same empty result as outside an exchange.
  if (!IsActing(socket) || !HasSyncMode() ||
      o.UpdateProgress(ReceiverCallbacks::ProgressAnswerQuery, kStageAnswerActions)) {
    AnswerQueryResult(socket, protocol::kQueryActionsAnswer, CLinkTag::QUERY_NONE);
    return;
  }
  if (o.sync_mode_ == CLinkTag::SYNC_NEW) {
    AnswerQueryResult(socket, protocol::kQueryActionsAnswer, CLinkTag::QUERY_NO_LIST);
    return;
  }
  const bool full = o.sync_mode_ == CLinkTag::SYNC_FULL;
  const bool collapseInForce = o.collapse_mode_ != CLinkTag::COLLAPSE_NONE;

  // Candidates for removal in a full send: everything held, less what the query lists. Under
  // collapse the nodes are withdrawn from their groups instead, and rebuilt from what arrives.
  GuidMap held;
  if (full) {
    o.CollectGuids(held, CLinkTag::DATA_NODE, 0);
    if (collapseInForce || o.preferred_collapse_mode_ != CLinkTag::COLLAPSE_NONE) {
      o.CollectGuids(held, CLinkTag::DATA_COLLAPSED_NODE, 0);
      std::vector<std::uint64_t> withdraw;
      withdraw.reserve(static_cast<std::size_t>(held.GetCount()));
      for (const auto& entry : held) withdraw.push_back(entry.first);
      for (std::uint64_t g : withdraw) o.RemoveFromCollapse(g);
      // Drops the node guids again, so under collapse only materials remain as candidates for
      // removal.
      held.RemoveAll();
    }
    o.CollectGuids(held, CLinkTag::DATA_MATERIAL, 0);
  }

  CGuidActionArrayBase actions;
  request.GetQueryGuids(actions);

  // First pass: nodes that moved to another parent, or that ask to be rebuilt, go first.
  CLinkTag stored;
  // Must finish before the second pass: a node removed here no longer has a stored record there
  // and is therefore requested as UPDATE_NEW.
  for (XIndex i = 0; i < actions.GetSize(); ++i) {
    const CLinkTag& record = actions[i].GetRecord();
    const std::uint64_t g = record.GetObjectGuid();
    if (record.GetDataType() != CLinkTag::DATA_NODE || g == 0) continue;
    if (o.IsNodeCollapsed(g)) {
      if (!o.prevent_material_propagation_) o.RemoveFromCollapse(g);
    } else if (!collapseInForce && o.GetStoredLinkTag(CLinkTag::DATA_NODE, g, &stored)) {
      if (record.GetParentGuid() != stored.GetParentGuid()) {
        o.RemoveNode(g);
        // The old parent may now be childless. It is queued rather than removed at once, because
        // later data can still give it children; OnExchangeEnd decides.
        o.pending_parents_.Add(stored.GetParentGuid());
      } else if ((record.GetGuidFlags() & kGuidFlagDeleteFirst) != 0) {
        DeleteReceivedNode(g);
      }
    }
  }

  // Second pass: the action for each object, with the receiver's record where it holds one.
  for (XIndex i = 0; i < actions.GetSize(); ++i) {
    CGuidActionBase& action = actions[i];
    const CLinkTag::DataType t = action.GetRecord().GetDataType();
    const std::uint64_t g = action.GetRecord().GetObjectGuid();
    if (t == CLinkTag::DATA_NONE || g == 0) {
      action.SetAction(ExchangerCallbacks::UPDATE_SKIP);
    } else if (o.GetStoredLinkTag(t, g, &stored)) {
      // The update mode is worked out from the sender's record, so this must come before SetRecord
      // replaces that record with the receiver's own.
      action.SetAction(o.GetUpdateMode(t, g, action.GetRecord(), stored, false));
      action.SetRecord(stored);
    } else {
      action.SetAction(ExchangerCallbacks::UPDATE_NEW);
    }
    // Whatever the query lists is kept. With 1, 2 and 3 held and 1 and 3 listed, only 2 is left to
    // be removed after the answer.
    held.RemoveKey(g);
  }

  request.RemoveAll();
  request.SetQueryGuids(actions);
  request.SetQueryResult(CLinkTag::QUERY_LIST);
  Answer(socket, protocol::kQueryActionsAnswer, request);

  if (!full) return;
  // What the sender no longer has, leaves first.
  CXArray<CLinkTag::GuidSortInfo> gone;
  for (const auto& [g, type] : held) {
    gone.Add(CLinkTag::GuidSortInfo(g, static_cast<CLinkTag::DataType>(type)));
  }
  o.SortByChildDepth(gone);
  for (XIndex i = 0; i < gone.GetSize(); ++i) {
    const CLinkTag::GuidSortInfo& entry = gone[i];
    // The list was made before the removals began, so an entry may have lost its record since;
    // such entries are skipped.
    if (!o.GetStoredLinkTag(entry.type, entry.guid, nullptr)) continue;
    if (entry.type == CLinkTag::DATA_MATERIAL) {
      o.RemoveMaterial(entry.guid);
    } else if (o.collapse_mode_ != CLinkTag::COLLAPSE_NONE) {
      o.RemoveFromCollapse(entry.guid);
    } else {
      o.RemoveNode(entry.guid);
    }
  }
}

void CLUSceneReceiver::OnQueryGuids(CXSocket* socket, CLinkTag& request) {
  ReceiverCallbacks& o = *owner_;
  if (!IsActing(socket)) {
    AnswerQueryResult(socket, protocol::kQueryGuidsAnswer, CLinkTag::QUERY_NONE);
    return;
  }
  CXArray<std::uint64_t> list;
  GuidMap held;
  switch (request.GetDataType()) {
    case CLinkTag::DATA_NODE: {
      // Sender nodes merged into collapsed nodes count as held, then the nodes themselves.
      GuidSet members;
      o.CollectGuids(held, CLinkTag::DATA_COLLAPSED_NODE, 0);
      for (const auto& entry : held)
        o.CollectCollapseGroup(entry.first, members, kGroupMembers, false);
      list = ToArray(members);
      // The map is reused. Without this the guids of the collapsed nodes would be listed among the
      // sender's nodes.
      held.RemoveAll();
      o.CollectGuids(held, CLinkTag::DATA_NODE, 0);
      for (const auto& entry : held) list.Add(entry.first);
      break;
    }
    case CLinkTag::DATA_MATERIAL:
      o.CollectGuids(held, CLinkTag::DATA_MATERIAL, 0);
      for (const auto& entry : held) list.Add(entry.first);
      break;
    // Other data types get an empty list with QUERY_LIST, which differs from the QUERY_NONE given
    // outside the acting state.
    default:
      break;
  }
  CLinkTag answer;
  answer.SetGuids(list);
  answer.SetQueryResult(CLinkTag::QUERY_LIST);
  Answer(socket, protocol::kQueryGuidsAnswer, answer);
}

// Tells the sender which nodes to send again so that collapsed groups touched by a change can be
// rebuilt. It starts from the deleted, changed and named groups, then widens or filters the set by
// collapse mode.
void CLUSceneReceiver::OnQueryGroups(CXSocket* socket, CLinkTag& request) {
  ReceiverCallbacks& o = *owner_;
  if (!IsActing(socket) || !HasSyncMode() ||
      o.UpdateProgress(ReceiverCallbacks::ProgressAnswerQuery, kStageAnswerGroups)) {
    AnswerQueryResult(socket, protocol::kQueryGroupsAnswer, CLinkTag::QUERY_NONE);
    return;
  }
  const CLinkTag::CollapseMode collapse = o.collapse_mode_;
  // Groups can be patched only in an update whose collapse mode is the one the receiver prefers;
  // otherwise the sender is told that there is no list.
  if (collapse == CLinkTag::COLLAPSE_NONE || collapse != o.preferred_collapse_mode_ ||
      o.sync_mode_ != CLinkTag::SYNC_UPDATE) {
    AnswerQueryResult(socket, protocol::kQueryGroupsAnswer, CLinkTag::QUERY_NO_LIST);
    return;
  }
  const bool byMaterial = collapse == CLinkTag::COLLAPSE_BY_MATERIAL;
  const bool prevent = o.prevent_material_propagation_;

  CXArray<std::uint64_t> changed, deleted, keys;
  request.GetGuids(changed);
  request.GetDeletedGuids(deleted);
  request.GetQueryGroupsCollapsedKeys(keys);

  GuidSet resend;
  for (XIndex i = 0; i < deleted.GetSize(); ++i) {
    o.CollectCollapseGroup(deleted[i], resend, kGroupMembers, false);
    // The group has to be read before the node is withdrawn from it, or its remaining members
    // would not be found.
    if (prevent && byMaterial) o.RemoveFromCollapse(deleted[i]);
  }
  // Needs its own loop. With group 5, 6, 7 and both 5 and 6 deleted, collecting for 6 would bring
  // back a 5 removed earlier; done afterwards, only 7 remains.
  for (XIndex i = 0; i < deleted.GetSize(); ++i) resend.Remove(deleted[i]);
  for (XIndex i = 0; i < changed.GetSize(); ++i) {
    // A changed node for which no group is found is asked for by itself.
    if (!o.CollectCollapseGroup(changed[i], resend, kGroupMembers, false)) resend.Add(changed[i]);
  }
  for (XIndex i = 0; i < keys.GetSize(); ++i) {
    o.CollectCollapseGroup(keys[i], resend, kGroupMembers, false);
  }

  if (byMaterial && prevent) {
    for (std::uint64_t s : Elements(resend)) {
      o.CollectCollapseGroup(s, collapse_filter_, kGroupCollapsedNodes, false);
    }
    // Collects the collapsed nodes that the changed nodes belong to, each read before its node is
    // withdrawn. Taking them out of collapse_filter_ leaves those reached only through other
    // members.
    GuidSet own;
    for (XIndex i = 0; i < changed.GetSize(); ++i) {
      o.CollectCollapseGroup(changed[i], own, kGroupCollapsedNodes, false);
      o.RemoveFromCollapse(changed[i]);
    }
    for (std::uint64_t t : own) collapse_filter_.Remove(t);
  } else if (byMaterial) {
    // Transitive closure: every group that shares a member with a group already listed.
    GuidSet expanded;
    std::vector<std::uint64_t> pending = Elements(resend);
    while (!pending.empty()) {
      const std::uint64_t g = pending.back();
      pending.pop_back();
      // A guid is expanded once, and only guids new to the set are queued, so the loop ends even
      // when groups overlap in a circle. From 1, groups 1, 2 and 2, 3 yield 1, 2 and 3.
      if (!expanded.Add(g)) continue;
      GuidSet found;
      o.CollectCollapseGroup(g, found, kGroupMembers, false);
      for (std::uint64_t f : found) {
        if (resend.Add(f)) pending.push_back(f);
      }
    }
  }

  // The closure walks the application's groups, which still list the deleted nodes as members;
  // a deleted node must never be asked for again.
  for (XIndex i = 0; i < deleted.GetSize(); ++i) resend.Remove(deleted[i]);

  request.RemoveAll();
  request.SetGuids(ToArray(resend));
  request.SetQueryResult(CLinkTag::QUERY_LIST);
  Answer(socket, protocol::kQueryGroupsAnswer, request);
}

void CLUSceneReceiver::OnLayers(CXSocket* socket, const CLinkTag& request) {
  if (!IsActing(socket)) return;
  CXArray<CLinkTag::Layers> layers;
  if (request.GetLayers(layers) > 0) owner_->UpdateLayers(layers);
}

void CLUSceneReceiver::OnDeleteMaterial(CXSocket* socket, const CLinkTag& request) {
  if (!IsActing(socket)) return;
  const std::uint64_t g = request.GetObjectGuid();
  if (g != 0) owner_->RemoveMaterial(g);
}

void CLUSceneReceiver::OnDeleteMaterials(CXSocket* socket, const CLinkTag& request) {
  if (!IsActing(socket)) return;
  CXArray<std::uint64_t> guids;
  request.GetGuids(guids);
  for (XIndex i = 0; i < guids.GetSize(); ++i) {
    if (guids[i] != 0) owner_->RemoveMaterial(guids[i]);
  }
}

// With collapse off the node exists by itself and is deleted; otherwise it is only withdrawn from
// its group, whose other members stay.
void CLUSceneReceiver::OnDeleteNode(CXSocket* socket, const CLinkTag& request) {
  if (!IsActing(socket)) return;
  const std::uint64_t g = request.GetObjectGuid();
  if (g == 0) return;
  if (owner_->collapse_mode_ == CLinkTag::COLLAPSE_NONE) {
    DeleteReceivedNode(g);
  } else {
    owner_->RemoveFromCollapse(g);
  }
}

void CLUSceneReceiver::OnDeleteNodes(CXSocket* socket, const CLinkTag& request) {
  if (!IsActing(socket)) return;
  ReceiverCallbacks& o = *owner_;
  CXArray<std::uint64_t> guids;
  request.GetGuids(guids);
  // Decided by the collapse mode in force, as for a single deletion: with collapse off the
  // nodes exist one by one and are deleted, children first.
  if (o.collapse_mode_ == CLinkTag::COLLAPSE_NONE) {
    CXArray<CLinkTag::GuidSortInfo> entries;
    for (XIndex i = 0; i < guids.GetSize(); ++i) {
      entries.Add(CLinkTag::GuidSortInfo(guids[i], CLinkTag::DATA_NODE));
    }
    o.SortByChildDepth(entries);
    // Zero guids were not filtered out above; DeleteReceivedNode turns them down, as it does nodes
    // whose record is already gone.
    for (XIndex i = 0; i < entries.GetSize(); ++i) DeleteReceivedNode(entries[i].guid);
  } else {
    for (XIndex i = 0; i < guids.GetSize(); ++i) {
      if (guids[i] != 0) o.RemoveFromCollapse(guids[i]);
    }
  }
}

// Returns false for guid 0 or a node without a stored record. The stored record is fetched first
// because it supplies the parent and the flags that are needed around the removal.
bool CLUSceneReceiver::DeleteReceivedNode(std::uint64_t guid) {
  if (guid == 0) return false;
  ReceiverCallbacks& o = *owner_;
  CLinkTag stored;
  if (!o.GetStoredLinkTag(CLinkTag::DATA_NODE, guid, &stored)) return false;
  // A parent of 0 may be queued here; OnExchangeEnd skips it.
  o.pending_parents_.Add(stored.GetParentGuid());
  // Runs before RemoveNode, while the node and its record are still in place.
  if ((stored.GetGuidFlags() & kGuidFlagDeleteFirst) != 0) o.PrepareNodeDeletion(guid);
  return o.RemoveNode(guid);
}

}  // namespace mesharo
