#pragma once

// Stands in for the routing orchestrator in tests of the supervisor and the
// API: records what it was asked and can be told to fail the set-up. Safe to
// use from the server's threads and the test's at once.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "routing/routing_control.h"

namespace qm::testing {

class RecordingRouting : public routing::RoutingControl {
 public:
  Result<> SetupRouting(const std::string& tcp, const std::string& udp, const std::string& dev) override {
    std::lock_guard lock(mu_);
    setups_.push_back(tcp + "/" + udp + "/" + dev);
    if (!failSetup_.empty()) return Fail(failSetup_);
    installed_ = true;
    lost_ = false;
    return {};
  }
  Result<> CleanupTUNRouting() override {
    std::lock_guard lock(mu_);
    ++cleanups_;
    installed_ = false;
    return {};
  }
  Result<> SetBypass(const routing::Bypass& bypass) override {
    std::lock_guard lock(mu_);
    bypass_ = bypass;
    return {};
  }
  // The lists the last SetBypass gave.
  routing::Bypass bypass() {
    std::lock_guard lock(mu_);
    return bypass_;
  }
  routing::RoutingHealth Health() const override {
    std::lock_guard lock(mu_);
    if (lost_) return routing::RoutingHealth::kLost;
    return installed_ ? routing::RoutingHealth::kInstalled : routing::RoutingHealth::kOff;
  }
  // As when another program kept removing the routing until the watch gave up.
  void lose() {
    std::lock_guard lock(mu_);
    lost_ = true;
  }
  // Whether the last call was a set-up that succeeded: routing is in place.
  bool installed() {
    std::lock_guard lock(mu_);
    return installed_;
  }
  // Each set-up as "tcp/udp/device", in call order.
  std::vector<std::string> setups() {
    std::lock_guard lock(mu_);
    return setups_;
  }
  int cleanups() {
    std::lock_guard lock(mu_);
    return cleanups_;
  }
  // Forgets the calls; a non-empty failSetup makes later set-ups fail with it.
  void reset(std::string failSetup = "") {
    std::lock_guard lock(mu_);
    setups_.clear();
    cleanups_ = 0;
    failSetup_ = std::move(failSetup);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> setups_;  // guarded by mu_
  int cleanups_ = 0;                 // guarded by mu_
  std::string failSetup_;            // guarded by mu_
  bool installed_ = false;           // guarded by mu_
  routing::Bypass bypass_;           // guarded by mu_
  bool lost_ = false;                // guarded by mu_
};

}  // namespace qm::testing
