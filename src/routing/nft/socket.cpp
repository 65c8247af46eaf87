/*
 * Wraps a libmnl netfilter netlink socket with one receive buffer that every read reuses. Open
 * records the thread's network namespace with the socket, which the pool matches on later. Reads
 * never block, and DropQueued empties the queue by reading until a read comes back empty.
 */
#include "routing/nft/socket.h"

#include <libmnl/libmnl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

namespace qm::routing::nft {
namespace {

// Large enough for any datagram the kernel sends on this socket: acks of a
// batch come one per datagram, dumps are split by the kernel to this size.
constexpr size_t kReceiveBufferSize = 32768;

}  // namespace

void Socket::Close::operator()(mnl_socket* s) const { mnl_socket_close(s); }

Socket::Socket(mnl_socket* s)
    : socket_(s), buffer_(std::make_unique<uint8_t[]>(kReceiveBufferSize)) {}

Result<Socket> Socket::Open() {
  mnl_socket* s = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (!s) return std::unexpected(ErrnoError("open netlink socket", errno));
  Socket socket(s);
  // The namespace recorded is the opening thread's at that moment.
  socket.netns_ = CurrentNetns();
  if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
    // On a bind failure the local socket goes out of scope, which closes the netlink socket.
    return std::unexpected(ErrnoError("bind netlink socket", errno));
  }
  return socket;
}

Result<> Socket::Send(std::span<const uint8_t> data) {
  ssize_t n = mnl_socket_sendto(socket_.get(), data.data(), data.size());
  if (n < 0) return std::unexpected(ErrnoError("send netlink batch", errno));
  // A partial send counts as an error: a request or batch must reach the kernel whole.
  if (static_cast<size_t>(n) != data.size()) return Fail("send netlink batch: short write");
  return {};
}

Result<std::span<const uint8_t>> Socket::ReceiveNow() {
  ssize_t n;
  do {
    // MSG_DONTWAIT makes an empty queue fail at once with EAGAIN, and a read interrupted by a
    // signal is retried.
    n = recv(mnl_socket_get_fd(socket_.get()), buffer_.get(), kReceiveBufferSize, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::span<const uint8_t>{};
    return std::unexpected(ErrnoError("receive netlink answer", errno));
  }
  // The span points into buffer_ and stays valid only until the next read.
  return std::span<const uint8_t>(buffer_.get(), static_cast<size_t>(n));
}

void Socket::DropQueued() {
  for (;;) {
    auto data = ReceiveNow();
    // Stops at the first empty read or the first error, and an error leaves the rest of the queue
    // unread.
    if (!data || data->empty()) return;
  }
}

uint64_t CurrentNetns() {
  struct stat st {};
  // The inode identifies the namespace, so two threads in the same network namespace get the same
  // number.
  if (stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

uint32_t Socket::portId() const { return mnl_socket_get_portid(socket_.get()); }

}  // namespace qm::routing::nft
