#pragma once


#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>

#include "http/message.h"
#include "asio/run_blocking.h"

namespace qm::http {

// One accepted WebSocket connection, handed to a stream handler. All its
// operations run on the connection's strand; the handler's coroutine must be
// spawned on executor(). The session watches the socket for the client's
// close (any message from the client is read and dropped) and pings a quiet
// client, so a stream whose source is quiet still ends when its client goes
// away or vanishes. What waits for a client is bounded: a client that falls
// further behind is closed with a close frame.
class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  struct Limits {
    // Bytes queued for the client, not yet written.
    size_t queuedBytes = 1024 * 1024;
    // A client that sent nothing, not even a reply to a ping, for this long
    // is gone; a ping goes out after half of it.
    std::chrono::seconds idleTimeout{60};
    // How long the close frame to a lagging client may take.
    std::chrono::seconds closeGrace{5};
  };

  WebSocketSession(Stream stream, Request request, boost::asio::thread_pool& workers, Limits limits);

  const Request& request() const { return request_; }
  boost::asio::any_io_executor executor() { return stream_.get_executor(); }

  // Queues one text message for the client; false when the connection is
  // gone, or when the client fell behind by more than the queue bound (the
  // connection is then closed).
  boost::asio::awaitable<bool> Send(std::string text);
  // True once the client closed the connection or it broke.
  bool Closed() const { return closed_; }
  // Completes when the connection closes.
  boost::asio::awaitable<void> WaitClosed();
  // Ends the connection (no close message is sent).
  void Close();

  // Runs blocking work on the worker pool and resumes on the strand; a
  // stream that ends meanwhile waits for it (see qm::RunBlocking).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> RunBlocking(F work) {
    co_return co_await qm::RunBlocking(workers_, std::move(work));
  }

  // Starts watching for the client's close; called by the server.
  void StartReader();

 private:
  boost::asio::awaitable<void> readUntilClosed();
  boost::asio::awaitable<void> writeQueued();
  void closeLagging();
  void markClosed();

  // Everything below is used on the connection's strand only.
  Stream stream_;
  Request request_;
  boost::asio::thread_pool& workers_;
  Limits limits_;
  boost::asio::steady_timer closedSignal_;  // cancelled when the connection closes
  bool closed_ = false;
  std::deque<std::string> queue_;
  size_t queued_ = 0;      // bytes in queue_
  bool writing_ = false;   // writeQueued is running
  bool lagging_ = false;   // over the bound: the close frame goes next
};

}  // namespace qm::http
