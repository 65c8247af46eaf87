#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "routing/nft/changes.h"
#include "routing/nft/rule.h"
#include "routing/nft/socket.h"
#include "routing/nft/socket_pool.h"
#include "routing/nft/types.h"

namespace qm::routing::nft {

// An nftables connection: a netlink socket and the changes queued on it.
// Nothing reaches the kernel before Flush, which commits the batch as one
// transaction. Used by one thread at a time; belongs to the network namespace
// of the thread that opened it.
class Connection : public Changes {
 public:
  // With a pool the socket comes from it and goes back to it afterwards.
  [[nodiscard]] static Result<Connection> Open(SocketPool* pool = nullptr);
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  // Asks the kernel at once, outside the batch, whether the table exists. A
  // batch the kernel refuses costs an RCU grace period (milliseconds) while it
  // is rolled back, so removals of what may be absent ask first.
  [[nodiscard]] Result<bool> HasTable(Family family, std::string_view name);

  // Listings ask the kernel at once, outside the batch.
  // Every table of every family.
  [[nodiscard]] Result<std::vector<TableInfo>> ListTables();
  // The chains of one table; none when the table does not exist.
  [[nodiscard]] Result<std::vector<ChainInfo>> ListChains(Family family, std::string_view table);
  [[nodiscard]] Result<std::vector<RuleInfo>> ListRules(const ChainInfo& chain);

  // Commits the queued changes as one batch; the kernel's first refusal is the result.
  [[nodiscard]] Result<> Flush();

 private:
  Connection(Socket socket, SocketPool* pool);
  // Sends one request outside the batch and hands each answer to onAnswer,
  // until the kernel's ack or the end of a dump. The result is the errno the
  // kernel refused the request with, 0 when it did not.
  using Answer = std::function<void(const nlmsghdr*)>;
  [[nodiscard]] Result<int> request(std::string_view what, const nlmsghdr* nlh, const Answer& onAnswer);
  [[nodiscard]] Result<> dump(std::string_view what, const nlmsghdr* nlh, const Answer& onAnswer);

  Socket socket_;
  SocketPool* pool_;
  uint32_t nextRequestSeq_;  // starts from the clock, like the batch's
};

}  // namespace qm::routing::nft
