/*
 * Tests the logger's line format, its level filtering through Init and SetLevel, and where lines
 * go: standard error, or standard output plus a file. Also covers creating the log file and its
 * folders, and checks that lines from many threads stay whole. Each test captures both streams
 * through gtest's capture hooks. The fixture resets the logger's global state before and after
 * each test, so no level, file or init state carries over. Most checks drop the first 20
 * characters of a line, which is the timestamp matched by kStamp.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qm {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Four-digit year, month and day joined by slashes, a space, hours, minutes and seconds joined by
// colons, then one more space: 20 characters in all, which is why lines are cut with substr(20).
constexpr char kStamp[] = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Splits on newlines with getline, so a trailing newline adds no empty last line and empty text
// gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What one call writes, from standard error and standard output.
struct Captured {
  std::string err;
  std::string out;
};

// An ASSERT inside write returns only from the callable, so both captures are still collected and
// the failure is reported afterwards.
template <class F>
Captured capture(F write) {
  CaptureStdout();
  CaptureStderr();
  write();
  Captured c;
  c.err = GetCapturedStderr();
  c.out = GetCapturedStdout();
  return c;
}

class LogTest : public ::testing::Test {
 protected:
  // Resetting first keeps a level, file or init state left by an earlier test from reaching this
  // one.
  void SetUp() override {
    logger::ResetForTesting();
    dir_ = std::make_unique<testing::TempDir>();
  }
  // The logger is reset before the temp folder is deleted, the reverse of SetUp's order.
  void TearDown() override {
    logger::ResetForTesting();
    dir_.reset();
  }
  std::string path(const std::string& name) const { return *dir_ / name; }

  std::unique_ptr<testing::TempDir> dir_;
};

TEST_F(LogTest, LineHasDateTimeTagAndMessage) {
  struct Case {
    std::function<void()> write;
    std::string expected;  // after the date and time
  };
  // Each expected text is a regex matched after the stamp. Plain lines carry no tag, a message
  // already ending in a newline gets no second one, and an embedded newline is written as is.
  const Case cases[] = {
      {[] { logger::Info("Mihomo process started (PID: {})", 1234); }, R"(\[INFO\] Mihomo process started \(PID: 1234\))"},
      {[] { logger::Debug("Step {} of {}", 1, 2); }, R"(\[DEBUG\] Step 1 of 2)"},
      {[] { logger::Warn("Careful"); }, R"(\[WARN\] Careful)"},
      {[] { logger::Error("Failed: {}", "disk full"); }, R"(\[ERROR\] Failed: disk full)"},
      {[] { logger::Plain("Starting server on 127.0.0.1:8080"); }, R"(Starting server on 127\.0\.0\.1:8080)"},
      // The newline is added once, never doubled.
      {[] { logger::Plain("Ends with a newline\n"); }, R"(Ends with a newline)"},
      {[] { logger::Info("Two\nlines"); }, R"(\[INFO\] Two\nlines)"},
      {[] { logger::Plain(""); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Captured got = capture(c.write);
    // Without Init every line goes to standard error, so stderr must be exactly one stamp, the
    // text and a single newline, and stdout must stay empty.
    EXPECT_TRUE(std::regex_match(got.err, std::regex(std::string("^") + kStamp + c.expected + "\n$")))
        << "[" << got.err << "]";
    EXPECT_EQ(got.out, "");
  }
}

TEST_F(LogTest, TimestampIsTheLocalTime) {
  // Timestamp is expected to match the same 20-character form that prefixes each line.
  const std::string stamp = logger::Timestamp();
  EXPECT_TRUE(std::regex_match(stamp, std::regex(std::string("^") + kStamp + "$"))) << stamp;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Only the year is compared with localtime_r, so a change of second, minute or hour between the
  // two reads cannot fail the check.
  localtime_r(&now, &tm);
  // "%Y/" needs five characters plus the terminator for a four-digit year, so eight bytes suffice.
  char year[8];
  std::strftime(year, sizeof year, "%Y/", &tm);
  EXPECT_TRUE(stamp.starts_with(year)) << stamp;
}

TEST_F(LogTest, LevelDecidesWhatIsWritten) {
  struct Case {
    std::string level;
    std::string announcement;
    std::vector<std::string> written;  // tags of the lines that pass, "" for the untagged line
  };
  // Level names are matched by exact case: only the four lower-case names choose a level. Any
  // other text, including "INFO", "Debug", the empty string and unknown words, falls back to info,
  // and the announcement then ends in "(default)".
  const Case cases[] = {
      {"debug", "Logger initialized in DEBUG mode", {"[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", ""}},
      {"info", "Logger initialized in INFO mode", {"[INFO]", "[WARN]", "[ERROR]", ""}},
      {"warn", "Logger initialized in WARN mode", {"[WARN]", "[ERROR]", ""}},
      {"error", "Logger initialized in ERROR mode", {"[ERROR]", ""}},
      {"INFO", "Logger initialized in INFO mode (default)", {"[INFO]", "[WARN]", "[ERROR]", ""}},
      {"Debug", "Logger initialized in INFO mode (default)", {"[INFO]", "[WARN]", "[ERROR]", ""}},
      {"", "Logger initialized in INFO mode (default)", {"[INFO]", "[WARN]", "[ERROR]", ""}},
      {"verbose", "Logger initialized in INFO mode (default)", {"[INFO]", "[WARN]", "[ERROR]", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("level \"" + c.level + "\"");
    // Reset for every case because Init runs again each time.
    logger::ResetForTesting();
    Captured got = capture([&] {
      ASSERT_TRUE(logger::Init(c.level, ""));
      logger::Debug("message");
      logger::Info("message");
      logger::Warn("message");
      logger::Error("message");
      logger::Plain("message");
    });
    EXPECT_EQ(got.out, "") << "an empty file path writes to standard error only";
    std::vector<std::string> lines = linesOf(got.err);
    // Init's announcement line plus one line per message that passes the level; the untagged Plain
    // line passes at every level.
    ASSERT_EQ(lines.size(), c.written.size() + 1) << got.err;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("^") + kStamp + ".*"))) << lines[0];
    // The announcement follows the stamp directly and carries no level tag.
    EXPECT_EQ(lines[0].substr(20), c.announcement);
    for (size_t i = 0; i < c.written.size(); ++i) {
      const std::string expected = c.written[i].empty() ? "message" : c.written[i] + " message";
      EXPECT_EQ(lines[i + 1].substr(20), expected);
    }
  }
}

// Before Init every level, debug included, is enabled and goes to standard error.
TEST_F(LogTest, EverythingIsWrittenBeforeInit) {
  Captured got = capture([] {
    logger::Debug("d");
    logger::Info("i");
    logger::Warn("w");
    logger::Error("e");
  });
  EXPECT_EQ(got.out, "");
  std::vector<std::string> lines = linesOf(got.err);
  ASSERT_EQ(lines.size(), 4u) << got.err;
  EXPECT_EQ(lines[0].substr(20), "[DEBUG] d");
  EXPECT_EQ(lines[3].substr(20), "[ERROR] e");
  EXPECT_TRUE(logger::Enabled(logger::Level::kDebug));
}

TEST_F(LogTest, FileInAMissingFolderIsCreatedAndGetsEveryLine) {
  // None of the three folders on this path exist yet.
  const std::string file = path("var/log/quillmarsh/app.log");
  Captured got = capture([&] {
    ASSERT_TRUE(logger::Init("info", file));
    logger::Info("Hello {}", "file");
  });
  // Once a file is given nothing goes to standard error; each line goes to standard output and to
  // the file.
  EXPECT_EQ(got.err, "");
  const std::string text = readText(file);
  EXPECT_EQ(got.out, text) << "standard output and the file get the same lines";
  std::vector<std::string> lines = linesOf(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0].substr(20), "Logger initialized in INFO mode");
  EXPECT_EQ(lines[1].substr(20), "[INFO] Hello file");

  // The new file gets mode 0644, and the missing parents are created as real folders.
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(path("var/log/quillmarsh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(LogTest, FileIsAppendedAfterEarlierContent) {
  const std::string file = path("app.log");
  {
    // An earlier line in the file shows that Init appends instead of truncating.
    std::ofstream out(file);
    out << "earlier line\n";
  }
  capture([&] {
    ASSERT_TRUE(logger::Init("warn", file));
    logger::Info("dropped");
    logger::Warn("kept");
  });
  // Closing here lets the last part check what happens to lines logged after the file is closed.
  logger::Close();
  std::vector<std::string> lines = linesOf(readText(file));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_EQ(lines[1].substr(20), "Logger initialized in WARN mode");
  EXPECT_EQ(lines[2].substr(20), "[WARN] kept");

  // After Close the file gets nothing more; the output stays standard output.
  Captured after = capture([] { logger::Warn("after close"); });
  EXPECT_EQ(linesOf(readText(file)).size(), 3u);
  EXPECT_NE(after.out.find("[WARN] after close"), std::string::npos) << after.out;
}

TEST_F(LogTest, InitReportsAFolderOrFileThatCannotBeMade) {
  { std::ofstream(path("plain")) << "x"; }
  std::filesystem::create_directory(path("folder"));
  struct Case {
    std::string file;
    std::string line;
  };
  // Only the start of each line is checked: the failed step and its path. Whatever follows may
  // vary.
  const Case cases[] = {
      {path("plain/sub/app.log"), "Failed to create log directory: mkdir " + path("plain")},
      {path("folder"), "Failed to open log file: open " + path("folder")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    logger::ResetForTesting();
    Result<> init;
    Captured got = capture([&] { init = logger::Init("info", c.file); });
    // A failed Init returns an error and writes exactly one line, to standard error only.
    EXPECT_FALSE(init);
    EXPECT_EQ(got.out, "");
    std::vector<std::string> lines = linesOf(got.err);
    ASSERT_EQ(lines.size(), 1u) << got.err;
    EXPECT_TRUE(lines[0].substr(20).starts_with(c.line)) << lines[0];
  }
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  const std::string file = path("app.log");
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  constexpr size_t kLength = 3000;  // well past a pipe's atomic write size
  Captured got = capture([&] {
    ASSERT_TRUE(logger::Init("debug", file));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread repeats one letter, so a line of mixed letters or of the wrong length shows
      // that two writes ran into each other.
      threads.emplace_back([t] {
        const std::string body(kLength, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          // Tagged and untagged lines alternate, so both the Info path and the Plain path are
          // exercised.
          if (i % 2 == 0) {
            logger::Info("{}", body);
          } else {
            logger::Plain(body);
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
  });
  // A std::regex over 3000 characters would recurse too deep; check by hand.
  auto wholeLine = [&](const std::string& line) {
    if (line.size() < 20 || !std::regex_match(line.substr(0, 20), std::regex(kStamp))) return false;
    std::string_view rest = std::string_view(line).substr(20);
    if (rest.starts_with("[INFO] ")) rest.remove_prefix(7);
    return rest.size() == kLength && rest.find_first_not_of(rest.front()) == std::string_view::npos;
  };
  for (const std::string& text : {got.out, readText(file)}) {
    std::vector<std::string> lines = linesOf(text);
    // 1 + 8 × 300 = 2401 lines.
    ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
    int bad = 0;
    for (size_t i = 1; i < lines.size(); ++i)
      if (!wholeLine(lines[i])) ++bad;
    EXPECT_EQ(bad, 0);
  }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The level changes while other threads log; unknown names change nothing.
TEST_F(LogTest, LevelChangesAtRunTime) {
  // An empty file path keeps output on standard error.
  ASSERT_TRUE(logger::Init("info", ""));
  EXPECT_FALSE(logger::Enabled(logger::Level::kDebug));
  std::atomic<bool> done{false};
  // This loop reads the level while the main thread keeps changing it, so reads and changes
  // overlap.
  std::thread reader([&] {
    while (!done) (void)logger::Enabled(logger::Level::kInfo);
  });
  // Odd i gives debug and even i gives error, 1000 changes in all; every known name must be
  // accepted.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(logger::SetLevel(i % 2 ? "debug" : "error"));
  done = true;
  reader.join();
  EXPECT_TRUE(logger::SetLevel("warn"));
  EXPECT_FALSE(logger::Enabled(logger::Level::kInfo));
  EXPECT_TRUE(logger::Enabled(logger::Level::kWarn));
  // Unlike Init, SetLevel returns false for an unknown or differently cased name and keeps the
  // current level, warn.
  EXPECT_FALSE(logger::SetLevel("verbose"));
  EXPECT_FALSE(logger::SetLevel("INFO"));
  EXPECT_TRUE(logger::Enabled(logger::Level::kWarn));
  EXPECT_FALSE(logger::Enabled(logger::Level::kInfo));
}

}  // namespace
}  // namespace qm
