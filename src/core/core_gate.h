#pragma once

#include <atomic>
#include <mutex>

#include "common/error.h"
#include "core/mihomo_service.h"

namespace qm::core {

// The one way in for the operations that change whether the core runs:
// start, stop, restart and the restore at server start. They run one at a
// time, in the order they arrive, and once Close has begun every later one
// is refused (ErrorCode::kClosed), so nothing can bring a core back behind
// the final stop. The watchdog's own restarts end with StopSupervising.
//
// Thread use: any thread; an operation blocks its caller for as long as the
// supervisor takes, Close for as long as the running operation and the stop.
class CoreGate {
 public:
  explicit CoreGate(MihomoService& service) : service_(service) {}
  CoreGate(const CoreGate&) = delete;
  CoreGate& operator=(const CoreGate&) = delete;

  [[nodiscard]] Result<> Start();
  [[nodiscard]] Result<> Stop(bool saveState);
  [[nodiscard]] Result<> Restart(MihomoService::ConfigTest test = MihomoService::ConfigTest::kRun);
  [[nodiscard]] Result<> RestoreState();
  [[nodiscard]] Result<> RefreshRouting();

  // At shutdown: refuses every operation from now on, waits for the one
  // running, then stops the core without clearing mihomo.auto_start, or,
  // when none runs, removes whatever routing is left. The failure of that
  // final stop is the result.
  [[nodiscard]] Result<> Close();
  // Whether Close has begun; never waits.
  bool Closed() const { return closed_; }

 private:
  template <class F>
  [[nodiscard]] Result<> run(F operation);

  MihomoService& service_;
  std::mutex mu_;        // held for the length of an operation
  std::atomic<bool> closed_{false};  // set under mu_
};

}  // namespace qm::core
