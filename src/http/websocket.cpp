#include "http/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace qm::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

WebSocketSession::WebSocketSession(Stream stream, Request request, net::thread_pool& workers, Limits limits)
    : stream_(std::move(stream)),
      request_(std::move(request)),
      workers_(workers),
      limits_(limits),
      closedSignal_(stream_.get_executor(), net::steady_timer::time_point::max()) {
  // No limit on the handshake (it is done); pings keep a quiet stream
  // checked, and a client that answers nothing for the idle time is gone.
  stream_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), limits_.idleTimeout, true});
}

void WebSocketSession::StartReader() {
  net::co_spawn(executor(), [self = shared_from_this()] { return self->readUntilClosed(); }, net::detached);
}

net::awaitable<void> WebSocketSession::readUntilClosed() {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await stream_.async_read(buffer, net::as_tuple(net::use_awaitable));
    if (ec) break;
    buffer.consume(n);
  }
  markClosed();
}

void WebSocketSession::markClosed() {
  closed_ = true;
  queue_.clear();
  queued_ = 0;
  closedSignal_.cancel();
}

net::awaitable<bool> WebSocketSession::Send(std::string text) {
  if (closed_ || lagging_) co_return false;
  if (queued_ + text.size() > limits_.queuedBytes) {
    closeLagging();
    co_return false;
  }
  queued_ += text.size();
  queue_.push_back(std::move(text));
  if (!writing_) {
    writing_ = true;
    net::co_spawn(executor(), [self = shared_from_this()] { return self->writeQueued(); }, net::detached);
  }
  co_return true;
}

// Writes the queue in order, one message at a time, then the close frame
// when the client fell behind.
net::awaitable<void> WebSocketSession::writeQueued() {
  while (!closed_ && !lagging_ && !queue_.empty()) {
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= text.size();
    stream_.text(true);
    auto [ec, n] = co_await stream_.async_write(net::buffer(text), net::as_tuple(net::use_awaitable));
    if (ec) {
      Close();
      break;
    }
  }
  if (lagging_ && !closed_) {
    co_await stream_.async_close(
        websocket::close_reason(websocket::close_code::policy_error, "client too slow"),
        net::as_tuple(net::use_awaitable));
    Close();
  }
  writing_ = false;
}

// The client does not keep up: drop what waits, send a close frame after the
// write in progress, and end the connection if even that does not go out.
void WebSocketSession::closeLagging() {
  lagging_ = true;
  queue_.clear();
  queued_ = 0;
  auto guard = std::make_shared<net::steady_timer>(executor(), limits_.closeGrace);
  guard->async_wait([self = shared_from_this(), guard](const boost::system::error_code&) {
    if (!self->closed_) self->Close();
  });
  if (!writing_) {
    writing_ = true;
    net::co_spawn(executor(), [self = shared_from_this()] { return self->writeQueued(); }, net::detached);
  }
}

net::awaitable<void> WebSocketSession::WaitClosed() {
  if (closed_) co_return;
  co_await closedSignal_.async_wait(net::as_tuple(net::use_awaitable));
}

void WebSocketSession::Close() {
  boost::system::error_code ec;
  beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(stream_).close();
  markClosed();
}

}  // namespace qm::http
