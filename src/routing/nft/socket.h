#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

struct mnl_socket;

namespace qm::routing::nft {

// A netfilter netlink socket (close-on-exec), bound to the network namespace
// of the thread that opened it. One owner, one thread at a time.
class Socket {
 public:
  [[nodiscard]] static Result<Socket> Open();

  [[nodiscard]] Result<> Send(std::span<const uint8_t> data);
  // Reads one datagram without waiting; an empty result means nothing is queued.
  [[nodiscard]] Result<std::span<const uint8_t>> ReceiveNow();
  uint32_t portId() const;
  bool valid() const { return socket_ != nullptr; }
  // The network namespace the socket belongs to (inode of its nsfs file).
  uint64_t netns() const { return netns_; }
  // Reads and drops whatever answers are still queued, before the socket is reused.
  void DropQueued();

 private:
  struct Close {
    void operator()(mnl_socket* s) const;
  };
  explicit Socket(mnl_socket* s);

  std::unique_ptr<mnl_socket, Close> socket_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t netns_ = 0;
};

// The inode of the calling thread's network namespace; 0 when unknown.
uint64_t CurrentNetns();

}  // namespace qm::routing::nft
