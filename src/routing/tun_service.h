#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "routing/nft/connection.h"
#include "routing/nft/socket_pool.h"

namespace qm::routing {

// TUN mode: steers TCP and UDP into the core's TUN device by a mark and a
// policy routing table. For now it keeps its parameters and installs nothing;
// Setup and Cleanup succeed without touching the kernel. One caller at a time.
class TUNService {
 public:
  TUNService(std::string_view tunDevice, uint32_t tunTableID, uint32_t tunMark,
             nft::SocketPool* pool = nullptr);

  virtual ~TUNService() = default;

  // Virtual so that tests of the orchestrator can record the calls.
  // A non-empty device replaces the stored name for all later calls.
  [[nodiscard]] virtual Result<> Setup(nft::Connection& conn, const std::string& tcpMode,
                               const std::string& udpMode, const std::string& device);
  [[nodiscard]] virtual Result<> Cleanup(nft::Connection* conn);

  const std::string& tunDevice() const { return tunDevice_; }

 private:
  std::string tunDevice_;
  const uint32_t tunTableID_;
  const uint32_t tunMark_;
  nft::SocketPool* const pool_;
};

}  // namespace qm::routing
