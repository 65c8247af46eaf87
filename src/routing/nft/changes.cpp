/*
 * Turns changes to tables, chains, sets, set elements and rules into libnftnl messages queued on
 * this object's batch. Each method builds a libnftnl object and names the change in a "what" text
 * for error messages. It then hands Batch::Add a builder that writes the header and payload; Add
 * runs the builder before returning, while the object captured by reference is still alive. When
 * an allocation fails, the void methods defer the error so Commit reports it, while AddSet and
 * AddSetElements return it at once.
 */
#include "routing/nft/changes.h"

#include <fmt/format.h>
#include <libnftnl/common.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <string>

#include "routing/nft/handles.h"

namespace qm::routing::nft {
namespace {

NftSet makeSet(const SetSpec& spec, const SetRef& ref) {
  NftSet s(nftnl_set_alloc());
  // An empty handle is returned on allocation failure, and each caller checks for it.
  if (!s) return s;
  nftnl_set_set_u32(s.get(), NFTNL_SET_FAMILY, familyOf(spec.family));
  nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, spec.table.c_str());
  nftnl_set_set_str(s.get(), NFTNL_SET_NAME, ref.name.c_str());
  // The id comes from the SetRef, so an element message built later with the same ref names the
  // same id as the set's own add.
  nftnl_set_set_u32(s.get(), NFTNL_SET_ID, ref.id);
  return s;
}

}  // namespace

// Adding and deleting a table send the same description, under another
// message type and flags.
void Changes::queueTable(std::string_view verb, uint16_t type, uint16_t flags, Family family,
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

// NLM_F_CREATE without NLM_F_EXCL lets the kernel accept an add for a table that already exists.
void Changes::AddTable(Family family, std::string_view name) {
  queueTable("add", NFT_MSG_NEWTABLE, NLM_F_CREATE, family, name);
}

void Changes::DelTable(Family family, std::string_view name) {
  queueTable("delete", NFT_MSG_DELTABLE, 0, family, name);
}

void Changes::AddChain(const ChainSpec& spec) {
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

Result<SetRef> Changes::AddSet(const SetSpec& spec) {
  std::string what = fmt::format("add set {}/{}", spec.table, spec.name);
  // nextSetId_ advances even when the allocation below then fails.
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

Result<> Changes::AddSetElements(const SetSpec& spec, const SetRef& ref,
                                 std::span<const SetElement> elements) {
  std::string what = fmt::format("add elements to set {}/{}", spec.table, spec.name);
  // No elements means no message at all, not an empty one.
  if (elements.empty()) return {};
  NftSet s = makeSet(spec, ref);
  if (!s) return std::unexpected(outOfMemory(what));
  for (const auto& element : elements) {
    // Every key must be exactly keyLen bytes. A mismatch fails the call before anything is queued.
    if (element.key.size() != spec.keyLen) {
      return Fail(fmt::format("failed to {}: key of {} bytes in a set of {}-byte keys", what,
                              element.key.size(), spec.keyLen));
    }
    nftnl_set_elem* e = nftnl_set_elem_alloc();
    if (!e) return std::unexpected(outOfMemory(what));
    nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, element.key.data(), element.key.size());
    // The interval-end flag marks the element that closes a range in an interval set.
    if (element.intervalEnd)
      nftnl_set_elem_set_u32(e, NFTNL_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
    nftnl_set_elem_add(s.get(), e);  // the set frees its elements from here on
  }
  // Per element: its nest, the key's nest and value, the flags; around them
  // the header, the table and set names and the list's nest.
  const size_t keySpace = (spec.keyLen + 3) & ~size_t{3};
  // Example: table quillmarsh_tproxy (17) and set bypass_ip (9) with 4 IPv4 keys give
  // 1024+17+9+4*36 = 1194. With 16-byte keys, more than about 1340 elements exceed kMessageLimit,
  // and Add defers an error that fails the whole commit.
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

void Changes::FlushSet(const SetSpec& spec) {
  std::string what = fmt::format("flush set {}/{}", spec.table, spec.name);
  // Id 0, since a flush only names a set that already exists.
  NftSet s = makeSet(spec, SetRef{spec.table, spec.name, 0});
  if (!s) return batch_.Defer(outOfMemory(what));
  batch_.Add(
      what,
      [&](char* buf, uint32_t seq) {
        // A removal of elements that names none empties the set.
        nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf, NFT_MSG_DELSETELEM, familyOf(spec.family), 0, seq);
        nftnl_set_elems_nlmsg_build_payload(nlh, s.get());
        return nlh;
      },
      1024 + spec.table.size() + spec.name.size());
}

// Appending, inserting and deleting a rule send the same description, under
// another message type and flags.
void Changes::queueRule(std::string_view verb, uint16_t type, uint16_t flags, const Rule& rule) {
  std::string what = fmt::format("{} rule {}/{}", verb, rule.table(), rule.chain());
  if (rule.failed()) return batch_.Defer(outOfMemory(what));
  // The family is read back from the rule object, so the header always matches the family the rule
  // was built with.
  uint32_t family = nftnl_rule_get_u32(rule.get(), NFTNL_RULE_FAMILY);
  batch_.Add(what, [&](char* buf, uint32_t seq) {
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf, type, family, flags, seq);
    nftnl_rule_nlmsg_build_payload(nlh, rule.get());
    return nlh;
  });
}

void Changes::AddRule(Rule rule) {
  // NLM_F_APPEND places the rule at the end of the chain.
  queueRule("add", NFT_MSG_NEWRULE, NLM_F_APPEND | NLM_F_CREATE, rule);
}

// Without NLM_F_APPEND and without a position the kernel puts the rule first.
void Changes::InsertRule(Rule rule) { queueRule("insert", NFT_MSG_NEWRULE, NLM_F_CREATE, rule); }

void Changes::DelRule(const ChainInfo& chain, uint64_t handle) {
  Rule rule(chain.family, chain.table, chain.name);
  // A delete needs only the family, table, chain and handle; the handle alone picks which rule the
  // kernel removes, and it is set only when the rule object exists.
  if (rule.get()) nftnl_rule_set_u64(rule.get(), NFTNL_RULE_HANDLE, handle);
  queueRule("delete", NFT_MSG_DELRULE, 0, rule);
}

}  // namespace qm::routing::nft
