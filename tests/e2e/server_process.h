#pragma once

// Helpers for tests that run the built quillmarsh executable as a child
// process: the child itself, polling with a deadline, log line matching.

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

namespace qm::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr char kServer[] = QM_BUILD_DIR "/quillmarsh";
inline constexpr auto kDeadline = 15s;
inline constexpr auto kPollInterval = 10ms;
// Start-up reads these only when it creates the file; the test sets its own.
inline constexpr const char* kConfigEnv[] = {"PORT", "HOST", "SERVER_MODE", "LOG_LEVEL"};

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Polls until the condition holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kDeadline) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

using testing::FreePort;

// A child process with standard output and error in files. The destructor
// kills and reaps it if the test has not, so no test leaves a server behind.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string outPath,
        std::string errPath, const std::string& inPath = "/dev/null")
      : outPath_(std::move(outPath)), errPath_(std::move(errPath)) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath.c_str(), O_RDONLY, 0);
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
// A status answer without the core's memory, which changes from one poll
// to the next; "<no memory>" in place of the body when a running core shows none.
inline std::string statusWithoutMemory(const std::string& body) {
  nlohmann::json status = nlohmann::json::parse(body, nullptr, false);
  if (!status.is_object() || !status["data"].is_object()) return body;
  nlohmann::json& data = status["data"];
  const bool shown = data.contains("memory_bytes") && data["memory_bytes"].is_number_unsigned() &&
                     data["memory_bytes"].get<uint64_t>() > 0;
  if (data.value("running", false) && !shown) return "<no memory>";
  data.erase("memory_bytes");
  return status.dump();
}

inline std::vector<std::string> logLines(const std::string& text) {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    lines.push_back(std::regex_search(line, m, kPrefix) ? m.suffix().str() : line);
  }
  return lines;
}

inline bool hasLine(const std::string& text, const std::string& line) {
  for (const auto& l : logLines(text))
    if (l == line) return true;
  return false;
}

inline bool hasLineStarting(const std::string& text, const std::string& start) {
  for (const auto& l : logLines(text))
    if (l.starts_with(start)) return true;
  return false;
}

// Runs the built server as a child process in a test folder of its own.
class ServerProcessTest : public ::testing::Test {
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

  Child& run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
            const std::string& inPath = "/dev/null") {
    const std::string n = std::to_string(children_.size());
    children_.push_back(std::make_unique<Child>(argv, environment(extraEnv), path("out" + n + ".txt"),
                                                path("err" + n + ".txt"), inPath));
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

}  // namespace qm::e2e
