/*
 * Checks the PID-file helpers one at a time: pulling a PID out of file text, building the PID and
 * identity paths, round-tripping a process identity record, and reading /proc/PID/stat for a live,
 * a zombie and a reaped child. The stat test spawns a real sleep through a symlink with an awkward
 * name, so the start time has to be found despite that name. The tests share no state; the stat
 * test makes its own temporary folder and removes it.
 */
#include "core/pid_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qm::core {
namespace {

TEST(ParsePid, SkipsBlanksAndIgnoresTheRest) {
  struct Case {
    std::string_view text;
    long pid;  // 0 with ok false: no number
    bool ok;
  };
  // Leading blanks and newlines are skipped and anything after the digits is ignored, but the text
  // must begin with a number: "x4242" fails, and a value too large for long, such as twenty nines,
  // fails too.
  const Case cases[] = {
      {"4242", 4242, true},     {"4242\n", 4242, true},   {"  \t4242", 4242, true},
      {"\n4242 extra", 4242, true}, {"4242abc", 4242, true}, {"-7", -7, true},
      {"0", 0, true},           {"", 0, false},           {"   ", 0, false},
      {"abc", 0, false},        {"x4242", 0, false},      {"99999999999999999999", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto pid = parsePid(c.text);
    // ASSERT ends the whole test at the first case whose success flag differs, so *pid below is
    // only read when a value exists.
    ASSERT_EQ(pid.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*pid, c.pid);
    }
  }
}

TEST(PidFilePath, JoinsAndNormalises) {
  EXPECT_EQ(pidFilePath("/etc/mihomo"), "/etc/mihomo/mihomo.pid");
  EXPECT_EQ(pidFilePath("/etc/mihomo/"), "/etc/mihomo/mihomo.pid");
  // Dot segments and repeated or trailing slashes are dropped before mihomo.pid is appended.
  EXPECT_EQ(pidFilePath("/etc/./mihomo//"), "/etc/mihomo/mihomo.pid");
  EXPECT_EQ(identityPath("/etc/mihomo/mihomo.pid"), "/etc/mihomo/mihomo.pid.identity");
}

TEST(Identity, RoundTripsAndRefusesMalformedRecords) {
  const ProcessIdentity id{"0b1e7c1a-5d3f-4f7e-9a55-3c2d1e0f9a8b", 123456};
  auto parsed = parseIdentity(formatIdentity(id));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, id);
  // Each bad record lacks a field, has an empty boot id, or has junk after the start time.
  for (std::string_view bad : {"", "boot_id x\n", "start_time 5\n", "boot_id x\nstart_time 5z\n",
                               "boot_id \nstart_time 5\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseIdentity(bad).has_value());
  }
}

// The command name in /proc/PID/stat may hold spaces and parentheses; the
// start time must still come from field 22.
TEST(ReadProcessStat, ParsesAwkwardCommandNames) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp replaces the XXXXXX suffix in place, which is why
  // dir.data() is passed below.
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-stat-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // The kernel takes a process's command name from the file name it was started through, so this
  // link name puts a space and both parentheses into the child's command name.
  const std::string link = dir + "/a) b (c";
  std::filesystem::create_symlink("/bin/sleep", link);
  char* argv[] = {const_cast<char*>(link.c_str()), const_cast<char*>("30"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, link.c_str(), nullptr, nullptr, argv, environ), 0);

  auto self = readProcessStat(::getpid());
  auto child = readProcessStat(pid);
  ASSERT_TRUE(self.has_value());
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  EXPECT_FALSE(child->Gone());
  // The child began after this test process, so its start time cannot be earlier.
  EXPECT_GE(child->startTime, self->startTime);
  auto id = identityOf(pid);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->startTime, child->startTime);
  // 36 is the length of a boot id in hyphenated UUID form.
  EXPECT_EQ(id->bootId.size(), 36u);

  ::kill(pid, SIGKILL);
  // Before collection the child is a zombie, which counts as gone.
  for (int i = 0; i < 500; ++i) {
    // Polls for up to about a second, 500 tries of 2 ms, because SIGKILL lands asynchronously.
    auto z = readProcessStat(pid);
    if (z && z->Gone()) break;
    ::usleep(2000);
  }
  auto zombie = readProcessStat(pid);
  ASSERT_TRUE(zombie.has_value());
  EXPECT_TRUE(zombie->Gone());
  ::waitpid(pid, nullptr, 0);
  // Once waitpid reaps the child its /proc entry is gone, so the read fails outright instead of
  // reporting Gone.
  EXPECT_FALSE(readProcessStat(pid).has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::core

namespace qm::core {
namespace {

// Without a readable boot id the identity rests on the start time alone,
// and its record still reads back.
TEST(BootId, FallsBackWhenTheFileCannotBeRead) {
  // An unreadable boot id file gives kUnknownBootId, while the real file still gives a full
  // 36-character id.
  EXPECT_EQ(bootIdAt("/nonexistent/boot_id"), kUnknownBootId);
  EXPECT_EQ(readBootId().size(), 36u);
  const ProcessIdentity identity{bootIdAt("/nonexistent/boot_id"), 4242};
  auto parsed = parseIdentity(formatIdentity(identity));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, identity);
}

}  // namespace
}  // namespace qm::core
