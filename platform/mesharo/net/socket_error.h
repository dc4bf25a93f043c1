// Error codes of the socket layer, as read back with CXSocket::GetSocketError. Callers rely on
// three of them: 0 (no error), 11 (a wait ended because the user-cancel callback answered true)
// and 12 (nothing arrived within one read period; read again). Every other code means the
// connection is unusable. Plain values; no state.
#pragma once

#include <cstdint>

namespace mesharo {

enum SocketError : std::uint32_t {
  kSocketNoError = 0,
  kSocketConnectFailed = 1,   // CreateClient could not connect
  kSocketSendFailed = 2,      // writing to the connection failed
  kSocketNotConnected = 3,    // the operation needs a connection and there is none
  kSocketClosedByPeer = 4,    // the peer closed the connection
  kSocketBadFrame = 5,        // bytes that are not a frame (magic, version, kind, lengths)
  kSocketFrameTooLarge = 6,   // a frame larger than the configured maximum
  kSocketBadPayload = 7,      // a frame whose custom data, scene or node batch does not decode
  kSocketListenFailed = 8,    // CreateServer could not bind or listen
  kSocketEncodeFailed = 9,    // a scene or node batch that cannot be encoded
  kSocketUserCancelled = 11,  // the user-cancel callback answered true while waiting
  kSocketTimeout = 12,        // nothing arrived within one read period
};

// A short English description of a code ("nothing arrived within the read period", ...); never
// null, also for codes not listed above.
const char* SocketErrorText(std::uint32_t code);

}  // namespace mesharo
