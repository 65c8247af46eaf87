#include "routing/nft/connection.h"
#include "common/unique_handle.h"

#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace qm::routing::nft {
namespace {

using NftTable = UniqueHandle<nftnl_table, nftnl_table_free>;
using NftChain = UniqueHandle<nftnl_chain, nftnl_chain_free>;
using NftSet = UniqueHandle<nftnl_set, nftnl_set_free>;
using NftRule = UniqueHandle<nftnl_rule, nftnl_rule_free>;

uint16_t familyOf(Family f) { return static_cast<uint16_t>(f); }

Error outOfMemory(std::string_view what) {
  return Error{fmt::format("failed to {}: out of memory", what), {}};
}

NftSet makeSet(const SetSpec& spec, const SetRef& ref) {
  NftSet s(nftnl_set_alloc());
  if (!s) return s;
  nftnl_set_set_u32(s.get(), NFTNL_SET_FAMILY, familyOf(spec.family));
  nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, spec.table.c_str());
  nftnl_set_set_str(s.get(), NFTNL_SET_NAME, ref.name.c_str());
  nftnl_set_set_u32(s.get(), NFTNL_SET_ID, ref.id);
  return s;
}

}  // namespace

Result<Connection> Connection::Open(SocketPool* pool) {
  auto socket = pool ? pool->Take() : Socket::Open();
  if (!socket) return std::unexpected(std::move(socket.error()));
  return Connection(std::move(*socket), pool);
}

Connection::Connection(Socket socket, SocketPool* pool)
    : socket_(std::move(socket)),
      pool_(pool),
      nextRequestSeq_(static_cast<uint32_t>(time(nullptr))) {}

Connection::~Connection() {
  if (pool_ && socket_.valid()) pool_->Return(std::move(socket_));
}

// Adding and deleting a table send the same description, under another
// message type and flags.
void Connection::queueTable(std::string_view verb, uint16_t type, uint16_t flags, Family family,
                            std::string_view name) {
  std::string what = fmt::format("{} table {}", verb, name);
  NftTable t(nftnl_table_alloc());
  if (!t) return batch_.Defer(outOfMemory(what));
  nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, familyOf(family));
  nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, std::string(name).c_str());
  batch_.Add(what, [&](char* buf, uint32_t seq) {
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf, type, familyOf(family), flags, seq);
    nftnl_table_nlmsg_build_payload(nlh, t.get());
    return nlh;
  });
}

void Connection::AddTable(Family family, std::string_view name) {
  queueTable("add", NFT_MSG_NEWTABLE, NLM_F_CREATE, family, name);
}

void Connection::DelTable(Family family, std::string_view name) {
  queueTable("delete", NFT_MSG_DELTABLE, 0, family, name);
}

Result<bool> Connection::HasTable(Family family, std::string_view name) {
  const std::string what = fmt::format("look up table {}", name);
  NftTable t(nftnl_table_alloc());
  if (!t) return std::unexpected(outOfMemory(what));
  nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, familyOf(family));
  nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, std::string(name).c_str());
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETTABLE, familyOf(family), NLM_F_ACK,
                                        nextRequestSeq_++);
  nftnl_table_nlmsg_build_payload(nlh, t.get());
  // The answer is the table, then an ack; or an error alone.
  bool found = false;
  auto refused = request(what, nlh, [&](const nlmsghdr* msg) {
    if (NFNL_MSG_TYPE(msg->nlmsg_type) == NFT_MSG_NEWTABLE) found = true;
  });
  if (!refused) return std::unexpected(std::move(refused.error()));
  if (*refused == ENOENT) return false;
  if (*refused != 0) return std::unexpected(ErrnoError(what, *refused));
  return found;
}

Result<int> Connection::request(std::string_view what, const nlmsghdr* nlh, const Answer& onAnswer) {
  if (auto sent = socket_.Send({reinterpret_cast<const uint8_t*>(nlh), nlh->nlmsg_len}); !sent) {
    return Wrap(std::string(what), std::move(sent.error()));
  }
  // The kernel answers inside the send call and builds each further part of a
  // dump while the previous one is read, so everything is there to be read.
  for (;;) {
    auto data = socket_.ReceiveNow();
    if (!data) return Wrap(std::string(what), std::move(data.error()));
    if (data->empty()) return Fail(std::string(what) + ": no answer from the kernel");
    int len = static_cast<int>(data->size());
    for (auto* msg = reinterpret_cast<const nlmsghdr*>(data->data()); NLMSG_OK(msg, len);
         msg = NLMSG_NEXT(msg, len)) {
      if (msg->nlmsg_pid != socket_.portId() || msg->nlmsg_seq != nlh->nlmsg_seq) continue;
      if (msg->nlmsg_type == NLMSG_DONE) return 0;
      if (msg->nlmsg_type != NLMSG_ERROR) {
        onAnswer(msg);
        continue;
      }
      return -static_cast<const nlmsgerr*>(NLMSG_DATA(msg))->error;
    }
  }
}

Result<> Connection::dump(std::string_view what, const nlmsghdr* nlh, const Answer& onAnswer) {
  auto refused = request(what, nlh, onAnswer);
  if (!refused) return std::unexpected(std::move(refused.error()));
  if (*refused != 0) return std::unexpected(ErrnoError(what, *refused));
  return {};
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
  nftnl_rule_set_str(filter.get(), NFTNL_RULE_CHAIN, chain.name.c_str());
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETRULE, familyOf(chain.family),
                                        NLM_F_DUMP, nextRequestSeq_++);
  nftnl_rule_nlmsg_build_payload(nlh, filter.get());
  std::vector<RuleInfo> rules;
  auto listed = dump(what, nlh, [&](const nlmsghdr* msg) {
    NftRule r(nftnl_rule_alloc());
    if (!r || nftnl_rule_nlmsg_parse(msg, r.get()) < 0) return;
    RuleInfo info{nftnl_rule_get_u64(r.get(), NFTNL_RULE_HANDLE), {}};
    uint32_t len = 0;
    if (const void* data = nftnl_rule_get_data(r.get(), NFTNL_RULE_USERDATA, &len)) {
      info.userData.assign(static_cast<const char*>(data), len);
    }
    rules.push_back(std::move(info));
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return rules;
}

void Connection::AddChain(const ChainSpec& spec) {
  std::string what = fmt::format("add chain {}/{}", spec.table, spec.name);
  NftChain c(nftnl_chain_alloc());
  if (!c) return batch_.Defer(outOfMemory(what));
  nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_FAMILY, familyOf(spec.family));
  nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, spec.table.c_str());
  nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, spec.name.c_str());
  nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, spec.type.c_str());
  nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM, static_cast<uint32_t>(spec.hook));
  nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, spec.priority);
  batch_.Add(what, [&](char* buf, uint32_t seq) {
    nlmsghdr* nlh =
        nftnl_nlmsg_build_hdr(buf, NFT_MSG_NEWCHAIN, familyOf(spec.family), NLM_F_CREATE, seq);
    nftnl_chain_nlmsg_build_payload(nlh, c.get());
    return nlh;
  });
}

Result<SetRef> Connection::AddSet(const SetSpec& spec) {
  std::string what = fmt::format("add set {}/{}", spec.table, spec.name);
  SetRef ref{spec.table, spec.name, nextSetId_++};
  NftSet s = makeSet(spec, ref);
  if (!s) return std::unexpected(outOfMemory(what));
  nftnl_set_set_u32(s.get(), NFTNL_SET_FLAGS, spec.flags);
  nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_TYPE, spec.keyType);
  nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_LEN, spec.keyLen);
  batch_.Add(what, [&](char* buf, uint32_t seq) {
    nlmsghdr* nlh =
        nftnl_nlmsg_build_hdr(buf, NFT_MSG_NEWSET, familyOf(spec.family), NLM_F_CREATE, seq);
    nftnl_set_nlmsg_build_payload(nlh, s.get());
    return nlh;
  });
  return ref;
}

Result<> Connection::AddSetElements(const SetSpec& spec, const SetRef& ref,
                                    std::span<const SetElement> elements) {
  std::string what = fmt::format("add elements to set {}/{}", spec.table, spec.name);
  if (elements.empty()) return {};
  NftSet s = makeSet(spec, ref);
  if (!s) return std::unexpected(outOfMemory(what));
  for (const auto& element : elements) {
    if (element.key.size() != spec.keyLen) {
      return Fail(fmt::format("failed to {}: key of {} bytes in a set of {}-byte keys", what,
                              element.key.size(), spec.keyLen));
    }
    nftnl_set_elem* e = nftnl_set_elem_alloc();
    if (!e) return std::unexpected(outOfMemory(what));
    nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, element.key.data(), element.key.size());
    if (element.intervalEnd)
      nftnl_set_elem_set_u32(e, NFTNL_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
    nftnl_set_elem_add(s.get(), e);  // the set frees its elements from here on
  }
  // Per element: its nest, the key's nest and value, the flags; around them
  // the header, the table and set names and the list's nest.
  const size_t keySpace = (spec.keyLen + 3) & ~size_t{3};
  const size_t bound = 1024 + spec.table.size() + spec.name.size() + elements.size() * (32 + keySpace);
  batch_.Add(
      what,
      [&](char* buf, uint32_t seq) {
        nlmsghdr* nlh =
            nftnl_nlmsg_build_hdr(buf, NFT_MSG_NEWSETELEM, familyOf(spec.family), NLM_F_CREATE, seq);
        nftnl_set_elems_nlmsg_build_payload(nlh, s.get());
        return nlh;
      },
      bound);
  return {};
}

// Appending, inserting and deleting a rule send the same description, under
// another message type and flags.
void Connection::queueRule(std::string_view verb, uint16_t type, uint16_t flags, const Rule& rule) {
  std::string what = fmt::format("{} rule {}/{}", verb, rule.table(), rule.chain());
  if (rule.failed()) return batch_.Defer(outOfMemory(what));
  uint32_t family = nftnl_rule_get_u32(rule.get(), NFTNL_RULE_FAMILY);
  batch_.Add(what, [&](char* buf, uint32_t seq) {
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf, type, family, flags, seq);
    nftnl_rule_nlmsg_build_payload(nlh, rule.get());
    return nlh;
  });
}

void Connection::AddRule(Rule rule) {
  queueRule("add", NFT_MSG_NEWRULE, NLM_F_APPEND | NLM_F_CREATE, rule);
}

// Without NLM_F_APPEND and without a position the kernel puts the rule first.
void Connection::InsertRule(Rule rule) { queueRule("insert", NFT_MSG_NEWRULE, NLM_F_CREATE, rule); }

void Connection::DelRule(const ChainInfo& chain, uint64_t handle) {
  Rule rule(chain.family, chain.table, chain.name);
  if (rule.get()) nftnl_rule_set_u64(rule.get(), NFTNL_RULE_HANDLE, handle);
  queueRule("delete", NFT_MSG_DELRULE, 0, rule);
}

Result<> Connection::Flush() { return batch_.Commit(socket_); }

}  // namespace qm::routing::nft
