/*
 * Netlink sockets that only listen, subscribed to the nftables group or to the IPv4 and IPv6 rule
 * and route groups, each reducing whatever it reads to one yes or no: did something we watch get
 * removed. For nftables sockets, a message counts when its subsystem is nftables and its command
 * is one of the five deletions. For routing sockets, every ip rule removal counts, but a route
 * removal counts only when its table is in tables_. Drain reads until the queue is empty; a kernel
 * overflow also counts as a removal.
 */
#include "routing/rtnl/event_socket.h"

#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace qm::routing::rtnl {
namespace {

constexpr std::array<uint8_t, 5> kNftRemovals = {NFT_MSG_DELTABLE, NFT_MSG_DELCHAIN, NFT_MSG_DELRULE,
                                                 NFT_MSG_DELSET, NFT_MSG_DELSETELEM};

// An nfnetlink message type holds the subsystem in its high byte and the command in its low byte.
bool nftRemoval(uint16_t type) {
  if ((type >> 8) != NFNL_SUBSYS_NFTABLES) return false;
  return std::ranges::find(kNftRemovals, static_cast<uint8_t>(type & 0xFF)) != kNftRemovals.end();
}

// The table of a route message: RTA_TABLE when present (tables above 255
// only fit there), else the header's byte.
uint32_t routeTable(const nlmsghdr* nlh) {
  const auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(nlh));
  uint32_t table = rtm->rtm_table;
  // RTM_PAYLOAD is the length that follows the rtmsg header, which is where the attributes are.
  int left = static_cast<int>(RTM_PAYLOAD(nlh));
  for (const rtattr* attr = RTM_RTA(rtm); RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
    if (attr->rta_type == RTA_TABLE && RTA_PAYLOAD(attr) >= sizeof(uint32_t)) {
      // If several RTA_TABLE attributes are present, the last one wins.
      std::memcpy(&table, RTA_DATA(attr), sizeof table);
    }
  }
  return table;
}

}  // namespace

Result<UniqueFd> EventSocket::open(int protocol, std::initializer_list<uint32_t> groups) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!fd.valid()) return std::unexpected(ErrnoError("open netlink event socket", errno));
  // nl_pid 0 lets the kernel pick the port id; nl_groups stays 0 because the groups are joined
  // below by number, which also reaches groups above 32.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return std::unexpected(ErrnoError("bind netlink event socket", errno));
  }
  for (uint32_t group : groups) {
    if (::setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
      return std::unexpected(ErrnoError("join netlink group " + std::to_string(group), errno));
    }
  }
  return fd;
}

Result<EventSocket> EventSocket::OpenNftables() {
  auto fd = open(NETLINK_NETFILTER, {NFNLGRP_NFTABLES});
  if (!fd) return Wrap("watch nftables", std::move(fd.error()));
  return EventSocket(std::move(*fd), Kind::kNftables, {});
}

Result<EventSocket> EventSocket::OpenRouting(std::vector<uint32_t> tables) {
  auto fd = open(NETLINK_ROUTE,
                 {RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE});
  if (!fd) return Wrap("watch policy routing", std::move(fd.error()));
  return EventSocket(std::move(*fd), Kind::kRouting, std::move(tables));
}

bool EventSocket::concerns(const uint8_t* message, size_t length) const {
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(message);
  // A message that is shorter than a header, or claims more bytes than were read, never counts.
  if (length < sizeof(nlmsghdr) || nlh->nlmsg_len > length) return false;
  if (kind_ == Kind::kNftables) return nftRemoval(nlh->nlmsg_type);
  // Every ip rule removal counts, whatever table it pointed to.
  if (nlh->nlmsg_type == RTM_DELRULE) return true;
  // A route removal that is too short to hold an rtmsg does not count.
  if (nlh->nlmsg_type != RTM_DELROUTE || nlh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
  return std::ranges::find(tables_, routeTable(nlh)) != tables_.end();
}

Result<bool> EventSocket::Drain() {
  // Each recv returns one datagram, which may hold several netlink messages walked by NLMSG_NEXT.
  alignas(nlmsghdr) std::array<uint8_t, 16384> buf;
  bool concerned = false;
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The queue is empty: this ends a drain and returns whatever was seen so far.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return concerned;
      // The kernel dropped notifications, so anything may be gone; this is reported as a removal
      // and reading goes on.
      if (errno == ENOBUFS) {
        concerned = true;
        continue;
      }
      return std::unexpected(ErrnoError("read netlink events", errno));
    }
    int left = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nlh, left);
         nlh = NLMSG_NEXT(nlh, left)) {
      if (concerns(reinterpret_cast<const uint8_t*>(nlh), nlh->nlmsg_len)) concerned = true;
    }
  }
}

}  // namespace qm::routing::rtnl
