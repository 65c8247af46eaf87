#include "core/core_gate.h"

namespace qm::core {

namespace {
constexpr char kClosedText[] = "server is shutting down";
}  // namespace

template <class F>
Result<> CoreGate::run(F operation) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrorCode::kClosed, kClosedText);
  return operation();
}

Result<> CoreGate::Start() {
  return run([this] { return service_.Start(); });
}

Result<> CoreGate::Stop(bool saveState) {
  return run([this, saveState] { return service_.Stop(saveState); });
}

Result<> CoreGate::Restart(MihomoService::ConfigTest test) {
  return run([this, test] { return service_.Restart(test); });
}

Result<> CoreGate::RefreshRouting() {
  return run([this] { return service_.RefreshRouting(); });
}

Result<> CoreGate::RestoreState() {
  return run([this] { return service_.RestoreState(); });
}

Result<> CoreGate::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  // No crash restart may bring the core back behind the stop below.
  service_.StopSupervising();
  if (service_.GetStatus() != kStatusRunning) {
    // A core that died, or never started, leaves no routing behind either.
    return service_.RemoveRouting();
  }
  return service_.Stop(false);
}

}  // namespace qm::core
