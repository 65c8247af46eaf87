#include "core/core_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/service_fixture.h"

namespace qm::core {
namespace {

using test_support::MihomoServiceTest;
using test_support::waitUntil;
using namespace std::chrono_literals;

class CoreGateTest : public MihomoServiceTest {
 protected:
  void SetUp() override {
    MihomoServiceTest::SetUp();
    setModes("tproxy", "tproxy");
    gate_ = std::make_unique<CoreGate>(*service_);
  }
  std::unique_ptr<CoreGate> gate_;
};

// Shutdown's Close stops the core but keeps auto_start for the next start,
// and every operation after it is refused and changes nothing.
TEST_F(CoreGateTest, CloseStopsTheCoreAndRefusesEveryLaterOperation) {
  ASSERT_TRUE(gate_->Start().has_value());
  ASSERT_EQ(service_->GetStatus(), kStatusRunning);
  ASSERT_TRUE(routing_.installed());

  ASSERT_TRUE(gate_->Close().has_value());
  EXPECT_TRUE(gate_->Closed());
  EXPECT_EQ(service_->GetStatus(), kStatusStopped);
  EXPECT_FALSE(routing_.installed());
  EXPECT_TRUE(savedAutoStart());

  const std::pair<const char*, std::function<Result<>()>> operations[] = {
      {"start", [&] { return gate_->Start(); }},
      {"restart", [&] { return gate_->Restart(); }},
      {"stop", [&] { return gate_->Stop(true); }},
      {"restore", [&] { return gate_->RestoreState(); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    auto result = operation();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(ErrorCode::kClosed));
    EXPECT_EQ(result.error().Text(), "server is shutting down");
  }
  EXPECT_EQ(service_->GetStatus(), kStatusStopped);
  EXPECT_FALSE(routing_.installed());
  EXPECT_TRUE(savedAutoStart());
}

// A restart that is under way when shutdown begins finishes first; the stop
// comes after it, so no core is left, whichever of the two came first.
TEST_F(CoreGateTest, CloseWaitsForTheOperationInProgress) {
  ASSERT_TRUE(gate_->Start().has_value());
  const size_t setupsBefore = routing_.setups().size();
  std::thread restart([&] { (void)gate_->Restart(); });
  // Close once the restart has begun (its stop removed the routing), or at
  // once if it is too quick to see.
  (void)waitUntil([&] { return !routing_.installed() || routing_.setups().size() > setupsBefore; }, 5s);
  ASSERT_TRUE(gate_->Close().has_value());
  restart.join();
  EXPECT_EQ(service_->GetStatus(), kStatusStopped);
  EXPECT_FALSE(routing_.installed());
}

// With no core running, Close still removes whatever routing is there.
TEST_F(CoreGateTest, CloseWithoutACoreRemovesTheRouting) {
  ASSERT_TRUE(routing_.SetupRouting("tproxy", "tproxy", "").has_value());
  ASSERT_TRUE(gate_->Close().has_value());
  EXPECT_FALSE(routing_.installed());
}

}  // namespace
}  // namespace qm::core
