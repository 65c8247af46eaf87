#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

// The core's PID file and the identity record kept beside it. The PID file
// holds only the decimal PID; the identity record ("mihomo.pid.identity")
// holds the boot id and the process start time of the core when it was
// launched, so a PID that now belongs to another program (after a reboot, or
// after the core died and the number was reused) is never taken for the core.
// Plain functions, safe from any thread.
namespace qm::core {

inline constexpr std::string_view kPidFileName = "mihomo.pid";
inline constexpr std::string_view kIdentitySuffix = ".identity";
inline constexpr std::string_view kRoutingRecordSuffix = ".routing";
inline constexpr mode_t kPidFileMode = 0644;

// workingDir joined with "mihomo.pid", normalised.
std::string pidFilePath(const std::string& workingDir);
std::string identityPath(const std::string& pidPath);
// "mihomo.pid.routing": the routing modes the core was started with.
std::string routingRecordPath(const std::string& pidPath);

// Skips leading blanks, reads a decimal integer and ignores the rest.
[[nodiscard]] Result<long> parsePid(std::string_view text);
// The PID in decimal, no line feed; create-or-truncate with bits 0644.
[[nodiscard]] Result<> writePidFile(const std::string& path, pid_t pid);

// Who a process is: the boot it belongs to and its start time in clock ticks
// since that boot. Neither changes when the wall clock jumps (NTP on a router
// that booted without a clock) nor when the process execs.
struct ProcessIdentity {
  std::string bootId;
  uint64_t startTime = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// The fields of /proc/PID/stat the supervisor needs.
struct ProcessStat {
  char state = '?';  // 'Z' zombie, 'X' dead
  uint64_t startTime = 0;
  bool Gone() const { return state == 'Z' || state == 'X'; }
};

[[nodiscard]] Result<ProcessStat> readProcessStat(pid_t pid);
// The boot id in the file at path (the kernel's by default), or
// kUnknownBootId when it cannot be read: some kernels and containers lack it.
inline constexpr std::string_view kUnknownBootId = "unknown";
std::string bootIdAt(const std::string& path);
std::string readBootId();
[[nodiscard]] Result<ProcessIdentity> identityOf(pid_t pid);

std::string formatIdentity(const ProcessIdentity& identity);
// Create-or-truncate with bits 0644. A torn record only makes the core look
// stale, never makes another process look like the core.
[[nodiscard]] Result<> writeIdentityFile(const std::string& path, const ProcessIdentity& identity);
[[nodiscard]] Result<ProcessIdentity> parseIdentity(std::string_view text);

}  // namespace qm::core
