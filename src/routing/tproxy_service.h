#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "routing/bypass.h"
#include "routing/footprint.h"
#include "routing/nft/connection.h"
#include "routing/nft/socket_pool.h"
#include "routing/nft/types.h"

namespace qm::routing {

// TPROXY mode: hands TCP and UDP, each when its mode is "tproxy", to the core's
// transparent listener without rewriting addresses. Owns the nftables table
// quillmarsh_tproxy (two reserved-address sets, a prerouting and an output
// chain) and the policy routing that delivers marked packets locally: an ip
// rule per family to a table whose only route is "local default dev lo".
// One caller at a time.
class TProxyService {
 public:
  // The pool, when given, supplies the sockets of the clean-up's own
  // connections and must outlive the service.
  TProxyService(uint32_t tproxyMark, uint32_t mihomoMark, uint16_t tproxyPort, uint32_t routeTable,
                uint32_t rulePref, uint32_t tproxyFwMask, nft::SocketPool* pool = nullptr);

  // Queues the table, sets, chains and rows on conn; nothing takes effect
  // before the caller flushes conn.
  virtual ~TProxyService() = default;

  // Setup, Cleanup and addPolicyRouting are virtual so that tests of the
  // orchestrator can record them.
  [[nodiscard]] virtual Result<> Setup(nft::Connection& conn, const std::string& tcpMode,
                                       const std::string& udpMode);
  // Removes the table and the policy routing, whatever of it exists. The
  // connection argument is not used: removal commits on a connection of its own.
  [[nodiscard]] virtual Result<> Cleanup(nft::Connection* conn);

  // Errors other than a missing lo are ignored: each step is retried by the
  // next set-up, and a half-installed policy routing still diverts nothing
  // without the nftables marks.
  [[nodiscard]] virtual Result<> addPolicyRouting();
  void delPolicyRouting();

  // This mode's table, chains, ip rules and routes as the kernel holds them now.
  [[nodiscard]] virtual Result<Footprint> Pieces();
  // Queues the removal of the table, when it exists, on conn: a restore
  // removes and adds it in one batch.
  [[nodiscard]] Result<> QueueRemoval(nft::Connection& conn);

  // The traffic the next Setup leaves alone.
  void SetBypass(Bypass bypass) { bypass_ = std::move(bypass); }

  static std::vector<nft::SetElement> getReservedIPv4();
  static std::vector<nft::SetElement> getReservedIPv6();

 private:
  struct Sets {
    nft::SetRef reservedIp;
    nft::SetRef reservedIp6;
    // An anonymous set binds to one rule only, so each chain gets its own.
    nft::SetRef preroutingLocalTypes;
    nft::SetRef outputLocalTypes;
    BypassSets bypass;
  };
  [[nodiscard]] Result<> createRules(nft::Connection& conn);
  [[nodiscard]] Result<Sets> addSets(nft::Connection& conn);
  void addPreroutingRules(nft::Connection& conn, const Sets& sets);
  void addOutputRules(nft::Connection& conn, const Sets& sets);
  void deleteRules();

  const uint32_t tproxyMark_;
  const uint32_t mihomoMark_;
  const uint16_t tproxyPort_;
  const uint32_t routeTable_;
  const uint32_t rulePref_;
  const uint32_t tproxyFwMask_;
  nft::SocketPool* const pool_;
  std::string tcpMode_;
  std::string udpMode_;
  Bypass bypass_;
};

}  // namespace qm::routing
