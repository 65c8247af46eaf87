#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::app {

struct CommandLine {
  std::string configPath;
  bool setPassword = false;
};

// The outcome of parsing: options to run with, or an exit status with the
// text to print on standard error first (usage, complaints).
struct ParsedCommandLine {
  std::optional<CommandLine> options;
  int exitCode = 0;
  std::string message;
};

// Parses the arguments after the program name. Options take one or two
// dashes and a value as the next argument or after "="; the last of -config
// and -c wins; parsing stops at the first non-option or after "--".
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

std::string Usage();

}  // namespace qm::app
