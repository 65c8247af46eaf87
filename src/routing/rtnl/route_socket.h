#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

struct nl_msg;
struct nl_sock;

namespace qm::routing::rtnl {

// An ip rule that sends packets with fwmark/fwmask to a routing table.
struct MarkRule {
  int family;  // AF_INET or AF_INET6
  uint32_t priority;
  uint32_t fwmark;
  uint32_t fwmask;
  uint32_t table;
};

// A route for every destination (0.0.0.0/0 or ::/0) in a table, without a gateway.
struct DefaultRoute {
  int family;
  uint32_t table;
  uint8_t type;      // RTN_LOCAL, RTN_UNICAST
  uint8_t scope;     // RT_SCOPE_HOST, RT_SCOPE_UNIVERSE
  uint8_t protocol;  // RTPROT_BOOT
  int ifindex;
};

// An ip rule as a listing shows it.
struct PolicyRule {
  int family;
  uint32_t priority;
  uint32_t fwmark;  // 0 when the rule does not match on the mark
  uint32_t fwmask;
  uint32_t table;
  uint8_t action;  // FR_ACT_TO_TBL, FR_ACT_UNREACHABLE, ...
};

enum class RouteChange { kAdd, kReplace, kDelete };
enum class RuleChange { kAdd, kDelete };

// A request message, built and not yet sent, with what it does in words for
// the error should the kernel refuse it. Its port id and sequence number are
// zero and it asks for no ack yet: the socket that sends it fills those in.
class Request {
 public:
  // Takes ownership of msg.
  Request(nl_msg* msg, std::string what) : msg_(msg), what_(std::move(what)) {}

  // The message as built: header, fixed part and attributes.
  std::span<const uint8_t> bytes() const;
  const std::string& what() const { return what_; }

 private:
  friend class RouteSocket;  // hands the message over to libnl, which frees it once sent
  struct Free {
    void operator()(nl_msg* m) const;
  };

  std::unique_ptr<nl_msg, Free> msg_;
  std::string what_;
};

// The requests RouteSocket sends, built without a socket. Adding fails when
// the route or rule exists; replacing a route creates or overwrites it.
[[nodiscard]] Result<Request> buildRouteRequest(RouteChange change, const DefaultRoute& route);
[[nodiscard]] Result<Request> buildRuleRequest(RuleChange change, const MarkRule& rule);

// A routing netlink socket (close-on-exec), bound to the network namespace of
// the thread that opened it. One owner, one thread at a time.
class RouteSocket {
 public:
  [[nodiscard]] static Result<RouteSocket> Open();

  [[nodiscard]] Result<int> LinkIndex(std::string_view name);
  // Creates the route, or overwrites one with the same key.
  [[nodiscard]] Result<> ReplaceRoute(const DefaultRoute& route);
  // Fails with "File exists" when the route is there already.
  [[nodiscard]] Result<> AddRoute(const DefaultRoute& route);
  [[nodiscard]] Result<> DeleteRoute(const DefaultRoute& route);
  // Deletes every route of the table in this family, whoever added it; the
  // first failure is reported after trying all of them.
  [[nodiscard]] Result<> DeleteTableRoutes(int family, uint32_t table);
  [[nodiscard]] Result<> AddRule(const MarkRule& rule);
  [[nodiscard]] Result<> DeleteRule(const MarkRule& rule);
  // Every ip rule of the family, in the kernel's order.
  [[nodiscard]] Result<std::vector<PolicyRule>> ListRules(int family);

  // What the kernel holds now: the ip rules equal to rule (family, priority,
  // mark, mask and table), and the routes of a table in one family.
  [[nodiscard]] Result<size_t> CountRules(const MarkRule& rule);
  [[nodiscard]] Result<size_t> CountTableRoutes(int family, uint32_t table);

 private:
  struct Free {
    void operator()(nl_sock* s) const;
  };
  explicit RouteSocket(nl_sock* s) : socket_(s) {}
  // Sends the request and waits for the kernel's ack.
  [[nodiscard]] Result<> send(Result<Request> request);

  std::unique_ptr<nl_sock, Free> socket_;
};

}  // namespace qm::routing::rtnl
