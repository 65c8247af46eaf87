#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "routing/nft/batch.h"
#include "routing/nft/rule.h"
#include "routing/nft/socket.h"
#include "routing/nft/socket_pool.h"
#include "routing/nft/types.h"

namespace qm::routing::nft {

// An nftables connection: a netlink socket and the batch of changes queued on
// it. Nothing reaches the kernel before Flush, which commits the batch as one
// transaction. Used by one thread at a time; belongs to the network namespace
// of the thread that opened it.
class Connection {
 public:
  // With a pool the socket comes from it and goes back to it afterwards.
  [[nodiscard]] static Result<Connection> Open(SocketPool* pool = nullptr);
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  // Create-if-absent: queuing a table that exists is not an error.
  void AddTable(Family family, std::string_view name);
  // Removes the table with its chains, rules and sets.
  void DelTable(Family family, std::string_view name);
  // Asks the kernel at once, outside the batch, whether the table exists. A
  // batch the kernel refuses costs an RCU grace period (milliseconds) while it
  // is rolled back, so removals of what may be absent ask first.
  [[nodiscard]] Result<bool> HasTable(Family family, std::string_view name);
  void AddChain(const ChainSpec& chain);
  // Queues the set; the returned reference carries the id lookups need.
  [[nodiscard]] Result<SetRef> AddSet(const SetSpec& set);
  [[nodiscard]] Result<> AddSetElements(const SetSpec& set, const SetRef& ref,
                                        std::span<const SetElement> elements);
  // Appends the rule at the end of its chain.
  void AddRule(Rule rule);
  // Inserts the rule at the head of its chain: a later insertion lands above it.
  void InsertRule(Rule rule);
  void DelRule(const ChainInfo& chain, uint64_t handle);

  // Listings ask the kernel at once, outside the batch.
  // The chains of one table; none when the table does not exist.
  [[nodiscard]] Result<std::vector<ChainInfo>> ListChains(Family family, std::string_view table);
  [[nodiscard]] Result<std::vector<RuleInfo>> ListRules(const ChainInfo& chain);

  // Commits the queued changes as one batch; the kernel's first refusal is the result.
  [[nodiscard]] Result<> Flush();

  const Batch& batch() const { return batch_; }

 private:
  Connection(Socket socket, SocketPool* pool);
  void queueTable(std::string_view verb, uint16_t type, uint16_t flags, Family family, std::string_view name);
  void queueRule(std::string_view verb, uint16_t type, uint16_t flags, const Rule& rule);
  // Sends one request outside the batch and hands each answer to onAnswer,
  // until the kernel's ack or the end of a dump. The result is the errno the
  // kernel refused the request with, 0 when it did not.
  using Answer = std::function<void(const nlmsghdr*)>;
  [[nodiscard]] Result<int> request(std::string_view what, const nlmsghdr* nlh, const Answer& onAnswer);
  [[nodiscard]] Result<> dump(std::string_view what, const nlmsghdr* nlh, const Answer& onAnswer);

  Socket socket_;
  SocketPool* pool_;
  Batch batch_;
  uint32_t nextSetId_ = 1;
  uint32_t nextRequestSeq_;  // starts from the clock, like the batch's
};

}  // namespace qm::routing::nft
