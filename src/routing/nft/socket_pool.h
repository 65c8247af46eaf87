#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "routing/nft/socket.h"

namespace qm::routing::nft {

// Keeps netfilter sockets open between uses. Closing a netfilter socket makes
// the kernel first finish freeing the objects of earlier deletions, which waits
// for an RCU grace period (10 to 20 ms) while holding the nftables commit lock
// of the namespace; a daemon that removes its table and opens a new socket for
// the next change would pay that on every clean-up and set-up. Sockets are
// kept per network namespace, since a socket works only in its own.
// Safe to use from any thread.
class SocketPool {
 public:
  // An idle socket of the calling thread's namespace, or a new one.
  [[nodiscard]] Result<Socket> Take();
  // Keeps the socket for a later Take; beyond a few idle ones it is closed.
  void Return(Socket socket);

 private:
  static constexpr size_t kMaxIdle = 4;

  std::mutex mu_;
  std::vector<Socket> idle_;  // guarded by mu_
};

}  // namespace qm::routing::nft
