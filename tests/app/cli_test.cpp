/*
 * Tests ParseCommandLine and Usage against these rules: an option takes one or two dashes, and its
 * value comes as the next argument or after "=". The last occurrence wins, and parsing stops at
 * the first non-option, a lone dash, or "--". A good parse yields options with configPath,
 * defaulting to config::kDefaultConfigPath, plus setPassword and exit code 0. Help yields no
 * options, exit code 0 and exactly the usage text. A bad argument yields no options, exit code 2,
 * and a complaint followed by the usage text.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace qm::app {
namespace {

using Args = std::vector<std::string>;

TEST(ParseCommandLine, TakesTheConfigPath) {
  struct Case {
    const char* name;
    Args args;
    std::string configPath;
  };
  // A string option takes the next argument even when it starts with a dash, as in "-c -config",
  // and "-config=" gives an empty path, not an error. Because parsing stops at "run", the later
  // "-c /tmp/b.yaml" is never read.
  const Case cases[] = {
      {"no arguments", {}, config::kDefaultConfigPath},
      {"one dash, separate value", {"-config", "/tmp/a.yaml"}, "/tmp/a.yaml"},
      {"two dashes, separate value", {"--config", "/tmp/a.yaml"}, "/tmp/a.yaml"},
      {"equals sign", {"-config=/tmp/a.yaml"}, "/tmp/a.yaml"},
      {"two dashes and equals sign", {"--c=/tmp/a.yaml"}, "/tmp/a.yaml"},
      {"shorthand", {"-c", "/tmp/a.yaml"}, "/tmp/a.yaml"},
      {"value with an equals sign", {"-c=/tmp/a=b.yaml"}, "/tmp/a=b.yaml"},
      {"empty value after equals", {"-config="}, ""},
      {"value that looks like an option", {"-c", "-config"}, "-config"},
      {"-c then -config: last wins", {"-c", "/tmp/a.yaml", "-config", "/tmp/b.yaml"}, "/tmp/b.yaml"},
      {"-config then -c: last wins", {"-config", "/tmp/b.yaml", "-c", "/tmp/a.yaml"}, "/tmp/a.yaml"},
      {"stops at the first non-option", {"-c", "/tmp/a.yaml", "run", "-c", "/tmp/b.yaml"}, "/tmp/a.yaml"},
      {"a lone dash is a non-option", {"-", "-c", "/tmp/b.yaml"}, config::kDefaultConfigPath},
      {"stops after --", {"--", "-c", "/tmp/b.yaml"}, config::kDefaultConfigPath},
      {"options before -- count", {"-c", "/tmp/a.yaml", "--", "-h"}, "/tmp/a.yaml"},
      {"an unknown option after -- is ignored", {"--", "-bogus"}, config::kDefaultConfigPath},
  };
  // No case here sets the password flag, so setPassword must stay false throughout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedCommandLine parsed = ParseCommandLine(c.args);
    ASSERT_TRUE(parsed.options.has_value()) << parsed.message;
    EXPECT_EQ(parsed.options->configPath, c.configPath);
    EXPECT_FALSE(parsed.options->setPassword);
    EXPECT_EQ(parsed.exitCode, 0);
  }
}

TEST(ParseCommandLine, HelpPrintsUsageAndEndsWithZero) {
  for (const Args& args : {Args{"-h"}, Args{"--h"}, Args{"-help"}, Args{"--help"},
                           Args{"-c", "/tmp/a.yaml", "-help"}}) {
    SCOPED_TRACE(args.back());
    ParsedCommandLine parsed = ParseCommandLine(args);
    EXPECT_FALSE(parsed.options.has_value());
    EXPECT_EQ(parsed.exitCode, 0);
    EXPECT_EQ(parsed.message, Usage());
  }
}

TEST(ParseCommandLine, UsageListsBothOptionsWithHelpTextAndDefault) {
  const std::string usage = Usage();
  EXPECT_NE(usage.find("-config string"), std::string::npos) << usage;
  EXPECT_NE(usage.find("-c string"), std::string::npos) << usage;
  EXPECT_NE(usage.find("Path to configuration file (shorthand)"), std::string::npos) << usage;
  // The default appears as a literal path here, so this test checks the text independently of
  // kDefaultConfigPath.
  EXPECT_NE(usage.find("Path to configuration file (default \"/etc/quillmarsh/app.yaml\")"), std::string::npos)
      << usage;
}

TEST(ParseCommandLine, RefusesBadArgumentsWithComplaintAndUsage) {
  struct Case {
    const char* name;
    Args args;
    std::string complaint;
  };
  // A complaint names the flag with one dash even when it was given with two, so "--port" is
  // reported as "-port". Three dashes or an empty name is a syntax error, not an unknown flag, and
  // a trailing "-c" lacks its value.
  const Case cases[] = {
      {"unknown option", {"-bogus"}, "flag provided but not defined: -bogus"},
      {"unknown option with two dashes", {"--port", "80"}, "flag provided but not defined: -port"},
      {"unknown option after a good one", {"-c", "/tmp/a.yaml", "-x"}, "flag provided but not defined: -x"},
      {"letter case matters", {"-Config", "/tmp/a.yaml"}, "flag provided but not defined: -Config"},
      {"-config without value", {"-config"}, "flag needs an argument: -config"},
      {"-c without value", {"-c", "/tmp/a.yaml", "-c"}, "flag needs an argument: -c"},
      {"three dashes", {"---config", "/tmp/a.yaml"}, "bad flag syntax: ---config"},
      {"equals without name", {"-=x"}, "bad flag syntax: -=x"},
      {"bad boolean", {"-set-password=maybe"}, "invalid boolean value \"maybe\" for -set-password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedCommandLine parsed = ParseCommandLine(c.args);
    EXPECT_FALSE(parsed.options.has_value());
    EXPECT_EQ(parsed.exitCode, 2);
    EXPECT_TRUE(parsed.message.starts_with(c.complaint)) << parsed.message;
    // The message must both start with the complaint and end with the full usage text.
    EXPECT_TRUE(parsed.message.ends_with(Usage())) << parsed.message;
  }
}

TEST(ParseCommandLine, SetPasswordIsABooleanOption) {
  struct Case {
    const char* name;
    Args args;
    bool setPassword;
    std::string configPath;
  };
  // "=0" reads as false. A boolean never consumes the next argument, so "false" after it becomes a
  // non-option that ends parsing and leaves the flag true. After "--" the flag is not read at all.
  const Case cases[] = {
      {"alone", {"-set-password"}, true, config::kDefaultConfigPath},
      {"two dashes, with a path", {"--set-password", "-c", "/tmp/a.yaml"}, true, "/tmp/a.yaml"},
      {"path first", {"-config", "/tmp/a.yaml", "-set-password"}, true, "/tmp/a.yaml"},
      {"=true", {"-set-password=true"}, true, config::kDefaultConfigPath},
      {"=false", {"-set-password=false"}, false, config::kDefaultConfigPath},
      {"=0", {"-set-password=0"}, false, config::kDefaultConfigPath},
      // A boolean option never takes the next argument as its value.
      {"next argument is not its value", {"-set-password", "false"}, true, config::kDefaultConfigPath},
      {"after --", {"--", "-set-password"}, false, config::kDefaultConfigPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedCommandLine parsed = ParseCommandLine(c.args);
    ASSERT_TRUE(parsed.options.has_value()) << parsed.message;
    EXPECT_EQ(parsed.options->setPassword, c.setPassword);
    EXPECT_EQ(parsed.options->configPath, c.configPath);
  }
}

}  // namespace
}  // namespace qm::app
