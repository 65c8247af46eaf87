#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "netlink_bytes.h"
#include "routing/constants.h"
#include "routing/rtnl/route_socket.h"

// The route and ip rule requests the routing socket sends, built without one.
// Everything in them is in host order: the netlink headers, the rtmsg and
// fib_rule_hdr fields and the 32-bit attributes (table, interface, priority,
// mark, mask). Port id and sequence number stay zero until a socket sends.
namespace qm::routing {
namespace {

using namespace test_support;

Bytes requestBytes(const Result<rtnl::Request>& request) {
  if (!request) {
    ADD_FAILURE() << request.error().Text();
    return {};
  }
  return Bytes(request->bytes().begin(), request->bytes().end());
}

Bytes hostAttr32(uint16_t type, uint32_t v) { return attr(type, host32(v)); }

// struct rtmsg, then the table as an attribute (the header's field holds only
// table numbers below 256), the destination of prefix length 0, the device.
Bytes routeMessage(uint16_t type, uint16_t flags, const rtnl::DefaultRoute& r) {
  const size_t addressLen = r.family == AF_INET6 ? 16 : 4;
  const Bytes rtm = cat({u8(static_cast<uint8_t>(r.family)), u8(0) /* dst_len */, u8(0) /* src_len */,
                         u8(0) /* tos */, u8(static_cast<uint8_t>(r.table)), u8(r.protocol), u8(r.scope),
                         u8(r.type), host32(0) /* flags */});
  return nlmsg(type, flags,
               cat({rtm, hostAttr32(RTA_TABLE, r.table), attr(RTA_DST, zeros(addressLen)),
                    hostAttr32(RTA_OIF, static_cast<uint32_t>(r.ifindex))}));
}

// struct fib_rule_hdr, then the table, the priority, the mark and its mask.
Bytes ruleMessage(uint16_t type, uint16_t flags, const rtnl::MarkRule& r) {
  const Bytes frh = cat({u8(static_cast<uint8_t>(r.family)), u8(0) /* dst_len */, u8(0) /* src_len */,
                         u8(0) /* tos */, u8(static_cast<uint8_t>(r.table)), u8(0) /* res1 */,
                         u8(0) /* res2 */, u8(FR_ACT_TO_TBL), host32(0) /* flags */});
  return nlmsg(type, flags,
               cat({frh, hostAttr32(FRA_TABLE, r.table), hostAttr32(FRA_PRIORITY, r.priority),
                    hostAttr32(FRA_FWMARK, r.fwmark), hostAttr32(FRA_FWMASK, r.fwmask)}));
}

struct Case {
  std::string name;
  Result<rtnl::Request> request;
  Bytes expected;
};

// TPROXY's local default route and TUN's route into its device, in both
// families; interface 0x0102 and table 80 read differently in either order.
TEST(RtnlRequestBytes, RouteAddReplaceAndDelete) {
  using rtnl::DefaultRoute;
  using rtnl::RouteChange;
  const DefaultRoute tproxy4{AF_INET, kTproxyRouteTable, RTN_LOCAL, RT_SCOPE_HOST, RTPROT_BOOT, 1};
  const DefaultRoute tproxy6{AF_INET6, kTproxyRouteTable, RTN_LOCAL, RT_SCOPE_HOST, RTPROT_BOOT, 1};
  const DefaultRoute tun{AF_INET, kTunTableId, RTN_UNICAST, RT_SCOPE_UNIVERSE, RTPROT_BOOT, 0x0102};
  const uint16_t replace = NLM_F_CREATE | NLM_F_REPLACE;
  const uint16_t add = NLM_F_CREATE | NLM_F_EXCL;
  const Case cases[] = {
      {"replace IPv4", rtnl::buildRouteRequest(RouteChange::kReplace, tproxy4),
       routeMessage(RTM_NEWROUTE, replace, tproxy4)},
      {"replace IPv6", rtnl::buildRouteRequest(RouteChange::kReplace, tproxy6),
       routeMessage(RTM_NEWROUTE, replace, tproxy6)},
      {"add IPv4", rtnl::buildRouteRequest(RouteChange::kAdd, tun), routeMessage(RTM_NEWROUTE, add, tun)},
      {"add IPv6", rtnl::buildRouteRequest(RouteChange::kAdd, tproxy6),
       routeMessage(RTM_NEWROUTE, add, tproxy6)},
      {"delete IPv4", rtnl::buildRouteRequest(RouteChange::kDelete, tun),
       routeMessage(RTM_DELROUTE, 0, tun)},
      {"delete IPv6", rtnl::buildRouteRequest(RouteChange::kDelete, tproxy6),
       routeMessage(RTM_DELROUTE, 0, tproxy6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_PRED_FORMAT2(SameBytes, requestBytes(c.request), c.expected);
  }
}

// TPROXY's rule (mark 0x80 under mask 0xff, priority 1024) and TUN's (every
// bit of mark 200, priority 100), added and deleted, in both families.
TEST(RtnlRequestBytes, RuleAddAndDelete) {
  using rtnl::MarkRule;
  using rtnl::RuleChange;
  const MarkRule tproxy4{AF_INET, kTproxyRulePref, kTproxyMark, kTproxyFwMask, kTproxyRouteTable};
  const MarkRule tproxy6{AF_INET6, kTproxyRulePref, kTproxyMark, kTproxyFwMask, kTproxyRouteTable};
  const MarkRule tun{AF_INET, kTunRulePref, kTunMark, kTunFwMask, kTunTableId};
  const uint16_t add = NLM_F_CREATE | NLM_F_EXCL;
  const Case cases[] = {
      {"add IPv4", rtnl::buildRuleRequest(RuleChange::kAdd, tproxy4),
       ruleMessage(RTM_NEWRULE, add, tproxy4)},
      {"add IPv6", rtnl::buildRuleRequest(RuleChange::kAdd, tproxy6),
       ruleMessage(RTM_NEWRULE, add, tproxy6)},
      {"add TUN", rtnl::buildRuleRequest(RuleChange::kAdd, tun), ruleMessage(RTM_NEWRULE, add, tun)},
      {"delete IPv4", rtnl::buildRuleRequest(RuleChange::kDelete, tproxy4),
       ruleMessage(RTM_DELRULE, 0, tproxy4)},
      {"delete IPv6", rtnl::buildRuleRequest(RuleChange::kDelete, tproxy6),
       ruleMessage(RTM_DELRULE, 0, tproxy6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_PRED_FORMAT2(SameBytes, requestBytes(c.request), c.expected);
  }
}

}  // namespace
}  // namespace qm::routing
