/*
 * Turns the program's arguments into options to run with, or into an exit status and a text to
 * print, and builds the usage text. ParseCommandLine walks the arguments in order and splits
 * "name=value". It treats help as status 0 with the usage text, set-password as an optional
 * boolean, and config or c as taking a value inline or from the next argument. Unknown flags and
 * bad syntax give status 2, with the complaint followed by the usage text.
 */
#include "app/cli.h"

#include <fmt/format.h>

#include "config/config.h"

namespace qm::app {
namespace {

constexpr char kProgram[] = "quillmarsh";

// Status 2 with no options; the usage text comes after the complaint on the next line.
ParsedCommandLine failure(const std::string& complaint) {
  return ParsedCommandLine{std::nullopt, 2, complaint + "\n" + Usage()};
}

// Only these exact spellings count; "yes" returns false and leaves out unchanged.
bool parseBool(const std::string& text, bool& out) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
    out = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

std::string Usage() {
  return fmt::format(
      "Usage of {0}:\n"
      "  -c string\n"
      "    \tPath to configuration file (shorthand) (default \"{1}\")\n"
      "  -config string\n"
      "    \tPath to configuration file (default \"{1}\")\n"
      "  -set-password\n"
      "    \tRead a new password from standard input, store its hash and exit\n",
      kProgram, config::kDefaultConfigPath);
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine options{config::kDefaultConfigPath, false};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or a bare word ends parsing, and the arguments after it are ignored.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ("-" included)
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string name = arg.substr(dashes);
    // Rejects forms such as "---x" and "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);
    std::optional<std::string> value;
    // Splits at the first '=' only: "-config=a=b" gives the name "config" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return ParsedCommandLine{std::nullopt, 0, Usage()};
    if (name == "set-password") {
      // A bare -set-password means true. A value is read only after "=" and never from the next
      // argument.
      bool on = true;
      if (value && !parseBool(*value, on))
        return failure(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      options.setPassword = on;
      continue;
    }
    if (name != "config" && name != "c") return failure("flag provided but not defined: -" + name);
    if (!value) {
      // "-c" as the last argument fails. Otherwise the next argument is taken even if it starts
      // with a dash, so "-c -x" sets the path "-x".
      if (i + 1 >= args.size()) return failure("flag needs an argument: -" + name);
      value = args[++i];
    }
    options.configPath = *value;
  }
  return ParsedCommandLine{options, 0, {}};
}

}  // namespace qm::app
