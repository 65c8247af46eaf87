#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"
#include "routing/nft/batch.h"
#include "routing/nft/rule.h"
#include "routing/nft/socket.h"
#include "routing/nft/types.h"

namespace qm::routing::nft {

// The changes of one nftables transaction: each table, chain, set, element
// list and rule is built into its message of the batch as it is queued.
// Building needs no socket, so the messages can be had anywhere; a Connection
// is what sends them. Used by one thread at a time.
class Changes {
 public:
  // Create-if-absent: queuing a table that exists is not an error.
  void AddTable(Family family, std::string_view name);
  // Removes the table with its chains, rules and sets.
  void DelTable(Family family, std::string_view name);
  void AddChain(const ChainSpec& chain);
  // Queues the set; the returned reference carries the id lookups need.
  [[nodiscard]] Result<SetRef> AddSet(const SetSpec& set);
  [[nodiscard]] Result<> AddSetElements(const SetSpec& set, const SetRef& ref,
                                        std::span<const SetElement> elements);
  // Removes every element of a set that exists, by its name.
  void FlushSet(const SetSpec& set);
  // Appends the rule at the end of its chain.
  void AddRule(Rule rule);
  // Inserts the rule at the head of its chain: a later insertion lands above it.
  void InsertRule(Rule rule);
  void DelRule(const ChainInfo& chain, uint64_t handle);

  const Batch& batch() const { return batch_; }

 protected:
  // Sends the queued changes as one batch and forgets them.
  [[nodiscard]] Result<> commit(Socket& socket) { return batch_.Commit(socket); }

 private:
  void queueTable(std::string_view verb, uint16_t type, uint16_t flags, Family family,
                  std::string_view name);
  void queueRule(std::string_view verb, uint16_t type, uint16_t flags, const Rule& rule);

  Batch batch_;
  uint32_t nextSetId_ = 1;
};

}  // namespace qm::routing::nft
