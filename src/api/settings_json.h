#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

// The settings exchange of /api/v1/app/config: the configuration as the
// settings page sees it, and a page's update applied to it.
//
// The mihomo fields that every client knows ("CorePath" ... "Routing") are
// replaced as a whole: one a request leaves out becomes empty. The keys the
// server added later ("TestBeforeApply", "MemoryLimit", "Routing.FailOpen", the
// "public_address" and "files" objects) keep their value when a request leaves them out,
// so a client that knows only the first kind never turns a safety feature off.
namespace qm::api {

struct SettingsUpdate {
  std::optional<config::MihomoConfig> mihomo;  // the fields every client knows
  std::optional<bool> testBeforeApply;
  std::optional<int64_t> memoryLimit;  // MiB, 0 for none
  std::optional<bool> failOpen;
  std::optional<std::vector<std::string>> bypassInterfaces;
  std::optional<std::vector<std::string>> bypassCIDRs;
  std::optional<std::string> ipv4URL;
  std::optional<std::string> ipv6URL;
  std::optional<int64_t> publicAddressTimeout;  // seconds
  std::optional<int64_t> uploadLimitMB;
  std::optional<int64_t> restoreLimitMB;
  std::string level;  // empty: unchanged
};

// Bounds of public_address.timeout, in seconds.
inline constexpr int64_t kMinPublicAddressTimeout = 1;
inline constexpr int64_t kMaxPublicAddressTimeout = 120;

// Bounds of mihomo.memory_limit when it is not 0, in MiB: below the low one
// the core cannot even load its rule sets; the high one keeps the byte
// counts far inside 64 bits.
inline constexpr int64_t kMinMemoryLimitMiB = 32;
inline constexpr int64_t kMaxMemoryLimitMiB = 1 << 20;

// Bounds of the files limits, in MiB.
inline constexpr int64_t kMinFilesLimitMB = 1;
inline constexpr int64_t kMaxFilesLimitMB = 4096;

// The answer of GET: the log level, the mihomo section in field order, and
// the public address service and the files limits with their defaults filled in.
nlohmann::ordered_json SettingsJson(const config::Config& config);

// A request body read and checked. Fails with ErrorCode::kInvalidInput: the
// decoder's message for a body of another shape, or a message naming the key
// whose value cannot be used ("invalid mihomo.WorkingDir: ..."): a routing
// mode not among "tproxy", "tun", "redirect", "disable" and "", a memory
// limit that is neither 0 nor within its bounds, a path that
// is not absolute (the core's program, its configuration, its working
// directory; the log file when given) or any value with a control character.
[[nodiscard]] Result<SettingsUpdate> DecodeSettings(std::string_view body);

// Makes sure the working directory of the update exists: creates it when
// missing. Fails with ErrorCode::kInvalidInput naming mihomo.WorkingDir.
[[nodiscard]] Result<> PrepareWorkingDir(const SettingsUpdate& update);

// The update applied to the record; mihomo.auto_start stays as it was, as
// only the supervisor decides whether the core comes back at start.
void ApplySettings(const SettingsUpdate& update, config::Config& config);

}  // namespace qm::api
