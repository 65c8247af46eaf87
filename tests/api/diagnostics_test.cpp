/*
 * Drives the diagnostics routes over HTTP through ApiFixture: the list of checks at
 * /api/v1/diagnostics and the gzip tar bundle at /api/v1/diagnostics/bundle. DiagnosticsApi signs
 * in for each test. It offers Checks, which unwraps the data array, and Find, which picks one
 * check by name. DiagnosticsBundle adds a subscription and log paths through Configure, then in
 * SetUp seeds the core file, the saved application file and both logs with known credentials. Its
 * tests download and unpack the bundle, look for each expected entry and search every entry for
 * those credentials.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "api/api_fixture.h"
#include "api/diagnostics_bundle.h"
#include "files/archive_helpers.h"

namespace qm::testing {
namespace {

// The secrets the seeded configurations hold; none may reach a bundle.
constexpr char kSubscriptionUrl[] = "https://sub.example.com/api/v1/client/subscribe?token=subtoken123";
constexpr char kTrojanPassword[] = "trojan-password-1";
constexpr char kUuid[] = "6f3c2a1e-9d7b-4c1a-8e2f-0a1b2c3d4e5f";
constexpr char kPrivateKey[] = "wg-private-key-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr char kPreSharedKey[] = "wg-psk-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";
constexpr char kAuthString[] = "hysteria-auth-xyz";
constexpr char kProviderUrl[] = "https://provider.example.net/list?key=providertoken";
constexpr char kWebhookSecret[] = "webhook-secret-77";
constexpr char kShadowsocksPassword[] = "ss-password-2";
// Every string searched for in each bundle entry. kCoreSecret is the controller secret that SetUp
// also writes into the core file and the core log.
const std::vector<std::string> kSeededSecrets = {kCoreSecret,    kSubscriptionUrl,    kTrojanPassword, kUuid,
                                                 kPrivateKey,    kPreSharedKey,       kAuthString,     kProviderUrl,
                                                 kWebhookSecret, kShadowsocksPassword};

// The names in the order the route must answer them. The first test compares them position by
// position, and the bundle's diagnostics.json must hold the same count.
const std::vector<std::string> kCheckNames = {
    "kernel_features", "forwarding",        "rp_filter", "src_valid_mark", "fw4",
    "routing_tables",  "foreign_diversion", "dns_port",  "core_version",   "config_test",
    "memory",          "disk_space",        "clock",     "controller"};

class DiagnosticsApi : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    token_ = SignIn();
  }

  // Returns the data array, or an empty json when the call itself fails, after recording a
  // non-fatal failure.
  nlohmann::json Checks() {
    auto r = Call("GET", "/api/v1/diagnostics", token_);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    return Json(*r)["data"];
  }

  // Linear search by name. A missing check records a non-fatal failure and returns a null json
  // instead of stopping the test.
  static nlohmann::json Find(const nlohmann::json& checks, const std::string& name) {
    for (const auto& c : checks) {
      if (c["name"] == name) return c;
    }
    ADD_FAILURE() << "no check " << name;
    return {};
  }

  std::string token_;
};

TEST_F(DiagnosticsApi, AnswersEveryCheckInOrderWithItsFourFields) {
  auto checks = Checks();
  ASSERT_TRUE(checks.is_array());
  ASSERT_EQ(checks.size(), kCheckNames.size());
  for (size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(kCheckNames[i]);
    const auto& c = checks[i];
    EXPECT_EQ(c["name"], kCheckNames[i]);
    // The only three statuses a check may report.
    const std::set<std::string> statuses = {"ok", "warn", "fail"};
    EXPECT_TRUE(statuses.contains(c["status"].get<std::string>())) << c.dump();
    EXPECT_TRUE(c["detail"].is_string());
    EXPECT_TRUE(c["hint"].is_string());
  }
  auto raw = Call("GET", "/api/v1/diagnostics", token_);
  ASSERT_TRUE(raw);
  // Comparing the raw text pins the key order. data wraps the array, and each object starts with
  // name and then status, which a comparison of parsed json would not see.
  EXPECT_TRUE(raw->body.starts_with(R"({"data":[{"name":"kernel_features","status":)")) << raw->body;
}

TEST_F(DiagnosticsApi, BothRoutesNeedTheToken) {
  // Both routes answer 401 when the token is empty.
  for (const char* path : {"/api/v1/diagnostics", "/api/v1/diagnostics/bundle"}) {
    SCOPED_TRACE(path);
    auto r = Call("GET", path, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
}

TEST_F(DiagnosticsApi, CoreChecksFollowTheCore) {
  // With the core stopped, the version and configuration checks still pass by running the core
  // program, and the version detail carries its test-double marker. The controller check warns
  // with a fixed text.
  auto stopped = Checks();
  EXPECT_EQ(Find(stopped, "core_version")["status"], "ok");
  EXPECT_NE(Find(stopped, "core_version")["detail"].get<std::string>().find("test-double"), std::string::npos);
  EXPECT_EQ(Find(stopped, "config_test")["status"], "ok");
  EXPECT_EQ(Find(stopped, "controller")["status"], "warn");
  EXPECT_EQ(Find(stopped, "controller")["detail"], "the core is not running");

  // After gate_->Start, the controller and our routing tables are reported ok.
  ASSERT_TRUE(gate_->Start().has_value());
  auto running = Checks();
  EXPECT_EQ(Find(running, "controller")["status"], "ok") << Find(running, "controller").dump();
  EXPECT_EQ(Find(running, "routing_tables")["status"], "ok") << Find(running, "routing_tables").dump();
}

TEST_F(DiagnosticsApi, RefusedConfigurationFailsItsCheck) {
  // Overwrites the active core file with a key the core refuses, so the configuration test fails
  // with a detail and a non-empty hint.
  std::ofstream(dir_.path().string() + "/configs/config.yaml") << "invalid: true\n";
  auto c = Find(Checks(), "config_test");
  EXPECT_EQ(c["status"], "fail");
  EXPECT_NE(c["detail"].get<std::string>().find("configuration test failed"), std::string::npos) << c.dump();
  EXPECT_FALSE(c["hint"].get<std::string>().empty());
}

TEST_F(DiagnosticsApi, UnreadableFirewallWarnsInsteadOfFailing) {
  // A failure from inspector_ turns each of the three firewall-based checks into a warning, not a
  // failure.
  inspector_.FailWith("operation not permitted");
  auto checks = Checks();
  for (const char* name : {"fw4", "routing_tables", "foreign_diversion"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Find(checks, name)["status"], "warn");
  }
}

class DiagnosticsBundle : public DiagnosticsApi {
 protected:
  // Adds a subscription whose URL carries a token, and moves both logs into the test folder so
  // SetUp can seed them there.
  void Configure(config::Config& config) override {
    config.Subscriptions.push_back({"main", kSubscriptionUrl, "main.yaml", 720, true});
    config.Mihomo.LogFile = dir_.path().string() + "/core.log";
    config.Logging.File = dir_.path().string() + "/app.log";
  }

  void SetUp() override {
    DiagnosticsApi::SetUp();
    // The core's configuration with every kind of credential a proxy or a
    // provider carries; the controller keeps the fixture's secret.
    std::ofstream(dir_.path().string() + "/configs/config.yaml")
        << "external-controller: 127.0.0.1:" << controllerPort_ << "\nsecret: " << kCoreSecret << "\n"
        << "proxies:\n"
        << "  - {name: a, type: trojan, server: a.example, port: 443, password: " << kTrojanPassword << "}\n"
        << "  - {name: b, type: vless, server: b.example, port: 443, uuid: " << kUuid << "}\n"
        << "  - name: c\n    type: wireguard\n    server: c.example\n    port: 51820\n"
        << "    private-key: " << kPrivateKey << "\n    pre-shared-key: " << kPreSharedKey << "\n"
        << "  - {name: d, type: hysteria, server: d.example, port: 443, auth-str: " << kAuthString << "}\n"
        << "  - {name: e, type: ss, server: e.example, port: 8388, cipher: aes-128-gcm, password: "
        << kShadowsocksPassword << "}\n"
        << "proxy-providers:\n  p:\n    type: http\n    url: \"" << kProviderUrl << "\"\n    path: ./p.yaml\n"
        << "rules:\n  - MATCH,DIRECT\n";
    // A key some setups add to the application file, and secrets that
    // slipped into the logs.
    ASSERT_TRUE(config::Save(*store_->Snapshot(), store_->Path()).has_value());
    // Appended after Save, so the extra key sits only in the file on disk and not in the store's
    // snapshot.
    std::ofstream(store_->Path(), std::ios::app) << "metrics:\n  webhook_secret: " << kWebhookSecret << "\n";
    // The controller secret written into a core log line, which the bundle must mask.
    std::ofstream(dir_.path().string() + "/core.log") << "level=info msg=\"secret " << kCoreSecret << "\"\n";
    // The subscription URL with its token, written into the application log.
    std::ofstream(dir_.path().string() + "/app.log") << "[INFO] fetched " << kSubscriptionUrl << "\n";
    // The third argument is the raw ruleset text. The bundle test later expects it in
    // kernel/nftables.txt.
    inspector_.Set({{"inet", "quillmarsh_tproxy", {}, 0}}, {}, "table inet quillmarsh_tproxy\n");
  }

  // Fetches the bundle and checks its gzip type and the attachment name prefix. It then writes the
  // body to a file and unpacks it with ReadTarGz. A failed call yields no entries.
  std::vector<ReadEntry> Bundle() {
    auto r = Call("GET", "/api/v1/diagnostics/bundle", token_);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->Header("Content-Type"), "application/gzip");
    EXPECT_TRUE(
        r->Header("Content-Disposition").value_or("").starts_with("attachment; filename=quillmarsh-diagnostics-"));
    const std::string path = dir_.path().string() + "/bundle.tar.gz";
    std::ofstream(path, std::ios::binary) << r->body;
    return ReadTarGz(path);
  }
};

TEST_F(DiagnosticsBundle, HoldsEveryPartAndNoSecret) {
  auto entries = Bundle();
  std::map<std::string, std::string> byName;
  // Keyed by entry name, so a missing entry reads back as an empty string.
  for (const auto& e : entries) byName[e.name] = e.data;
  for (const char* name : {"diagnostics.json", "logs/quillmarsh.log", "logs/core.log", "kernel/nftables.txt",
                           "kernel/ip-rules.txt", "config/app.yaml", "config/core.yaml"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(byName.contains(name));
  }
  // diagnostics.json holds one entry per check.
  EXPECT_EQ(nlohmann::json::parse(byName["diagnostics.json"]).size(), kCheckNames.size());
  EXPECT_NE(byName["kernel/nftables.txt"].find("quillmarsh_tproxy"), std::string::npos);
  // The masked files still say what they configure.
  EXPECT_NE(byName["config/core.yaml"].find("trojan"), std::string::npos);
  EXPECT_NE(byName["config/core.yaml"].find(std::string(api::kMaskedText)), std::string::npos);
  EXPECT_NE(byName["config/app.yaml"].find("working_dir"), std::string::npos);
  EXPECT_NE(byName["logs/core.log"].find("msg="), std::string::npos);
  // The hash the sign-in set replaced the seeded one.
  const std::string hash = store_->Snapshot()->API.PasswordHash;
  ASSERT_FALSE(hash.empty());
  auto secrets = kSeededSecrets;
  secrets.push_back(hash);
  // Takes the text after the last '$'. If a hash held no '$', rfind would return npos, npos + 1
  // would wrap to 0, and the whole hash would be pushed a second time.
  secrets.push_back(hash.substr(hash.rfind('$') + 1));  // the digest alone
  for (const auto& e : entries) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(e.data.find(secret), std::string::npos) << e.name << " holds " << secret;
    }
  }
}

TEST_F(DiagnosticsBundle, ConfigurationThatIsNotYamlIsLeftOut) {
  // The flow sequence is never closed, so the file is not valid YAML, and the secret sits inside
  // it.
  std::ofstream(dir_.path().string() + "/configs/config.yaml") << "secret: [" << kCoreSecret << "\n";
  auto entries = Bundle();
  bool noted = false;
  for (const auto& e : entries) {
    EXPECT_NE(e.name, "config/core.yaml");
    // In place of the file, the bundle holds a .error entry whose text names the YAML problem.
    // noted records that it was found.
    if (e.name == "config/core.yaml.error") noted = e.data.find("not valid YAML") != std::string::npos;
    // No entry may carry the secret, the .error note included.
    EXPECT_EQ(e.data.find(kCoreSecret), std::string::npos) << e.name;
  }
  EXPECT_TRUE(noted);
}

}  // namespace
}  // namespace qm::testing
