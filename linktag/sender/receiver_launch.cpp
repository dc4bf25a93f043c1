// Replaced by the launch implementation.
// Until then no receiving application is ever found, so a failed connection stays failed.
#include "linktag/sender/sender_callbacks.h"

namespace mesharo {

bool SenderCallbacks::IsReceiverSetup(CXTString<wchar_t>& executable) {
  executable = L"";
  return false;
}

bool SenderCallbacks::IsReceiverRunning(const CXTString<wchar_t>& /*executable*/) { return false; }

SenderCallbacks::SenderError SenderCallbacks::LaunchReceiver() { return ReceiverNotInstalled; }

}  // namespace mesharo
