// The core test double is what every other test of the core's contract runs
// against, so its own behaviour is checked here over real sockets.

#include <arpa/inet.h>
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
#include <regex>
#include <string>
#include <thread>

#include "common/fs.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Path of the built test double, prefixed with the build directory macro.
const std::string kDouble = QM_BUILD_DIR "/mihomo_double";

// An HTTP reply split at the first blank line. Status is not parsed and chunked bodies are not
// decoded.
struct Reply {
  std::string head;
  std::string body;
};

// One GET over a fresh connection; reads until the server closes or, for
// endless bodies, until the received bytes hold `enough`.
Reply get(int port, const std::string& target, const std::string& auth, const std::string& enough = "") {
  // SO_RCVTIMEO bounds each recv to 5 s, so a double that stops sending ends the loop instead of
  // hanging the test.
  qm::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval timeout{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect returns an empty Reply, which the callers' status checks then reject.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!auth.empty()) request += "Authorization: " + auth + "\r\n";
  request += "\r\n";
  (void)!::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
    // For endless bodies the server never closes, so reading stops once the marker text has
    // arrived.
    if (!enough.empty() && all.find(enough) != std::string::npos) break;
  }
  size_t split = all.find("\r\n\r\n");
  // With no blank line, everything received counts as head and the body is empty.
  if (split == std::string::npos) return {all, ""};
  return {all.substr(0, split), all.substr(split + 4)};
}

class CoreDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path().string();
    // Controller port 0 makes the double pick a free port, which SetUp then learns from its log.
    // The secret is the Bearer token the tests send.
    std::ofstream(dir_ + "/config.yaml") << "mixed-port: 7890\nexternal-controller: 127.0.0.1:0 # any port\n"
                                            "secret: \"s3cret\"\ntun:\n  enable: false\n";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = dir_ + "/out.log";
    // The double's stdout goes to out.log so that the listening line can be polled from the file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string cfg = dir_ + "/config.yaml";
    char* argv[] = {const_cast<char*>(kDouble.c_str()), const_cast<char*>("-d"), dir_.data(),
                    const_cast<char*>("-f"), const_cast<char*>(cfg.c_str()), nullptr};
    // The environment holds only this variable, so nothing from the test's own environment reaches
    // the double.
    char* envp[] = {const_cast<char*>("QM_DOUBLE_INTERVAL_MS=50"), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, kDouble.c_str(), &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The double logs the address it bound, as the core does.
    const std::regex listening("RESTful API listening at: 127\\.0\\.0\\.1:([0-9]+)");
    // Polls the log every 10 ms for up to 5 s. On timeout port_ stays 0, and the assertion prints
    // the log seen so far.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::smatch m;
    while (std::chrono::steady_clock::now() < deadline) {
      log_ = qm::ReadFile(out).value_or("");
      if (std::regex_search(log_, m, listening)) {
        port_ = std::stoi(m[1]);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(port_, 0) << log_;
  }

  // SIGKILL followed by waitpid reaps the child, so no double outlives its test.
  void TearDown() override {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  qm::testing::TempDir temp_;
  std::string dir_, log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(CoreDoubleTest, ControllerChecksTheSecretAndAnswersJson) {
  struct Case {
    std::string target, auth, status, body;
  };
  // Both a missing and a wrong secret get the same 401 body. "/request" echoes the method, the
  // target with its query, and the Authorization header.
  const Case cases[] = {
      {"/version", "", "HTTP/1.1 401", "{\"message\":\"Unauthorized\"}\n"},
      {"/version", "Bearer wrong", "HTTP/1.1 401", "{\"message\":\"Unauthorized\"}\n"},
      {"/version", "Bearer s3cret", "HTTP/1.1 200", "{\"meta\":true,\"version\":\"v0.0.0-test-double\"}\n"},
      {"/request?a=1", "Bearer s3cret", "HTTP/1.1 200",
       "{\"method\":\"GET\",\"target\":\"/request?a=1\",\"authorization\":\"Bearer s3cret\"}\n"},
      {"/no-such-thing", "Bearer s3cret", "HTTP/1.1 404", "{\"message\":\"Resource not found\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.auth);
    Reply r = get(port_, c.target, c.auth);
    EXPECT_TRUE(r.head.starts_with(c.status)) << r.head;
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(r.body, c.body);
  }
  Reply connections = get(port_, "/connections", "Bearer s3cret");
  EXPECT_TRUE(connections.body.starts_with("{\"downloadTotal\":")) << connections.body;
  EXPECT_NE(connections.body.find("\"connections\":["), std::string::npos);
}

TEST_F(CoreDoubleTest, StreamsOneObjectPerLine) {
  struct Case {
    std::string target, object, third;
  };
  // The third field is the start of a later object. get stops reading once it appears, and the
  // count below checks that at least three objects began.
  const Case cases[] = {{"/traffic", "{\"up\":", "{\"up\":102,"}, {"/memory", "{\"inuse\":", "{\"inuse\":4098,"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Three objects arrive although the body never ends.
    Reply r = get(port_, c.target, "Bearer s3cret", c.third);
    EXPECT_TRUE(r.head.starts_with("HTTP/1.1 200")) << r.head;
    size_t objects = 0;
    // Each search starts one past the last match, so every object start is counted once.
    for (size_t at = r.body.find(c.object); at != std::string::npos; at = r.body.find(c.object, at + 1)) ++objects;
    EXPECT_GE(objects, 3u) << r.body;
    EXPECT_NE(r.body.find("}\n"), std::string::npos);
  }
}

TEST_F(CoreDoubleTest, LogsInTheCoresForm) {
  // The timestamp has nine fractional digits and a Z suffix. With multiline, ^ and $ match at each
  // log line rather than the whole text.
  const std::regex line(R"(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z" level=info msg="Start initial configuration in progress"$)",
                        std::regex::multiline);
  EXPECT_TRUE(std::regex_search(log_, line)) << log_;
}

TEST(CoreDoubleVersion, PrintsAVersionAndExitsZero) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  qm::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end. dup2 leaves the new descriptor without
  // close-on-exec, so it survives the exec.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(kDouble.c_str()), const_cast<char*>("-v"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, kDouble.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop would never see end of file after the
  // child exits.
  writeEnd.reset();
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(out.starts_with("Mihomo Meta test-double v0.0.0 linux amd64")) << out;
}

}  // namespace
