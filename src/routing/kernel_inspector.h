#pragma once

#include "routing/nft/socket_pool.h"
#include "routing/routing_inspector.h"

namespace qm::routing {

// Reads the nftables ruleset and the ip rules of the network namespace of the
// calling thread over netlink. Blocking; each call opens its own sockets, so
// any thread may use it.
class KernelInspector : public RoutingInspector {
 public:
  explicit KernelInspector(nft::SocketPool* pool = nullptr) : pool_(pool) {}

  [[nodiscard]] Result<std::vector<TableReport>> Tables() override;
  [[nodiscard]] Result<std::vector<PolicyRuleReport>> PolicyRules() override;
  [[nodiscard]] Result<std::string> DumpOurs() override;

 private:
  nft::SocketPool* pool_;
};

}  // namespace qm::routing
