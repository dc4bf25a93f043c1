// launch_sender: a sender program for the receiver launch test. With the Windows services
// stand-in pointed at the folder given as first argument, it makes one send to the port given as
// second argument as a host does (connect with launch, status check, begin, end) and exits.
// Exit status 0 on success, else 16 x the failed step (1 connect, 2 status, 3 begin, 4 end) plus
// the sender's error.
#include <cstdlib>
#include <string>

#include "linktag/linktag.h"
#include "platform/windows/locations.h"

int main(int argc, char** argv) {
  using mesharo::SenderCallbacks;
  if (argc != 3) return 1;
  winstub::UseFolder(mesharo::FromUtf8(argv[1]).str());
  SenderCallbacks sender;
  sender.SetServerConfig(static_cast<std::uint16_t>(std::atoi(argv[2])), nullptr);
  sender.InitSender();
  int failed = 0;
  if (!sender.InitConnection(true)) failed = 1;
  if (failed == 0 && sender.CheckExchangeStatus(true, false, nullptr) != SenderCallbacks::NoError)
    failed = 2;
  mesharo::CLinkTag document;
  document.SetSoftware(mesharo::CLinkTag::SOFTWARE_SKETCHUP, 2020, 1);
  document.SetSynchroMode(mesharo::CLinkTag::SYNC_FULL);
  if (failed == 0 && !sender.BeginExchange(document, true)) failed = 3;
  if (failed == 0 && !sender.EndExchange()) failed = 4;
  std::uint32_t socketError = 0;
  const SenderCallbacks::SenderError error = sender.GetError(socketError);
  sender.CloseSender();
  return failed == 0 ? 0 : failed * 16 + static_cast<int>(error);
}
