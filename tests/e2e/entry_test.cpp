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
#include "e2e/server_process.h"

extern char** environ;

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using EntryTest = e2e::ServerProcessTest;
using namespace e2e;


// The headers a request to /api/ needs: when the server has sign-in, set a
// password and use its token; without it, none.
std::vector<std::pair<std::string, std::string>> apiHeaders(uint16_t port) {
  // Setup sets the first password and returns a token; a non-200 answer, an unparsable body or a
  // body without data yields no headers, so the request goes out without Authorization.
  auto setup = testing::Fetch(port, "POST", "/api/v1/auth/setup", {{"Content-Type", "application/json"}},
                              R"({"password":"entry-test-password"})");
  if (!setup || setup->status != 200) return {};
  auto body = nlohmann::json::parse(setup->body, nullptr, false);
  if (body.is_discarded() || !body.contains("data")) return {};
  // A data object without a token gives the header value "Bearer " with nothing after it.
  return {{"Authorization", "Bearer " + body["data"].value("token", "")}};
}

// Checks the unmatched API path and the dashboard fallback of a running server.
void expectFallbackAnswers(uint16_t port) {
  // /api/x matches no API route, so the JSON 404 is expected whether or not headers were obtained.
  auto api = testing::Fetch(port, "GET", "/api/x", apiHeaders(port));
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 404);
  EXPECT_EQ(api->body, R"({"error":"Not found"})");
  EXPECT_EQ(api->Header("Content-Type"), "application/json; charset=utf-8");

  // /manager lies outside /api/, so it reaches the dashboard fallback, which answers with HTML.
  auto page = testing::Fetch(port, "GET", "/manager");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
}

// The created file names the default log file under /var/log; the server
// runs in a mount namespace of its own with an empty /var/log, so the test
// never writes to the machine's.
TEST_F(EntryTest, CreatesMissingConfigListensAndStopsOnSigterm) {
  // unshare -r maps the caller to root in a new user namespace and -m gives a private mount
  // namespace; mounting tmpfs over /var/log there probes whether both are allowed before the real
  // run.
  Child& probe = run({"unshare", "-rm", "sh", "-c", "mount -t tmpfs none /var/log"});
  if (probe.WaitExit() != 0) {
    // Under CI the namespaces are required, so their absence fails the test instead of skipping
    // it.
    if (std::getenv("CI") != nullptr) FAIL() << "unshare -rm with a tmpfs mount is needed: " << probe.Err();
    GTEST_SKIP() << "no user and mount namespaces here: " << probe.Err();
  }

  const uint16_t port = FreePort();
  const std::string config = path("etc/quillmarsh/app.yaml");
  // With sh -c, the words after the script become $0, $1 and so on; exec "$0" "$@" replaces the
  // shell with kServer -c config, so the pid that run() signals and reaps is the server's own.
  Child& server = run({"unshare", "-rm", "sh", "-c", "mount -t tmpfs none /var/log && exec \"$0\" \"$@\"",
                       kServer, "-c", config},
                      {"HOST=127.0.0.1", "PORT=" + std::to_string(port)});
  ASSERT_TRUE(waitListening(server, port)) << server.Out() << server.Err();

  const std::string text = readText(config);
  // The created file stores the port as a quoted string: port 40123 gives the line   port:
  // "40123".
  EXPECT_NE(text.find("\n  port: \"" + std::to_string(port) + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  host: 127.0.0.1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  mode: release\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  file: /var/log/quillmarsh.log\n"), std::string::npos) << text;

  expectFallbackAnswers(port);

  // A SIGTERM sent before the handler exists would end the server by the default action and fail
  // the exit-status check.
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
  const uint16_t port = FreePort();
  const std::string config = writeConfig("b.yaml", port);
  // Only the last option, b.yaml, is used; a missing config file would be created, so a.yaml not
  // existing shows that the first option was ignored.
  Child& server = run({kServer, "-c", path("a.yaml"), "--config=" + config});
  ASSERT_TRUE(waitListening(server, port)) << server.Out() << server.Err();
  EXPECT_FALSE(std::filesystem::exists(path("a.yaml"))) << "the first option lost";

  expectFallbackAnswers(port);

  ASSERT_TRUE(eventually([&] { return server.Catches(SIGINT); }));
  server.Signal(SIGINT);
  server.Signal(SIGTERM);  // a second signal neither hurries nor kills the shutdown
  EXPECT_EQ(server.WaitExit(), 0) << server.Out() << server.Err();
  int shutdowns = 0;
  // Exact matches are counted, so the two signals must still yield a single shutdown line.
  for (const auto& line : logLines(server.Out())) shutdowns += line == "Shutting down server...";
  EXPECT_EQ(shutdowns, 1) << server.Out();
  // Standard output and the log file carry the same lines.
  const std::string log = readText(path("log/app.log"));
  // The log path is writeConfig's default, log/app.log in the test folder.
  EXPECT_TRUE(hasLine(log, "Starting server on 127.0.0.1:" + std::to_string(port))) << log;
  EXPECT_TRUE(hasLine(log, "Server exited")) << log;
  EXPECT_TRUE(hasLine(server.Out(), "Server exited")) << server.Out();
  // A clean run writes nothing to standard error.
  EXPECT_EQ(server.Err(), "");
}

// A TMPDIR that names no folder: the server starts all the same, says where
// temporary files go instead, and takes an upload there.
TEST_F(EntryTest, MissingTempFolderFallsBackToTmp) {
  const uint16_t port = FreePort();
  const std::string config = writeConfig("app.yaml", port);
  // TMPDIR names a path under the test folder that is never created.
  Child& server = run({kServer, "-c", config}, {"TMPDIR=" + path("no-such-folder")});
  ASSERT_TRUE(waitListening(server, port)) << server.Out() << server.Err();
  EXPECT_TRUE(eventually([&] {
    // The notice may appear only after the port opens, so it is polled for.
    return server.Out().find("TMPDIR " + path("no-such-folder") + " is not a folder: temporary files go to /tmp") !=
           std::string::npos;
  })) << server.Out();
  auto headers = apiHeaders(port);
  ASSERT_FALSE(headers.empty());
  // The body below is one multipart part named file, opened by --b and closed by --b--.
  headers.emplace_back("Content-Type", "multipart/form-data; boundary=b");
  auto upload = testing::Fetch(port, "POST", "/api/v1/mihomo/configs/upload", headers,
                               "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up.yaml\"\r\n\r\n"
                               "mode: rule\n\r\n--b--\r\n");
  ASSERT_TRUE(upload);
  // Integer division maps every status from 200 to 299 to 2, so any 2xx passes.
  EXPECT_EQ(upload->status / 100, 2) << upload->body;
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0) << server.Out() << server.Err();
}

TEST_F(EntryTest, TakenPortEndsWithStatus1) {
  // Hold a listening socket on the port for the whole test.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 in the zeroed address lets the kernel pick a free loopback port, and getsockname then
  // reads which port it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);

  Child& server = run({kServer, "-config", writeConfig("app.yaml", port)});
  // The holder stays open until the server has exited, so the port is taken for the whole start
  // attempt.
  const int status = server.WaitExit();
  ::close(holder);
  EXPECT_EQ(status, 1);
  const std::vector<std::string> lines = logLines(server.Out());
  ASSERT_GE(lines.size(), 2u) << server.Out();
  // The start line is logged before binding fails, so it comes second to last, followed by the
  // failure line.
  EXPECT_EQ(lines[lines.size() - 2], "Starting server on 127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(lines.back().starts_with("Failed to start server: ")) << lines.back();
}

TEST_F(EntryTest, CommandLineStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  };
  // Help exits with 0 and flag errors with 2; in each case the usage listing, including its
  // -config string line, goes to standard error and standard output stays empty.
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
  const uint16_t port = FreePort();
  // plain is a regular file, so no folder can be made at plain/ or plain/sub/, which the last two
  // cases rely on.
  writeText(path("plain"), "x");
  writeText(path("broken.yaml"), "server: [\n");
  // 4 << 20 is 4194304, so with "# " and the newline the file holds 4194307 bytes, just over the
  // limit the message names.
  writeText(path("large.yaml"), "# " + std::string(4 << 20, 'x') + "\n");
  const std::string bogusMode = writeConfig("mode.yaml", port, "bogus");
  const std::string noLogFolder = writeConfig("log.yaml", port, "release", path("plain/sub/app.log"));

  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> errLines;  // prefixes, in this order
  };
  // The test folder itself serves as an unreadable config, and /dev/zero is refused as not a
  // regular file instead of being read without end.
  const Case cases[] = {
      {"unparsable",
       path("broken.yaml"),
       {"Failed to load config from " + path("broken.yaml") + ": failed to parse config file: "}},
      {"unreadable", dir_->path().string(), {"Failed to load config from " + dir_->path().string() + ": failed to read config file: "}},
      {"a device, read without end", "/dev/zero",
       {"Failed to load config from /dev/zero: failed to read config file: /dev/zero is not a regular file"}},
      {"too large", path("large.yaml"),
       {"Failed to load config from " + path("large.yaml") + ": failed to read config file: " + path("large.yaml") +
        " is larger than 4194304 bytes"}},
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
    // The count is exact: each case must print only its listed lines to standard error.
    ASSERT_EQ(lines.size(), c.errLines.size()) << server.Err();
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.errLines[i])) << lines[i];
  }

  // An unknown server mode is refused after the log is open, before listening.
  Child& server = run({kServer, "-c", bogusMode});
  EXPECT_EQ(server.WaitExit(), 1) << server.Out() << server.Err();
  // The refusal goes to standard output and quotes the mode as it was given.
  EXPECT_NE(server.Out().find("\"bogus\""), std::string::npos) << server.Out();
  EXPECT_FALSE(hasLineStarting(server.Out(), "Starting server on")) << server.Out();
}

}  // namespace
}  // namespace qm
