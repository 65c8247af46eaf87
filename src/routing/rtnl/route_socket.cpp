/*
 * Builds ip rule and default-route requests with libnl and sends them over a libnl routing socket,
 * and lists or counts what the kernel holds through libnl caches. The build functions return a
 * Request that owns an nl_msg and describes the change in words; RouteSocket::send hands that
 * message to nl_send_sync, which sends it, frees it and waits for the kernel's ack. Failures go
 * through nlError, so common libnl codes come back as the matching errno, and any other code
 * carries libnl's own text.
 */
#include "routing/rtnl/route_socket.h"
#include "common/unique_handle.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fib_rules.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace qm::routing::rtnl {
namespace {

using NlRoute = UniqueHandle<rtnl_route, rtnl_route_put>;
using NlRule = UniqueHandle<rtnl_rule, rtnl_rule_put>;
using NlLink = UniqueHandle<rtnl_link, rtnl_link_put>;
using NlAddr = UniqueHandle<nl_addr, nl_addr_put>;
using NlCache = UniqueHandle<nl_cache, nl_cache_free>;

// libnl folds the kernel's errno into its own codes; turn the common ones back,
// so callers read the kernel's wording ("File exists") whatever library sits here.
int toErrno(int nlError) {
  // libnl returns its codes as negative numbers, hence the negation.
  switch (-nlError) {
    case NLE_EXIST:
      return EEXIST;
    case NLE_OBJ_NOTFOUND:
      return ENOENT;
    case NLE_PERM:
      return EPERM;
    case NLE_NODEV:
      return ENODEV;
    case NLE_INVAL:
      return EINVAL;
    case NLE_NOMEM:
      return ENOMEM;
    case NLE_BUSY:
      return EBUSY;
    case NLE_AGAIN:
      return EAGAIN;
    case NLE_OPNOTSUPP:
      return EOPNOTSUPP;
    case NLE_NOACCESS:
      return EACCES;
    case NLE_RANGE:
      return ERANGE;
    case NLE_AF_NOSUPPORT:
      return EAFNOSUPPORT;
    // A code with no errno equivalent yields 0, and nlError then falls back to nl_geterror.
    default:
      return 0;
  }
}

// For example, NLE_EXIST becomes EEXIST, and the message uses that errno's wording after what.
Error nlError(std::string_view what, int nlErr) {
  int err = toErrno(nlErr);
  if (err) return ErrnoError(what, err);
  return Error{fmt::format("{}: {}", what, nl_geterror(nlErr)), {}};
}

// Any family other than AF_INET6 is named IPv4.
const char* familyName(int family) { return family == AF_INET6 ? "IPv6" : "IPv4"; }

Result<NlRoute> buildRoute(const DefaultRoute& spec) {
  NlRoute route(rtnl_route_alloc());
  std::array<uint8_t, 16> zeros{};
  // An all-zero address of 16 or 4 bytes with prefix length 0, set below, is the destination that
  // covers every address.
  NlAddr dst(nl_addr_build(spec.family, zeros.data(), spec.family == AF_INET6 ? 16 : 4));
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  if (!route || !dst || !nh) {
    // Only the next hop needs freeing by hand here; route and dst are handles that free
    // themselves.
    if (nh) rtnl_route_nh_free(nh);
    return Fail("build route: out of memory");
  }
  nl_addr_set_prefixlen(dst.get(), 0);
  rtnl_route_set_family(route.get(), spec.family);
  rtnl_route_set_table(route.get(), spec.table);
  rtnl_route_set_type(route.get(), spec.type);
  rtnl_route_set_scope(route.get(), spec.scope);
  rtnl_route_set_protocol(route.get(), spec.protocol);
  rtnl_route_set_dst(route.get(), dst.get());  // takes its own reference
  rtnl_route_nh_set_ifindex(nh, spec.ifindex);
  rtnl_route_add_nexthop(route.get(), nh);  // the route frees the next hop from here on
  return route;
}

Result<NlRule> buildRule(const MarkRule& spec) {
  NlRule rule(rtnl_rule_alloc());
  if (!rule) return Fail("build ip rule: out of memory");
  rtnl_rule_set_family(rule.get(), spec.family);
  rtnl_rule_set_prio(rule.get(), spec.priority);
  rtnl_rule_set_mark(rule.get(), spec.fwmark);
  rtnl_rule_set_mask(rule.get(), spec.fwmask);
  rtnl_rule_set_table(rule.get(), spec.table);
  // A rule of this kind looks up the given table for packets whose mark matches.
  rtnl_rule_set_action(rule.get(), FR_ACT_TO_TBL);
  return rule;
}

const char* verbOf(RouteChange change) {
  switch (change) {
    case RouteChange::kAdd:
      return "add";
    case RouteChange::kReplace:
      return "replace";
    case RouteChange::kDelete:
      return "delete";
  }
  // Reached only for a value that is outside the enum.
  return "change";
}

// Adding asks the kernel to refuse a route that exists (NLM_F_EXCL);
// replacing creates or overwrites it.
Result<Request> routeRequest(RouteChange change, rtnl_route* route, int family, uint32_t table) {
  // For example, "add IPv4 route of table 100"; this becomes the prefix of any error.
  std::string what = fmt::format("{} {} route of table {}", verbOf(change), familyName(family), table);
  nl_msg* msg = nullptr;
  int err = 0;
  switch (change) {
    case RouteChange::kAdd:
      err = rtnl_route_build_add_request(route, NLM_F_EXCL, &msg);
      break;
    case RouteChange::kReplace:
      err = rtnl_route_build_add_request(route, NLM_F_REPLACE, &msg);
      break;
    case RouteChange::kDelete:
      // Deletion passes no extra flags.
      err = rtnl_route_build_del_request(route, 0, &msg);
      break;
  }
  if (err < 0) return std::unexpected(nlError(what, err));
  // Request takes ownership of msg from here on.
  return Request(msg, std::move(what));
}

}  // namespace

void Request::Free::operator()(nl_msg* m) const { nlmsg_free(m); }

std::span<const uint8_t> Request::bytes() const {
  const nlmsghdr* nlh = nlmsg_hdr(msg_.get());
  // The length is the one the header records, so the span covers the header, the fixed part and
  // the attributes.
  return {reinterpret_cast<const uint8_t*>(nlh), nlh->nlmsg_len};
}

Result<Request> buildRouteRequest(RouteChange change, const DefaultRoute& spec) {
  auto route = buildRoute(spec);
  if (!route) return std::unexpected(std::move(route.error()));
  return routeRequest(change, route->get(), spec.family, spec.table);
}

Result<Request> buildRuleRequest(RuleChange change, const MarkRule& spec) {
  auto rule = buildRule(spec);
  if (!rule) return std::unexpected(std::move(rule.error()));
  const bool add = change == RuleChange::kAdd;
  std::string what = fmt::format("{} {} ip rule", add ? "add" : "delete", familyName(spec.family));
  nl_msg* msg = nullptr;
  // Adding a rule passes NLM_F_EXCL, so an existing equal rule makes the kernel refuse it.
  int err = add ? rtnl_rule_build_add_request(rule->get(), NLM_F_EXCL, &msg)
                : rtnl_rule_build_delete_request(rule->get(), 0, &msg);
  if (err < 0) return std::unexpected(nlError(what, err));
  return Request(msg, std::move(what));
}

void RouteSocket::Free::operator()(nl_sock* s) const { nl_socket_free(s); }

Result<RouteSocket> RouteSocket::Open() {
  nl_sock* s = nl_socket_alloc();
  if (!s) return Fail("open routing netlink socket: out of memory");
  // Wrapped at once, so each early return below frees the socket.
  RouteSocket socket(s);
  if (int err = nl_connect(s, NETLINK_ROUTE); err < 0) {
    return std::unexpected(nlError("open routing netlink socket", err));
  }
  // libnl versions differ in whether they open with SOCK_CLOEXEC; make sure.
  if (fcntl(nl_socket_get_fd(s), F_SETFD, FD_CLOEXEC) < 0) {
    return std::unexpected(ErrnoError("set close-on-exec on routing socket", errno));
  }
  return socket;
}

Result<int> RouteSocket::LinkIndex(std::string_view name) {
  std::string linkName(name);
  rtnl_link* raw = nullptr;
  // An ifindex of 0 makes the lookup go by name only.
  if (int err = rtnl_link_get_kernel(socket_.get(), 0, linkName.c_str(), &raw); err < 0) {
    return std::unexpected(nlError(fmt::format("look up link {}", name), err));
  }
  NlLink link(raw);
  return rtnl_link_get_ifindex(link.get());
}

Result<> RouteSocket::ReplaceRoute(const DefaultRoute& spec) {
  return send(buildRouteRequest(RouteChange::kReplace, spec));
}

Result<> RouteSocket::AddRoute(const DefaultRoute& spec) {
  return send(buildRouteRequest(RouteChange::kAdd, spec));
}

Result<> RouteSocket::DeleteRoute(const DefaultRoute& spec) {
  return send(buildRouteRequest(RouteChange::kDelete, spec));
}

Result<> RouteSocket::DeleteTableRoutes(int family, uint32_t table) {
  nl_cache* raw = nullptr;
  // The cache holds the family's routes of every table; the loop keeps only those of the given
  // table.
  if (int err = rtnl_route_alloc_cache(socket_.get(), family, 0, &raw); err < 0) {
    return std::unexpected(nlError(fmt::format("list {} routes", familyName(family)), err));
  }
  NlCache cache(raw);
  Result<> result;
  for (nl_object* obj = nl_cache_get_first(cache.get()); obj; obj = nl_cache_get_next(obj)) {
    auto* route = reinterpret_cast<rtnl_route*>(obj);
    if (rtnl_route_get_table(route) != table) continue;
    // The delete request is built from the cached route itself, so it carries that route's full
    // key.
    auto deleted = send(routeRequest(RouteChange::kDelete, route, family, table));
    // Only the first failure is kept, and the loop goes on deleting the remaining routes.
    if (!deleted && result) result = std::move(deleted);
  }
  return result;
}

Result<size_t> RouteSocket::CountTableRoutes(int family, uint32_t table) {
  nl_cache* raw = nullptr;
  if (int err = rtnl_route_alloc_cache(socket_.get(), family, 0, &raw); err < 0) {
    return std::unexpected(nlError(fmt::format("list {} routes", familyName(family)), err));
  }
  NlCache cache(raw);
  size_t count = 0;
  for (nl_object* obj = nl_cache_get_first(cache.get()); obj; obj = nl_cache_get_next(obj)) {
    auto* route = reinterpret_cast<rtnl_route*>(obj);
    // Both family and table are compared for each cached route.
    if (rtnl_route_get_family(route) == family && rtnl_route_get_table(route) == table) ++count;
  }
  return count;
}

Result<size_t> RouteSocket::CountRules(const MarkRule& spec) {
  nl_cache* raw = nullptr;
  if (int err = rtnl_rule_alloc_cache(socket_.get(), spec.family, &raw); err < 0) {
    return std::unexpected(nlError(fmt::format("list {} ip rules", familyName(spec.family)), err));
  }
  NlCache cache(raw);
  size_t count = 0;
  for (nl_object* obj = nl_cache_get_first(cache.get()); obj; obj = nl_cache_get_next(obj)) {
    auto* rule = reinterpret_cast<rtnl_rule*>(obj);
    // The cache may hold the rules of every family, whatever it was asked for.
    if (rtnl_rule_get_family(rule) == spec.family && rtnl_rule_get_prio(rule) == spec.priority && rtnl_rule_get_mark(rule) == spec.fwmark &&
        rtnl_rule_get_mask(rule) == spec.fwmask && rtnl_rule_get_table(rule) == spec.table) {
      ++count;
    }
  }
  return count;
}

Result<> RouteSocket::AddRule(const MarkRule& spec) {
  return send(buildRuleRequest(RuleChange::kAdd, spec));
}

Result<> RouteSocket::DeleteRule(const MarkRule& spec) {
  return send(buildRuleRequest(RuleChange::kDelete, spec));
}

Result<std::vector<PolicyRule>> RouteSocket::ListRules(int family) {
  nl_cache* raw = nullptr;
  if (int err = rtnl_rule_alloc_cache(socket_.get(), family, &raw); err < 0) {
    return std::unexpected(nlError(fmt::format("list {} rules", familyName(family)), err));
  }
  NlCache cache(raw);
  std::vector<PolicyRule> rules;
  for (nl_object* obj = nl_cache_get_first(cache.get()); obj; obj = nl_cache_get_next(obj)) {
    auto* rule = reinterpret_cast<rtnl_rule*>(obj);
    // One entry per cached rule, in the cache's order, with the action included.
    rules.push_back({rtnl_rule_get_family(rule), rtnl_rule_get_prio(rule), rtnl_rule_get_mark(rule),
                     rtnl_rule_get_mask(rule), rtnl_rule_get_table(rule), rtnl_rule_get_action(rule)});
  }
  return rules;
}

// nl_send_sync completes the header (port id, sequence number, request and
// ack flags), sends, frees the message and waits for the ack.
Result<> RouteSocket::send(Result<Request> request) {
  // A build failure is passed on as it is.
  if (!request) return std::unexpected(std::move(request.error()));
  // The message is released before the call because nl_send_sync frees it whether or not the send
  // succeeds.
  if (int err = nl_send_sync(socket_.get(), request->msg_.release()); err < 0) {
    return std::unexpected(nlError(request->what(), err));
  }
  return {};
}

}  // namespace qm::routing::rtnl
