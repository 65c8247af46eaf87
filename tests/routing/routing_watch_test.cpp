/*
 * These tests check the routing watch, which puts back pieces of the installed routing when
 * something else removes them. Each fixture test works in a namespace of its own and sets the
 * routing up through the service. It then removes pieces with nft or ip, and compares the kernel's
 * listing with a snapshot taken before. Log lines are read back from a file in a temporary
 * directory. The watch limits are shortened so the settle waits stay short, while the budget and
 * its window match the ones asserted in the log.
 */
#include "routing/routing_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.h"
#include "common/log.h"
#include "routing/footprint.h"
#include "routing_kernel.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qm::routing {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// Limits short enough for a test, with the budget of the real watch.
constexpr WatchLimits kTestLimits{.settle = 20ms, .maxSettle = 200ms, .restoreBudget = 5, .window = 60s};

using qm::testing::Eventually;

// A piece counts as missing when its current count is below the expected one. The count is shown
// as "(n of m)" only when more than one was expected. A piece whose parent is itself missing is
// not listed.
TEST(Footprint, MissingPiecesNamesWhatWentOnce) {
  const Footprint expected = {
      {"table inet t", 1, {}},
      {"rules of chain inet t pre", 12, "table inet t"},
      {"IPv4 ip rule to table 80", 1, {}},
      {"IPv4 routes of table 80", 2, {}},
  };
  struct Case {
    const char* name;
    Footprint current;
    std::vector<std::string> missing;
  };
  // In the last case nothing is listed, so every count is zero: the chain is left out because its
  // table is missing, and the routes show "(0 of 2)".
  const Case cases[] = {
      {"all there", expected, {}},
      {"more than before is fine",
       {{"table inet t", 1, {}}, {"rules of chain inet t pre", 13, "table inet t"},
        {"IPv4 ip rule to table 80", 2, {}}, {"IPv4 routes of table 80", 2, {}}},
       {}},
      {"a table named once, not its chains",
       {{"table inet t", 0, {}}, {"IPv4 ip rule to table 80", 1, {}}, {"IPv4 routes of table 80", 2, {}}},
       {"table inet t"}},
      {"flushed chain with counts",
       {{"table inet t", 1, {}}, {"rules of chain inet t pre", 0, "table inet t"},
        {"IPv4 ip rule to table 80", 1, {}}, {"IPv4 routes of table 80", 1, {}}},
       {"rules of chain inet t pre (0 of 12)", "IPv4 routes of table 80 (1 of 2)"}},
      {"a piece not listed counts as none", {}, {"table inet t", "IPv4 ip rule to table 80", "IPv4 routes of table 80 (0 of 2)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MissingPieces(expected, c.current), c.missing);
  }
}

// The routing of each mode, installed in a namespace of the test's own, and
// what something else does to it.
class RoutingWatchTest : public RoutingKernelTest {
 protected:
  // The TUN modes route into a device, so "Meta" must exist before any set-up.
  void SetUp() override {
    RoutingKernelTest::SetUp();
    // A skipped or failed base set-up leaves no namespace, so nothing more may be added.
    if (IsSkipped() || HasFatalFailure()) return;
    AddTunDevice("Meta");
    ASSERT_FALSE(log_.path().empty());
    // Logging goes to a file at info level so that the Warn and Error lines of the watch can be
    // found.
    ASSERT_TRUE(logger::Init("info", logFile()).has_value());
    routing_.service.SetWatchLimits(kTestLimits);
  }
  void TearDown() override {
    (void)routing_.service.CleanupAllRouting();
    // Logging is reset here so the next test's Init can open its own file.
    logger::ResetForTesting();
    RoutingKernelTest::TearDown();
  }

  std::string logFile() const { return (log_.path() / "server.log").string(); }
  std::string logText() const { return ReadFile(logFile()).value_or(""); }

  // Everything of ours the kernel shows, without counters' values.
  std::string Installed() {
    // The -s flag leaves out stateful values such as counters, which keep changing and would make
    // two listings differ.
    std::string all = RunCommand("nft -s list ruleset").output;
    for (const char* command : {"ip -4 rule", "ip -6 rule", "ip -4 route show table 80",
                                "ip -6 route show table 80", "ip -4 route show table 200"}) {
      all += RunCommand(command).output;
    }
    return all;
  }

  void Setup(const std::string& tcp, const std::string& udp) {
    auto set = routing_.service.SetupRouting(tcp, udp, "");
    ASSERT_TRUE(set.has_value()) << set.error().Text();
    // Every test starts from an installed state, and the watch observes only that state.
    ASSERT_EQ(routing_.service.Health(), RoutingHealth::kInstalled);
  }

  RoutingServices routing_;
  qm::testing::TempDir log_;
};

TEST_F(RoutingWatchTest, PutsBackWhatSomethingElseRemoves) {
  struct Case {
    const char* tcp;
    const char* udp;
    const char* command;
    const char* named;  // in the Warn line
  };
  const Case cases[] = {
      {"tproxy", "tproxy", "nft delete table inet quillmarsh_tproxy", "table inet quillmarsh_tproxy"},
      {"tproxy", "tproxy", "nft flush ruleset", "table inet quillmarsh_tproxy"},
      {"tproxy", "tproxy", "nft flush chain inet quillmarsh_tproxy mangle_prerouting",
       "rules of chain inet quillmarsh_tproxy mangle_prerouting (0 of"},
      {"tproxy", "tproxy", "ip -4 rule del pref 1024", "IPv4 ip rule to table 80"},
      {"tproxy", "tproxy", "ip -6 rule del pref 1024", "IPv6 ip rule to table 80"},
      {"tproxy", "tproxy", "ip -4 route flush table 80", "IPv4 routes of table 80"},
      {"tproxy", "tproxy", "ip -6 route flush table 80", "IPv6 routes of table 80"},
      {"tun", "tun", "nft flush ruleset", "table ip quillmarsh_tun"},
      {"tun", "tun", "ip -4 rule del pref 100", "IPv4 ip rule to table 200"},
      {"tun", "tun", "ip -4 route flush table 200", "IPv4 routes of table 200"},
      {"redirect", "disable", "nft delete table inet quillmarsh_redirect",
       "table inet quillmarsh_redirect"},
      {"redirect", "tun", "nft flush ruleset", "table inet quillmarsh_redirect"},
  };
  // The cases share one fixture, so each Setup replaces the routing of the case before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tcp) + "/" + c.udp + ": " + c.command);
    ASSERT_NO_FATAL_FAILURE(Setup(c.tcp, c.udp));
    // The log is emptied so that the name found below comes from this case, not from an earlier
    // one.
    ASSERT_EQ(::truncate(logFile().c_str(), 0), 0);
    const std::string before = Installed();
    auto removed = RunCommand(c.command);
    ASSERT_EQ(removed.status, 0) << removed.output;
    // The listing must become equal to the snapshot, which holds only when every removed piece is
    // back.
    EXPECT_TRUE(Eventually([&] { return Installed() == before; })) << Installed();
    EXPECT_TRUE(Eventually([&] { return logText().find(c.named) != std::string::npos; })) << logText();
    // This is read only after the named piece appears, and that same Warn line carries it.
    EXPECT_NE(logText().find("[WARN] Routing: something else removed"), std::string::npos);
    EXPECT_EQ(routing_.service.Health(), RoutingHealth::kInstalled);
  }
}

// OpenWrt's `fw4 reload` replaces fw4's table in one transaction, our seven
// rules at the heads of its chains included: they come back, above fw4's own.
TEST_F(RoutingWatchTest, Fw4ReloadGetsOurRulesBack) {
  const std::string fw4 =
      "table inet fw4 {\n"
      "  chain forward { type filter hook forward priority filter; ct state established,related accept; }\n"
      "  chain input { type filter hook input priority filter; iifname lo accept; }\n"
      "  chain srcnat { type nat hook postrouting priority srcnat; oifname wan masquerade; }\n"
      "}\n";
  // The script is kept in the log directory, so it is removed together with the temporary
  // directory.
  const std::string script = (log_.path() / "fw4.nft").string();
  ASSERT_TRUE(WriteFileAtomic(script, fw4, 0600).has_value());
  ASSERT_EQ(RunCommand("nft -f " + script).status, 0);
  ASSERT_NO_FATAL_FAILURE(Setup("tun", "tun"));
  const std::string before = Installed();
  // This rule is one of ours in fw4's srcnat chain, so its presence shows that the seven rules
  // went in.
  ASSERT_NE(before.find("oifname \"Meta\" counter return"), std::string::npos) << before;

  // What fw4 reload does: the table emptied and filled again in one batch.
  ASSERT_TRUE(WriteFileAtomic(script, "flush table inet fw4\n" + fw4, 0600).has_value());
  // The flush and the refill run in one batch, so the watch sees fw4's table only after the
  // refill. Our rules are gone from it at that point.
  auto reloaded = RunCommand("nft -f " + script);
  ASSERT_EQ(reloaded.status, 0) << reloaded.output;
  EXPECT_TRUE(Eventually([&] { return Installed() == before; })) << Installed();
  // All seven of our rules, counted over fw4's three chains, are reported missing.
  EXPECT_NE(logText().find("our rules in fw4 (0 of 7)"), std::string::npos) << logText();
}

// Our own set-ups and clean-ups are never taken for another's changes.
TEST_F(RoutingWatchTest, OwnChangesAreNotRestored) {
  ASSERT_NO_FATAL_FAILURE(Setup("tproxy", "tproxy"));
  // Changing only the TCP mode replaces the routing, which is the service's own change and must
  // not trigger a restore.
  ASSERT_NO_FATAL_FAILURE(Setup("tun", "tproxy"));
  ASSERT_TRUE(routing_.service.CleanupAllRouting().has_value());
  EXPECT_EQ(routing_.service.Health(), RoutingHealth::kOff);
  // A removal after the clean-up finds nothing to watch.
  (void)RunCommand("nft flush ruleset");
  // The wait is longer than maxSettle (200 ms), so a restore would already be back by now.
  std::this_thread::sleep_for(300ms);  // longer than the watch's settle: nothing may come back
  EXPECT_EQ(RunCommand("nft -s list ruleset").output, "");
  EXPECT_EQ(logText().find("something else removed"), std::string::npos) << logText();
}

// Something that removes the routing again each time it is put back wins
// after the budget: the watch gives up, says so, and the next set-up tries again.
TEST_F(RoutingWatchTest, GivesUpAfterTheBudget) {
  ASSERT_NO_FATAL_FAILURE(Setup("tproxy", "tproxy"));
  // Each deletion waits until the table is back, so each one costs a restore: five in all, well
  // within the 60 s window.
  for (size_t i = 0; i < kTestLimits.restoreBudget; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Eventually([&] { return RunCommand("nft list table inet quillmarsh_tproxy").status == 0; }));
    ASSERT_EQ(RunCommand("nft delete table inet quillmarsh_tproxy").status, 0);
  }
  ASSERT_TRUE(Eventually([&] { return RunCommand("nft list table inet quillmarsh_tproxy").status == 0; }));
  // The sixth removal exceeds the budget of five, so the watch leaves the table deleted.
  ASSERT_EQ(RunCommand("nft delete table inet quillmarsh_tproxy").status, 0);
  EXPECT_TRUE(Eventually([&] { return routing_.service.Health() == RoutingHealth::kLost; }));
  EXPECT_TRUE(Eventually([&] { return logText().find("[ERROR] Routing: something keeps removing our rules (5 restores within 60 s)") != std::string::npos; }))
      << logText();
  EXPECT_NE(RunCommand("nft list table inet quillmarsh_tproxy").status, 0);  // left as it is
  // New bypass lists wait for the next set-up; they neither fail nor install.
  EXPECT_TRUE(routing_.service.SetBypass({{"wg*"}, {}}).has_value());
  EXPECT_NE(RunCommand("nft list table inet quillmarsh_tproxy").status, 0);
  EXPECT_EQ(routing_.service.Health(), RoutingHealth::kLost);

  // The new Setup installs the bypass list given while the state was lost, so the set holds "wg*".
  ASSERT_NO_FATAL_FAILURE(Setup("tproxy", "tproxy"));
  EXPECT_NE(RunCommand("nft list set inet quillmarsh_tproxy bypass_iface").output.find("\"wg*\""),
            std::string::npos);
}

}  // namespace
}  // namespace qm::routing
