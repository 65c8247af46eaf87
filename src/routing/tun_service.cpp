#include "routing/tun_service.h"

namespace qm::routing {

TUNService::TUNService(std::string_view tunDevice, uint32_t tunTableID, uint32_t tunMark,
                       nft::SocketPool* pool)
    : tunDevice_(tunDevice), tunTableID_(tunTableID), tunMark_(tunMark), pool_(pool) {}

Result<> TUNService::Setup(nft::Connection& /*conn*/, const std::string& /*tcpMode*/,
                           const std::string& /*udpMode*/, const std::string& device) {
  if (!device.empty()) tunDevice_ = device;
  return {};
}

Result<> TUNService::Cleanup(nft::Connection* /*conn*/) { return {}; }

}  // namespace qm::routing
