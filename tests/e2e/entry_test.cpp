// Runs the built quillmarsh executable as a child process on temporary
// configurations and checks what a user sees: files, answers, lines, statuses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kServer[] = QM_BUILD_DIR "/quillmarsh";
constexpr auto kDeadline = 15s;
constexpr auto kPollInterval = 10ms;
// Start-up reads these only when it creates the file; the test sets its own.
constexpr const char* kConfigEnv[] = {"PORT", "HOST", "SERVER_MODE", "LOG_LEVEL"};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Polls until the condition holds or the deadline passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kDeadline) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// A loopback port nobody listens on right now.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A child process with standard output and error in files. The destructor
// kills and reaps it if the test has not, so no test leaves a server behind.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string outPath,
        std::string errPath)
      : outPath_(std::move(outPath)), errPath_(std::move(errPath)) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int ignored;
    ::waitpid(pid_, &ignored, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  void Signal(int signal) {
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
  }
  // True once the child has ended (and is reaped).
  bool Exited() {
    if (status_) return true;
    int status;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  // The exit status, or -1 when it did not exit normally within the deadline.
  int WaitExit() {
    if (!eventually([&] { return Exited(); })) return -1;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }
  // True once the process has a handler installed for the signal. The server
  // installs its handlers just after it starts listening; a signal sent before
  // that would end it with the default action.
  bool Catches(int signal) const {
    std::istringstream status(readText("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigCgt:")) continue;
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signal - 1)) & 1;
    }
    return false;
  }
  std::string Out() const { return readText(outPath_); }
  std::string Err() const { return readText(errPath_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

// The lines of the text, without their date-and-time prefix; lines without
// the prefix are kept whole.
std::vector<std::string> logLines(const std::string& text) {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    lines.push_back(std::regex_search(line, m, kPrefix) ? m.suffix().str() : line);
  }
  return lines;
}

bool hasLine(const std::string& text, const std::string& line) {
  for (const auto& l : logLines(text))
    if (l == line) return true;
  return false;
}

bool hasLineStarting(const std::string& text, const std::string& start) {
  for (const auto& l : logLines(text))
    if (l.starts_with(start)) return true;
  return false;
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<testing::TempDir>();
    ASSERT_FALSE(dir_->path().empty());
    ASSERT_TRUE(std::filesystem::exists(kServer)) << kServer;
  }
  void TearDown() override {
    children_.clear();
    dir_.reset();
  }

  std::string path(const std::string& name) const { return *dir_ / name; }

  // The test's environment without the variables start-up reads, plus extra.
  static std::vector<std::string> environment(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool drop = false;
      for (const char* name : kConfigEnv) drop = drop || entry.starts_with(std::string(name) + "=");
      if (!drop) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  Child& run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) {
    const std::string n = std::to_string(children_.size());
    children_.push_back(
        std::make_unique<Child>(argv, environment(extraEnv), path("out" + n + ".txt"), path("err" + n + ".txt")));
    EXPECT_TRUE(children_.back()->started()) << argv[0];
    return *children_.back();
  }

  // A complete configuration on 127.0.0.1:port with the log in the test folder.
  std::string writeConfig(const std::string& name, uint16_t port, const std::string& mode = "release",
                          const std::string& logFile = "") {
    const std::string file = path(name);
    writeText(file, "server:\n  port: \"" + std::to_string(port) + "\"\n  host: 127.0.0.1\n  mode: " + mode +
                        "\nmihomo:\n  config_path: " + path("core/config.yaml") + "\n  working_dir: " +
                        path("core") + "\nlogging:\n  level: info\n  file: " +
                        (logFile.empty() ? path("log/app.log") : logFile) + "\n");
    return file;
  }

  // Waits until the port accepts connections; false when the child ends first.
  static bool waitListening(Child& child, uint16_t port) {
    return eventually([&] { return child.Exited() || testing::TestConnection(port).connected(); }) &&
           !child.Exited();
  }

  std::unique_ptr<testing::TempDir> dir_;
  std::vector<std::unique_ptr<Child>> children_;
};

// The headers a request to /api/ needs: when the server has sign-in, set a
// password and use its token; without it, none.
std::vector<std::pair<std::string, std::string>> apiHeaders(uint16_t port) {
  auto setup = testing::Fetch(port, "POST", "/api/v1/auth/setup", {{"Content-Type", "application/json"}},
                              R"({"password":"entry-test-password"})");
  if (!setup || setup->status != 200) return {};
  auto body = nlohmann::json::parse(setup->body, nullptr, false);
  if (body.is_discarded() || !body.contains("data")) return {};
  return {{"Authorization", "Bearer " + body["data"].value("token", "")}};
}

// Checks the unmatched API path and the dashboard fallback of a running server.
void expectFallbackAnswers(uint16_t port) {
  auto api = testing::Fetch(port, "GET", "/api/x", apiHeaders(port));
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 404);
  EXPECT_EQ(api->body, R"({"error":"Not found"})");
  EXPECT_EQ(api->Header("Content-Type"), "application/json; charset=utf-8");

  auto page = testing::Fetch(port, "GET", "/manager");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
}

// The created file names the default log file under /var/log; the server
// runs in a mount namespace of its own with an empty /var/log, so the test
// never writes to the machine's.
TEST_F(EntryTest, CreatesMissingConfigListensAndStopsOnSigterm) {
  Child& probe = run({"unshare", "-rm", "sh", "-c", "mount -t tmpfs none /var/log"});
  if (probe.WaitExit() != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "unshare -rm with a tmpfs mount is needed: " << probe.Err();
    GTEST_SKIP() << "no user and mount namespaces here: " << probe.Err();
  }

  const uint16_t port = freePort();
  const std::string config = path("etc/quillmarsh/app.yaml");
  Child& server = run({"unshare", "-rm", "sh", "-c", "mount -t tmpfs none /var/log && exec \"$0\" \"$@\"",
                       kServer, "-c", config},
                      {"HOST=127.0.0.1", "PORT=" + std::to_string(port)});
  ASSERT_TRUE(waitListening(server, port)) << server.Out() << server.Err();

  const std::string text = readText(config);
  EXPECT_NE(text.find("\n  port: \"" + std::to_string(port) + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  host: 127.0.0.1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  mode: release\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  file: /var/log/quillmarsh.log\n"), std::string::npos) << text;

  expectFallbackAnswers(port);

  ASSERT_TRUE(eventually([&] { return server.Catches(SIGTERM); }));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Out() << server.Err();
  const std::string out = server.Out();
  EXPECT_TRUE(hasLine(out, "Logger initialized in INFO mode")) << out;
  EXPECT_TRUE(hasLine(out, "Starting server on 127.0.0.1:" + std::to_string(port))) << out;
  EXPECT_TRUE(hasLine(out, "Shutting down server...")) << out;
  EXPECT_TRUE(hasLine(out, "Server exited")) << out;
}

TEST_F(EntryTest, ServesFromTheLastConfigOptionAndStopsOnSigint) {
  const uint16_t port = freePort();
  const std::string config = writeConfig("b.yaml", port);
  Child& server = run({kServer, "-c", path("a.yaml"), "--config=" + config});
  ASSERT_TRUE(waitListening(server, port)) << server.Out() << server.Err();
  EXPECT_FALSE(std::filesystem::exists(path("a.yaml"))) << "the first option lost";

  expectFallbackAnswers(port);

  ASSERT_TRUE(eventually([&] { return server.Catches(SIGINT); }));
  server.Signal(SIGINT);
  server.Signal(SIGTERM);  // a second signal neither hurries nor kills the shutdown
  EXPECT_EQ(server.WaitExit(), 0) << server.Out() << server.Err();
  int shutdowns = 0;
  for (const auto& line : logLines(server.Out())) shutdowns += line == "Shutting down server...";
  EXPECT_EQ(shutdowns, 1) << server.Out();
  // Standard output and the log file carry the same lines.
  const std::string log = readText(path("log/app.log"));
  EXPECT_TRUE(hasLine(log, "Starting server on 127.0.0.1:" + std::to_string(port))) << log;
  EXPECT_TRUE(hasLine(log, "Server exited")) << log;
  EXPECT_TRUE(hasLine(server.Out(), "Server exited")) << server.Out();
  EXPECT_EQ(server.Err(), "");
}

TEST_F(EntryTest, TakenPortEndsWithStatus1) {
  // Hold a listening socket on the port for the whole test.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);

  Child& server = run({kServer, "-config", writeConfig("app.yaml", port)});
  const int status = server.WaitExit();
  ::close(holder);
  EXPECT_EQ(status, 1);
  const std::vector<std::string> lines = logLines(server.Out());
  ASSERT_GE(lines.size(), 2u) << server.Out();
  EXPECT_EQ(lines[lines.size() - 2], "Starting server on 127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(lines.back().starts_with("Failed to start server: ")) << lines.back();
}

TEST_F(EntryTest, CommandLineStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage of quillmarsh:"},
      {{"--help"}, 0, "Usage of quillmarsh:"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-config"}, 2, "flag needs an argument: -config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv{kServer};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child& child = run(argv);
    EXPECT_EQ(child.WaitExit(), c.status);
    const std::string err = child.Err();
    EXPECT_TRUE(err.starts_with(c.errStart)) << err;
    EXPECT_NE(err.find("-config string"), std::string::npos) << "usage follows: " << err;
    EXPECT_EQ(child.Out(), "");
  }
}

TEST_F(EntryTest, BadConfigurationEndsWithStatus1) {
  const uint16_t port = freePort();
  writeText(path("plain"), "x");
  writeText(path("broken.yaml"), "server: [\n");
  const std::string bogusMode = writeConfig("mode.yaml", port, "bogus");
  const std::string noLogFolder = writeConfig("log.yaml", port, "release", path("plain/sub/app.log"));

  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> errLines;  // prefixes, in this order
  };
  const Case cases[] = {
      {"unparsable",
       path("broken.yaml"),
       {"Failed to load config from " + path("broken.yaml") + ": failed to parse config file: "}},
      {"unreadable", dir_->path().string(), {"Failed to load config from " + dir_->path().string() + ": failed to read config file: "}},
      {"config folder cannot be made",
       path("plain/app.yaml"),
       {"Failed to load config from " + path("plain/app.yaml") +
        ": failed to save default config: failed to create config directory: "}},
      {"log folder cannot be made",
       noLogFolder,
       {"Failed to create log directory: ", "Failed to initialize logger: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child& server = run({kServer, "-c", c.config});
    EXPECT_EQ(server.WaitExit(), 1) << server.Out() << server.Err();
    const std::vector<std::string> lines = logLines(server.Err());
    ASSERT_EQ(lines.size(), c.errLines.size()) << server.Err();
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.errLines[i])) << lines[i];
  }

  // An unknown server mode is refused after the log is open, before listening.
  Child& server = run({kServer, "-c", bogusMode});
  EXPECT_EQ(server.WaitExit(), 1) << server.Out() << server.Err();
  EXPECT_NE(server.Out().find("\"bogus\""), std::string::npos) << server.Out();
  EXPECT_FALSE(hasLineStarting(server.Out(), "Starting server on")) << server.Out();
}

}  // namespace
}  // namespace qm
