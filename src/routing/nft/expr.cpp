/*
 * Builds nftables expressions with libnftnl and appends them to a Rule. Each builder allocates its
 * expression and sets its attributes only when the allocation worked. It then hands the result to
 * Rule::Add either way, so a null expression marks the rule as failed and is not dropped silently.
 */
#include "routing/nft/expr.h"

#include <libnftnl/expr.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

namespace qm::routing::nft {
namespace {

// Returns null when libnftnl cannot create an expression of this name.
nftnl_expr* alloc(const char* name) { return nftnl_expr_alloc(name); }

}  // namespace

void addMeta(Rule& rule, uint32_t key, uint32_t dreg) {
  nftnl_expr* e = alloc("meta");
  if (e) {
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
    // The meta value is loaded into dreg, where the next expression reads it.
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, dreg);
  }
  rule.Add(e);
}

void addMetaSet(Rule& rule, uint32_t key, uint32_t sreg) {
  nftnl_expr* e = alloc("meta");
  if (e) {
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
    // The inverse of addMeta: the packet field named by key is written from sreg.
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_SREG, sreg);
  }
  rule.Add(e);
}

void addCmp(Rule& rule, uint32_t op, uint32_t sreg, std::span<const uint8_t> data) {
  nftnl_expr* e = alloc("cmp");
  if (e) {
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, sreg);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, op);
    // The length of data sets how many bytes of the register are compared.
    nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data.data(), data.size());
  }
  rule.Add(e);
}

void addBitwise(Rule& rule, uint32_t reg, std::span<const uint8_t> mask,
                std::span<const uint8_t> xorValue) {
  nftnl_expr* e = alloc("bitwise");
  if (e) {
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, reg);
    // Source and destination are the same register, so (reg AND mask) XOR xorValue replaces the
    // value in place; a mask of 0x000000FF with an xor of 0 keeps only the low byte.
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, reg);
    // The length comes from the mask, so xorValue must be just as long; the callers in steps.cpp
    // pass 4 bytes for both.
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, mask.size());
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, mask.data(), mask.size());
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, xorValue.data(), xorValue.size());
  }
  rule.Add(e);
}

void addPayload(Rule& rule, uint32_t base, uint32_t offset, uint32_t len, uint32_t dreg) {
  nftnl_expr* e = alloc("payload");
  if (e) {
    // base picks the header, and offset and len count bytes from the start of that header.
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, len);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, dreg);
  }
  rule.Add(e);
}

void addLookup(Rule& rule, uint32_t sreg, const SetRef& set) {
  nftnl_expr* e = alloc("lookup");
  if (e) {
    nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, sreg);
    nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, set.name.c_str());
    // The id lets a lookup refer to a set queued in the same batch, as the id from Changes::AddSet
    // carries.
    nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, set.id);
  }
  rule.Add(e);
}

void addFib(Rule& rule, uint32_t flags, uint32_t result, uint32_t dreg) {
  nftnl_expr* e = alloc("fib");
  if (e) {
    nftnl_expr_set_u32(e, NFTNL_EXPR_FIB_FLAGS, flags);
    nftnl_expr_set_u32(e, NFTNL_EXPR_FIB_RESULT, result);
    // result picks what fib reports into dreg, such as the address type or the output interface
    // name.
    nftnl_expr_set_u32(e, NFTNL_EXPR_FIB_DREG, dreg);
  }
  rule.Add(e);
}

void addCt(Rule& rule, uint32_t key, uint32_t dreg) {
  nftnl_expr* e = alloc("ct");
  if (e) {
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, key);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, dreg);
  }
  rule.Add(e);
}

void addCounter(Rule& rule) {
  nftnl_expr* e = alloc("counter");
  if (e) {
    // The counter starts at zero packets and zero bytes.
    nftnl_expr_set_u64(e, NFTNL_EXPR_CTR_PACKETS, 0);
    nftnl_expr_set_u64(e, NFTNL_EXPR_CTR_BYTES, 0);
  }
  rule.Add(e);
}

void addImmediate(Rule& rule, uint32_t dreg, std::span<const uint8_t> data) {
  nftnl_expr* e = alloc("immediate");
  if (e) {
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, dreg);
    nftnl_expr_set(e, NFTNL_EXPR_IMM_DATA, data.data(), data.size());
  }
  rule.Add(e);
}

void addVerdict(Rule& rule, int32_t verdict) {
  nftnl_expr* e = alloc("immediate");
  if (e) {
    // A verdict is an immediate written to the verdict register, here NF_ACCEPT or NFT_RETURN from
    // steps.cpp.
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, static_cast<uint32_t>(verdict));
  }
  rule.Add(e);
}

void addTproxy(Rule& rule, uint32_t portReg) {
  nftnl_expr* e = alloc("tproxy");
  if (e) {
    // NFPROTO_UNSPEC: the same rule serves IPv4 and IPv6 packets of an inet table.
    nftnl_expr_set_u32(e, NFTNL_EXPR_TPROXY_FAMILY, NFPROTO_UNSPEC);
    nftnl_expr_set_u32(e, NFTNL_EXPR_TPROXY_REG_PORT, portReg);
  }
  rule.Add(e);
}

void addReject(Rule& rule, uint32_t type, uint8_t code) {
  nftnl_expr* e = alloc("reject");
  if (e) {
    nftnl_expr_set_u32(e, NFTNL_EXPR_REJECT_TYPE, type);
    // The code is one byte, sent in the ICMP reply of the given type.
    nftnl_expr_set_u8(e, NFTNL_EXPR_REJECT_CODE, code);
  }
  rule.Add(e);
}

void addRedirect(Rule& rule, uint32_t portReg) {
  nftnl_expr* e = alloc("redir");
  // Only the minimum port register is set, so the redirect goes to that single port.
  if (e) nftnl_expr_set_u32(e, NFTNL_EXPR_REDIR_REG_PROTO_MIN, portReg);
  rule.Add(e);
}

}  // namespace qm::routing::nft
