#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace qm::core {

// The core's own configuration test reads rule sets and geodata; on a small
// router that takes seconds, never this long unless it hangs.
inline constexpr std::chrono::milliseconds kConfigTestLimit = std::chrono::seconds(30);
// The copy of the configuration the core last became ready with, in the
// core's working directory. Hidden, so the file lists never show it.
inline constexpr std::string_view kLastGoodName = ".last-good-config.yaml";
// Added to a file's name for the refused text of a write that failed the test.
inline constexpr std::string_view kRejectedSuffix = ".rejected";
// The start of the message of a refused configuration (ErrorCode::kRejected).
inline constexpr std::string_view kTestFailedText = "configuration test failed";
// The start of the message of a start that went back to the last good copy.
inline constexpr std::string_view kFellBackText = "started with the last working configuration";

// What the core's test said was wrong: the messages of its first error lines
// (the core logs them as level=error or level=fatal), else its first lines
// that are not progress, joined by "; " and kept short.
std::string firstErrorLines(std::string_view output);

// Runs `corePath -t -d workingDir -f file` within limit. A configuration the
// core refuses, or whose test does not end within limit, fails with
// ErrorCode::kRejected: "configuration test failed: <what the core said>". A
// core that cannot be run fails as "failed to run configuration test: ...".
[[nodiscard]] Result<> testCoreConfig(const std::string& corePath, const std::string& workingDir,
                                      const std::string& file, std::chrono::milliseconds limit);

// Keeps the core away from configurations that do not work: tests a file with
// the core before it is applied, and keeps a copy of the last configuration
// the core became ready with, to go back to. Holds no state but its limit;
// safe from any thread (the supervisor writes the copy under its own lock).
class ConfigGuard {
 public:
  explicit ConfigGuard(std::chrono::milliseconds testLimit = kConfigTestLimit) : testLimit_(testLimit) {}

  // Tests file with the configured core when mihomo.test_before_apply is on.
  // A core that cannot be run at all is no verdict on the file: that is
  // logged and the file passes, and the launch that follows reports it.
  [[nodiscard]] Result<> Test(const config::Config& config, const std::string& file) const;
  // Copies the active configuration, which the core has just become ready
  // with, to the last good copy. A failure is only logged.
  void RememberGood(const config::Config& config) const;
  // The last good copy, when there is one and it differs from the active file.
  std::optional<std::string> Fallback(const config::Config& config) const;

  static std::string LastGoodPath(const std::string& workingDir);

 private:
  std::chrono::milliseconds testLimit_;
};

}  // namespace qm::core
