// Pass-through substitution: no table is read and nothing is substituted yet; the full step arrives with its own work.
#include "linktag/receiver/receiver_callbacks.h"

namespace mesharo {

void ReceiverCallbacks::InitSubstitutionFiles() {}

void ReceiverCallbacks::ParseSubstitutionFile(const CXString& /*path*/,
                                              CLinkTag::SoftwareID /*software*/,
                                              CLinkTag::SubstitutionType /*type*/) {}

CLinkTag::SubstitutionType ReceiverCallbacks::IsSubstituted(
    const CLinkTag& /*tag*/, CXString& name, const CXArray<CXString>*& words) const {
  name = CXString();
  words = nullptr;
  return CLinkTag::SUBSTITUTE_NONE;
}

}  // namespace mesharo
