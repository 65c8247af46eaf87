/*
 * Exercises the app settings and public-address endpoints of a whole API served on loopback.
 * AppApi signs in once in SetUp and sends that token with every request; `saved()` reloads the
 * configuration file from disk, so most checks cover both the in-memory store and the written
 * file. Tests build PUT bodies from `mihomoBody`, which carries only the core section's first
 * fields, to check that keys a client leaves out are kept. PublicAddressApi points the echo URLs
 * at stub servers on loopback, so each failure of the echo service can be produced on demand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "api/api_fixture.h"
#include "common/log.h"
#include "support/stub_http_server.h"

namespace qm::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The whole body of a save that restarted no core, whichever section changed; tests compare bodies
// byte for byte, so any change of wording in the handler fails them.
constexpr char kLoggingMessage[] =
    R"({"message":"Configuration updated successfully. Restart application to apply logging changes.","success":true})";
// The body of a save that found the core running with AutoRestart on and restarted it.
constexpr char kRestartMessage[] =
    R"({"message":"Configuration updated and mihomo restarted successfully","success":true})";

// Polls until done() holds or the limit passes; false then.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // A steady clock, so a change of the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // done() is checked before the deadline, so a condition that already holds returns true even
  // with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Every request made through Do carries the token from SetUp; unsigned calls go through the
// fixture's Call directly.
class AppApi : public ApiFixture {
 protected:
  void SetUp() override {
    // The fixture's SetUp must come first: it builds auth_, which SignIn uses.
    ApiFixture::SetUp();
    token_ = SignIn();
  }
  void TearDown() override {
    // The logger is reset after the fixture has stopped the server, so a level set by logger::Init
    // in one test does not carry into the next.
    ApiFixture::TearDown();
    logger::ResetForTesting();
  }
  std::optional<HttpResponse> Do(std::string_view method, std::string_view target, std::string_view body = {}) {
    return Call(method, target, token_, body);
  }
  std::optional<HttpResponse> Put(const json& body) { return Do("PUT", "/api/v1/app/config", body.dump()); }
  // Reads the file back from disk, not from the store. On a load failure it records a failure and
  // returns a default Config, so the comparisons that follow fail rather than crash.
  config::Config saved() {
    auto loaded = config::Load(store_->Path());
    EXPECT_TRUE(loaded) << loaded.error().Text();
    return loaded ? *loaded : config::Config{};
  }
  // The mihomo section as the settings page sends it back.
  json mihomoBody(const config::MihomoConfig& m) {
    // Leaves out TestBeforeApply, MemoryLimit, FailOpen and both bypass lists, so a PUT of this
    // body alone shows whether those keys survive.
    return json{{"CorePath", m.CorePath},     {"ConfigPath", m.ConfigPath}, {"WorkingDir", m.WorkingDir},
                {"AutoRestart", m.AutoRestart}, {"AutoStart", m.AutoStart}, {"LogFile", m.LogFile},
                {"APIURL", m.APIURL},         {"APISecret", m.APISecret},
                {"Routing", {{"TCP", m.Routing.TCP}, {"UDP", m.Routing.UDP}, {"TunDevice", m.Routing.TunDevice}}}};
  }
  std::string token_;
};

TEST_F(AppApi, GetConfigShowsTheCoreSectionTheLogLevelAndThePublicAddress) {
  // The paths depend on the temporary folder, so they are taken from the store and spliced in;
  // doubled braces escape fmt's own.
  const config::Config c = store_->Get();
  auto r = Do("GET", "/api/v1/app/config");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, fmt::format(R"({{"logging":{{"level":"info"}},"mihomo":{{"CorePath":"{}","ConfigPath":"{}",)"
                                 R"("WorkingDir":"{}","AutoRestart":true,"AutoStart":false,"TestBeforeApply":true,)"
                                 R"("MemoryLimit":0,"LogFile":"{}","APIURL":"{}","APISecret":"core-secret","Routing":{{"TCP":"disable",)"
                                 R"("UDP":"disable","TunDevice":"Meta","FailOpen":true,)"
                                 R"("BypassInterfaces":["tailscale*","zt*","wg*","docker*"],"BypassCIDRs":[]}}}},)"
                                 R"("public_address":{{"ipv4_url":"http://127.0.0.1:1","ipv6_url":"http://127.0.0.1:1",)"
                                 R"("timeout":5}},"files":{{"upload_limit_mb":64,"restore_limit_mb":512}}}})",
                                 c.Mihomo.CorePath, c.Mihomo.ConfigPath, c.Mihomo.WorkingDir, c.Mihomo.LogFile,
                                 c.Mihomo.APIURL));

  // A file written before the public address keys shows what is used.
  store_->Modify([](config::Config& config) { config.PublicAddress = {}; });
  // With the keys cleared, GET reports the built-in default URLs and a 10-second timeout instead
  // of empty values.
  EXPECT_EQ(Json(*Do("GET", "/api/v1/app/config"))["public_address"],
            json({{"ipv4_url", "https://api-ipv4.ip.sb"}, {"ipv6_url", "https://api-ipv6.ip.sb"}, {"timeout", 10}}));
}

// The running log keeps its level until the server starts again, as the
// answer says.
TEST_F(AppApi, LoggingLevelAloneChangesOnlyTheSavedLevel) {
  // The running level starts at info, so the check below can show that the save did not switch it
  // to debug.
  ASSERT_TRUE(logger::Init("info", ""));
  const config::MihomoConfig before = store_->Get().Mihomo;
  auto r = Put(json{{"logging", {{"level", "debug"}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kLoggingMessage);
  EXPECT_EQ(saved().Logging.Level, "debug");
  // A logging-only save leaves the core section on disk exactly as it was.
  EXPECT_EQ(saved().Mihomo, before);
  EXPECT_EQ(store_->Get().Logging.Level, "debug");
  // Only the saved level changed; the running logger still drops debug messages.
  EXPECT_FALSE(logger::Enabled(logger::Level::kDebug));

  // An empty level changes nothing.
  ASSERT_EQ(Put(json{{"logging", {{"level", ""}}}})->status, 200);
  EXPECT_EQ(saved().Logging.Level, "debug");
}

// A client that knows only the core section's first fields (CorePath to
// Routing.TunDevice) never turns off a key added beside them.
TEST_F(AppApi, ASaveWithoutTheAddedKeysKeepsThem) {
  // The added keys are set away from their defaults, so a save that resets them would be visible.
  store_->Modify([](config::Config& c) {
    c.Mihomo.TestBeforeApply = false;
    c.Mihomo.MemoryLimit = 96;
    c.Mihomo.Routing.FailOpen = false;
    c.PublicAddress = {"https://four.example", "https://six.example", 42};
    c.Files = {3, 700};
  });
  const config::Config before = store_->Get();
  json body = mihomoBody(before.Mihomo);
  // First save: the full known core body together with a logging change.
  ASSERT_EQ(Put(json{{"mihomo", body}, {"logging", {{"level", "warn"}}}})->status, 200);
  // Second save: Routing left out entirely, and public_address given as null, which counts as
  // absent.
  body.erase("Routing");
  ASSERT_EQ(Put(json{{"mihomo", body}, {"public_address", nullptr}})->status, 200);
  // Empty objects for both sections change nothing.
  ASSERT_EQ(Put(json{{"public_address", json::object()}, {"files", json::object()}})->status, 200);
  // Each check runs against the live store and against the file written to disk.
  for (const config::Config& c : {store_->Get(), saved()}) {
    EXPECT_FALSE(c.Mihomo.TestBeforeApply);
    EXPECT_EQ(c.Mihomo.MemoryLimit, 96);
    EXPECT_FALSE(c.Mihomo.Routing.FailOpen);
    EXPECT_EQ(c.PublicAddress, before.PublicAddress);
    EXPECT_EQ(c.Files, before.Files);
  }
}

TEST_F(AppApi, TheAddedKeysChangeWhenGiven) {
  json body = mihomoBody(store_->Get().Mihomo);
  // A lowercase key still reaches TestBeforeApply.
  body["testbeforeapply"] = false;  // keys match without regard to case
  body["MemoryLimit"] = 128;
  body["Routing"]["FailOpen"] = false;
  // A partial public_address changes only the keys it names; ipv6_url is left out and must stay.
  auto r = Put(json{{"mihomo", body},
                    {"public_address", {{"ipv4_url", "https://four.example"}, {"timeout", 30}}},
                    {"files", {{"upload_limit_mb", 16}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  for (const config::Config& c : {store_->Get(), saved()}) {
    EXPECT_FALSE(c.Mihomo.TestBeforeApply);
    EXPECT_EQ(c.Mihomo.MemoryLimit, 128);
    EXPECT_FALSE(c.Mihomo.Routing.FailOpen);
    EXPECT_EQ(c.PublicAddress.IPv4URL, "https://four.example");
    EXPECT_EQ(c.PublicAddress.IPv6URL, "http://127.0.0.1:1");  // left out: kept
    EXPECT_EQ(c.PublicAddress.Timeout, 30);
    EXPECT_EQ(c.Files.UploadLimitMB, 16);
  }
  const json shown = Json(*Do("GET", "/api/v1/app/config"));
  EXPECT_EQ(shown["mihomo"]["TestBeforeApply"], false);
  EXPECT_EQ(shown["mihomo"]["MemoryLimit"], 128);
  EXPECT_EQ(shown["mihomo"]["Routing"]["FailOpen"], false);
  EXPECT_EQ(shown["public_address"]["timeout"], 30);
  // restore_limit_mb was not sent, so it keeps its default of 512.
  EXPECT_EQ(shown["files"], json({{"upload_limit_mb", 16}, {"restore_limit_mb", 512}}));

  // Both back on, and an empty URL stands for the default service.
  body["testbeforeapply"] = true;
  body["MemoryLimit"] = 0;  // no limit
  body["Routing"]["FailOpen"] = true;
  // The empty ipv4_url is accepted, and GET then shows the default URL in its place.
  ASSERT_EQ(Put(json{{"mihomo", body}, {"public_address", {{"ipv4_url", ""}}}})->status, 200);
  EXPECT_TRUE(saved().Mihomo.TestBeforeApply);
  EXPECT_EQ(saved().Mihomo.MemoryLimit, 0);
  EXPECT_TRUE(saved().Mihomo.Routing.FailOpen);
  EXPECT_EQ(Json(*Do("GET", "/api/v1/app/config"))["public_address"]["ipv4_url"], "https://api-ipv4.ip.sb");
}

// A value that cannot be used is refused with its key named, and nothing of
// the request is saved.
TEST_F(AppApi, RefusesUnusableValuesOfTheAddedKeys) {
  struct Case {
    json publicAddress;
    std::string error;
  };
  // Each case names the exact error text, including which key is refused and why.
  const Case cases[] = {
      {{{"ipv4_url", "ftp://four.example"}}, "invalid public_address.ipv4_url: the scheme must be http or https"},
      {{{"ipv6_url", "four.example"}}, "invalid public_address.ipv6_url: not a URL"},
      {{{"ipv4_url", "https://"}}, "invalid public_address.ipv4_url: no host"},
      {{{"ipv4_url", "https://four.example/ip"}},
       "invalid public_address.ipv4_url: give the scheme and host only, without a path"},
      {{{"ipv4_url", "https://four.example\r\nX: y"}}, "invalid public_address.ipv4_url: not a URL"},
      {{{"timeout", 0}}, "invalid public_address.timeout: must be 1 to 120 seconds"},
      {{{"timeout", 121}}, "invalid public_address.timeout: must be 1 to 120 seconds"},
  };
  const config::Config before = store_->Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.publicAddress.dump());
    // A valid logging change rides along with each bad value, so the final check can prove the
    // whole request was dropped.
    auto r = Put(json{{"logging", {{"level", "debug"}}}, {"public_address", c.publicAddress}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(Json(*r), json({{"error", c.error}, {"success", false}}));
  }
  // 0 is below the 1 MiB floor; 4097 is above the 4096 MiB ceiling.
  for (const auto& [files, error] : {std::pair{json{{"upload_limit_mb", 0}}, "files.upload_limit_mb"},
                                     std::pair{json{{"restore_limit_mb", 4097}}, "files.restore_limit_mb"}}) {
    auto r = Put(json{{"logging", {{"level", "debug"}}}, {"files", files}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(Json(*r)["error"], fmt::format("invalid {}: must be 1 to 4096 MiB", error));
  }
  // A memory limit is a whole number of MiB: none (0), or one the core can live in.
  const json bounds = "invalid mihomo.MemoryLimit: must be 0 (none) or 32 to 1048576 MiB";
  // -1, 1 and 31 fall below 32 without being 0; 1048577 is one above the ceiling; 64.5 and "64"
  // fail on type before any range check.
  for (const auto& [limit, error] :
       {std::pair{json(-1), bounds}, std::pair{json(1), bounds}, std::pair{json(31), bounds},
        std::pair{json(1048577), bounds},
        std::pair{json(64.5), json("\"MemoryLimit\" must be an integer within 64 bits, not a number")},
        std::pair{json("64"), json("\"MemoryLimit\" must be an integer within 64 bits, not a string")}}) {
    SCOPED_TRACE(limit.dump());
    json body = mihomoBody(before.Mihomo);
    body["MemoryLimit"] = limit;
    auto refused = Put(json{{"mihomo", body}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(Json(*refused)["error"], error);
  }
  // A wrong type for a boolean is refused too.
  auto r = Put(json{{"mihomo", {{"TestBeforeApply", "no"}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // None of the refused requests changed the store or the saved logging level.
  EXPECT_EQ(store_->Get(), before);
  EXPECT_EQ(saved().Logging.Level, before.Logging.Level);
}

// A core section that would run, write or send something else than meant is
// refused with the field named, and nothing of it is saved.
TEST_F(AppApi, RefusesUnusableCoreSettingsNamingTheField) {
  const config::Config before = store_->Get();
  // Serves two cases: as WorkingDir it is not a folder, and a path below it makes the folder
  // creation fail.
  const std::string aFile = before.Mihomo.CorePath;  // exists, and is no folder
  struct Case {
    std::string key;  // a JSON pointer into the mihomo object
    json value;
    std::string error;
  };
  const Case cases[] = {
      {"/Routing/TCP", "tproxy2", "invalid mihomo.Routing.TCP: use tproxy, tun, redirect or disable"},
      {"/Routing/UDP", "TUN", "invalid mihomo.Routing.UDP: use tproxy, tun, redirect or disable"},
      {"/Routing/TunDevice", "tun/../x", "invalid mihomo.Routing.TunDevice: not an interface name"},
      {"/Routing/TunDevice", "a-much-too-long-name", "invalid mihomo.Routing.TunDevice: not an interface name"},
      {"/CorePath", "/usr/bin/mihomo\n-d /", "invalid mihomo.CorePath: control characters are not allowed"},
      {"/CorePath", std::string("/usr/bin/mi\0homo", 16), "invalid mihomo.CorePath: control characters are not allowed"},
      {"/CorePath", "mihomo", "invalid mihomo.CorePath: must be an absolute path"},
      {"/ConfigPath", "", "invalid mihomo.ConfigPath: must be an absolute path"},
      {"/WorkingDir", "", "invalid mihomo.WorkingDir: must be an absolute path"},
      {"/WorkingDir", "etc/quillmarsh", "invalid mihomo.WorkingDir: must be an absolute path"},
      {"/WorkingDir", aFile, "invalid mihomo.WorkingDir: not a folder"},
      {"/WorkingDir", aFile + "/below", "invalid mihomo.WorkingDir: mkdir " + aFile + ": Not a directory"},
      {"/LogFile", "mihomo.log", "invalid mihomo.LogFile: must be an absolute path"},
      {"/APISecret", "s\r\nX-Injected: 1", "invalid mihomo.APISecret: control characters are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value.dump());
    json body = mihomoBody(before.Mihomo);
    // The JSON pointer replaces just one field, so each case carries a single bad value in an
    // otherwise valid body.
    body[json::json_pointer(c.key)] = c.value;
    // The logging change checks that a refused core section drops the other sections of the same
    // request.
    auto r = Put(json{{"mihomo", body}, {"logging", {{"level", "debug"}}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(Json(*r), json({{"error", c.error}, {"success", false}}));
  }
  EXPECT_EQ(store_->Get(), before);
  EXPECT_EQ(saved().Logging.Level, before.Logging.Level);
}

TEST_F(AppApi, MihomoSectionIsReplacedExceptAutoStart) {
  config::MihomoConfig wanted = store_->Get().Mihomo;
  wanted.CorePath = "/opt/mihomo";
  // AutoStart is set to true in the body but must stay false after the save.
  wanted.AutoStart = true;  // ignored
  json body = mihomoBody(wanted);
  // With Routing left out, the saved routing becomes the default RoutingConfig.
  body.erase("Routing");
  // Keys are matched without regard to case.
  body["corepath"] = body["CorePath"];
  body.erase("CorePath");
  auto r = Put(json{{"mihomo", body}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // No core is running, so the save answers the no-restart message even though the core section
  // changed.
  EXPECT_EQ(r->body, kLoggingMessage);  // the core is not running, so no restart

  for (const config::Config& c : {store_->Get(), saved()}) {
    EXPECT_EQ(c.Mihomo.CorePath, "/opt/mihomo");
    EXPECT_FALSE(c.Mihomo.AutoStart);
    EXPECT_EQ(c.Mihomo.Routing, config::RoutingConfig{});
    EXPECT_EQ(c.Logging.Level, "info");
  }

  // Fields left out become empty; the ones that cannot be empty are refused.
  const json paths = {{"CorePath", "/x"}, {"ConfigPath", "/y/c.yaml"}, {"WorkingDir", wanted.WorkingDir}};
  ASSERT_EQ(Put(json{{"mihomo", paths}})->status, 200);
  config::MihomoConfig expected;
  expected.CorePath = "/x";
  expected.ConfigPath = "/y/c.yaml";
  expected.WorkingDir = wanted.WorkingDir;
  EXPECT_EQ(store_->Get().Mihomo, expected);
  // Without ConfigPath and WorkingDir, the error names ConfigPath.
  auto r2 = Put(json{{"mihomo", {{"CorePath", "/x"}}}});
  EXPECT_EQ(r2->status, 400);
  EXPECT_EQ(Json(*r2)["error"], "invalid mihomo.ConfigPath: must be an absolute path");
}

TEST_F(AppApi, RefusesBodiesOfAnotherShape) {
  const config::Config before = store_->Get();
  // Each body is either not JSON, not an object, or a known key with a value of the wrong type.
  for (const char* body : {"", "not json", "[]", R"({"mihomo":5})", R"({"mihomo":{"AutoRestart":"yes"}})",
                           R"({"mihomo":{"Routing":{"TCP":1}}})", R"({"logging":{"level":3}})"}) {
    SCOPED_TRACE(body);
    auto r = Do("PUT", "/api/v1/app/config", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    const json answer = Json(*r);
    // The refusal holds exactly two keys, success and error.
    EXPECT_EQ(answer.size(), 2u) << r->body;
    EXPECT_EQ(answer["success"], false);
    EXPECT_FALSE(answer["error"].get<std::string>().empty());
  }
  EXPECT_EQ(store_->Get(), before);
}

TEST_F(AppApi, ReportsAFailedSave) {
  // A folder where the file should go.
  std::filesystem::remove(store_->Path());
  // A folder at the configuration path makes the write fail, and the save answers 500.
  ASSERT_TRUE(std::filesystem::create_directory(store_->Path()));
  auto r = Put(json{{"logging", {{"level", "warn"}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(Json(*r)["error"].get<std::string>().starts_with("failed to save config: ")) << r->body;
  EXPECT_EQ(Json(*r)["success"], false);
}

TEST_F(AppApi, RestartsARunningCoreOnlyWhenAsked) {
  // The core is started through the API, so the next saves find it running.
  ASSERT_EQ(Do("POST", "/api/v1/mihomo/start")->status, 200);
  config::MihomoConfig m = store_->Get().Mihomo;

  // With AutoRestart off, a running core is left as it is.
  m.AutoRestart = false;
  auto r = Put(json{{"mihomo", mihomoBody(m)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kLoggingMessage);

  m.AutoRestart = true;
  r = Put(json{{"mihomo", mihomoBody(m)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kRestartMessage);
  EXPECT_EQ(mihomo_->GetStatus(), "running");

  // A core path with nothing there makes the restart fail after the save.
  m.CorePath = dir_.path().string() + "/missing-core";
  r = Put(json{{"mihomo", mihomoBody(m)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(Json(*r)["error"].get<std::string>().starts_with("config updated but failed to restart mihomo: "))
      << r->body;
  // The failed restart does not undo the save: the new path is already on disk.
  EXPECT_EQ(saved().Mihomo.CorePath, m.CorePath);
}

// New bypass lists reach the running routing without a restart of the core,
// which would drop every proxied connection; and a save installs routing
// again that was given up as lost.
TEST_F(AppApi, BypassListsApplyWithoutARestartAndASaveRecoversLostRouting) {
  config::MihomoConfig m = store_->Get().Mihomo;
  m.AutoRestart = true;
  // tproxy routing, so starting the core installs routing once, recorded in setups.
  m.Routing.TCP = "tproxy";
  ASSERT_EQ(Put(json{{"mihomo", mihomoBody(m)}})->status, 200);
  ASSERT_EQ(Do("POST", "/api/v1/mihomo/start")->status, 200);
  const auto core = mihomo_->CorePid();
  ASSERT_TRUE(core);
  ASSERT_EQ(routing_.setups().size(), 1u);

  json body = mihomoBody(m);
  // Only the bypass lists change.
  body["Routing"]["BypassInterfaces"] = {"wg*"};
  body["Routing"]["BypassCIDRs"] = {"10.8.0.0/24"};
  auto r = Put(json{{"mihomo", body}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kLoggingMessage);
  // Same core process: AutoRestart is on, but a change of the bypass lists alone restarted
  // nothing.
  EXPECT_EQ(mihomo_->CorePid(), core);
  // The lists were passed to the installed routing; no second setup happened.
  EXPECT_EQ(routing_.setups().size(), 1u);
  EXPECT_EQ(routing_.bypass(), (routing::Bypass{{"wg*"}, {"10.8.0.0/24"}}));
  EXPECT_EQ(saved().Mihomo.Routing.BypassCIDRs, std::vector<std::string>{"10.8.0.0/24"});

  // The double marks the installed routing as lost, which the status endpoint then reports.
  routing_.lose();
  EXPECT_EQ(Json(*Do("GET", "/api/v1/mihomo/status"))["data"]["routing"], "lost");
  m.AutoRestart = false;
  // Even with AutoRestart off, the save sets the routing up again: a second identical setup, and
  // the same core process.
  r = Put(json{{"mihomo", mihomoBody(m)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(mihomo_->CorePid(), core);
  EXPECT_EQ(routing_.setups(), (std::vector<std::string>{"tproxy/disable/Meta", "tproxy/disable/Meta"}));
  EXPECT_EQ(Json(*Do("GET", "/api/v1/mihomo/status"))["data"]["routing"], "installed");
}

// Once shutdown has closed the gate, neither a settings save nor the core's
// endpoints bring a core back: no core and no routing outlive the server.
TEST_F(AppApi, ASettingsSaveDuringShutdownLeavesNoCore) {
  config::MihomoConfig m = store_->Get().Mihomo;
  m.AutoRestart = true;
  m.Routing.TCP = "tproxy";
  // A running core with tproxy routing installed, so the checks can see both go.
  ASSERT_EQ(Put(json{{"mihomo", mihomoBody(m)}})->status, 200);
  ASSERT_EQ(Do("POST", "/api/v1/mihomo/start")->status, 200);
  ASSERT_TRUE(routing_.installed());

  // Closes the gate as shutdown does; after this the core is stopped and routing is removed.
  ASSERT_TRUE(gate_->Close().has_value());
  // The save finds the core stopped, so it asks for no restart; and a
  // restart asked all the same is refused.
  auto r = Put(json{{"mihomo", mihomoBody(m)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kLoggingMessage);
  // A restart asked for directly is refused with the shutdown error.
  auto restarted = gate_->Restart();
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error().Text(), "server is shutting down");
  EXPECT_EQ(mihomo_->GetStatus(), "stopped");
  EXPECT_FALSE(routing_.installed());
  // The core's own endpoints are refused as well.
  r = Do("POST", "/api/v1/mihomo/start");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(mihomo_->GetStatus(), "stopped");
}

// The same with the save under way while shutdown begins: whichever comes
// first, nothing runs at the end.
TEST_F(AppApi, ASettingsSaveRacingShutdownLeavesNoCore) {
  config::MihomoConfig m = store_->Get().Mihomo;
  m.AutoRestart = true;
  m.Routing.TCP = "tproxy";
  ASSERT_EQ(Put(json{{"mihomo", mihomoBody(m)}})->status, 200);
  ASSERT_EQ(Do("POST", "/api/v1/mihomo/start")->status, 200);
  // The save runs on its own thread, so the gate can close while it is still under way.
  std::thread save([&] { (void)Put(json{{"mihomo", mihomoBody(m)}}); });
  (void)WaitUntil([&] { return !routing_.installed(); }, 5s);
  ASSERT_TRUE(gate_->Close().has_value());
  // Joined before the checks, so the save has fully finished.
  save.join();
  EXPECT_EQ(mihomo_->GetStatus(), "stopped");
  EXPECT_FALSE(routing_.installed());
}

class PublicAddressApi : public AppApi {
 protected:
  // Changes the settings in the store, so the next request uses the new URLs and timeout.
  void pointAt(const std::string& ipv4, const std::string& ipv6, int64_t timeout = 5) {
    store_->Modify([&](config::Config& c) { c.PublicAddress = {ipv4, ipv6, timeout}; });
  }
};

TEST_F(PublicAddressApi, AnswersTheFirstLineOfTheEchoAsIs) {
  // The answer holds only the text before the line break.
  StubHttpServer v4(StubHttpServer::Always(HttpAnswer(200, "203.0.113.5\r\nsecond line\n")));
  // A 502 is not treated as a failure; the first line is answered as it is, leading space and
  // markup included.
  StubHttpServer v6(StubHttpServer::Always(HttpAnswer(502, " <html>Bad gateway \n<body>")));
  pointAt(v4.Url(), v6.Url());
  auto r = Do("GET", "/api/v1/app/ipv4");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"data":{"ip":"203.0.113.5"},"success":true})");
  r = Do("GET", "/api/v1/app/ipv6");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"data":{"ip":" <html>Bad gateway "},"success":true})");
  // The echo request carries a browser-like User-Agent header.
  EXPECT_NE(v4.Heads().at(0).find("\r\nUser-Agent: Mozilla/5.0"), std::string::npos);
}

TEST_F(PublicAddressApi, AnswersTheGeolocationRecord) {
  StubHttpServer v6(StubHttpServer::Always(HttpAnswer(
      200, R"({"ip":"2001:db8::5","country":"Netherlands","country_code":"NL","region":"North Holland",)"
           R"("region_code":"NH","city":"Amsterdam","latitude":52.3759,"longitude":4.8975,)"
           R"("timezone":"Europe/Amsterdam","asn":64501,"organization":"Example","isp":"Example ISP","x":1})")));
  pointAt("http://127.0.0.1:1", v6.Url());
  auto r = Do("GET", "/api/v1/app/geo/ipv6");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            R"({"data":{"ip":"2001:db8::5","country":"Netherlands","country_code":"NL","region":"North Holland",)"
            R"("region_code":"NH","city":"Amsterdam","latitude":52.3759,"longitude":4.8975,)"
            R"("timezone":"Europe/Amsterdam","asn":64501,"organization":"Example","isp":"Example ISP"},"success":true})");
  // The geolocation request asks the stub for the /geoip path.
  EXPECT_TRUE(v6.Heads().at(0).starts_with("GET /geoip HTTP/1.1\r\n"));
}

TEST_F(PublicAddressApi, AnswersEachFailureWithItsText) {
  StubHttpServer notJson(StubHttpServer::Always(HttpAnswer(200, "<html>")));
  // Accepts connections and never answers, so only the configured timeout ends the request.
  StubHttpServer silent([](const std::string&, StubConnection& c) { c.Hang(); });
  struct Case {
    std::string ipv4, ipv6;
    int64_t timeout;
    std::string target;
    int status;
    std::string answer;
  };
  // A port from FreePort with nothing listening on it, so the connection is refused at once.
  const std::string closed = "http://127.0.0.1:" + std::to_string(FreePort());
  const Case cases[] = {
      {closed, closed, 5, "/ipv4", 503, R"({"error":"Failed to get IPv4 address","success":false})"},
      {closed, closed, 5, "/ipv6", 503, R"({"error":"Failed to get IPv6 address","success":false})"},
      {closed, closed, 5, "/geo/ipv4", 503, R"({"error":"Failed to get IPv4 geolocation","success":false})"},
      {closed, closed, 5, "/geo/ipv6", 503, R"({"error":"Failed to get IPv6 geolocation","success":false})"},
      {silent.Url(), closed, 1, "/ipv4", 503, R"({"error":"Failed to get IPv4 address","success":false})"},
      {notJson.Url(), closed, 5, "/geo/ipv4", 500, R"({"error":"Failed to parse geolocation data","success":false})"},
      {"not a url", closed, 5, "/ipv4", 500, R"({"error":"Failed to create request","success":false})"},
      {closed, "http://[::1", 5, "/geo/ipv6", 500, R"({"error":"Failed to create request","success":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.ipv4 + " " + c.ipv6);
    pointAt(c.ipv4, c.ipv6, c.timeout);
    const auto start = std::chrono::steady_clock::now();
    auto r = Do("GET", "/api/v1/app" + c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
    // Every failure comes back within 5 s, bounded by the configured timeout rather than a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// Requests that wait on a silent echo service hold threads of their own:
// more of them than the server has workers still leave a save answered
// while they all wait.
TEST_F(PublicAddressApi, SilentEchoServiceHoldsNoThreadOtherRequestsNeed) {
  StubHttpServer silent([](const std::string&, StubConnection& c) { c.Hang(); });
  // A 3-second timeout holds every echo request waiting while the save is made.
  pointAt(silent.Url(), silent.Url(), 3);
  std::atomic<int> answered = 0;
  std::vector<std::thread> waiting;
  // Eight requests, more than the server's workers according to the comment above the test.
  for (int i = 0; i < 8; ++i) {
    waiting.emplace_back([&] {
      (void)Do("GET", "/api/v1/app/ipv4");
      ++answered;
    });
  }
  // Every waiting request has reached the echo service before the save.
  for (auto until = std::chrono::steady_clock::now() + 5s; silent.Heads().size() < 2;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(10ms);
  }
  auto r = Put(json{{"logging", {{"level", "debug"}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // No echo request has finished, so the save was answered while all of them were still waiting.
  EXPECT_EQ(answered, 0);
  // Each thread ends once its request times out, about 3 s after it reached the stub.
  for (auto& t : waiting) t.join();
}

}  // namespace
}  // namespace qm::testing
