/*
 * Exercises two readiness helpers: building the controller's /version URL from an
 * external-controller address, and taking the tail of the core's log for error messages. The URL
 * table shows wildcard listeners rewritten to loopback and addresses without a usable port
 * refused. The tail table shows blank lines dropped, the final newline stripped and only the last
 * five lines kept.
 */
#include "core/readiness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace qm::core {
namespace {

TEST(ControllerVersionUrl, AsksLoopbackForEveryInterface) {
  struct Case {
    std::string_view address;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"127.0.0.1:9090", "http://127.0.0.1:9090/version"},
      {"http://127.0.0.1:9091", "http://127.0.0.1:9091/version"},
      {":9090", "http://127.0.0.1:9090/version"},
      {"0.0.0.0:9090", "http://127.0.0.1:9090/version"},
      {"[::]:9090", "http://[::1]:9090/version"},
      {"[::1]:9090", "http://[::1]:9090/version"},
      {"192.168.1.1:9090/", "http://192.168.1.1:9090/version"},
      {"", std::nullopt},                // no controller
      {"127.0.0.1:0", std::nullopt},     // a port chosen by the system cannot be asked
      {"127.0.0.1:", std::nullopt},
      {"localhost", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(controllerVersionUrl(c.address), c.url);
  }
}

TEST(OutputTail, KeepsTheLastWholeLines) {
  testing::TempDir dir;
  const std::string log = (dir.path() / "core.log").string();
  struct Case {
    std::string name;
    std::string text;
    std::string tail;
  };
  std::string long_;
  for (int i = 0; i < 200; ++i) long_ += "line " + std::to_string(i) + " of a long start-up\n";
  const Case cases[] = {
      {"empty", "", ""},
      {"one line", "level=fatal msg=\"bad\"\n", "level=fatal msg=\"bad\""},
      {"blank lines", "a\n\n\nb\n\n", "a\nb"},
      {"many lines", long_,
       "line 195 of a long start-up\nline 196 of a long start-up\nline 197 of a long start-up\n"
       "line 198 of a long start-up\nline 199 of a long start-up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary ofstream is flushed and closed at the end of this statement, so outputTail
    // sees the full text.
    std::ofstream(log, std::ios::trunc) << c.text;
    EXPECT_EQ(outputTail(log), c.tail);
  }
  // An empty path and a missing file both give an empty tail rather than an error.
  EXPECT_EQ(outputTail(""), "");
  EXPECT_EQ(outputTail((dir.path() / "none.log").string()), "");
}

}  // namespace
}  // namespace qm::core
