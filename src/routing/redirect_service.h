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

  [[nodiscard]] Result<> Setup(nft::Connection& conn);
  [[nodiscard]] Result<> Cleanup(nft::Connection* conn);

 private:
  const uint16_t redirectPort_;
  const uint32_t mihomoMark_;
  nft::SocketPool* const pool_;
};

}  // namespace qm::routing
