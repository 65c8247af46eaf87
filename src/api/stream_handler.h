#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/mihomo_service.h"
#include "http/message.h"
#include "http/router.h"

namespace qm::http {
class WebSocketSession;
}

namespace qm::api {

// Live views over WebSocket: the core's log, the server's own log, and the
// core's traffic, memory and connection statistics relayed from its
// controller; plus the two endpoints that empty a log file. Nothing is kept
// between requests: each stream owns its file, timer and connection to the
// core, runs on its session's strand, and ends when its source ends or its
// client goes away. The handler itself may be used from any thread.
class StreamHandler {
 public:
  using Session = std::shared_ptr<http::WebSocketSession>;

  StreamHandler(config::ConfigStore& config, core::MihomoService& mihomoService);

  void StreamMihomoLogs(Session session);
  void StreamAppLogs(Session session);
  void StreamTraffic(Session session);
  void StreamMemory(Session session);
  void StreamConnections(Session session);

  http::Response ClearMihomoLogs(http::Request& request);
  http::Response ClearAppLogs(http::Request& request);

 private:
  boost::asio::awaitable<void> mihomoLogs(http::WebSocketSession& session);
  boost::asio::awaitable<void> appLogs(http::WebSocketSession& session);
  boost::asio::awaitable<void> mihomoAPI(http::WebSocketSession& session, std::string apiPath);
  boost::asio::awaitable<void> connections(http::WebSocketSession& session);

  boost::asio::awaitable<void> streamLogFile(http::WebSocketSession& session, std::string path);
  boost::asio::awaitable<void> streamMihomoAPI(http::WebSocketSession& session, std::string apiPath);
  // True when the core runs; otherwise sends the not-running error first.
  boost::asio::awaitable<bool> requireRunning(http::WebSocketSession& session);

  config::ConfigStore& config_;
  core::MihomoService& mihomoService_;
};

// The pieces of a chunk of log text that are sent: split at line feeds, each
// trimmed of white space, empty ones left out. dropFirst leaves out the first
// piece (the partial line at the start of a backlog).
std::vector<std::string_view> splitLogLines(std::string_view chunk, bool dropFirst);

// The most a log stream reads at one tick: a log that grows faster is
// followed over several ticks instead of read whole into memory.
inline constexpr size_t kLogChunkLimit = 64 * 1024;

// Reads what the file holds from offset up to size, at most kLogChunkLimit
// bytes. A chunk cut short by the limit ends after its last line feed, so
// lines stay whole, unless it holds none. Fails on a read error.
[[nodiscard]] Result<std::string> readLogChunk(int fd, off_t offset, off_t size);

// GET and DELETE /logs, GET /memory, /traffic and /connections on the core's
// group; GET and DELETE /logs on the application's group.
void RegisterStreamRoutes(http::RouteGroup mihomo, http::RouteGroup app, StreamHandler& handler);

}  // namespace qm::api
