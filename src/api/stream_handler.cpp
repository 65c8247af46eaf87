#include "api/stream_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include "api/respond.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/strings.h"
#include "core/controller_client.h"
#include "http/websocket.h"

namespace qm::api {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// A new log stream first shows at most this much of the file's end.
constexpr off_t kBacklogBytes = 4096;
constexpr auto kLogPollInterval = 500ms;
constexpr auto kConnectionsPollInterval = 1s;
// One /connections request may take this long before its tick is skipped.
constexpr auto kConnectionsRequestLimit = 5s;

constexpr char kErrorPrefix[] = "ERROR: ";

// Sends every line of the chunk; false when a send failed.
net::awaitable<bool> sendLines(http::WebSocketSession& session, std::string_view chunk, bool dropFirst) {
  const std::vector<std::string_view> lines = splitLogLines(chunk, dropFirst);
  for (std::string_view line : lines) {
    const bool sent = co_await session.Send(std::string(line));
    if (!sent) co_return false;
  }
  co_return true;
}

net::awaitable<void> sendError(http::WebSocketSession& session, std::string text) {
  co_await session.Send(kErrorPrefix + text);
}

[[nodiscard]] Result<off_t> fileSize(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(ErrnoError("stat", errno));
  return st.st_size;
}

// The end of the file as the first text of a stream. Returns the size the
// backlog was taken from, where following goes on; nullopt when even the
// size is unknown. Other failures only make the backlog shorter or empty.
net::awaitable<std::optional<off_t>> sendBacklog(http::WebSocketSession& session, int fd) {
  auto size = fileSize(fd);
  if (!size) co_return std::nullopt;
  const off_t start = *size > kBacklogBytes ? *size - kBacklogBytes : 0;
  std::string data(static_cast<size_t>(*size - start), '\0');
  ssize_t n;
  do {
    n = ::pread(fd, data.data(), data.size(), start);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    data.resize(static_cast<size_t>(n));
    co_await sendLines(session, data, start != 0);
  }
  co_return *size;
}

// Waits for the next tick of a repeating timer. Ticks that fell due while
// the previous one was handled collapse into one, as a ticker drops them.
net::awaitable<bool> nextTick(net::steady_timer& timer, std::chrono::steady_clock::duration period) {
  auto due = timer.expiry() + period;
  const auto now = std::chrono::steady_clock::now();
  if (due < now) due = now;
  timer.expires_at(due);
  auto [ec] = co_await timer.async_wait(kUseTuple);
  co_return !ec;
}

using StreamBody = std::function<net::awaitable<void>(http::WebSocketSession&)>;

// Runs body until it ends or the client goes away, whichever comes first;
// the loser is cancelled, which closes whatever the body holds open (its
// file, timer or connection to the core). Parameters by value: the frame
// keeps the session alive.
net::awaitable<void> untilClosed(StreamHandler::Session session, StreamBody body) {
  co_await (body(*session) || session->WaitClosed());
}

// Runs a stream on the session's strand and closes the connection at its
// end, however it ended.
void runStream(StreamHandler::Session session, StreamBody body) {
  auto executor = session->executor();
  auto stream = untilClosed(session, std::move(body));
  net::co_spawn(executor, std::move(stream), [session](std::exception_ptr failure) {
    if (failure) logger::Error("Stream {} ended by an unexpected failure", session->request().path);
    session->Close();
  });
}

[[nodiscard]] http::Response clearLogFile(const std::string& path, const std::string& success) {
  if (path.empty()) return ErrorAnswer(400, "log file not configured");
  // No O_CREAT: clearing a file that does not exist must not create it.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.valid()) {
    logger::Error("Failed to clear log file: {}", ErrnoError("open " + path, errno).Text());
    return ErrorAnswer(500, "failed to clear log file");
  }
  return MessageAnswer(200, success);
}

}  // namespace

std::vector<std::string_view> splitLogLines(std::string_view chunk, bool dropFirst) {
  std::vector<std::string_view> lines;
  bool first = true;
  for (size_t pos = 0; pos <= chunk.size();) {
    size_t end = chunk.find('\n', pos);
    if (end == std::string_view::npos) end = chunk.size();
    std::string_view line = TrimSpace(chunk.substr(pos, end - pos));
    if (!(first && dropFirst) && !line.empty()) lines.push_back(line);
    first = false;
    pos = end + 1;
  }
  return lines;
}

Result<std::string> readLogChunk(int fd, off_t offset, off_t size) {
  const size_t wanted = static_cast<size_t>(size - offset);
  const bool capped = wanted > kLogChunkLimit;
  std::string data(std::min(wanted, kLogChunkLimit), '\0');
  ssize_t n;
  do {
    n = ::pread(fd, data.data(), data.size(), offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(ErrnoError("read", errno));
  data.resize(static_cast<size_t>(n));
  if (capped && data.size() == kLogChunkLimit) {
    const size_t lastLine = data.rfind('\n');
    if (lastLine != std::string::npos) data.resize(lastLine + 1);
  }
  return data;
}

StreamHandler::StreamHandler(config::ConfigStore& config, core::MihomoService& mihomoService)
    : config_(config), mihomoService_(mihomoService) {}

void StreamHandler::StreamMihomoLogs(Session session) {
  runStream(std::move(session), [this](http::WebSocketSession& s) { return mihomoLogs(s); });
}

void StreamHandler::StreamAppLogs(Session session) {
  runStream(std::move(session), [this](http::WebSocketSession& s) { return appLogs(s); });
}

void StreamHandler::StreamTraffic(Session session) {
  runStream(std::move(session), [this](http::WebSocketSession& s) { return mihomoAPI(s, "/traffic"); });
}

void StreamHandler::StreamMemory(Session session) {
  runStream(std::move(session), [this](http::WebSocketSession& s) { return mihomoAPI(s, "/memory"); });
}

void StreamHandler::StreamConnections(Session session) {
  runStream(std::move(session), [this](http::WebSocketSession& s) { return connections(s); });
}

http::Response StreamHandler::ClearMihomoLogs(http::Request&) {
  return clearLogFile(config_.Get().Mihomo.LogFile, "Mihomo logs cleared successfully");
}

http::Response StreamHandler::ClearAppLogs(http::Request&) {
  return clearLogFile(config_.Get().Logging.File, "Application logs cleared successfully");
}

net::awaitable<bool> StreamHandler::requireRunning(http::WebSocketSession& session) {
  // GetStatus may wait for a stop in progress (it shares the PID file lock
  // with the kill): keep it off the I/O threads.
  const std::string status = co_await session.RunBlocking([this] { return mihomoService_.GetStatus(); });
  if (status == core::kStatusRunning) co_return true;
  co_await sendError(session, std::string(core::kNotRunningText));
  co_return false;
}

net::awaitable<void> StreamHandler::mihomoLogs(http::WebSocketSession& session) {
  const bool running = co_await requireRunning(session);
  if (!running) co_return;
  co_await streamLogFile(session, config_.Get().Mihomo.LogFile);
}

net::awaitable<void> StreamHandler::appLogs(http::WebSocketSession& session) {
  co_await streamLogFile(session, config_.Get().Logging.File);
}

net::awaitable<void> StreamHandler::mihomoAPI(http::WebSocketSession& session, std::string apiPath) {
  const bool running = co_await requireRunning(session);
  if (!running) co_return;
  co_await streamMihomoAPI(session, std::move(apiPath));
}

net::awaitable<void> StreamHandler::streamLogFile(http::WebSocketSession& session, std::string path) {
  if (path.empty()) {
    co_await sendError(session, "log file not configured");
    co_return;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    co_await sendError(session, "log file does not exist: " + path);
    co_return;
  }
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    co_await sendError(session, "failed to open log file: " + ErrnoError("open " + path, errno).Text());
    co_return;
  }
  auto backlogEnd = co_await sendBacklog(session, file.get());

  // Following starts where the backlog ended, so a line written while the
  // backlog was being sent is not skipped.
  off_t offset = backlogEnd ? ::lseek(file.get(), *backlogEnd, SEEK_SET) : ::lseek(file.get(), 0, SEEK_END);
  if (offset < 0) co_return;
  auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor, std::chrono::steady_clock::now());
  for (;;) {
    const bool ticked = co_await nextTick(timer, kLogPollInterval);
    if (!ticked) co_return;
    auto size = fileSize(file.get());
    if (!size) co_return;
    if (*size < offset) {
      // Emptied or rewritten in place: follow it again from the top.
      if (::lseek(file.get(), 0, SEEK_SET) < 0) co_return;
      offset = 0;
    }
    if (*size == offset) continue;
    auto added = readLogChunk(file.get(), offset, *size);
    if (!added) co_return;
    if (added->empty()) continue;
    const bool sent = co_await sendLines(session, *added, false);
    if (!sent) co_return;
    offset += static_cast<off_t>(added->size());
  }
}

net::awaitable<void> StreamHandler::streamMihomoAPI(http::WebSocketSession& session, std::string apiPath) {
  const config::Config config = config_.Get();
  auto request = core::MakeControllerRequest(config.Mihomo.APIURL, apiPath, config.Mihomo.APISecret);
  if (!request) {
    co_await sendError(session, "failed to create request: " + request.error().Text());
    co_return;
  }
  auto executor = co_await net::this_coro::executor;
  auto stream = co_await core::ControllerStream::Open(executor, *request);
  if (!stream) {
    co_await sendError(session, "failed to connect to Mihomo API: " + stream.error().Text());
    co_return;
  }
  for (;;) {
    auto chunk = co_await stream->ReadChunk();
    if (!chunk) co_return;
    const bool sent = co_await sendLines(session, *chunk, false);
    if (!sent) co_return;
  }
}

net::awaitable<void> StreamHandler::connections(http::WebSocketSession& session) {
  const bool running = co_await requireRunning(session);
  if (!running) co_return;
  auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor, std::chrono::steady_clock::now());
  for (;;) {
    const bool ticked = co_await nextTick(timer, kConnectionsPollInterval);
    if (!ticked) co_return;
    // Read at every tick, so a changed address or secret applies at once.
    const config::Config config = config_.Get();
    auto request = core::MakeControllerRequest(config.Mihomo.APIURL, "/connections", config.Mihomo.APISecret);
    if (!request) continue;
    auto body = co_await core::FetchController(executor, *request,
                                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   kConnectionsRequestLimit));
    if (!body) continue;
    const bool sent = co_await session.Send(std::move(*body));
    if (!sent) co_return;
  }
}

void RegisterStreamRoutes(http::RouteGroup mihomo, http::RouteGroup app, StreamHandler& handler) {
  using http::Execution;
  using http::Request;
  mihomo.HandleWebSocket("/logs", [&handler](StreamHandler::Session s) { handler.StreamMihomoLogs(std::move(s)); });
  mihomo.Handle(
      "DELETE", "/logs", [&handler](Request& r) { return handler.ClearMihomoLogs(r); }, Execution::kBlocking);
  mihomo.HandleWebSocket("/memory", [&handler](StreamHandler::Session s) { handler.StreamMemory(std::move(s)); });
  mihomo.HandleWebSocket("/traffic", [&handler](StreamHandler::Session s) { handler.StreamTraffic(std::move(s)); });
  mihomo.HandleWebSocket("/connections",
                         [&handler](StreamHandler::Session s) { handler.StreamConnections(std::move(s)); });
  app.HandleWebSocket("/logs", [&handler](StreamHandler::Session s) { handler.StreamAppLogs(std::move(s)); });
  app.Handle(
      "DELETE", "/logs", [&handler](Request& r) { return handler.ClearAppLogs(r); }, Execution::kBlocking);
}

}  // namespace qm::api
