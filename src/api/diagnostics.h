#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "routing/routing_inspector.h"

namespace qm::api {

inline constexpr std::string_view kCheckOk = "ok";
inline constexpr std::string_view kCheckWarn = "warn";
inline constexpr std::string_view kCheckFail = "fail";

// One answer of a check: its name, "ok", "warn" or "fail", what it found and
// what the owner can do about it (empty when there is nothing to do).
struct CheckResult {
  std::string name;
  std::string status;
  std::string detail;
  std::string hint;
};

// Where the checks read the host's state; tests point them at a folder of
// their own.
struct HostPaths {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string dev = "/dev";
  std::string modules = "/lib/modules";
};

// The core's own operations a check runs, each within its limit.
inline constexpr auto kVersionLimit = std::chrono::seconds(3);
// Long enough for a configuration with rule sets on a small router; the
// answer waits for it, so it stays well below the supervisor's own limit.
inline constexpr auto kDiagnosticTestLimit = std::chrono::seconds(8);
inline constexpr auto kControllerLimit = std::chrono::seconds(3);

// What one run of the checks looks at.
struct CheckInputs {
  config::Config config;
  std::optional<pid_t> corePid;  // set while the core runs
  routing::RoutingInspector* inspector;
  HostPaths paths;
  // The interfaces that face the LAN: those holding a private IPv4 address.
  std::function<std::vector<std::string>()> lanInterfaces;
  std::chrono::milliseconds testLimit = kDiagnosticTestLimit;
};

// Helpers the checks share: an answer, and names listed as "a, b, c".
CheckResult MakeCheck(std::string_view name, std::string_view status, std::string detail, std::string hint = {});
std::string JoinNames(const std::vector<std::string>& names);

// Whether either protocol uses the routing mode, and whether any mode is on.
bool UsesMode(const config::Config& config, std::string_view mode);
bool AnyMode(const config::Config& config);

// Runs every check at once, each on a thread of its own and each bounded in
// time, and returns their answers in a fixed order. Blocking: call it from
// the worker pool.
std::vector<CheckResult> RunChecks(const CheckInputs& inputs);

// The interfaces holding a private IPv4 address, but loopback and TUN devices.
std::vector<std::string> PrivateInterfaces();

// The single checks, for tests and for RunChecks.
CheckResult CheckKernelFeatures(const CheckInputs& in);
CheckResult CheckForwarding(const CheckInputs& in);
CheckResult CheckRpFilter(const CheckInputs& in);
CheckResult CheckSrcValidMark(const CheckInputs& in);
CheckResult CheckFw4(const CheckInputs& in);
CheckResult CheckOurTables(const CheckInputs& in);
CheckResult CheckForeignDiversion(const CheckInputs& in);
CheckResult CheckDnsPort(const CheckInputs& in);
CheckResult CheckCoreVersion(const CheckInputs& in);
CheckResult CheckConfigTest(const CheckInputs& in);
CheckResult CheckMemory(const CheckInputs& in);
CheckResult CheckDiskSpace(const CheckInputs& in);
CheckResult CheckClock(const CheckInputs& in);
CheckResult CheckController(const CheckInputs& in);

}  // namespace qm::api
