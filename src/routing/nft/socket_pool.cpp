/*
 * Hands out idle netfilter sockets by network namespace under one mutex. When none matches it
 * opens a new socket, and it keeps at most kMaxIdle, evicting the oldest first.
 */
#include "routing/nft/socket_pool.h"

#include <utility>

namespace qm::routing::nft {

Result<Socket> SocketPool::Take() {
  const uint64_t netns = CurrentNetns();
  // An unknown namespace (0) can match no idle socket, so a new socket is opened.
  if (netns != 0) {
    std::lock_guard lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->netns() != netns) continue;
      Socket socket = std::move(*it);
      idle_.erase(it);
      return socket;
    }
  }
  return Socket::Open();
}

void SocketPool::Return(Socket socket) {
  // A socket of unknown namespace could never be matched by Take, so it closes here and is not
  // kept.
  if (!socket.valid() || socket.netns() == 0) return;
  // The drain happens before the lock is taken, so other threads' calls do not wait on it.
  socket.DropQueued();
  std::vector<Socket> evicted;  // closed after the lock is released: closing may wait
  std::lock_guard lock(mu_);
  // With four sockets idle already, the oldest moves to evicted; evicted is declared before lock,
  // so it is destroyed after the lock is released.
  if (idle_.size() >= kMaxIdle) {
    evicted.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
  }
  idle_.push_back(std::move(socket));
}

}  // namespace qm::routing::nft
