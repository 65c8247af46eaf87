/*
 * Guards configuration changes for the core. ConfigGuard::Test runs the core binary in test mode
 * on a file and turns a failed run into a kRejected error carrying the core's first error lines.
 * RememberGood keeps a root-only copy of the active configuration, and Fallback offers that copy's
 * path when it differs from the active file. firstErrorLines condenses the test output, preferring
 * error and fatal lines and otherwise using other lines that are not progress noise.
 */
#include "core/config_guard.h"

#include <cerrno>
#include <filesystem>

#include "common/fs.h"
#include "common/log.h"
#include "common/strings.h"
#include "core/core_process.h"

namespace qm::core {
namespace {

// Enough of what the core said to name the fault; the rest is in its log.
constexpr size_t kErrorLines = 3;
constexpr size_t kErrorTextLimit = 512;
// The copy holds the core's secret: only root reads it.
constexpr mode_t kLastGoodMode = 0600;

// The value of msg="..." in a line of the core's log form, unescaped.
std::string logMessage(std::string_view line) {
  // Without msg=" the whole line is returned. Inside it, \n and \t become spaces and any other
  // escaped character is kept, so msg="bad \"x\"" yields bad "x". The message ends at the first
  // unescaped quote or at the end of the line.
  const size_t start = line.find("msg=\"");
  if (start == std::string_view::npos) return std::string(line);
  std::string out;
  for (size_t i = start + 5; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      out += next == 'n' || next == 't' ? ' ' : next;
    } else {
      out += line[i];
    }
  }
  return out;
}

bool isErrorLine(std::string_view line) {
  return line.find("level=error") != std::string_view::npos || line.find("level=fatal") != std::string_view::npos;
}

// Progress and the core's closing verdict, which say nothing about the fault.
bool isNoise(std::string_view line) {
  for (std::string_view level : {"level=info", "level=debug", "level=warning"})
    if (line.find(level) != std::string_view::npos) return true;
  return line.starts_with("configuration file ");
}

std::string joinShort(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += "; ";
    out += line;
  }
  // Messages are joined with "; " before the cut, so a long first message can crowd out the rest.
  if (out.size() > kErrorTextLimit) out = out.substr(0, kErrorTextLimit) + "...";
  return out;
}

std::unexpected<Error> rejected(const std::string& why) {
  return Fail(ErrorCode::kRejected, std::string(kTestFailedText) + ": " + why);
}

}  // namespace

std::string firstErrorLines(std::string_view output) {
  std::vector<std::string> errors, others;
  // Each line between '\n' characters is trimmed. Only the first three error lines are kept, and
  // other lines are used only when no error line appears at all.
  for (size_t pos = 0; pos < output.size();) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = TrimSpace(output.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    if (isErrorLine(line)) {
      if (errors.size() < kErrorLines) errors.push_back(logMessage(line));
    } else if (!isNoise(line) && others.size() < kErrorLines) {
      others.emplace_back(line);
    }
  }
  return joinShort(errors.empty() ? others : errors);
}

Result<> testCoreConfig(const std::string& corePath, const std::string& workingDir, const std::string& file,
                        std::chrono::milliseconds limit) {
  // -t, -d and -f ask the core to test the file against the given working directory; runToEnd
  // waits at most limit.
  auto run = runToEnd(corePath, {"-t", "-d", workingDir, "-f", file}, limit);
  if (!run) {
    // A test that runs past the limit counts as a rejection of the file. Any other failure to
    // start or run is a plain error, left for Test to judge.
    if (run.error().Is(ErrorCode::kTimeout)) return rejected(run.error().Text());
    return Wrap("failed to run configuration test", std::move(run.error()));
  }
  if (run->Succeeded()) return {};
  const std::string said = firstErrorLines(run->output);
  // When the output holds nothing usable, the run's own description is used instead.
  return rejected(said.empty() ? run->Describe() : said);
}

namespace {

bool lackOfResources(const Error& error) {
  // These four errno values mean the system ran short of descriptors, memory or processes.
  const int err = error.Errno();
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == EAGAIN;
}

}  // namespace

Result<> ConfigGuard::Test(const config::Config& config, const std::string& file) const {
  // With testing off, every file passes.
  if (!config.Mihomo.TestBeforeApply) return {};
  logger::Debug("Testing mihomo configuration: {}", file);
  auto tested = testCoreConfig(config.Mihomo.CorePath, config.Mihomo.WorkingDir, file, testLimit_);
  if (tested) return {};
  // Only failures to run the test at all reach this branch.
  if (!tested.error().Is(ErrorCode::kRejected)) {
    // Out of descriptors, processes or memory, the test says nothing about
    // the core; going on would apply the file untested.
    if (lackOfResources(tested.error())) {
      logger::Error("Refused mihomo configuration {}: {}", file, tested.error().Text());
      return Wrap(ErrorCode::kRejected, "configuration test could not run", std::move(tested.error()));
    }
    // Any other run failure is logged, and the file is accepted untested.
    logger::Warn("Skipping the configuration test: {}", tested.error().Text());
    return {};
  }
  logger::Error("Refused mihomo configuration {}: {}", file, tested.error().Text());
  return tested;
}

void ConfigGuard::RememberGood(const config::Config& config) const {
  // The check on the next line compares strings, so ConfigPath matches only when written exactly
  // as this normalised path.
  const std::string path = LastGoodPath(config.Mihomo.WorkingDir);
  if (path == config.Mihomo.ConfigPath) return;  // started from the copy itself
  auto text = ReadFile(config.Mihomo.ConfigPath);
  if (!text) {
    logger::Warn("Failed to keep the last working configuration: {}", text.error().Text());
    return;
  }
  // The copy is written atomically with mode 0600, replacing any older copy. A failure is only
  // logged and never reaches the caller.
  if (auto written = WriteFileAtomic(path, *text, kLastGoodMode, ExistingMode::kReplace); !written)
    logger::Warn("Failed to keep the last working configuration: {}", written.error().Text());
}

std::optional<std::string> ConfigGuard::Fallback(const config::Config& config) const {
  const std::string path = LastGoodPath(config.Mihomo.WorkingDir);
  auto good = ReadFile(path);
  if (!good) return std::nullopt;
  auto active = ReadFile(config.Mihomo.ConfigPath);
  // A copy equal to the active file offers nothing to fall back to. An unreadable active file
  // still lets the copy be offered.
  if (active && *active == *good) return std::nullopt;
  return path;
}

std::string ConfigGuard::LastGoodPath(const std::string& workingDir) {
  // lexically_normal collapses "." and ".." without touching the disk, so "/etc/m/./" joined with
  // the name gives "/etc/m/" followed by the name.
  return (std::filesystem::path(workingDir) / kLastGoodName).lexically_normal().string();
}

}  // namespace qm::core
