#pragma once

#include <string>

#include "common/error.h"
#include "routing/bypass.h"

namespace qm::routing {

// Whether the routing set up last is in the kernel: none is installed, it is
// (and is kept there), or something else kept removing it and it was left so.
enum class RoutingHealth { kOff, kInstalled, kLost };

// What the core supervisor asks of the routing layer. NftablesService is the
// real implementation; tests of the supervisor put a recording fake in its place.
class RoutingControl {
 public:
  virtual ~RoutingControl() = default;
  // Removes the routing of every mode, then installs the modes the pair selects.
  [[nodiscard]] virtual Result<> SetupRouting(const std::string& tcpMode, const std::string& udpMode,
                                              const std::string& tunDevice) = 0;
  // The traffic every later set-up leaves alone; routing that is installed
  // has its sets updated at once, in one batch, without a set-up.
  [[nodiscard]] virtual Result<> SetBypass(const Bypass& bypass) = 0;
  // Removes the routing of every mode; called when the core stops.
  [[nodiscard]] virtual Result<> CleanupTUNRouting() = 0;
  // Any thread, never waits for a set-up.
  virtual RoutingHealth Health() const = 0;
};

}  // namespace qm::routing
