/*
 * Reads and writes the small records that name a launched core: the PID file in the working
 * directory, an identity record beside it, and the path of a routing record. A process's identity
 * is the kernel's boot id paired with its start time from /proc/PID/stat. formatIdentity writes
 * that pair as two "key value" lines, and parseIdentity reads them back. Every write goes through
 * one helper that creates or truncates the file and treats a partial write as failure.
 */
#include "core/pid_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "common/fs.h"
#include "common/strings.h"

namespace qm::core {
namespace {

constexpr char kBootIdPath[] = "/proc/sys/kernel/random/boot_id";
// Field 22 of /proc/PID/stat; counted from field 3 (the state), which is the
// first field after the command name's closing parenthesis.
constexpr size_t kStartTimeIndex = 22 - 3;
constexpr std::string_view kBootIdKey = "boot_id ";
constexpr std::string_view kStartTimeKey = "start_time ";

}  // namespace

std::string pidFilePath(const std::string& workingDir) {
  // Normalizing keeps the path the same however workingDir is spelled: "a/./b/" and "a/b" both
  // yield "a/b/" followed by kPidFileName.
  return (std::filesystem::path(workingDir) / kPidFileName).lexically_normal().string();
}

std::string identityPath(const std::string& pidPath) { return pidPath + std::string(kIdentitySuffix); }
std::string routingRecordPath(const std::string& pidPath) { return pidPath + std::string(kRoutingRecordSuffix); }

// from_chars accepts neither leading whitespace nor '+', so both are stripped first. Text after
// the digits is not checked, so "123\n" parses as 123, and a leading '-' gives a negative value.
Result<long> parsePid(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n\v\f");
  if (i == std::string_view::npos) return Fail("expected integer");
  text.remove_prefix(i);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec == std::errc::result_out_of_range) return Fail("value out of range");
  if (ec != std::errc()) return Fail("expected integer");
  return pid;
}

namespace {

Result<> writeSmallFile(const std::string& path, std::string_view text) {
  // O_TRUNC matters when a shorter PID replaces a longer one: without it, writing "99" over
  // "12345" would leave "99345".
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPidFileMode));
  if (!fd.valid()) return std::unexpected(ErrnoError("open " + path, errno));
  // There is one write call with no retry, so a short count fails below instead of being
  // completed.
  ssize_t n = ::write(fd.get(), text.data(), text.size());
  if (n < 0) return std::unexpected(ErrnoError("write " + path, errno));
  if (static_cast<size_t>(n) != text.size()) return Fail("write " + path + ": short write");
  return {};
}

}  // namespace

Result<> writePidFile(const std::string& path, pid_t pid) { return writeSmallFile(path, std::to_string(pid)); }

Result<> writeIdentityFile(const std::string& path, const ProcessIdentity& identity) {
  return writeSmallFile(path, formatIdentity(identity));
}

Result<ProcessStat> readProcessStat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  // The command name may hold spaces and parentheses; the fields start after the last ')'.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return Fail("parse " + path + ": no command name");
  std::string_view rest = std::string_view(*text).substr(close + 1);
  ProcessStat stat;
  for (size_t index = 0; index <= kStartTimeIndex; ++index) {
    // find returns npos when nothing matches, and the min turns that into "end of text", so a
    // trailing field without a space is still taken whole.
    rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
    size_t end = std::min(rest.size(), rest.find(' '));
    std::string_view field = rest.substr(0, end);
    if (field.empty()) return Fail("parse " + path + ": too few fields");
    if (index == 0) stat.state = field.front();
    if (index == kStartTimeIndex) {
      auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), stat.startTime);
      if (ec != std::errc()) return Fail("parse " + path + ": bad start time");
    }
    rest.remove_prefix(end);
  }
  return stat;
}

std::string bootIdAt(const std::string& path) {
  auto text = ReadFile(path);
  // A missing or unreadable file gives an empty id. An empty id, or one with inner whitespace,
  // becomes kUnknownBootId, since whitespace would break the one-line record formatIdentity
  // writes.
  std::string id = text ? std::string(TrimSpace(*text)) : std::string();
  // Without the boot id a process is known by its start time alone.
  return id.empty() || id.find_first_of(" \t\r\n") != std::string::npos ? std::string(kUnknownBootId) : id;
}

std::string readBootId() { return bootIdAt(kBootIdPath); }

Result<ProcessIdentity> identityOf(pid_t pid) {
  auto stat = readProcessStat(pid);
  if (!stat) return std::unexpected(stat.error());
  return ProcessIdentity{readBootId(), stat->startTime};
}

std::string formatIdentity(const ProcessIdentity& identity) {
  return std::string(kBootIdKey) + identity.bootId + "\n" + std::string(kStartTimeKey) +
         std::to_string(identity.startTime) + "\n";
}

Result<ProcessIdentity> parseIdentity(std::string_view text) {
  ProcessIdentity identity;
  bool haveBoot = false, haveStart = false;
  // Lines may come in any order, and unknown lines are ignored. A repeated key overrides the
  // earlier one, including its have flag.
  while (!text.empty()) {
    size_t end = std::min(text.size(), text.find('\n'));
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(text.size(), end + 1));
    if (line.starts_with(kBootIdKey)) {
      identity.bootId = std::string(TrimSpace(line.substr(kBootIdKey.size())));
      haveBoot = !identity.bootId.empty();
    } else if (line.starts_with(kStartTimeKey)) {
      std::string_view v = TrimSpace(line.substr(kStartTimeKey.size()));
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), identity.startTime);
      // The start time counts only if it takes up the whole trimmed value, so "12x" is rejected.
      haveStart = ec == std::errc() && p == v.data() + v.size();
    }
  }
  if (!haveBoot || !haveStart) return Fail("malformed identity record");
  return identity;
}

}  // namespace qm::core
