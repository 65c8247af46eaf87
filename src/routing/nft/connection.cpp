/*
 * Talks to nftables over one netlink socket for queries the kernel answers at once, apart from the
 * batch held by the Changes base, which Flush sends as one transaction. Each query builds its
 * request in a heap buffer with a fresh sequence number. request sends it and reads datagrams
 * until the kernel's ack, error or end of dump, handing each matching message to a per-query
 * callback that parses it with libnftnl. dump turns any kernel refusal into an error, while
 * HasTable reads ENOENT as absence. The socket comes from a SocketPool when one is given and goes
 * back to it when the Connection is destroyed.
 */
#include "routing/nft/connection.h"

#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "routing/nft/handles.h"

namespace qm::routing::nft {
namespace {

// A rendered rule is cut here; the rules we and fw4 write stay far below.
constexpr size_t kRuleTextLimit = 4096;

// Collects the name of each expression of the rule in order; an expression with no name gives an
// empty string, and a nat expression is reported as dnat or snat according to its type.
std::vector<std::string> expressionNames(nftnl_rule* rule) {
  std::vector<std::string> names;
  nftnl_expr_foreach(rule, [](nftnl_expr* e, void* out) {
    std::string name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME) ?: "";
    // One expression does both kinds of address translation; the kind tells them apart.
    if (name == "nat") name = nftnl_expr_get_u32(e, NFTNL_EXPR_NAT_TYPE) == NFT_NAT_DNAT ? "dnat" : "snat";
    // The void pointer is the names vector passed as the last argument; returning 0 lets the walk
    // go on to the next expression.
    static_cast<std::vector<std::string>*>(out)->push_back(std::move(name));
    return 0;
  }, &names);
  return names;
}

// A rule as libnftnl prints it: table, chain, handle and its expressions in brackets.
std::string ruleText(const nftnl_rule* rule) {
  std::array<char, kRuleTextLimit> text{};
  // nftnl_rule_snprintf returns the length the whole text would have, which may exceed the buffer,
  // or a value below 1 when nothing was printed.
  const int n = nftnl_rule_snprintf(text.data(), text.size(), rule, NFTNL_OUTPUT_DEFAULT, 0);
  if (n <= 0) return {};
  // Keeps only what fits: with n of 5000 the text is cut to 4095 bytes, one less than the buffer,
  // so the terminating NUL is not copied.
  return std::string(text.data(), std::min<size_t>(static_cast<size_t>(n), text.size() - 1));
}

}  // namespace

Result<Connection> Connection::Open(SocketPool* pool) {
  // Without a pool each Connection opens a socket of its own, which closes with the Connection.
  auto socket = pool ? pool->Take() : Socket::Open();
  if (!socket) return std::unexpected(std::move(socket.error()));
  return Connection(std::move(*socket), pool);
}

Connection::Connection(Socket socket, SocketPool* pool)
    : socket_(std::move(socket)),
      pool_(pool),
      nextRequestSeq_(static_cast<uint32_t>(time(nullptr))) {}

Connection::~Connection() {
  // A moved-from Connection holds no socket, so only the last owner gives the socket back; without
  // a pool the socket simply closes with socket_.
  if (pool_ && socket_.valid()) pool_->Return(std::move(socket_));
}

Result<bool> Connection::HasTable(Family family, std::string_view name) {
  const std::string what = fmt::format("look up table {}", name);
  NftTable t(nftnl_table_alloc());
  if (!t) return std::unexpected(outOfMemory(what));
  nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, familyOf(family));
  // A string_view need not end in NUL, so the name goes through a std::string to get a C string.
  nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, std::string(name).c_str());
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  // NLM_F_ACK asks for an ack after the table, so request sees the end of the answer even when the
  // table exists.
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETTABLE, familyOf(family), NLM_F_ACK,
                                        nextRequestSeq_++);
  nftnl_table_nlmsg_build_payload(nlh, t.get());
  // The answer is the table, then an ack; or an error alone.
  bool found = false;
  auto refused = request(what, nlh, [&](const nlmsghdr* msg) {
    if (NFNL_MSG_TYPE(msg->nlmsg_type) == NFT_MSG_NEWTABLE) found = true;
  });
  if (!refused) return std::unexpected(std::move(refused.error()));
  // ENOENT means the table is absent, which is an answer and not a failure; any other refusal
  // becomes an error.
  if (*refused == ENOENT) return false;
  if (*refused != 0) return std::unexpected(ErrnoError(what, *refused));
  // found is set only when a NEWTABLE message with this request's port id and sequence number
  // reached the callback before the ack.
  return found;
}

Result<int> Connection::request(std::string_view what, const nlmsghdr* nlh, const Answer& onAnswer) {
  // The whole request goes out as one datagram of nlmsg_len bytes; a send error or a short write
  // is returned with what as its context.
  if (auto sent = socket_.Send({reinterpret_cast<const uint8_t*>(nlh), nlh->nlmsg_len}); !sent) {
    return Wrap(std::string(what), std::move(sent.error()));
  }
  // The kernel answers inside the send call and builds each further part of a
  // dump while the previous one is read, so everything is there to be read.
  for (;;) {
    auto data = socket_.ReceiveNow();
    if (!data) return Wrap(std::string(what), std::move(data.error()));
    // The answer is queued by the time the send returns, so an empty read means the kernel sent
    // nothing more, and waiting would not help.
    if (data->empty()) return Fail(std::string(what) + ": no answer from the kernel");
    int len = static_cast<int>(data->size());
    for (auto* msg = reinterpret_cast<const nlmsghdr*>(data->data()); NLMSG_OK(msg, len);
         msg = NLMSG_NEXT(msg, len)) {
      // Messages for another port id or another sequence number are skipped and not taken as this
      // request's answer.
      if (msg->nlmsg_pid != socket_.portId() || msg->nlmsg_seq != nlh->nlmsg_seq) continue;
      // NLMSG_DONE ends a dump with success.
      if (msg->nlmsg_type == NLMSG_DONE) return 0;
      if (msg->nlmsg_type != NLMSG_ERROR) {
        onAnswer(msg);
        continue;
      }
      // An NLMSG_ERROR carries a negated errno, or 0 for a plain ack. Negating it gives the
      // result: an ack returns 0, and a missing table returns ENOENT.
      return -static_cast<const nlmsgerr*>(NLMSG_DATA(msg))->error;
    }
  }
}

// Works like request, but every refusal, ENOENT included, becomes an error.
Result<> Connection::dump(std::string_view what, const nlmsghdr* nlh, const Answer& onAnswer) {
  auto refused = request(what, nlh, onAnswer);
  if (!refused) return std::unexpected(std::move(refused.error()));
  if (*refused != 0) return std::unexpected(ErrnoError(what, *refused));
  return {};
}

Result<std::vector<TableInfo>> Connection::ListTables() {
  const std::string what = "list tables";
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  // NFPROTO_UNSPEC together with NLM_F_DUMP asks for the tables of every family.
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETTABLE, NFPROTO_UNSPEC, NLM_F_DUMP,
                                        nextRequestSeq_++);
  std::vector<TableInfo> tables;
  auto listed = dump(what, nlh, [&](const nlmsghdr* msg) {
    NftTable t(nftnl_table_alloc());
    // A message that cannot be allocated for or parsed is left out of the listing instead of
    // failing it.
    if (!t || nftnl_table_nlmsg_parse(msg, t.get()) < 0) return;
    tables.push_back({static_cast<Family>(nftnl_table_get_u32(t.get(), NFTNL_TABLE_FAMILY)),
                      nftnl_table_get_str(t.get(), NFTNL_TABLE_NAME)});
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return tables;
}

Result<std::vector<ChainInfo>> Connection::ListChains(Family family, std::string_view table) {
  const std::string what = fmt::format("list chains of table {}", table);
  NftChain filter(nftnl_chain_alloc());
  if (!filter) return std::unexpected(outOfMemory(what));
  nftnl_chain_set_str(filter.get(), NFTNL_CHAIN_TABLE, std::string(table).c_str());
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETCHAIN, familyOf(family), NLM_F_DUMP,
                                        nextRequestSeq_++);
  nftnl_chain_nlmsg_build_payload(nlh, filter.get());
  std::vector<ChainInfo> chains;
  auto listed = dump(what, nlh, [&](const nlmsghdr* msg) {
    NftChain c(nftnl_chain_alloc());
    if (!c || nftnl_chain_nlmsg_parse(msg, c.get()) < 0) return;
    // The kernel answers a chain dump with every chain of the family,
    // whatever table the request names.
    if (table != nftnl_chain_get_str(c.get(), NFTNL_CHAIN_TABLE)) return;
    // Each chain that is kept records the family, table and name the kernel reported for it.
    chains.push_back({static_cast<Family>(nftnl_chain_get_u32(c.get(), NFTNL_CHAIN_FAMILY)),
                      nftnl_chain_get_str(c.get(), NFTNL_CHAIN_TABLE),
                      nftnl_chain_get_str(c.get(), NFTNL_CHAIN_NAME)});
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return chains;
}

Result<std::vector<RuleInfo>> Connection::ListRules(const ChainInfo& chain) {
  const std::string what = fmt::format("list rules of chain {}/{}", chain.table, chain.name);
  NftRule filter(nftnl_rule_alloc());
  if (!filter) return std::unexpected(outOfMemory(what));
  nftnl_rule_set_str(filter.get(), NFTNL_RULE_TABLE, chain.table.c_str());
  // The table and chain name act as a filter, so the dump covers the rules of this one chain.
  nftnl_rule_set_str(filter.get(), NFTNL_RULE_CHAIN, chain.name.c_str());
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETRULE, familyOf(chain.family),
                                        NLM_F_DUMP, nextRequestSeq_++);
  nftnl_rule_nlmsg_build_payload(nlh, filter.get());
  std::vector<RuleInfo> rules;
  auto listed = dump(what, nlh, [&](const nlmsghdr* msg) {
    NftRule r(nftnl_rule_alloc());
    if (!r || nftnl_rule_nlmsg_parse(msg, r.get()) < 0) return;
    // The handle is the number DelRule takes to remove this rule later.
    RuleInfo info{nftnl_rule_get_u64(r.get(), NFTNL_RULE_HANDLE), {}, {}, {}};
    uint32_t len = 0;
    // User data is kept as raw bytes of the reported length, NULs included; a rule without user
    // data leaves userData empty.
    if (const void* data = nftnl_rule_get_data(r.get(), NFTNL_RULE_USERDATA, &len)) {
      info.userData.assign(static_cast<const char*>(data), len);
    }
    info.expressions = expressionNames(r.get());
    // The text is capped by kRuleTextLimit and is empty when printing fails.
    info.text = ruleText(r.get());
    rules.push_back(std::move(info));
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return rules;
}

// Commits the batch queued through the Changes base over this connection's own socket.
Result<> Connection::Flush() { return commit(socket_); }

}  // namespace qm::routing::nft
