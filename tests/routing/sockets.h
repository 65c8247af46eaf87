#pragma once

// Small socket helpers for the traffic tests: a transparent listener standing
// in for the core's TPROXY port, plain servers standing in for the internet,
// and clients. IPv4 and IPv6 alike; every wait is a poll with a deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "common/fs.h"

namespace qm::routing::test_support {

using std::chrono::milliseconds;

struct Endpoint {
  std::string address;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Endpoint& e) {
  return os << "[" << e.address << "]:" << e.port;
}

inline int FamilyOf(const std::string& address) {
  return address.find(':') == std::string::npos ? AF_INET : AF_INET6;
}

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

inline SocketAddress ToSockaddr(const Endpoint& e) {
  SocketAddress sa;
  if (FamilyOf(e.address) == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(e.port);
    inet_pton(AF_INET, e.address.c_str(), &in->sin_addr);
    sa.length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(e.port);
    inet_pton(AF_INET6, e.address.c_str(), &in6->sin6_addr);
    sa.length = sizeof *in6;
  }
  return sa;
}

inline Endpoint FromSockaddr(const void* raw) {
  char text[INET6_ADDRSTRLEN] = {};
  sa_family_t family;
  std::memcpy(&family, raw, sizeof family);
  if (family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, raw, sizeof in);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return {text, ntohs(in.sin_port)};
  }
  sockaddr_in6 in6;
  std::memcpy(&in6, raw, sizeof in6);
  inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  return {text, ntohs(in6.sin6_port)};
}

// Polls for events until the deadline; EINTR does not shorten the wait.
inline short WaitFor(int fd, short events, milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n > 0) return p.revents;
    if (n == 0 || errno != EINTR) return 0;
  }
}

inline bool SetInt(const UniqueFd& fd, int level, int name, int value) {
  return setsockopt(fd.get(), level, name, &value, sizeof value) == 0;
}

inline std::string AnyAddress(int family) { return family == AF_INET ? "0.0.0.0" : "::"; }

// A TCP listener and a UDP socket on one port of one family, opened the way a
// server binds them; transparent ones take connections and datagrams for any
// address.
class Listener {
 public:
  bool Open(int family, uint16_t port, bool transparent) {
    const bool v4 = family == AF_INET;
    tcp_ = UniqueFd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    udp_ = UniqueFd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    SocketAddress any = ToSockaddr({AnyAddress(family), port});
    for (auto* fd : {&tcp_, &udp_}) {
      if (!fd->valid() || !SetInt(*fd, SOL_SOCKET, SO_REUSEADDR, 1)) return false;
      if (!v4 && !SetInt(*fd, SOL_IPV6, IPV6_V6ONLY, 1)) return false;
      if (transparent && !(v4 ? SetInt(*fd, SOL_IP, IP_TRANSPARENT, 1)
                              : SetInt(*fd, SOL_IPV6, IPV6_TRANSPARENT, 1))) {
        return false;
      }
      if (bind(fd->get(), any.get(), any.length) != 0) return false;
    }
    // The original destination of a datagram travels in a control message.
    if (transparent && !(v4 ? SetInt(udp_, SOL_IP, IP_RECVORIGDSTADDR, 1)
                            : SetInt(udp_, SOL_IPV6, IPV6_RECVORIGDSTADDR, 1))) {
      return false;
    }
    return listen(tcp_.get(), 16) == 0;
  }

  // The local address of an accepted connection is the destination the client dialled.
  std::optional<Endpoint> Accept(milliseconds wait) {
    if (!(WaitFor(tcp_.get(), POLLIN, wait) & POLLIN)) return std::nullopt;
    UniqueFd conn(accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return std::nullopt;
    SocketAddress local;
    local.length = sizeof local.storage;
    getsockname(conn.get(), local.get(), &local.length);
    return FromSockaddr(&local.storage);
  }

  // The destination of a datagram as the transparent socket saw it before
  // the TPROXY rule redirected it.
  std::optional<Endpoint> ReceiveOriginal(milliseconds wait) {
    if (!(WaitFor(udp_.get(), POLLIN, wait) & POLLIN)) return std::nullopt;
    char data[512];
    alignas(cmsghdr) char control[256];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(udp_.get(), &msg, MSG_DONTWAIT) < 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
          (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
        return FromSockaddr(CMSG_DATA(c));
      }
    }
    return Endpoint{"no original destination", 0};
  }

  bool TcpPending() { return WaitFor(tcp_.get(), POLLIN, milliseconds(0)) & POLLIN; }
  bool UdpPending() { return WaitFor(udp_.get(), POLLIN, milliseconds(0)) & POLLIN; }

 private:
  UniqueFd tcp_;
  UniqueFd udp_;
};

// Opens a socket in the calling thread's namespace, with an optional packet
// mark, and connects it without blocking.
inline UniqueFd StartConnect(int type, const Endpoint& to, uint32_t mark = 0) {
  const int family = FamilyOf(to.address);
  UniqueFd fd(socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fd;
  if (mark && !SetInt(fd, SOL_SOCKET, SO_MARK, static_cast<int>(mark))) return UniqueFd();
  // Host unreachable is a soft error, which UDP reports only with IP_RECVERR.
  if (type == SOCK_DGRAM && !(family == AF_INET ? SetInt(fd, SOL_IP, IP_RECVERR, 1)
                                                : SetInt(fd, SOL_IPV6, IPV6_RECVERR, 1))) {
    return UniqueFd();
  }
  SocketAddress sa = ToSockaddr(to);
  if (connect(fd.get(), sa.get(), sa.length) != 0 && errno != EINPROGRESS) return UniqueFd();
  return fd;
}

// 0 once a TCP connection is established, else the error (ETIMEDOUT at the deadline).
inline int FinishConnect(const UniqueFd& fd, milliseconds wait) {
  if (!(WaitFor(fd.get(), POLLOUT, wait) & (POLLOUT | POLLERR | POLLHUP))) return ETIMEDOUT;
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

// The error an ICMP answer left on a connected UDP socket, or ETIMEDOUT.
inline int AwaitUdpError(const UniqueFd& fd, milliseconds wait) {
  if (!(WaitFor(fd.get(), POLLERR, wait) & POLLERR)) return ETIMEDOUT;
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

inline bool SendDatagram(const UniqueFd& fd) { return send(fd.get(), "ping", 4, 0) == 4; }

}  // namespace qm::routing::test_support
