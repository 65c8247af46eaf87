/*
 * Tests the stream handler's WebSocket and DELETE routes on a real http::Server. The routes are
 * backed by the real MihomoService, which runs the core test double. splitLogLines and
 * readLogChunk are also called directly, without a server. Fixture tests open WsClient connections
 * to the app and core log, traffic, memory and connections streams, then compare each message. The
 * double's controller listens on a free loopback port named in its config.yaml, and the store
 * points the service at that port and secret. To show that a client that leaves frees its source,
 * helpers read /proc to count open sockets to the core and descriptors on a log file.
 */
#include "api/stream_handler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.h"
#include "config/config.h"
#include "core/mihomo_service.h"
#include "http/router.h"
#include "http/server.h"
#include "routing/routing_control.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace qm::api {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::WsClient;

// The same secret goes into the double's config.yaml and into the store, so relayed requests are
// accepted.
constexpr char kSecret[] = "s3cret";
// Each core stream sends this first message and then closes while no core runs.
constexpr char kNotRunning[] = "ERROR: mihomo is not running";
// The double's /connections document, byte for byte.
constexpr char kConnectionsDocument[] =
    "{\"downloadTotal\":2048,\"uploadTotal\":1024,\"connections\":[{\"id\":\"1\","
    "\"metadata\":{\"network\":\"tcp\",\"host\":\"example.com\"},\"upload\":10,"
    "\"download\":20,\"chains\":[\"DIRECT\"],\"rule\":\"Match\"}],\"memory\":4096}\n";

// The supervisor runs with both routing modes "disable" and never calls this.
class NoRouting : public routing::RoutingControl {
 public:
  // Every routing call succeeds without doing anything, and Health always reports kOff.
  Result<> SetupRouting(const std::string&, const std::string&, const std::string&) override { return {}; }
  Result<> CleanupTUNRouting() override { return {}; }
  Result<> SetBypass(const routing::Bypass&) override { return {}; }
  routing::RoutingHealth Health() const override { return routing::RoutingHealth::kOff; }
};

using qm::testing::Eventually;

// Each call opens and closes a fresh socket. connect succeeds only once something listens, so
// startCore polls this until the double is up.
bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Established TCP connections whose far end is the given loopback port: the
// server's open requests to the core.
int connectionsTo(uint16_t port) {
  // /proc/net/tcp lists IPv4 sockets for the whole network namespace, after a header line.
  // Addresses are hex "ip:port", so "0100007F:2382" is remote port 0x2382 = 9090. State "01" means
  // established. Only sockets whose far end is the core's port count; the double's accepted
  // sockets have that port on the local side.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "01" && std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) == port) ++count;
  }
  return count;
}

// Descriptors of this process open on path: the streams following it.
int descriptorsOn(const std::string& path) {
  int count = 0;
  std::error_code ec;
  // weakly_canonical resolves symlinks in the temporary path, so it can equal the absolute target
  // that read_symlink returns. Errors are kept in ec and leave the count unchanged instead of
  // throwing.
  const auto wanted = std::filesystem::weakly_canonical(path, ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target == wanted) ++count;
  }
  return count;
}

// Binary mode keeps the bytes exact. The plain open truncates the file, and appendFile adds to the
// end.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
void appendFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Reads messages until count have arrived.
std::vector<std::string> take(WsClient& client, size_t count) {
  std::vector<std::string> out;
  while (out.size() < count) {
    auto message = client.Next();
    if (!message) break;
    out.push_back(*message);
  }
  return out;
}

// A server with just the stream routes, a temporary folder for the log files
// and the core's working directory, and the real supervisor, which runs the
// core test double when a test starts it.
class StreamHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The double then streams and logs every 50 ms instead of every second.
    ::setenv("QM_DOUBLE_INTERVAL_MS", "50", 1);
    std::filesystem::create_directories(dir_ / "core");
    corePort_ = testing::FreePort();
    // The double reads its controller port and secret from this file, and APIURL below repeats
    // that same port.
    writeFile(dir_ / "core/config.yaml",
              "external-controller: 127.0.0.1:" + std::to_string(corePort_) + "\nsecret: " + kSecret + "\n");
    store_.Modify([&](config::Config& c) {
      c.Mihomo.CorePath = QM_BUILD_DIR "/mihomo_double";
      c.Mihomo.WorkingDir = dir_ / "core";
      c.Mihomo.ConfigPath = dir_ / "core/config.yaml";
      c.Mihomo.LogFile = dir_ / "core.log";
      c.Mihomo.APIURL = "http://127.0.0.1:" + std::to_string(corePort_);
      c.Mihomo.APISecret = kSecret;
      // Both routing modes are "disable", so NoRouting is never asked to act.
      c.Mihomo.Routing = {"disable", "disable", ""};
      c.Logging.File = appLog();
    });
    // Only the stream routes are registered, on the core group and the app group.
    RegisterStreamRoutes(router_.Group("/api/v1/mihomo"), router_.Group("/api/v1/app"), handler_);
    server_ = std::make_unique<http::Server>(router_);
    // Port 0 lets the system pick a free port, and Port() reads it back.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").has_value());
    // Any error the server reports while it runs becomes a test failure.
    server_->Start([](const Error& e) { ADD_FAILURE() << e.Text(); });
    port_ = server_->Port();
  }

  void TearDown() override {
    (void)server_->Shutdown(1s);
    if (coreStarted_) (void)service_.Stop(false);
  }

  void startCore() {
    auto started = service_.Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    coreStarted_ = true;
    // Start can return before the double listens, so the test waits until its controller accepts
    // connections.
    ASSERT_TRUE(Eventually([&] { return accepts(corePort_); })) << "the double's controller never listened";
  }

  std::string appLog() const { return dir_ / "app.log"; }

  testing::TempDir dir_;
  // Members are built in declaration order, so dir_ exists before store_ uses its path. store_ and
  // routing_ exist before service_ takes them, and service_ exists before handler_.
  config::ConfigStore store_{config::Config{}, dir_ / "app.yaml"};
  NoRouting routing_;
  core::MihomoService service_{store_, routing_};
  StreamHandler handler_{store_, service_};
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  uint16_t corePort_ = 0;
  bool coreStarted_ = false;
};

TEST(SplitLogLines, TrimsAndDropsBlankPieces) {
  struct Case {
    std::string_view chunk;
    bool dropFirst;
    std::vector<std::string_view> lines;
  };
  // dropFirst drops the first piece, the line cut at the chunk's start, even when that leaves
  // nothing ("partial"). Multi-byte Unicode spaces are trimmed like ASCII ones, and a piece made
  // only of them is dropped. A multi-byte letter is kept.
  const Case cases[] = {
      {"one\ntwo\n", false, {"one", "two"}},
      {"one\ntwo\n", true, {"two"}},
      {"  padded \t\r\n\n \n\t\n", false, {"padded"}},
      {"no line feed", false, {"no line feed"}},
      {"partial", true, {}},
      {"\xC2\xA0nbsp\xE3\x80\x80\n\xE2\x80\x83", false, {"nbsp"}},  // Unicode spaces are white space too
      {"caf\xC3\xA9", false, {"caf\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    EXPECT_EQ(splitLogLines(c.chunk, c.dropFirst), c.lines);
  }
}

// A log that grew by much more than one tick's worth is read a bounded chunk
// at a time, ending at a line boundary when it can.
TEST(ReadLogChunk, ReadsAtMostTheLimitPerCall) {
  testing::TempDir dir;
  const std::string path = dir / "big.log";
  // Each line is 99 'x' plus a line feed, 100 bytes, so 20000 lines make 2,000,000 bytes. 204,800
  // 'y' bytes without a line feed follow.
  const std::string line(99, 'x');
  {
    std::ofstream out(path);
    for (int i = 0; i < 20000; ++i) out << line << '\n';  // about 2 MB
    out << std::string(200 * 1024, 'y');                  // one line longer than the limit
  }
  const off_t size = static_cast<off_t>(std::filesystem::file_size(path));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  off_t offset = 0;
  int reads = 0;
  while (offset < size) {
    auto chunk = readLogChunk(fd.get(), offset, size);
    ASSERT_TRUE(chunk.has_value());
    ASSERT_FALSE(chunk->empty());
    ASSERT_LE(chunk->size(), kLogChunkLimit);
    // Chunks that start in the line region must end at a line feed. The final 200 KiB line has
    // none, so it is cut at the limit.
    if (offset < 20000 * 100) {
      EXPECT_EQ(chunk->back(), '\n') << "at " << offset;
    }
    offset += static_cast<off_t>(chunk->size());
    ++reads;
  }
  EXPECT_EQ(offset, size);
  // At most kLogChunkLimit per call means 2,204,800 bytes cannot be covered in fewer reads than
  // this.
  EXPECT_GE(reads, static_cast<int>(size / static_cast<off_t>(kLogChunkLimit)));
}

// The backlog is the last 4096 bytes; when that is not the whole file, the
// text up to the first line feed is taken for a partial line and left out.
TEST_F(StreamHandlerTest, BacklogIsTheLastBytesWithoutTheirPartialFirstLine) {
  // 4096 bytes: "first line\n", padded lines, a blank and a white-space line.
  std::string body = "first line\n";
  std::vector<std::string> lines = {"first line"};
  for (int i = 0; body.size() < 4096 - 100; ++i) {
    std::string line = "  line " + std::to_string(i) + " of the backlog\t";
    body += line + "\n";
    lines.push_back(line.substr(2, line.size() - 3));
  }
  body += "\n \t \n";
  const std::string last = "last line without line feed";
  // Spaces pad the body to exactly 4096 bytes. They sit in front of the last line and are trimmed
  // away.
  body += std::string(4096 - body.size() - last.size(), ' ') + last;
  lines.push_back(last);
  ASSERT_EQ(body.size(), 4096u);

  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"exactly 4096 bytes", body, lines},
      {"4097 bytes", "x" + body, std::vector<std::string>(lines.begin() + 1, lines.end())},
      {"short file", "a\n\nb\n", {"a", "b"}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(appLog(), c.file);
    WsClient client(port_, "/api/v1/app/logs");
    ASSERT_TRUE(client.Open());
    EXPECT_EQ(take(client, c.expected.size()), c.expected);
    // A line written now must be the very next message: nothing else was in the backlog.
    appendFile(appLog(), "\nafter the backlog\n");
    EXPECT_EQ(client.Next(), "after the backlog");
  }
}

TEST_F(StreamHandlerTest, FollowsLinesAppendedToTheFile) {
  writeFile(appLog(), "");
  WsClient client(port_, "/api/v1/app/logs");
  ASSERT_TRUE(client.Open());
  struct Step {
    std::string appended;
    std::vector<std::string> expected;
  };
  // A blank line and a white-space line produce no messages. A padded line arrives trimmed.
  const Step steps[] = {
      {"one\n", {"one"}},
      {"two\n\n   \n\t three \n", {"two", "three"}},
      // A line only partly written at a poll arrives in two pieces.
      {"par", {"par"}},
      {"tial\n", {"tial"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.appended);
    appendFile(appLog(), s.appended);
    EXPECT_EQ(take(client, s.expected.size()), s.expected);
  }
}

TEST_F(StreamHandlerTest, EmptiedFileIsFollowedFromItsNewStart) {
  writeFile(appLog(), "old line one\nold line two\nold line three\n");
  WsClient client(port_, "/api/v1/app/logs");
  ASSERT_TRUE(client.Open());
  ASSERT_EQ(take(client, 3).size(), 3u);

  // DELETE empties the file while the stream follows it. The stream must then deliver lines
  // written from the new start, not wait for the file to regrow past the old size.
  auto cleared = Fetch(port_, "DELETE", "/api/v1/app/logs");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 200);
  appendFile(appLog(), "new\n");
  EXPECT_EQ(client.Next(), "new");
  appendFile(appLog(), "newer\n");
  EXPECT_EQ(client.Next(), "newer");
}

TEST_F(StreamHandlerTest, LogStreamsEndWithTheirError) {
  writeFile(dir_ / "plain", "a file, not a folder\n");
  struct Case {
    std::string file;
    std::string error;
  };
  // The cases are an empty setting, a missing file, and a path under a plain file, where open
  // fails with ENOTDIR's text. In each case the error is the only message before the stream
  // closes.
  const Case cases[] = {
      {"", "ERROR: log file not configured"},
      {dir_ / "missing.log", "ERROR: log file does not exist: " + (dir_ / "missing.log")},
      {dir_ / "plain/app.log",
       "ERROR: failed to open log file: open " + (dir_ / "plain/app.log") + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    store_.Modify([&](config::Config& config) { config.Logging.File = c.file; });
    WsClient client(port_, "/api/v1/app/logs");
    ASSERT_TRUE(client.Open());
    EXPECT_EQ(client.Next(), c.error);
    EXPECT_TRUE(client.EndsWithoutMessage());
  }
}

TEST_F(StreamHandlerTest, CoreStreamsRefuseWhileTheCoreIsStopped) {
  // An old core log exists, yet the core log stream refuses like the others because no core is
  // running.
  writeFile(dir_ / "core.log", "a line of an earlier run\n");
  for (const char* route : {"/api/v1/mihomo/logs", "/api/v1/mihomo/traffic", "/api/v1/mihomo/memory",
                            "/api/v1/mihomo/connections"}) {
    SCOPED_TRACE(route);
    WsClient client(port_, route);
    ASSERT_TRUE(client.Open());
    EXPECT_EQ(client.Next(), kNotRunning);
    EXPECT_TRUE(client.EndsWithoutMessage());
  }
}

TEST_F(StreamHandlerTest, PlainRequestToAStreamGetsAnHttpError) {
  // A GET without a WebSocket upgrade gets a client error, not a stream.
  auto answer = Fetch(port_, "GET", "/api/v1/app/logs");
  ASSERT_TRUE(answer);
  EXPECT_GE(answer->status, 400);
  EXPECT_LT(answer->status, 500);
}

TEST_F(StreamHandlerTest, FollowsTheRunningCoresLog) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  WsClient client(port_, "/api/v1/mihomo/logs");
  ASSERT_TRUE(client.Open());
  auto line = client.Next();
  ASSERT_TRUE(line);
  // The double's log lines carry "level=info", so this shows the line came from the running core's
  // log.
  EXPECT_NE(line->find("level=info"), std::string::npos) << *line;
}

TEST_F(StreamHandlerTest, RelaysTrafficAndMemoryObjects) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  struct Case {
    const char* route;
    std::vector<const char*> keys;
  };
  const Case cases[] = {
      {"/api/v1/mihomo/traffic", {"up", "down"}},
      {"/api/v1/mihomo/memory", {"inuse", "oslimit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    WsClient client(port_, c.route);
    ASSERT_TRUE(client.Open());
    // With the 50 ms interval, three objects arrive quickly. Each must parse as a JSON object with
    // the route's keys.
    auto messages = take(client, 3);
    ASSERT_EQ(messages.size(), 3u);
    for (const auto& message : messages) {
      auto object = nlohmann::json::parse(message, nullptr, false);
      ASSERT_TRUE(object.is_object()) << message;
      for (const char* key : c.keys) EXPECT_TRUE(object.contains(key)) << message;
    }
  }
}

TEST_F(StreamHandlerTest, CoreStreamsReportAnUnusableController) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  // FreePort returns a port that nothing listens on, so connecting there is refused.
  const uint16_t closed = testing::FreePort();
  struct Case {
    std::string apiURL;
    std::string secret;
    std::string message;
  };
  // Only prefixes are compared, because the parse errors go on with a reason after the quoted URL.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed), kSecret,
       "ERROR: failed to connect to Mihomo API: dial tcp 127.0.0.1:" + std::to_string(closed) +
           ": Connection refused"},
      {"http://[127.0.0.1", kSecret, "ERROR: failed to create request: parse \"http://[127.0.0.1/traffic\": "},
      {"127.0.0.1:" + std::to_string(corePort_), kSecret,
       "ERROR: failed to create request: parse \"127.0.0.1:" + std::to_string(corePort_) + "/traffic\": "},
      {"", kSecret, "ERROR: failed to connect to Mihomo API: unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1:" + std::to_string(corePort_), kSecret,
       "ERROR: failed to connect to Mihomo API: unsupported protocol scheme \"ftp\""},
      // The core's answer is relayed whatever its status.
      {"http://127.0.0.1:" + std::to_string(corePort_), "wrong", "{\"message\":\"Unauthorized\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apiURL + " " + c.secret);
    // The settings change after startCore, and each case's stream uses them when it opens.
    store_.Modify([&](config::Config& config) {
      config.Mihomo.APIURL = c.apiURL;
      config.Mihomo.APISecret = c.secret;
    });
    WsClient client(port_, "/api/v1/mihomo/traffic");
    ASSERT_TRUE(client.Open());
    auto message = client.Next();
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->starts_with(c.message)) << *message;
    EXPECT_TRUE(client.EndsWithoutMessage());
  }
}

TEST_F(StreamHandlerTest, PollsConnectionsAndSendsEachBodyUnchanged) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  struct Case {
    std::string secret;
    std::string body;
  };
  const Case cases[] = {
      {kSecret, kConnectionsDocument},
      {"wrong", "{\"message\":\"Unauthorized\"}\n"},  // an error status is relayed too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    store_.Modify([&](config::Config& config) { config.Mihomo.APISecret = c.secret; });
    WsClient client(port_, "/api/v1/mihomo/connections");
    ASSERT_TRUE(client.Open());
    // Two polls return byte-identical bodies, trailing line feed included. With the wrong secret,
    // the Unauthorized body is relayed as a normal message.
    EXPECT_EQ(take(client, 2), std::vector<std::string>(2, c.body));
  }
}

TEST_F(StreamHandlerTest, ClearEmptiesTheLogFile) {
  struct Case {
    std::string name;
    std::string route;
    std::string setting;  // the file setting; "-" leaves it as set up
    bool exists;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"core log", "/api/v1/mihomo/logs", "-", true, 200, "{\"message\":\"Mihomo logs cleared successfully\"}"},
      {"app log", "/api/v1/app/logs", "-", true, 200, "{\"message\":\"Application logs cleared successfully\"}"},
      {"missing core log", "/api/v1/mihomo/logs", "-", false, 500, "{\"error\":\"failed to clear log file\"}"},
      {"missing app log", "/api/v1/app/logs", "-", false, 500, "{\"error\":\"failed to clear log file\"}"},
      {"core log not set", "/api/v1/mihomo/logs", "", false, 400, "{\"error\":\"log file not configured\"}"},
      {"app log not set", "/api/v1/app/logs", "", false, 400, "{\"error\":\"log file not configured\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool core = c.route.starts_with("/api/v1/mihomo");
    const std::string file = core ? dir_ / "core.log" : appLog();
    // The file is removed first, so each case alone decides whether it exists.
    std::filesystem::remove(file);
    if (c.exists) writeFile(file, "some line\nanother line\n");
    store_.Modify([&](config::Config& config) {
      (core ? config.Mihomo.LogFile : config.Logging.File) = c.setting == "-" ? file : c.setting;
    });
    auto answer = Fetch(port_, "DELETE", c.route);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    // A file that was missing must still be missing after a failed clear.
    EXPECT_EQ(std::filesystem::exists(file), c.exists);  // a missing file is not created
    if (c.exists) {
      EXPECT_EQ(std::filesystem::file_size(file), 0u);
    }
  }
}

// A client that leaves ends its stream at once, quiet source or not, and
// with it the file handle or the request to the core.
TEST_F(StreamHandlerTest, ClientThatLeavesEndsTheStreamAndItsSource) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  writeFile(appLog(), "one line\n");
  struct Case {
    std::string route;
    bool closeFrame;
  };
  // Each route is left either with a close frame or by just closing the socket. The log route is
  // measured by open descriptors on the app log, and core routes by sockets to the core's port.
  const Case cases[] = {
      {"/api/v1/mihomo/traffic", true},     {"/api/v1/mihomo/traffic", false},
      {"/api/v1/mihomo/memory", true},      {"/api/v1/app/logs", true},
      {"/api/v1/app/logs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + (c.closeFrame ? " close frame" : " socket closed"));
    const bool logs = c.route.ends_with("/logs");
    auto sourceCount = [&] { return logs ? descriptorsOn(appLog()) : connectionsTo(corePort_); };
    // This waits until the previous case's source is released, so the count below belongs to this
    // stream alone.
    ASSERT_TRUE(Eventually([&] { return sourceCount() == 0; }));
    WsClient client(port_, c.route);
    ASSERT_TRUE(client.Open());
    ASSERT_TRUE(client.Next());  // the stream is under way
    // One open stream holds exactly one descriptor on the file or one request to the core.
    EXPECT_EQ(sourceCount(), 1);
    if (c.closeFrame) client.SendCloseFrame();
    client.CloseSocket();
    EXPECT_TRUE(Eventually([&] { return sourceCount() == 0; }));
  }
}

}  // namespace
}  // namespace qm::api
