#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/fs.h"

namespace qm::routing::rtnl {

// A netlink socket that only listens: the kernel's notifications of removals
// from nftables (tables, chains, rules, sets, elements) or from the policy
// routing (ip rules, and the routes of some tables, IPv4 and IPv6). It tells
// that something went, not what: the watch looks at the kernel afterwards.
// Non-blocking and close-on-exec; bound to the network namespace of the
// thread that opened it. One thread at a time.
class EventSocket {
 public:
  [[nodiscard]] static Result<EventSocket> OpenNftables();
  // Every ip rule removal counts; a route removal only in one of the tables.
  [[nodiscard]] static Result<EventSocket> OpenRouting(std::vector<uint32_t> tables);

  int fd() const { return fd_.get(); }

  // Reads what is waiting without blocking. True when a message reports a
  // removal we watch, or when the kernel dropped messages for want of buffer
  // space (then anything may have gone).
  [[nodiscard]] Result<bool> Drain();

 private:
  // Whether one message, as read from the socket, reports a removal this
  // socket watches.
  bool concerns(const uint8_t* message, size_t length) const;

  enum class Kind { kNftables, kRouting };
  EventSocket(UniqueFd fd, Kind kind, std::vector<uint32_t> tables)
      : fd_(std::move(fd)), kind_(kind), tables_(std::move(tables)) {}
  [[nodiscard]] static Result<UniqueFd> open(int protocol, std::initializer_list<uint32_t> groups);

  UniqueFd fd_;
  Kind kind_;
  std::vector<uint32_t> tables_;
};

}  // namespace qm::routing::rtnl
