#pragma once

#include <cstdint>

#include "common/error.h"
#include "routing/nft/connection.h"
#include "routing/nft/socket_pool.h"

namespace qm::routing {

// REDIRECT mode: redirects the router's own TCP connections to the core's
// redirect port. For now it keeps its parameters and installs nothing; Setup
// and Cleanup succeed without touching the kernel. One caller at a time.
class RedirectService {
 public:
  RedirectService(uint16_t redirectPort, uint32_t mihomoMark, nft::SocketPool* pool = nullptr);

  virtual ~RedirectService() = default;

  // Virtual so that tests of the orchestrator can record the calls.
  [[nodiscard]] virtual Result<> Setup(nft::Connection& conn);
  [[nodiscard]] virtual Result<> Cleanup(nft::Connection* conn);

 private:
  const uint16_t redirectPort_;
  const uint32_t mihomoMark_;
  nft::SocketPool* const pool_;
};

}  // namespace qm::routing
