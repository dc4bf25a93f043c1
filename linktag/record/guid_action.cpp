// CGuidActionBase and CGuidActionArrayBase, and the exported array instantiation they rest on.
#include "linktag/record/guid_action.h"

#include <utility>

namespace mesharo {

CGuidActionBase::CGuidActionBase() = default;

// The action stays 0 until SetAction is called; 0 is none of the update-mode bits and so differs
// from UPDATE_SKIP, which is 16.
CGuidActionBase::CGuidActionBase(const CLinkTag& record) : record_(record) {}

// Members are copied by name, so a new one has to be added here and in the assignment. The class
// declares no move operations, so moving an entry copies its record.
CGuidActionBase::CGuidActionBase(const CGuidActionBase& other)
    : action_(other.action_), record_(other.record_) {}

CGuidActionBase& CGuidActionBase::operator=(const CGuidActionBase& other) {
  if (this != &other) {
    action_ = other.action_;
    record_ = other.record_;
  }
  return *this;
}

CGuidActionBase::~CGuidActionBase() = default;

template class CXArray<CGuidActionBase>;  // exported by the declaration in the header

CGuidActionArrayBase::CGuidActionArrayBase() = default;
CGuidActionArrayBase::CGuidActionArrayBase(XIndex growBy) : CXArray<CGuidActionBase>(growBy) {}
CGuidActionArrayBase::CGuidActionArrayBase(const CGuidActionArrayBase& other) = default;
// Declared explicitly because the declared copies and destructor suppress the implicit moves;
// without them, moving a list would copy every entry.
CGuidActionArrayBase::CGuidActionArrayBase(CGuidActionArrayBase&& other) noexcept = default;
CGuidActionArrayBase& CGuidActionArrayBase::operator=(const CGuidActionArrayBase& other) = default;
CGuidActionArrayBase& CGuidActionArrayBase::operator=(CGuidActionArrayBase&& other) noexcept =
    default;
CGuidActionArrayBase::~CGuidActionArrayBase() = default;

}  // namespace mesharo
