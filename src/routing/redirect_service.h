#pragma once

#include <cstdint>

#include "common/error.h"
#include "routing/bypass.h"
#include "routing/footprint.h"
#include "routing/nft/connection.h"
#include "routing/nft/socket_pool.h"

namespace qm::routing {

// REDIRECT mode: redirects the TCP connections the router itself opens to the
// core's redirect port. Owns the nftables table quillmarsh_redirect with its
// one chain, nat_output; forwarded traffic and UDP pass untouched. One caller
// at a time.
class RedirectService {
 public:
  // The pool, when given, supplies the socket of a clean-up's own connection
  // and must outlive the service.
  RedirectService(uint16_t redirectPort, uint32_t mihomoMark, nft::SocketPool* pool = nullptr);

  virtual ~RedirectService() = default;

  // Virtual so that tests of the orchestrator can record the calls.
  // Queues the table, the chain and its rows on conn; nothing takes effect
  // before the caller flushes conn.
  [[nodiscard]] virtual Result<> Setup(nft::Connection& conn);
  // Removes the table when it exists, committing on conn, or without one on a
  // connection of its own; reports nothing.
  [[nodiscard]] virtual Result<> Cleanup(nft::Connection* conn);

  // The traffic the next Setup leaves alone.
  void SetBypass(Bypass bypass) { bypass_ = std::move(bypass); }

  // The table and its chain as the kernel holds them now.
  [[nodiscard]] virtual Result<Footprint> Pieces();
  // Queues the removal of the table, when it exists, on conn.
  [[nodiscard]] Result<> QueueRemoval(nft::Connection& conn);

 private:
  [[nodiscard]] Result<> createRules(nft::Connection& conn);
  void addOutputRules(nft::Connection& conn, const BypassSets& bypass);
  void deleteRules(nft::Connection& conn);

  const uint16_t redirectPort_;
  const uint32_t mihomoMark_;
  nft::SocketPool* const pool_;
  Bypass bypass_;
};

}  // namespace qm::routing
