#pragma once

// Small socket helpers for the traffic tests: a transparent listener standing
// in for the core's TPROXY port, plain servers standing in for the internet,
// and clients. Every wait is a poll with a deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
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
  return os << e.address << ":" << e.port;
}

inline sockaddr_in toSockaddr(const Endpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(e.port);
  inet_pton(AF_INET, e.address.c_str(), &sa.sin_addr);
  return sa;
}

inline Endpoint fromSockaddr(const sockaddr_in& sa) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return {text, ntohs(sa.sin_port)};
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

inline UniqueFd Socket(int type) { return UniqueFd(socket(AF_INET, type | SOCK_CLOEXEC, 0)); }

inline bool SetInt(const UniqueFd& fd, int level, int name, int value) {
  return setsockopt(fd.get(), level, name, &value, sizeof value) == 0;
}

// A TCP listener and a UDP socket on one port, both IP_TRANSPARENT, as the
// core opens them: they receive connections and datagrams addressed to any
// address that the TPROXY rules hand them, and report that original address.
class TransparentListener {
 public:
  bool Open(uint16_t port) {
    tcp_ = Socket(SOCK_STREAM);
    udp_ = Socket(SOCK_DGRAM);
    sockaddr_in any = toSockaddr({"0.0.0.0", port});
    for (auto* fd : {&tcp_, &udp_}) {
      if (!fd->valid() || !SetInt(*fd, SOL_IP, IP_TRANSPARENT, 1) ||
          !SetInt(*fd, SOL_SOCKET, SO_REUSEADDR, 1) ||
          bind(fd->get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        return false;
      }
    }
    return SetInt(udp_, SOL_IP, IP_RECVORIGDSTADDR, 1) && listen(tcp_.get(), 16) == 0;
  }

  // The local address of an accepted connection is the destination the client dialled.
  std::optional<Endpoint> Accept(milliseconds wait) {
    if (!(WaitFor(tcp_.get(), POLLIN, wait) & POLLIN)) return std::nullopt;
    UniqueFd conn(accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(conn.get(), reinterpret_cast<sockaddr*>(&local), &len);
    return fromSockaddr(local);
  }

  // The original destination of a datagram travels in IP_ORIGDSTADDR.
  std::optional<Endpoint> Receive(milliseconds wait) {
    if (!(WaitFor(udp_.get(), POLLIN, wait) & POLLIN)) return std::nullopt;
    char data[512];
    char control[256];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(udp_.get(), &msg, MSG_DONTWAIT) < 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) {
        sockaddr_in dst{};
        std::memcpy(&dst, CMSG_DATA(c), sizeof dst);
        return fromSockaddr(dst);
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

// A plain server on 0.0.0.0:port, standing in for hosts on the internet.
class PlainServer {
 public:
  bool Open(uint16_t port) {
    tcp_ = Socket(SOCK_STREAM);
    udp_ = Socket(SOCK_DGRAM);
    sockaddr_in any = toSockaddr({"0.0.0.0", port});
    for (auto* fd : {&tcp_, &udp_}) {
      if (!fd->valid() || !SetInt(*fd, SOL_SOCKET, SO_REUSEADDR, 1) ||
          bind(fd->get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        return false;
      }
    }
    return listen(tcp_.get(), 16) == 0;
  }

  std::optional<Endpoint> Accept(milliseconds wait) {
    if (!(WaitFor(tcp_.get(), POLLIN, wait) & POLLIN)) return std::nullopt;
    UniqueFd conn(accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(conn.get(), reinterpret_cast<sockaddr*>(&local), &len);
    return fromSockaddr(local);
  }

  bool TcpPending() { return WaitFor(tcp_.get(), POLLIN, milliseconds(0)) & POLLIN; }
  bool UdpPending() { return WaitFor(udp_.get(), POLLIN, milliseconds(0)) & POLLIN; }

 private:
  UniqueFd tcp_;
  UniqueFd udp_;
};

// Opens a socket of type in the calling thread's namespace, with an optional
// packet mark, and connects it without blocking.
inline UniqueFd StartConnect(int type, const Endpoint& to, uint32_t mark = 0) {
  UniqueFd fd = Socket(type | SOCK_NONBLOCK);
  if (!fd.valid()) return fd;
  if (mark && !SetInt(fd, SOL_SOCKET, SO_MARK, static_cast<int>(mark))) return UniqueFd();
  // Host unreachable is a soft error, which UDP reports only with IP_RECVERR.
  if (type == SOCK_DGRAM && !SetInt(fd, SOL_IP, IP_RECVERR, 1)) return UniqueFd();
  sockaddr_in sa = toSockaddr(to);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    return UniqueFd();
  }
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
