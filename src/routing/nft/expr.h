#pragma once

#include <cstdint>
#include <span>

#include "routing/nft/rule.h"
#include "routing/nft/types.h"

// One small builder per nftables expression. Each appends its expression to
// the rule; numbers are the kernel's own (NFT_META_*, NFT_CMP_*, NFT_REG_*...),
// taken from <linux/netfilter/nf_tables.h> by the callers inside nft/.
// Data is passed as the bytes the kernel compares, already in its byte order.
namespace qm::routing::nft {

void addMeta(Rule& rule, uint32_t key, uint32_t dreg);
void addMetaSet(Rule& rule, uint32_t key, uint32_t sreg);
void addCmp(Rule& rule, uint32_t op, uint32_t sreg, std::span<const uint8_t> data);
void addBitwise(Rule& rule, uint32_t reg, std::span<const uint8_t> mask,
                std::span<const uint8_t> xorValue);
void addPayload(Rule& rule, uint32_t base, uint32_t offset, uint32_t len, uint32_t dreg);
void addLookup(Rule& rule, uint32_t sreg, const SetRef& set);
void addFib(Rule& rule, uint32_t flags, uint32_t result, uint32_t dreg);
void addCt(Rule& rule, uint32_t key, uint32_t dreg);
void addCounter(Rule& rule);
void addImmediate(Rule& rule, uint32_t dreg, std::span<const uint8_t> data);
void addVerdict(Rule& rule, int32_t verdict);
// Without an address register the kernel keeps the packet's destination address.
void addTproxy(Rule& rule, uint32_t portReg);
void addReject(Rule& rule, uint32_t type, uint8_t code);
void addRedirect(Rule& rule, uint32_t portReg);

}  // namespace qm::routing::nft
