#include "platform/mesharo/net/x_socket.h"

namespace mesharo {

bool CXSocket::ReadCustomData(std::uint32_t& /*code*/, CCustomData& /*data*/, int /*mode*/) {
  SetSocketError(kSocketNotConnected);
  return false;
}

}  // namespace mesharo
