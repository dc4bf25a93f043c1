// ExchangerCallbacks: what sender and receiver share — attaching a CLinkTag to a scene node or a
// material and reading it back, the socket port of the exchange, and GetUpdateMode, the rule that
// says what to do with an incoming item the receiver already holds. Items and records passed in
// stay owned by the caller. The static operations are as thread-safe as the item's custom data;
// an instance is not thread-safe.
#pragma once

#include <cstdint>

#include "linktag/linktag_api.h"
#include "linktag/record/link_tag.h"

namespace mesharo {

class C3DMaterial;
class C3DSceneNode;

class LINKTAG_API ExchangerCallbacks {
 public:
  // Update modes: bits of the value GetUpdateMode returns and CGuidActionBase carries.
  enum UpdateMode : std::uint32_t {
    UPDATE_NEW = 1,       // the receiver does not hold the item: create it (set by the callers)
    UPDATE_MATERIAL = 2,  // replace an existing material's properties
    UPDATE_NODE = 4,      // update an existing node's placement, hierarchy and record
    UPDATE_GEOMETRY = 8,  // the node's geometry changed: rebuild it (with 4 or 1)
    UPDATE_SKIP = 16,     // nothing to do
  };

  static constexpr std::uint16_t kDefaultSocketPort = 4768;

  ExchangerCallbacks();
  ExchangerCallbacks(const ExchangerCallbacks& other);
  ExchangerCallbacks& operator=(const ExchangerCallbacks& other);
  virtual ~ExchangerCallbacks();

  // What to do with an incoming item of `type` whose record is `incoming`, given the receiver's
  // record `existing` of the same item: UPDATE_SKIP unless the incoming record is newer (or
  // asks, by runtime GUID flag bit 0, for a comparison by content); then UPDATE_MATERIAL for a
  // material, UPDATE_NODE for a node whose checksum and optimisation match, UPDATE_NODE +
  // UPDATE_GEOMETRY otherwise; UPDATE_SKIP for any other type. With `inherit` the incoming record
  // first takes over the existing record's reduction result (InheritFromReceiverData). `guid` is
  // for overriding implementations.
  virtual std::uint32_t GetUpdateMode(CLinkTag::DataType type, std::uint64_t guid,
                                      CLinkTag& incoming, const CLinkTag& existing,
                                      bool inherit) const;

  // Read the record held in the item's custom data; false only for a null item. An item without
  // a record reads as an empty record (object GUID 0).
  static bool GetLinkTag(const C3DSceneNode* node, CLinkTag& record);
  static bool GetLinkTag(const C3DMaterial* material, CLinkTag& record);
  // Write `record` into the item's custom data after setting its data type to DATA_NODE or
  // DATA_MATERIAL: the record is changed although passed as const. False for a null item.
  static bool SetLinkTag(C3DSceneNode* node, const CLinkTag& record);
  static bool SetLinkTag(C3DMaterial* material, const CLinkTag& record);

  std::uint16_t GetSocketPort() const { return socket_port_; }

 protected:
  // `item` is a C3DSceneNode for DATA_NODE and a C3DMaterial for DATA_MATERIAL; any other type
  // gives false. SetLinkTag here leaves the record's data type alone.
  static bool GetLinkTag(const void* item, CLinkTag::DataType type, CLinkTag& record);
  static bool SetLinkTag(void* item, CLinkTag::DataType type, const CLinkTag& record);

  void SetSocketPort(std::uint16_t port) { socket_port_ = port; }

 private:
  std::uint16_t socket_port_ = kDefaultSocketPort;
};

}  // namespace mesharo
