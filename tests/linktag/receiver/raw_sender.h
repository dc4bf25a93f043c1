// RawSender: the sending end of the receiver tests, written directly on the socket layer: it
// sends control messages with hand-built records, scenes and node batches, and reads answers.
// Records built here are the test's own; scenes passed to SendScene are taken over. One thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "linktag/protocol/message_codes.h"
#include "linktag/protocol/message_payload.h"
#include "linktag/record/exchanger_callbacks.h"
#include "linktag/record/link_tag.h"
#include "linktag/record/link_tag_keys.h"
#include "platform/mesharo/core/bit_array.h"
#include "platform/mesharo/net/dyn_client_socket.h"
#include "platform/mesharo/scene/group.h"
#include "platform/mesharo/scene/object.h"
#include "platform/mesharo/scene/scene.h"

namespace mesharo::test {

class RawSender {
 public:
  bool Connect(std::uint16_t port) { return socket_.CreateClient(port, false, nullptr); }

  bool Send(std::uint32_t code, const CLinkTag& record) {
    CCustomData payload;
    protocol::WritePayload(record, payload);
    return socket_.SendMessageData(code, nullptr, 0, &payload);
  }

  // Sends and waits (a few seconds at most) for `answerCode`; other codes are discarded.
  bool Request(std::uint32_t code, const CLinkTag& record, std::uint32_t answerCode,
               CLinkTag& answer) {
    if (!Send(code, record)) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::uint32_t got = 0;
      CCustomData payload;
      if (socket_.ReadCustomData(got, payload, kReadModePolling)) {
        if (got != answerCode) continue;
        protocol::ReadPayload(&payload, answer);
        return true;
      }
      if (socket_.GetSocketError() != kSocketTimeout) return false;
    }
    return false;
  }

  // A status-check round trip: once it returns, the receiver has handled everything sent before.
  bool Sync() {
    CLinkTag answer;
    return Request(protocol::kCheckExchange, CLinkTag(), protocol::kCheckExchangeAnswer, answer);
  }

  // Begins an exchange; returns the EXBA record.
  CLinkTag Begin(std::uint32_t mode, CLinkTag::CollapseMode collapse = CLinkTag::COLLAPSE_NONE,
                 bool compatible = true) {
    CLinkTag request = BeginRecord(mode, collapse, compatible);
    CLinkTag answer;
    answer.SetSynchroMode(static_cast<CLinkTag::SyncMode>(0xDEADu));  // "no answer" marker
    Request(protocol::kExchangeBegin, request, protocol::kExchangeBeginAnswer, answer);
    return answer;
  }

  static CLinkTag BeginRecord(std::uint32_t mode, CLinkTag::CollapseMode collapse,
                              bool compatible) {
    CLinkTag request;
    request.SetDataType(CLinkTag::DATA_EXCHANGE);
    if (compatible) request.SetUInt(link_tag_key::kCompatibleVersion, 1);
    request.SetSoftware(CLinkTag::SOFTWARE_SKETCHUP, 21, 3);
    request.SetSynchroMode(static_cast<CLinkTag::SyncMode>(mode));
    request.SetCollapseMode(collapse, 0);
    request.SetDocumentGuid(0xD0C);
    request.SetTexturePath(L"/tmp/textures");
    return request;
  }

  bool End() { return Send(protocol::kExchangeEnd, CLinkTag()) && Sync(); }

  bool SendScene(std::unique_ptr<C3DScene> scene) {
    return socket_.SendScene(scene.release(), true, nullptr) && Sync();
  }

  // Sends the nodes as one batch; `withoutObject[i]` sends node i without its object.
  bool SendNodes(const std::vector<std::unique_ptr<C3DSceneNode>>& nodes,
                 const std::vector<bool>& withoutObject = {}) {
    CXArray<C3DSceneNode*> batch;
    CBitArray bits;
    bits.SetSize(static_cast<XIndex>(nodes.size()));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      batch.Add(nodes[i].get());
      if (i < withoutObject.size() && withoutObject[i]) bits.SetAt(static_cast<XIndex>(i), true);
    }
    return socket_.SendNodes(nullptr, batch, bits, nullptr) && Sync();
  }

  CDynClientSocket& socket() { return socket_; }

 private:
  CDynClientSocket socket_;
};

// A node record: object GUID, parent, instance, modification time, and a checksum (0: none).
inline CLinkTag NodeTag(std::uint64_t guid, std::uint64_t parent, std::uint64_t instance = 0,
                        std::uint64_t time = 1000, std::uint32_t checksum = 0) {
  CLinkTag tag;
  tag.SetDataType(CLinkTag::DATA_NODE);
  tag.SetObjectGuid(guid);
  tag.SetParentGuid(parent, parent == 0);
  if (instance != 0) tag.SetInstanceGuid(instance);
  tag.SetModifiedTime(time);
  if (checksum != 0) tag.SetUInt(link_tag_key::kChecksum, checksum);
  return tag;
}

// A node carrying `tag`, with a one-triangle mesh when `mesh` is true.
inline std::unique_ptr<C3DSceneNode> MakeNode(const CLinkTag& tag, bool mesh = true) {
  auto node = std::make_unique<C3DSceneNode>(L"node");
  if (mesh) {
    auto object = std::make_unique<C3DObject>();
    auto points = std::make_unique<C3DPointList>();
    points->Add(0, 0, 0);
    points->Add(1, 0, 0);
    points->Add(0, 1, 0);
    auto faces = std::make_unique<C3DFaceList>();
    faces->AddFace(0, 1, 2);
    object->SetPointList(std::move(points));
    object->SetFaceList(std::move(faces));
    node->SetObject(std::move(object));
  }
  ExchangerCallbacks::SetLinkTag(node.get(), tag);
  return node;
}

// A scene holding one material per GUID, each with a record of modification time `time`.
inline std::unique_ptr<C3DScene> MaterialScene(const std::vector<std::uint64_t>& guids,
                                               std::uint64_t time = 1000) {
  auto scene = std::make_unique<C3DScene>();
  for (std::uint64_t g : guids) {
    C3DMaterial* m = scene->CreateNewMaterial();
    m->SetName((L"material " + std::to_wstring(g)).c_str());
    CLinkTag tag;
    tag.SetObjectGuid(g);
    tag.SetModifiedTime(time);
    ExchangerCallbacks::SetLinkTag(m, tag);
  }
  return scene;
}

inline CLinkTag GuidList(const std::vector<std::uint64_t>& guids) {
  CXArray<std::uint64_t> list;
  for (std::uint64_t g : guids) list.Add(g);
  CLinkTag tag;
  tag.SetGuids(list);
  return tag;
}

inline CLinkTag ObjectGuid(std::uint64_t guid) {
  CLinkTag tag;
  tag.SetObjectGuid(guid);
  return tag;
}

}  // namespace mesharo::test
