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

// An nftables connection: a netlink socket and the batch of changes queued on
// it. Nothing reaches the kernel before Flush, which commits the batch as one
// transaction. Used by one thread at a time; belongs to the network namespace
// of the thread that opened it.
class Connection {
 public:
  [[nodiscard]] static Result<Connection> Open();

  // Create-if-absent: queuing a table that exists is not an error.
  void AddTable(Family family, std::string_view name);
  // Removes the table with its chains, rules and sets.
  void DelTable(Family family, std::string_view name);
  void AddChain(const ChainSpec& chain);
  // Queues the set; the returned reference carries the id lookups need.
  [[nodiscard]] Result<SetRef> AddSet(const SetSpec& set);
  [[nodiscard]] Result<> AddSetElements(const SetSpec& set, const SetRef& ref,
                                        std::span<const SetElement> elements);
  // Appends the rule at the end of its chain.
  void AddRule(Rule rule);

  // Commits the queued changes as one batch; the kernel's first refusal is the result.
  [[nodiscard]] Result<> Flush();

  const Batch& batch() const { return batch_; }

 private:
  explicit Connection(Socket socket) : socket_(std::move(socket)) {}

  Socket socket_;
  Batch batch_;
  uint32_t nextSetId_ = 1;
};

}  // namespace qm::routing::nft
