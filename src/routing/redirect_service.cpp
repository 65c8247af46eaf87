#include "routing/redirect_service.h"

namespace qm::routing {

RedirectService::RedirectService(uint16_t redirectPort, uint32_t mihomoMark, nft::SocketPool* pool)
    : redirectPort_(redirectPort), mihomoMark_(mihomoMark), pool_(pool) {}

Result<> RedirectService::Setup(nft::Connection& /*conn*/) { return {}; }

Result<> RedirectService::Cleanup(nft::Connection* /*conn*/) { return {}; }

}  // namespace qm::routing
