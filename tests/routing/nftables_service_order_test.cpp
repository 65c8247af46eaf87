/*
 * Drives NftablesService with fake TUN, TPROXY and REDIRECT services that append a line to one
 * shared call list and return results the test sets. Each check compares that list with the
 * expected sequence: the connection-less clean-ups every set-up starts with, then the set-ups the
 * mode pair selects. Only RefusedFlushEndsTheSetup queues real objects, and it runs inside a
 * network namespace of its own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "netns.h"
#include "routing/constants.h"
#include "routing/nftables_service.h"

// The orchestrator against mode services that only record their calls: which
// services run for each mode pair, in which order, with which connection, and
// how failures end the set-up. Nothing reaches the kernel: the fakes queue
// nothing, and an empty batch is never sent.
namespace qm::routing {
namespace {

using Calls = std::vector<std::string>;

// "none" marks a clean-up called without a connection, as at the start of a set-up; "conn" one
// that was given a connection.
std::string connText(const nft::Connection* conn) { return conn ? "conn" : "none"; }

class FakeTun : public TUNService {
 public:
  explicit FakeTun(Calls& calls)
      : TUNService(kDefaultTunDevice, kTunTableId, kTunMark), calls_(calls) {}
  Result<> Setup(nft::Connection&, const std::string& tcp, const std::string& udp,
                 const std::string& device) override {
    calls_.push_back("tun.Setup " + tcp + "/" + udp + "/" + device);
    // The default Result<> counts as success; the failure test sets an error here and then
    // restores the default.
    return setupResult;
  }
  Result<> Cleanup(nft::Connection* conn) override {
    calls_.push_back("tun.Cleanup " + connText(conn));
    return cleanupResult;
  }
  Result<> setupResult;
  Result<> cleanupResult;

 private:
  Calls& calls_;
};

class FakeTproxy : public TProxyService {
 public:
  explicit FakeTproxy(Calls& calls)
      : TProxyService(kTproxyMark, kMihomoMark, kTproxyPort, kTproxyRouteTable, kTproxyRulePref,
                      kTproxyFwMask),
        calls_(calls) {}
  Result<> Setup(nft::Connection& conn, const std::string& tcp, const std::string& udp) override {
    calls_.push_back("tproxy.Setup " + tcp + "/" + udp);
    // Lets a test put real objects into the connection, so the orchestrator's flush after this
    // call has something to send.
    if (queue) queue(conn);
    return setupResult;
  }
  Result<> Cleanup(nft::Connection* conn) override {
    calls_.push_back("tproxy.Cleanup " + connText(conn));
    return cleanupResult;
  }
  // Recorded too, so the tests can see that it runs right after the TPROXY set-up and not after a
  // failed one.
  Result<> addPolicyRouting() override {
    calls_.push_back("tproxy.addPolicyRouting");
    return policyResult;
  }
  std::function<void(nft::Connection&)> queue;  // what Setup queues, if anything
  Result<> setupResult;
  Result<> cleanupResult;
  Result<> policyResult;

 private:
  Calls& calls_;
};

class FakeRedirect : public RedirectService {
 public:
  explicit FakeRedirect(Calls& calls)
      : RedirectService(kRedirectPort, kMihomoMark), calls_(calls) {}
  Result<> Setup(nft::Connection&) override {
    calls_.push_back("redirect.Setup");
    return setupResult;
  }
  Result<> Cleanup(nft::Connection* conn) override {
    calls_.push_back("redirect.Cleanup " + connText(conn));
    return cleanupResult;
  }
  Result<> setupResult;
  Result<> cleanupResult;

 private:
  Calls& calls_;
};

class NftablesServiceOrderTest : public ::testing::Test {
 protected:
  // What every set-up starts with: each service's clean-up, without a connection.
  static Calls withCleanups(const Calls& rest) {
    Calls calls = {"tun.Cleanup none", "tproxy.Cleanup none", "redirect.Cleanup none"};
    calls.insert(calls.end(), rest.begin(), rest.end());
    return calls;
  }

  // Declared before the fakes and service_ last: members are built in declaration order, so each
  // fake gets a built list and the orchestrator built fakes.
  Calls calls_;
  FakeTun tun_{calls_};
  FakeTproxy tproxy_{calls_};
  FakeRedirect redirect_{calls_};
  NftablesService service_{tun_, tproxy_, redirect_};
};

TEST_F(NftablesServiceOrderTest, EachPairSetsUpItsServicesInOrder) {
  struct Case {
    std::string tcp, udp;
    Calls setups;
  };
  // TPROXY is set up first with its policy routing straight after, then TUN, then REDIRECT.
  // REDIRECT covers TCP only, so redirect/redirect sets up one service and disable/redirect none;
  // the device reaches only TUN.
  const Case cases[] = {
      {"tproxy", "tproxy", {"tproxy.Setup tproxy/tproxy", "tproxy.addPolicyRouting"}},
      {"tproxy",
       "tun",
       {"tproxy.Setup tproxy/tun", "tproxy.addPolicyRouting", "tun.Setup tproxy/tun/utun"}},
      {"tproxy", "disable", {"tproxy.Setup tproxy/disable", "tproxy.addPolicyRouting"}},
      {"tun",
       "tproxy",
       {"tproxy.Setup tun/tproxy", "tproxy.addPolicyRouting", "tun.Setup tun/tproxy/utun"}},
      {"tun", "tun", {"tun.Setup tun/tun/utun"}},
      {"tun", "disable", {"tun.Setup tun/disable/utun"}},
      {"redirect",
       "tproxy",
       {"tproxy.Setup redirect/tproxy", "tproxy.addPolicyRouting", "redirect.Setup"}},
      {"redirect", "tun", {"tun.Setup redirect/tun/utun", "redirect.Setup"}},
      {"redirect", "disable", {"redirect.Setup"}},
      {"redirect", "redirect", {"redirect.Setup"}},  // UDP is not redirected
      {"disable", "tproxy", {"tproxy.Setup disable/tproxy", "tproxy.addPolicyRouting"}},
      {"disable", "tun", {"tun.Setup disable/tun/utun"}},
      {"disable", "redirect", {}},
      {"", "", {}},
      {"TPROXY", "Tun", {}},  // mode texts compare exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tcp + "/" + c.udp);
    // Cleared per case, so each comparison sees one set-up only.
    calls_.clear();
    auto setup = service_.SetupRouting(c.tcp, c.udp, "utun");
    ASSERT_TRUE(setup.has_value()) << setup.error().Text();
    EXPECT_EQ(calls_, withCleanups(c.setups));
  }
}

// A failing service ends the set-up at once; services set up before it stay.
TEST_F(NftablesServiceOrderTest, FailureEndsTheSetupWithItsContext) {
  struct Case {
    std::string tcp, udp;
    Result<>* failing;
    std::string error;
    Calls setups;
  };
  // A failing TPROXY set-up stops before its policy routing; with an empty device, TUN's line ends
  // in a bare slash.
  const Case cases[] = {
      {"tproxy",
       "tun",
       &tproxy_.setupResult,
       "failed to setup TPROXY: boom",
       {"tproxy.Setup tproxy/tun"}},
      {"tun",
       "tproxy",
       &tun_.setupResult,
       "failed to setup TUN: boom",
       {"tproxy.Setup tun/tproxy", "tproxy.addPolicyRouting", "tun.Setup tun/tproxy/"}},
      {"redirect",
       "tproxy",
       &redirect_.setupResult,
       "failed to setup REDIRECT: boom",
       {"tproxy.Setup redirect/tproxy", "tproxy.addPolicyRouting", "redirect.Setup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    calls_.clear();
    *c.failing = Fail("boom");
    auto setup = service_.SetupRouting(c.tcp, c.udp, "");
    *c.failing = {};
    ASSERT_FALSE(setup.has_value());
    EXPECT_EQ(setup.error().Text(), c.error);
    EXPECT_EQ(calls_, withCleanups(c.setups));
  }
}

// Neither the policy routing step nor the services' clean-ups can fail the
// orchestrator's calls.
TEST_F(NftablesServiceOrderTest, IgnoresPolicyRoutingAndCleanupFailures) {
  // Every clean-up and the policy routing fail, yet both calls below must still report success.
  tproxy_.policyResult = Fail("no lo");
  tun_.cleanupResult = Fail("tun cleanup");
  tproxy_.cleanupResult = Fail("tproxy cleanup");
  redirect_.cleanupResult = Fail("redirect cleanup");
  auto setup = service_.SetupRouting("tproxy", "tproxy", "");
  EXPECT_TRUE(setup.has_value()) << setup.error().Text();
  EXPECT_TRUE(service_.CleanupAllRouting().has_value());
}

// The clean-up on stop hands every service a connection, in the same order.
TEST_F(NftablesServiceOrderTest, CleanupGivesEachServiceAConnection) {
  // The full and the TUN clean-up both give each of the three services a connection, in the same
  // order as the set-up's clean-ups.
  const Calls expected = {"tun.Cleanup conn", "tproxy.Cleanup conn", "redirect.Cleanup conn"};
  ASSERT_TRUE(service_.CleanupAllRouting().has_value());
  EXPECT_EQ(calls_, expected);
  calls_.clear();
  ASSERT_TRUE(service_.CleanupTUNRouting().has_value());
  EXPECT_EQ(calls_, expected);
}

// A batch the kernel refuses ends the set-up before the policy routing, and
// the error names the refused object.
TEST_F(NftablesServiceOrderTest, RefusedFlushEndsTheSetup) {
  // This flush really reaches the kernel, so it runs in a fresh namespace; QM_REQUIRE fails under
  // CI and skips elsewhere when that cannot be had.
  test_support::ScopedNetns netns;
  QM_REQUIRE(netns.ok(), "needs a network namespace of its own: " + netns.error());
  tproxy_.queue = [](nft::Connection& conn) {
    // A chain in a table that does not exist, which the kernel refuses with ENOENT.
    conn.AddChain({nft::Family::kInet, "quillmarsh_missing", "c", "filter", nft::Hook::kInput, 0});
  };
  auto setup = service_.SetupRouting("tproxy", "tproxy", "");
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error().Text(),
            "failed to flush nftables: failed to add chain quillmarsh_missing/c: No such file or "
            "directory");
  // Only the TPROXY set-up ran: the refused flush came before addPolicyRouting.
  EXPECT_EQ(calls_, withCleanups({"tproxy.Setup tproxy/tproxy"}));
}

}  // namespace
}  // namespace qm::routing
