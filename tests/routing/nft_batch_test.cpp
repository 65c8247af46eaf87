/*
 * Builds nftables batches in user space and reads them back with libnftnl to check what a TPROXY
 * set-up and single rule steps queue, without sending anything. parse() walks a batch's messages
 * in order and records three things: each message type, the id of each queued set by name, and for
 * each rule its chain, its expressions as printable text and the set ids its lookups carry.
 * setupBatch() opens a connection, lets TProxyService::Setup queue into it and parses the result.
 * The expected strings then pin the rows for each mode pair, the value encoding of single steps,
 * the set id links and the size limit for element lists.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <linux/netfilter/nf_tables.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "routing/constants.h"
#include "routing/nft/connection.h"
#include "routing/nft/steps.h"
#include "routing/tproxy_service.h"
#include "common/unique_handle.h"

// The batch a TPROXY set-up queues, parsed back with libnftnl: no kernel
// change is involved (the connection's socket is opened, nothing is sent).
namespace qm::routing {
namespace {

using NftRule = UniqueHandle<nftnl_rule, nftnl_rule_free>;
using NftSet = UniqueHandle<nftnl_set, nftnl_set_free>;

// One queued rule: text is what rows are compared by, and lookupSetIds keeps the set id of each
// lookup expression in the order the expressions appear.
struct ParsedRule {
  std::string chain;
  std::string text;  // the expressions as nft --debug=netlink prints them, joined by "; "
  std::vector<uint32_t> lookupSetIds;
};

// types has one entry per message, table, set, element and chain messages included, so the order
// can be checked as well as the content.
struct ParsedBatch {
  std::vector<uint16_t> types;             // NFT_MSG_* in batch order
  std::map<std::string, uint32_t> setIds;  // queued set name -> id (anonymous ones by order)
  std::vector<ParsedRule> rules;
};

// Reads the bytes in place as a netlink header; each message the batch holds starts with one.
const nlmsghdr* header(const std::vector<uint8_t>& message) {
  return reinterpret_cast<const nlmsghdr*>(message.data());
}

// Callback for nftnl_expr_foreach: appends the expression's name and printed form to the rule
// text, separated by "; ", and for a lookup also records the set id it refers to. Returning 0 lets
// the walk go on to the next expression; text longer than the buffer is cut short by
// nftnl_expr_snprintf.
int collectExpr(nftnl_expr* e, void* data) {
  auto* rule = static_cast<ParsedRule*>(data);
  char buf[512];
  nftnl_expr_snprintf(buf, sizeof buf, e, NFTNL_OUTPUT_DEFAULT, 0);
  std::string name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
  if (!rule->text.empty()) rule->text += "; ";
  rule->text += name + " " + buf;
  if (name == "lookup")
    rule->lookupSetIds.push_back(nftnl_expr_get_u32(e, NFTNL_EXPR_LOOKUP_SET_ID));
  return 0;
}

// Walks the messages in batch order; only set and rule messages are parsed further, the others
// only add their type.
ParsedBatch parse(const nft::Batch& batch) {
  ParsedBatch out;
  int anonymous = 0;
  for (const auto& message : batch.Messages()) {
    const nlmsghdr* nlh = header(message);
    // nf_tables messages carry the subsystem in the high byte of the type; masking with 0xFF
    // leaves the NFT_MSG_* value compared below.
    uint16_t type = nlh->nlmsg_type & 0xFF;
    out.types.push_back(type);
    if (type == NFT_MSG_NEWSET) {
      NftSet set(nftnl_set_alloc());
      // A parse failure is reported, but the walk goes on so the rest of the batch is still
      // checked.
      EXPECT_EQ(nftnl_set_nlmsg_parse(nlh, set.get()), 0);
      std::string name = nftnl_set_get_str(set.get(), NFTNL_SET_NAME);
      // Anonymous sets are queued under the name template itself, so the first becomes "__set%d#0"
      // and the next "__set%d#1", and each keeps its own id in setIds instead of overwriting the
      // other.
      if (name == "__set%d") name += "#" + std::to_string(anonymous++);
      out.setIds[name] = nftnl_set_get_u32(set.get(), NFTNL_SET_ID);
    }
    if (type == NFT_MSG_NEWRULE) {
      NftRule rule(nftnl_rule_alloc());
      EXPECT_EQ(nftnl_rule_nlmsg_parse(nlh, rule.get()), 0);
      // The text starts empty; collectExpr fills it and the lookup ids expression by expression.
      ParsedRule parsed{nftnl_rule_get_str(rule.get(), NFTNL_RULE_CHAIN), "", {}};
      nftnl_expr_foreach(rule.get(), collectExpr, &parsed);
      out.rules.push_back(std::move(parsed));
    }
  }
  return out;
}

// Builds the service from the routing constants, so the expected rows below carry those values.
TProxyService makeService() {
  return TProxyService(kTproxyMark, kMihomoMark, kTproxyPort, kTproxyRouteTable, kTproxyRulePref,
                       kTproxyFwMask);
}

// Setup only queues into the connection's batch and parse() reads that batch back, so nothing
// reaches the kernel.
ParsedBatch setupBatch(const std::string& tcp, const std::string& udp) {
  auto conn = nft::Connection::Open();
  EXPECT_TRUE(conn.has_value()) << conn.error().Text();
  // Without a connection an empty batch is returned, and the caller's size checks fail instead of
  // the test using a missing connection.
  if (!conn) return {};
  auto service = makeService();
  auto done = service.Setup(*conn, tcp, udp);
  EXPECT_TRUE(done.has_value()) << done.error().Text();
  return parse(conn->batch());
}

// Expression texts of each row, as libnftnl prints them.
const std::string kQuic =
    "meta load l4proto => reg 1 ; cmp eq reg 1 0x00000011 ; "
    "payload load 2b @ transport header + 2 => reg 1 ; cmp eq reg 1 0x0000bb01 ; "
    "reject type 0 code 1 ";
const std::string kCoreMark =
    "meta load mark => reg 1 ; cmp eq reg 1 0x00000100 ; immediate reg 0 return ";
// Prerouting row for one protocol: matches the input interface, the protocol and a mark whose low
// byte is 0x80, then hands the packet to the TPROXY port and accepts it.
std::string loopback(const std::string& proto) {
  return "meta load iifname => reg 1 ; cmp eq reg 1 0x00006f6c ; "
         "meta load l4proto => reg 1 ; cmp eq reg 1 " +
         proto +
         " ; "
         "meta load mark => reg 1 ; bitwise reg 1 = ( reg 1 & 0x000000ff ) ^ 0x00000000 ; "
         "cmp eq reg 1 0x00000080 ; immediate reg 1 0x0000d61e ; tproxy port reg 1 ; "
         "counter pkts 0 bytes 0 ; immediate reg 0 accept ";
}
const std::string kReply =
    "ct load direction => reg 1 ; cmp eq reg 1 0x00000001 ; counter pkts 0 bytes 0 ; "
    "immediate reg 0 return ";
// The fib address type lookup uses an anonymous set, printed under its template name.
const std::string kFibLocal =
    "fib daddr type => reg 1 ; lookup reg 1 set __set%d ; counter pkts 0 bytes 0 ; "
    "immediate reg 0 return ";
const std::string kReserved4 =
    "meta load nfproto => reg 1 ; cmp eq reg 1 0x00000002 ; "
    "payload load 4b @ network header + 16 => reg 1 ; lookup reg 1 set reserved_ip ; "
    "counter pkts 0 bytes 0 ; immediate reg 0 return ";
const std::string kReserved6 =
    "meta load nfproto => reg 1 ; cmp eq reg 1 0x0000000a ; "
    "payload load 16b @ network header + 24 => reg 1 ; lookup reg 1 set reserved_ip6 ; "
    "counter pkts 0 bytes 0 ; immediate reg 0 return ";
// VPNs and containers: by the interface a packet came in by, the one its
// route leaves by (prerouting) or it leaves by (output), and by address.
std::string bypassName(const char* load) {
  // The given load puts an interface name in register 1, which is then looked up in bypass_iface.
  return std::string(load) + " => reg 1 ; lookup reg 1 set bypass_iface ; counter pkts 0 bytes 0 ; "
         "immediate reg 0 return ";
}
const std::string kBypassIn = bypassName("meta load iifname");
const std::string kBypassRoute = bypassName("fib daddr oifname");
const std::string kBypassOut = bypassName("meta load oifname");
const std::string kBypass4 =
    "meta load nfproto => reg 1 ; cmp eq reg 1 0x00000002 ; "
    "payload load 4b @ network header + 16 => reg 1 ; lookup reg 1 set bypass_ip ; "
    "counter pkts 0 bytes 0 ; immediate reg 0 return ";
const std::string kBypass6 =
    "meta load nfproto => reg 1 ; cmp eq reg 1 0x0000000a ; "
    "payload load 16b @ network header + 24 => reg 1 ; lookup reg 1 set bypass_ip6 ; "
    "counter pkts 0 bytes 0 ; immediate reg 0 return ";

// Last rows of each chain: for one protocol they count, replace the mark whole with 0x80 ((mark &
// 0) ^ 0x80) and accept. Only prerouting rows (tproxy true) also hand the packet to the TPROXY
// port; output rows end after the mark.
std::string divert(const std::string& proto, bool tproxy) {
  return "meta load l4proto => reg 1 ; cmp eq reg 1 " + proto +
         " ; counter pkts 0 bytes 0 ; "
         "meta load mark => reg 1 ; bitwise reg 1 = ( reg 1 & 0x00000000 ) ^ 0x00000080 ; "
         "meta set mark with reg 1 ; " +
         std::string(tproxy ? "immediate reg 1 0x0000d61e ; tproxy port reg 1 ; " : "") +
         "immediate reg 0 accept ";
}
// Protocol numbers as the cmp prints them: 6 is TCP and 17 (0x11) UDP.
const std::string kTcp = "0x00000006";
const std::string kUdp = "0x00000011";

TEST(TproxyBatch, QueuesObjectsInBatchOrder) {
  auto batch = setupBatch("tproxy", "tproxy");
  // One table, seven sets (two anonymous), each set with elements followed by its element message,
  // then the two chains; sets and chains all come before the rules that use them.
  std::vector<uint16_t> expected = {
      NFT_MSG_NEWTABLE, NFT_MSG_NEWSET,     NFT_MSG_NEWSETELEM,  // reserved_ip
      NFT_MSG_NEWSET,   NFT_MSG_NEWSETELEM,                      // reserved_ip6
      NFT_MSG_NEWSET,   NFT_MSG_NEWSETELEM,                      // prerouting address types
      NFT_MSG_NEWSET,   NFT_MSG_NEWSETELEM,                      // output address types
      NFT_MSG_NEWSET,   NFT_MSG_NEWSET,     NFT_MSG_NEWSET,      // bypass lists, empty here
      NFT_MSG_NEWCHAIN, NFT_MSG_NEWCHAIN};
  // 25 rules for tproxy/tproxy: 14 on prerouting and 11 on output, as RowsFollowTheModes lists
  // them.
  expected.insert(expected.end(), 25, NFT_MSG_NEWRULE);
  EXPECT_EQ(batch.types, expected);
}

TEST(TproxyBatch, RowsFollowTheModes) {
  const std::string P(kManglePrerouting), O(kMangleOutput);
  struct Case {
    std::string tcp, udp;
    std::vector<std::pair<std::string, std::string>> rows;
  };
  // A mode gates only the loopback and divert rows of its own protocol; every other row stays.
  // tproxy/disable drops the UDP ones and tun/tproxy the TCP ones.
  const Case cases[] = {
      {"tproxy",
       "tproxy",
       {{P, kQuic},
        {P, kCoreMark},
        {P, loopback(kTcp)},
        {P, loopback(kUdp)},
        {P, kReply},
        {P, kFibLocal},
        {P, kReserved4},
        {P, kReserved6},
        {P, kBypassIn},
        {P, kBypassRoute},
        {P, kBypass4},
        {P, kBypass6},
        {P, divert(kTcp, true)},
        {P, divert(kUdp, true)},
        {O, kQuic},
        {O, kCoreMark},
        {O, kReply},
        {O, kFibLocal},
        {O, kReserved4},
        {O, kReserved6},
        {O, kBypassOut},
        {O, kBypass4},
        {O, kBypass6},
        {O, divert(kTcp, false)},
        {O, divert(kUdp, false)}}},
      {"tproxy",
       "disable",
       {{P, kQuic},
        {P, kCoreMark},
        {P, loopback(kTcp)},
        {P, kReply},
        {P, kFibLocal},
        {P, kReserved4},
        {P, kReserved6},
        {P, kBypassIn},
        {P, kBypassRoute},
        {P, kBypass4},
        {P, kBypass6},
        {P, divert(kTcp, true)},
        {O, kQuic},
        {O, kCoreMark},
        {O, kReply},
        {O, kFibLocal},
        {O, kReserved4},
        {O, kReserved6},
        {O, kBypassOut},
        {O, kBypass4},
        {O, kBypass6},
        {O, divert(kTcp, false)}}},
      {"tun",
       "tproxy",
       {{P, kQuic},
        {P, kCoreMark},
        {P, loopback(kUdp)},
        {P, kReply},
        {P, kFibLocal},
        {P, kReserved4},
        {P, kReserved6},
        {P, kBypassIn},
        {P, kBypassRoute},
        {P, kBypass4},
        {P, kBypass6},
        {P, divert(kUdp, true)},
        {O, kQuic},
        {O, kCoreMark},
        {O, kReply},
        {O, kFibLocal},
        {O, kReserved4},
        {O, kReserved6},
        {O, kBypassOut},
        {O, kBypass4},
        {O, kBypass6},
        {O, divert(kUdp, false)}}},
      // Mode texts compare exactly: "TPROXY" opens no gate.
      {"TPROXY",
       "tproxy ",
       {{P, kQuic},
        {P, kCoreMark},
        {P, kReply},
        {P, kFibLocal},
        {P, kReserved4},
        {P, kReserved6},
        {P, kBypassIn},
        {P, kBypassRoute},
        {P, kBypass4},
        {P, kBypass6},
        {O, kQuic},
        {O, kCoreMark},
        {O, kReply},
        {O, kFibLocal},
        {O, kReserved4},
        {O, kReserved6},
        {O, kBypassOut},
        {O, kBypass4},
        {O, kBypass6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tcp + "/" + c.udp);
    auto batch = setupBatch(c.tcp, c.udp);
    // A wrong count stops the whole test here, before rows are indexed out of range.
    ASSERT_EQ(batch.rules.size(), c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      SCOPED_TRACE("rule " + std::to_string(i));
      EXPECT_EQ(batch.rules[i].chain, c.rows[i].first);
      EXPECT_EQ(batch.rules[i].text, c.rows[i].second);
    }
  }
}

// Each step converts its values to the byte order the kernel compares:
// marks in host order, ports and addresses in network order, names with a NUL.
TEST(NftSteps, EncodeValuesForTheKernel) {
  struct Case {
    const char* name;
    nft::Step step;
    std::string text;
  };
  // Worked encodings: udpDport(53) is 0x0035, whose network-order bytes 00 35 print as 0x00003500;
  // markIs(0xC8) stays 0x000000c8 in host order; mask 0xFFF00000 becomes bytes ff f0 00 00,
  // printed 0x0000f0ff. The texts assume a little-endian host.
  const Case cases[] = {
      {"oifname", nft::oifname("Meta"),
       "meta load oifname => reg 1 ; cmp eq reg 1 0x6174654d 0x00000000 "},
      {"mark", nft::markIs(0xC8), "meta load mark => reg 1 ; cmp eq reg 1 0x000000c8 "},
      {"ipv4 network", nft::ipv4DaddrMasked(0xFFF00000, 0xAC100000),
       "payload load 4b @ network header + 16 => reg 1 ; "
       "bitwise reg 1 = ( reg 1 & 0x0000f0ff ) ^ 0x00000000 ; cmp eq reg 1 0x000010ac "},
      {"redirect", nft::redirectToPort(kRedirectPort),
       "immediate reg 1 0x0000d31e ; redir proto_min reg 1 "},
      {"udp port", nft::udpDport(53),
       "payload load 2b @ transport header + 2 => reg 1 ; cmp eq reg 1 0x00003500 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = nft::Connection::Open();
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    // A fresh connection per case keeps one rule in the batch; the table and chain names are only
    // queued, never sent.
    conn->AddRule(nft::makeRule(nft::Family::kIpv4, "t", "c", {c.step}));
    auto batch = parse(conn->batch());
    ASSERT_EQ(batch.rules.size(), 1u);
    EXPECT_EQ(batch.rules[0].text, c.text);
  }
}

// The kernel finds a set created in the same batch by its id; each lookup must
// carry the id of its own set, and each anonymous set serves one rule.
TEST(TproxyBatch, LookupsCarryTheIdsOfTheirSets) {
  auto batch = setupBatch("tproxy", "tproxy");
  // Indices follow the tproxy/tproxy order: prerouting rules 0 to 13, output rules 14 to 24. Rules
  // 5 and 17 are the fib local rows; 8 and 9 are the input and route bypass rows, which both look
  // up bypass_iface.
  ASSERT_EQ(batch.rules.size(), 25u);
  const auto& ids = batch.setIds;
  // reserved_ip, reserved_ip6, the three bypass lists and the two anonymous sets.
  ASSERT_EQ(ids.size(), 7u);
  struct Case {
    size_t rule;
    std::string set;
  };
  const Case cases[] = {
      {5, "__set%d#0"},    {6, "reserved_ip"},    {7, "reserved_ip6"},  {8, "bypass_iface"},
      {9, "bypass_iface"}, {10, "bypass_ip"},     {11, "bypass_ip6"},   {17, "__set%d#1"},
      {18, "reserved_ip"}, {19, "reserved_ip6"},  {20, "bypass_iface"}, {21, "bypass_ip"},
      {22, "bypass_ip6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    ASSERT_EQ(batch.rules[c.rule].lookupSetIds.size(), 1u);
    EXPECT_EQ(batch.rules[c.rule].lookupSetIds[0], ids.at(c.set));
  }
  // The fib rows of the two chains must not share one anonymous set.
  EXPECT_NE(ids.at("__set%d#0"), ids.at("__set%d#1"));
}

}  // namespace
}  // namespace qm::routing

namespace qm::routing {
namespace {

// An element list of count IPv6 keys, each range a single address.
std::vector<nft::SetElement> ipv6Elements(size_t count) {
  // Keys start with 0x20 and carry i in bytes 12 and 13, so they are distinct for counts up to
  // 65536; the flag is true for odd i.
  std::vector<nft::SetElement> elements;
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> key(16, 0);
    key[0] = 0x20;
    key[12] = static_cast<uint8_t>(i >> 8);
    key[13] = static_cast<uint8_t>(i);
    elements.push_back({key, i % 2 == 1});
  }
  return elements;
}

TEST(NftBatchSize, ElementListsAreCheckedBeforeTheyAreBuilt) {
  const nft::SetSpec spec{nft::Family::kInet, "quillmarsh_test", "big", 8, 16, NFT_SET_INTERVAL};
  struct Case {
    size_t elements;
    bool fits;
  };
  // 1000 keys build a message of about 32 KiB; 4000 would take about
  // 128 KiB, far past the scratch space.
  for (const Case c : {Case{1000, true}, Case{4000, false}}) {
    SCOPED_TRACE(c.elements);
    auto conn = nft::Connection::Open();
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    auto ref = conn->AddSet(spec);
    ASSERT_TRUE(ref.has_value());
    // Adding the list returns a value either way; whether it fit shows in the batch and in the
    // later flush.
    ASSERT_TRUE(conn->AddSetElements(spec, *ref, ipv6Elements(c.elements)).has_value());
    if (c.fits) {
      ASSERT_EQ(conn->batch().size(), 2u);
      // Each of the 1000 keys alone takes 16 bytes, so the element message must be over 16 000
      // bytes.
      EXPECT_GT(conn->batch().Messages().back().size(), 1000u * 16);
      continue;
    }
    EXPECT_EQ(conn->batch().size(), 1u);  // the set alone; the elements were refused
    auto flushed = conn->Flush();         // sends nothing: the refusal is the result
    ASSERT_FALSE(flushed.has_value());
    // The error names the refused set as table/name.
    EXPECT_THAT(flushed.error().Text(), ::testing::HasSubstr("add elements to set quillmarsh_test/big"));
    EXPECT_THAT(flushed.error().Text(), ::testing::HasSubstr("exceeds the limit"));
  }
}

}  // namespace
}  // namespace qm::routing
