#pragma once

#include <fmt/format.h>
#include <libnftnl/chain.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>

#include <string_view>

#include "common/error.h"
#include "common/unique_handle.h"
#include "routing/nft/types.h"

// Owners of the libnftnl objects the files of nft/ describe messages with,
// a family's number, and the error for an object that cannot be allocated.
namespace qm::routing::nft {

using NftTable = UniqueHandle<nftnl_table, nftnl_table_free>;
using NftChain = UniqueHandle<nftnl_chain, nftnl_chain_free>;
using NftSet = UniqueHandle<nftnl_set, nftnl_set_free>;
using NftRule = UniqueHandle<nftnl_rule, nftnl_rule_free>;

// A family as the netlink header's byte carries it.
inline uint16_t familyOf(Family f) { return static_cast<uint16_t>(f); }

inline Error outOfMemory(std::string_view what) {
  return Error{fmt::format("failed to {}: out of memory", what), {}};
}

}  // namespace qm::routing::nft
