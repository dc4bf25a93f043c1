// CGuidActionBase: one entry of a GUID-action query, an update mode with the record of the object
// it applies to. CGuidActionArrayBase: the list of them that a query carries. Both own their
// records by value; neither is thread-safe.
#pragma once

#include <cstdint>

#include "linktag/linktag_api.h"
#include "linktag/record/link_tag.h"
#include "platform/mesharo/core/xarray.h"

namespace mesharo {

class LINKTAG_API CGuidActionBase {
 public:
  CGuidActionBase();
  explicit CGuidActionBase(const CLinkTag& record);  // action 0
  CGuidActionBase(const CGuidActionBase& other);
  CGuidActionBase& operator=(const CGuidActionBase& other);
  ~CGuidActionBase();

  // An update mode (ExchangerCallbacks::UpdateMode bits).
  std::uint32_t GetAction() const { return action_; }
  void SetAction(std::uint32_t action) { action_ = action; }
  const CLinkTag& GetRecord() const { return record_; }
  CLinkTag& GetRecord() { return record_; }
  void SetRecord(const CLinkTag& record) { record_ = record; }

 private:
  std::uint32_t action_ = 0;
  CLinkTag record_;
};

extern template class LINKTAG_API CXArray<CGuidActionBase>;

class LINKTAG_API CGuidActionArrayBase : public CXArray<CGuidActionBase> {
 public:
  CGuidActionArrayBase();
  explicit CGuidActionArrayBase(XIndex growBy);
  CGuidActionArrayBase(const CGuidActionArrayBase& other);
  CGuidActionArrayBase(CGuidActionArrayBase&& other) noexcept;
  CGuidActionArrayBase& operator=(const CGuidActionArrayBase& other);
  CGuidActionArrayBase& operator=(CGuidActionArrayBase&& other) noexcept;
  ~CGuidActionArrayBase() override;
};

}  // namespace mesharo
