/*
 * Maps a socket error code to a fixed English text with one switch. The texts are string literals,
 * so the caller never frees them and they stay valid for the whole run.
 */
#include "platform/mesharo/net/socket_error.h"

namespace mesharo {

const char* SocketErrorText(std::uint32_t code) {
  switch (code) {
    case kSocketNoError:
      return "no error";
    case kSocketConnectFailed:
      return "could not connect";
    case kSocketSendFailed:
      return "writing to the connection failed";
    case kSocketNotConnected:
      return "not connected";
    case kSocketClosedByPeer:
      return "the peer closed the connection";
    case kSocketBadFrame:
      return "bytes that are not a frame";
    case kSocketFrameTooLarge:
      return "a frame larger than the maximum";
    case kSocketBadPayload:
      return "a frame whose content does not decode";
    case kSocketListenFailed:
      return "could not listen on the port";
    case kSocketEncodeFailed:
      return "content that cannot be encoded";
    case kSocketUserCancelled:
      return "cancelled by the user";
    case kSocketTimeout:
      return "nothing arrived within the read period";
    // The argument is a plain integer, so unlisted values such as 10 land here and still get a
    // non-null text.
    default:
      return "unknown socket error";
  }
}

}  // namespace mesharo
