#pragma once

// A fixture for tests that install routing: each test runs in a fresh network
// namespace of its own, with lo up, and talks to the kernel there.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "netns.h"
#include "routing/constants.h"
#include "routing/nftables_service.h"

namespace qm::routing::test_support {

// The routing services as the daemon builds them, with the fixed parameters
// and one socket pool shared by every connection.
struct RoutingServices {
  nft::SocketPool pool;
  TProxyService tproxy{kTproxyMark,     kMihomoMark,   kTproxyPort, kTproxyRouteTable,
                       kTproxyRulePref, kTproxyFwMask, &pool};
  TUNService tun{kDefaultTunDevice, kTunTableId, kTunMark, &pool};
  RedirectService redirect{kRedirectPort, kMihomoMark, &pool};
  NftablesService service{tun, tproxy, redirect, &pool};
};

class RoutingKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netns_ = std::make_unique<ScopedNetns>();
    QM_REQUIRE(netns_->ok(), "needs a network namespace of its own: " + netns_->error());
    QM_REQUIRE(RunCommand("nft --version").status == 0, "needs the nft tool");
    auto lo = RunCommand("ip link set lo up");
    QM_REQUIRE(lo.status == 0, "needs to bring lo up: " + lo.output);
  }
  void TearDown() override { netns_.reset(); }

  nlohmann::json Ruleset() {
    auto listed = RunCommand("nft -j list ruleset");
    EXPECT_EQ(listed.status, 0) << listed.output;
    auto json = nlohmann::json::parse(listed.output, nullptr, false);
    if (json.is_discarded() || !json.contains("nftables")) return nlohmann::json::array();
    return json["nftables"];
  }

  // Objects of one kind ("table", "set", "chain", "rule"), of one table when
  // it is named (tables by their own name).
  std::vector<nlohmann::json> Objects(const std::string& kind, std::string_view table = "") {
    std::vector<nlohmann::json> out;
    for (const auto& item : Ruleset()) {
      if (!item.contains(kind)) continue;
      const auto& object = item[kind];
      if (!table.empty() && object[kind == "table" ? "name" : "table"] != table) continue;
      out.push_back(object);
    }
    return out;
  }

  std::vector<std::string> TableNames() {
    std::vector<std::string> out;
    for (const auto& table : Objects("table")) out.push_back(table["name"]);
    return out;
  }

  // The expressions of each rule of a chain, in chain order.
  std::vector<nlohmann::json> Rules(std::string_view chain, std::string_view table = "") {
    std::vector<nlohmann::json> out;
    for (const auto& rule : Objects("rule", table)) {
      if (rule["chain"] == chain) out.push_back(rule["expr"]);
    }
    return out;
  }

  // A TUN device as `ip tuntap` makes it, up but without carrier: enough for
  // routes to name it.
  void AddTunDevice(const std::string& name) {
    auto added = RunCommand("ip tuntap add dev " + name + " mode tun && ip link set " + name + " up");
    ASSERT_EQ(added.status, 0) << added.output;
  }

  // Lines of `ip -4 rule` that send packets to the TUN table, and the routes of that table.
  std::vector<std::string> TunPolicyRules() {
    auto listed = RunCommand("ip -4 rule");
    EXPECT_EQ(listed.status, 0) << listed.output;
    return linesWith(listed.output, "lookup 200");
  }

  // In detail, so that the type, the protocol and the scope show.
  std::vector<std::string> Table200Routes() { return TableRoutes(4, 200, "-d "); }

  // Lines of `ip -4 rule` / `ip -6 rule` that send packets to table 80.
  std::vector<std::string> PolicyRules(int family) {
    auto listed = RunCommand(std::string("ip -") + (family == 6 ? "6" : "4") + " rule");
    EXPECT_EQ(listed.status, 0) << listed.output;
    return linesWith(listed.output, "lookup 80");
  }

  std::vector<std::string> Table80Routes(int family) { return TableRoutes(family, 80); }

  std::vector<std::string> TableRoutes(int family, int table, const std::string& options = "") {
    auto listed = RunCommand("ip " + options + (family == 6 ? "-6" : "-4") + " route show table " +
                             std::to_string(table));
    // A table that never held a route does not exist at all.
    if (listed.output.find("FIB table does not exist") != std::string::npos) return {};
    EXPECT_EQ(listed.status, 0) << listed.output;
    return linesWith(listed.output, "");
  }

  static std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (!line.empty() && line.find(needle) != std::string::npos) out.push_back(line);
      start = end + 1;
    }
    return out;
  }

  std::unique_ptr<ScopedNetns> netns_;
};

}  // namespace qm::routing::test_support
