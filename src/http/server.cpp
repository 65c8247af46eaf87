#include "http/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "asio/run_blocking.h"
#include "http/access_log.h"
#include "http/connection_limit.h"
#include "http/websocket.h"

namespace qm::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr size_t kWebSocketMessageLimit = 64 * 1024;
constexpr auto kAcceptRetryDelay = 100ms;
// One chunk of a streamed request or response body: what the connection
// holds at a time besides its read buffer.
constexpr size_t kChunkSize = 64 * 1024;
// The answer a connection ends with (400, 408) is small and fits the
// socket's buffer at once; a client that keeps the buffer full still
// cannot hold the connection longer than this.
constexpr auto kLastAnswerLimit = 5s;

using RequestHead = bhttp::request_parser<bhttp::empty_body>;

// The client's address as text, an IPv4-mapped one as IPv4; empty when
// the connection is already gone.
std::string clientAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

// Fills the library-free request from the head; false when the target
// cannot be parsed.
bool toRequest(const bhttp::request<bhttp::empty_body>& in, const std::string& client, Request& out) {
  out.remoteAddress = client;
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  auto parsed = boost::urls::parse_uri_reference(in.target());
  if (!parsed) return false;
  out.path = parsed->path();
  out.query = std::string(parsed->encoded_query());
  for (const auto& field : in) out.headers.Add(std::string(field.name_string()), std::string(field.value()));
  return true;
}

// These answers have no body on the wire.
bool bodyless(int status) { return status / 100 == 1 || status == 204 || status == 304; }

template <class Body>
void copyHead(Response& from, bhttp::response<Body>& out, bool keepAlive) {
  for (auto& [name, value] : from.headers.fields()) out.insert(name, value);
  out.keep_alive(keepAlive);
}

void mergeHeaders(Response& into, const Response& from) {
  for (const auto& [name, value] : from.headers.fields())
    if (!into.headers.Get(name)) into.headers.Add(name, value);
}

// A parse failure of the client's request, as opposed to a connection that
// closed, broke or timed out.
bool isProtocolError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Runs a read unless the deadline comes first: then the read is cancelled,
// the socket stays open for an answer, and the result is nullopt.
template <class T>
net::awaitable<std::optional<T>> before(Clock::time_point deadline, net::awaitable<T> read) {
  net::steady_timer timer(co_await net::this_coro::executor, deadline);
  auto expiry = timer.async_wait(net::as_tuple(net::use_awaitable));
  auto race = std::move(read) || std::move(expiry);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// Answers a request that will not be served (unparsable, or too late);
// the connection ends after it.
net::awaitable<void> answerAndEnd(beast::tcp_stream& stream, bhttp::status status) {
  bhttp::response<bhttp::string_body> answer{status, 11};
  answer.keep_alive(false);
  answer.prepare_payload();
  stream.expires_after(kLastAnswerLimit);
  co_await bhttp::async_write(stream, answer, net::as_tuple(net::use_awaitable));
  stream.expires_never();
}

// How long a closing connection still reads what its client sends.
constexpr auto kLingerLimit = std::chrono::seconds(1);

// Reads and drops what the client still sends until it closes or the limit
// passes, as nginx's lingering close does: closing a socket with unread
// data makes the kernel send a reset, which can destroy the answer before
// the client read it (a body refused by its announced length is still on
// its way when the 413 goes out).
net::awaitable<void> lingerBeforeClose(beast::tcp_stream& stream) {
  std::array<char, 16 * 1024> scratch;
  stream.expires_after(kLingerLimit);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(scratch), net::as_tuple(net::use_awaitable));
    if (ec) break;
  }
}

Response lateAnswer() { return Response::Text(408, "408 Request Timeout", "text/plain; charset=utf-8"); }

// Where a streamed body stands against its UploadProgress.
class UploadPace {
 public:
  explicit UploadPace(const UploadProgress& rule) : rule_(rule), due_(Clock::now() + rule.window) {}
  // When the rest of the current window's bytes must be in.
  Clock::time_point due() const { return due_; }
  void Received(size_t bytes) {
    got_ += bytes;
    if (got_ < rule_.bytes) return;
    got_ = 0;
    due_ = Clock::now() + rule_.window;
  }
  // Time the server spends elsewhere (the sink writing to the disk) is not
  // the client's.
  void Pause(Clock::duration spent) { due_ += spent; }

 private:
  const UploadProgress& rule_;
  uint64_t got_ = 0;
  Clock::time_point due_;
};

// A client that waits for "100 Continue" before its body gets it once the
// body is wanted.
net::awaitable<void> continueIfAsked(beast::tcp_stream& stream, RequestHead& head) {
  if (head.is_done()) co_return;
  if (!beast::iequals(head.get()[bhttp::field::expect], "100-continue")) co_return;
  bhttp::response<bhttp::empty_body> go{bhttp::status::continue_, head.get().version()};
  co_await bhttp::async_write(stream, go, net::as_tuple(net::use_awaitable));
}

}  // namespace

// ---- Async handlers ------------------------------------------------------

namespace {

// Marks the answer to a client that went away: nothing is written.
constexpr int kClientGoneStatus = -1;

// Completes when the client closes or resets its connection while its
// request is handled. Once the client sends more (a pipelined request),
// those bytes belong to the next read: it watches no further.
net::awaitable<void> clientGone(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
    if (n > 0) {
      net::steady_timer never(socket.get_executor(), net::steady_timer::time_point::max());
      co_await never.async_wait(net::as_tuple(net::use_awaitable));
      co_return;
    }
  }
}

net::awaitable<Response> guardedAsync(const AsyncHandler& handler, Request& request, bool debug) {
  try {
    co_return co_await handler(request);
  } catch (const std::exception& e) {
    ReportFailure(e.what(), request, debug);
  } catch (...) {
    ReportFailure("unknown failure", request, debug);
  }
  co_return Response::Empty(500);
}

}  // namespace

// ---- Server --------------------------------------------------------------

// One io_context per I/O thread, each run by that thread alone: a
// connection lives on one of them, so its steps never hand over to another
// thread and need no strand; the contexts know they have one thread each.
std::vector<std::unique_ptr<net::io_context>> makeContexts(int count) {
  std::vector<std::unique_ptr<net::io_context>> contexts;
  for (int i = 0; i < std::max(count, 1); ++i) contexts.push_back(std::make_unique<net::io_context>(1));
  return contexts;
}

struct Server::Impl {
  Impl(const Router& r, ServerOptions o)
      : router(r),
        options(o),
        connections(o.connectionsPerClient, o.capLoopback),
        contexts(makeContexts(o.ioThreads)),
        workers(static_cast<size_t>(o.workerThreads)),
        acceptor(io()) {}

  const Router& router;
  ServerOptions options;
  // Before the contexts: the connections they hold give their places back
  // when the contexts go.
  ConnectionLimit connections;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // Keeps every context running while it has no connection.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
  size_t nextContext = 0;  // used by the accept loop only
  net::thread_pool workers;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;

  // The context of the accept loop, the resolver and the shutdown.
  net::io_context& io() { return *contexts.front(); }
  // The contexts take new connections in turn.
  net::io_context& nextConnectionContext() { return *contexts[nextContext++ % contexts.size()]; }
  void stopContexts() {
    keepRunning.clear();
    for (auto& context : contexts) context->stop();
  }
  std::function<void(const Error&)> onFatal;

  std::atomic<bool> stopping{false};
  std::atomic<int> active{0};  // requests being answered
  // Shutdown waits on activeIdle for active to reach 0; the lock is taken
  // only then, not for every request.
  std::mutex activeMu;
  std::condition_variable activeIdle;

  // Counts one request as in progress for its lifetime, so that Shutdown
  // waits for it, and stops counting it however the request ends.
  class InProgress {
   public:
    explicit InProgress(Impl& impl) : impl_(impl) { ++impl_.active; }
    ~InProgress() {
      if (--impl_.active == 0 && impl_.stopping) {
        std::lock_guard lock(impl_.activeMu);
        impl_.activeIdle.notify_all();
      }
    }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;

   private:
    Impl& impl_;
  };

  // Runs blocking work on the worker pool and resumes on the connection.
  template <class F>
  net::awaitable<std::invoke_result_t<F>> onWorkers(F work) {
    co_return co_await RunBlocking(workers, std::move(work));
  }

  // How the reading of a body ended: whole, left unread (the connection
  // cannot carry another request), or cut off for coming too slowly.
  enum class BodyEnd { kRead, kUnread, kLate };

  net::awaitable<void> acceptLoop();
  net::awaitable<void> serveConnection(tcp::socket socket, std::string client, ConnectionLimit::Slot slot);
  net::awaitable<bool> serveRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestHead& head,
                                    const std::string& client, Clock::time_point deadline);
  net::awaitable<std::optional<Response>> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                   RequestHead& head, const Route* route, Request& request,
                                                   Clock::time_point deadline, bool& bodyRead);
  net::awaitable<BodyEnd> streamBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestHead& head,
                                     const Route& route, Request& request);
  net::awaitable<Response> dispatch(Request& request, const Match* match, tcp::socket& socket);
  net::awaitable<bool> writeResponse(beast::tcp_stream& stream, Response& response, unsigned version,
                                     bool keepAlive, bool headRequest);
  net::awaitable<void> upgrade(beast::tcp_stream& stream, RequestHead& head, Request& request,
                               const Route& route, const Response& draft);
};

net::awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(nextConnectionContext(), net::as_tuple(net::use_awaitable));
    if (stopping) co_return;
    if (ec) {
      const int err = ec.value();
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED ||
          err == EINTR) {
        net::steady_timer wait(io(), kAcceptRetryDelay);
        co_await wait.async_wait(net::as_tuple(net::use_awaitable));
        continue;
      }
      if (onFatal) onFatal(Error{"accept: " + ec.message(), {}});
      co_return;
    }
    tcp::socket connection(std::move(socket));
    std::string client = clientAddress(connection);
    auto slot = connections.Take(client);
    if (!slot) {
      boost::system::error_code ignored;
      connection.close(ignored);
      continue;
    }
    auto executor = connection.get_executor();
    net::co_spawn(executor, serveConnection(std::move(connection), std::move(client), std::move(*slot)),
                  net::detached);
  }
}

net::awaitable<Response> Server::Impl::dispatch(Request& request, const Match* match, tcp::socket& socket) {
  const bool debug = options.debug;
  auto guarded = [&](const auto& handler) -> decltype(handler(request)) {
    try {
      return handler(request);
    } catch (const std::exception& e) {
      ReportFailure(e.what(), request, debug);
    } catch (...) {
      ReportFailure("unknown failure", request, debug);
    }
    return Response::Empty(500);
  };
  if (match && match->route->async) {
    // The handler loses to the client going away: it is cancelled, and the
    // connection closes without an answer.
    auto outcome = co_await (guardedAsync(match->route->async, request, debug) || clientGone(socket));
    if (outcome.index() == 1) co_return Response::Empty(kClientGoneStatus);
    co_return std::move(std::get<0>(outcome));
  }
  const Handler& handler = match ? match->route->handler : router.noRoute();
  if (!handler) co_return Response::Text(404, "404 page not found", "text/plain");
  if (match && match->route->options.execution == Execution::kBlocking) {
    if (const QuickHandler& quick = match->route->options.quick) {
      if (auto answer = guarded(quick)) co_return std::move(*answer);
    }
    net::thread_pool* own = match->route->options.pool;
    co_return co_await RunBlocking(own ? *own : workers, [&] { return guarded(handler); });
  }
  co_return guarded(handler);
}

net::awaitable<void> Server::Impl::upgrade(beast::tcp_stream& stream, RequestHead& head, Request& request,
                                           const Route& route, const Response& draft) {
  WebSocketSession::Stream ws(std::move(stream));
  ws.read_message_max(kWebSocketMessageLimit);
  ws.set_option(websocket::stream_base::timeout{
      websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([headers = draft.headers](websocket::response_type& res) {
    for (const auto& [name, value] : headers.fields()) res.set(name, value);
  }));
  auto [ec] = co_await ws.async_accept(head.get(), net::as_tuple(net::use_awaitable));
  WriteAccessLine(ec ? 400 : 101, {}, request);
  if (ec) co_return;
  auto session = std::make_shared<WebSocketSession>(std::move(ws), std::move(request), workers, options.webSocket);
  session->StartReader();
  route.webSocket(session);
}

// Reads the body the route asks for; a body held in memory must be in by
// the deadline. Returns the answer when the request ends here (a body over
// the limit, or too late); `bodyRead` tells whether the whole body was
// consumed, so the connection can carry another request.
net::awaitable<std::optional<Response>> Server::Impl::readBody(beast::tcp_stream& stream,
                                                               beast::flat_buffer& buffer, RequestHead& head,
                                                               const Route* route, Request& request,
                                                               Clock::time_point deadline, bool& bodyRead) {
  bodyRead = head.is_done();
  if (route && route->options.bodySink) {
    const BodyEnd end = co_await streamBody(stream, buffer, head, *route, request);
    bodyRead = end == BodyEnd::kRead;
    if (end == BodyEnd::kLate) co_return lateAnswer();
    co_return std::nullopt;
  }
  if (head.is_done()) co_return std::nullopt;
  const uint64_t limit = route && route->options.bodyLimit ? *route->options.bodyLimit : options.bodyLimit;
  if (auto length = head.content_length(); length && *length > limit)
    co_return Response::Text(413, "413 Request Entity Too Large", "text/plain; charset=utf-8");
  co_await continueIfAsked(stream, head);
  bhttp::request_parser<bhttp::string_body> parser(std::move(head));
  parser.body_limit(limit);
  auto reading = bhttp::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
  auto read = co_await before(deadline, std::move(reading));
  if (!read) co_return lateAnswer();
  auto [ec, n] = *read;
  if (ec == bhttp::error::body_limit)
    co_return Response::Text(413, "413 Request Entity Too Large", "text/plain; charset=utf-8");
  if (ec) co_return Response::Text(400, "400 Bad Request", "text/plain; charset=utf-8");
  request.body = std::move(parser.get().body());
  bodyRead = true;
  co_return std::nullopt;
}

// Feeds the body chunk by chunk to the route's sink, reading the next chunk
// only after the sink took the last. The body must keep pace with
// `options.uploadProgress`; a failure leaves `bodyError` set.
net::awaitable<Server::Impl::BodyEnd> Server::Impl::streamBody(beast::tcp_stream& stream,
                                                               beast::flat_buffer& buffer, RequestHead& head,
                                                               const Route& route, Request& request) {
  auto made = co_await onWorkers([&] { return route.options.bodySink(request); });
  if (!made) {
    request.bodyError = made.error();
    co_return head.is_done() ? BodyEnd::kRead : BodyEnd::kUnread;
  }
  std::shared_ptr<BodySink> sink = std::move(*made);
  request.bodySink = sink;
  co_await continueIfAsked(stream, head);
  bhttp::request_parser<bhttp::buffer_body> parser(std::move(head));
  parser.body_limit(boost::none);
  std::vector<char> chunk(kChunkSize);
  size_t filled = 0;
  UploadPace pace(options.uploadProgress);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data() + filled;
    parser.get().body().size = chunk.size() - filled;
    // Read by pieces, not by chunks, so that the pace is seen as it goes.
    auto reading = bhttp::async_read_some(stream, buffer, parser, net::as_tuple(net::use_awaitable));
    auto read = co_await before(pace.due(), std::move(reading));
    if (!read) {
      request.bodyError = Error{"request body too slow", {}};
      co_return BodyEnd::kLate;
    }
    auto [ec, n] = *read;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      request.bodyError = Error{"request body incomplete: " + ec.message(), {}};
      co_return BodyEnd::kUnread;
    }
    const size_t got = chunk.size() - filled - parser.get().body().size;
    filled += got;
    pace.Received(got);
    if (filled < chunk.size() && !(parser.is_done() && filled > 0)) continue;
    const auto handedOver = Clock::now();
    auto written = co_await onWorkers([&] { return sink->Write({chunk.data(), filled}); });
    pace.Pause(Clock::now() - handedOver);
    filled = 0;
    if (!written) {
      request.bodyError = written.error();
      co_return BodyEnd::kUnread;
    }
  }
  auto finished = co_await onWorkers([&] { return sink->Finish(); });
  if (!finished) request.bodyError = finished.error();
  co_return BodyEnd::kRead;
}

// Writes the answer; a response with a source streams its body in chunks.
// Returns false when the connection broke.
net::awaitable<bool> Server::Impl::writeResponse(beast::tcp_stream& stream, Response& response, unsigned version,
                                                 bool keepAlive, bool headRequest) {
  const auto status = static_cast<bhttp::status>(response.status);
  if (!response.source || bodyless(response.status)) {
    bhttp::response<bhttp::string_body> out{status, version};
    copyHead(response, out, keepAlive);
    if (!bodyless(response.status)) out.body() = std::move(response.body);
    out.prepare_payload();
    if (headRequest) out.body().clear();
    auto [ec, n] = co_await bhttp::async_write(stream, out, net::as_tuple(net::use_awaitable));
    co_return !ec && !out.need_eof();
  }
  BodySource& source = *response.source;
  const auto size = source.Size();
  bhttp::response<bhttp::buffer_body> out{status, version};
  copyHead(response, out, keepAlive);
  if (size) {
    out.content_length(*size);
  } else {
    out.chunked(true);
  }
  out.body().data = nullptr;
  out.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> serializer(out);
  auto [hec, hn] = co_await bhttp::async_write_header(stream, serializer, net::as_tuple(net::use_awaitable));
  if (hec) co_return false;
  if (headRequest) co_return !out.need_eof();
  std::vector<char> chunk(kChunkSize);
  uint64_t sent = 0;
  for (;;) {
    auto read = co_await onWorkers([&] { return source.Read(chunk); });
    // A source that fails, or ends short of its announced length, can only
    // be reported by ending the connection.
    if (!read || (*read == 0 && size && sent != *size)) {
      if (!read) logger::Warn("Response body failed: {}", read.error().Text());
      co_return false;
    }
    sent += *read;
    out.body().data = *read ? chunk.data() : nullptr;
    out.body().size = *read;
    out.body().more = *read != 0;
    auto [ec, n] = co_await bhttp::async_write(stream, serializer, net::as_tuple(net::use_awaitable));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return false;
    if (*read == 0) break;
  }
  co_return !out.need_eof();
}

// Serves one request whose head was read; false when the connection must
// not carry another.
net::awaitable<bool> Server::Impl::serveRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                RequestHead& head, const std::string& client,
                                                Clock::time_point deadline) {
  const auto started = std::chrono::steady_clock::now();
  const unsigned version = head.get().version();
  const bool headRequest = head.get().method() == bhttp::verb::head;
  bool keepAlive = head.get().keep_alive();
  InProgress inProgress(*this);
  Request request;
  Response response;
  bool bodyRead = head.is_done();
  if (!toRequest(head.get(), client, request)) {
    response = Response::Text(400, "400 Bad Request", "text/plain; charset=utf-8");
  } else {
    // Middleware sees the head only: a request it refuses never has its
    // body read.
    Response draft;
    bool passed = true;
    try {
      for (const auto& middleware : router.middleware()) {
        if (!middleware(request, draft)) {
          passed = false;
          break;
        }
      }
    } catch (const std::exception& e) {
      ReportFailure(e.what(), request, options.debug);
      draft = Response::Empty(500);
      passed = false;
    } catch (...) {
      ReportFailure("unknown failure", request, options.debug);
      draft = Response::Empty(500);
      passed = false;
    }
    if (!passed) {
      response = std::move(draft);
    } else {
      auto match = router.Find(request.method, request.path);
      if (match) request.params = match->params;
      if (match && match->route->webSocket) {
        co_await upgrade(stream, head, request, *match->route, draft);
        co_return false;  // the stream now belongs to the session, or the handshake failed
      }
      const Route* route = match ? match->route : nullptr;
      const Match* found = match ? &*match : nullptr;
      // Awaited into a variable first: g++ 12 mishandles co_await in a condition.
      auto refused = co_await readBody(stream, buffer, head, route, request, deadline, bodyRead);
      if (refused) {
        response = std::move(*refused);
      } else {
        response = co_await dispatch(request, found, stream.socket());
        // The client went away while an asynchronous handler ran: nothing to answer.
        if (response.status == kClientGoneStatus) co_return false;
      }
      mergeHeaders(response, draft);
    }
  }
  // A body left unread cannot be skipped safely: the connection ends.
  keepAlive = keepAlive && bodyRead && !stopping;
  const int status = response.status;
  const bool intact = co_await writeResponse(stream, response, version, keepAlive, headRequest);
  WriteAccessLine(status, std::chrono::steady_clock::now() - started, request);
  co_return intact && keepAlive;
}

// Serves the requests of one connection in turn. `slot` holds its place
// among the client's connections until it ends or becomes a stream.
net::awaitable<void> Server::Impl::serveConnection(tcp::socket socket, std::string client,
                                                   [[maybe_unused]] ConnectionLimit::Slot slot) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    RequestHead head;
    head.header_limit(kHeaderLimit);
    head.body_limit(boost::none);  // each route's limit is checked once it is known
    // A client that sends nothing of a request in time is let go without
    // an answer.
    const auto waitStarted = Clock::now();
    if (buffer.size() == 0) {
      stream.expires_at(waitStarted + options.headerTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, kChunkSize)),
                                                     net::as_tuple(net::use_awaitable));
      stream.expires_never();
      if (ec) break;
      buffer.commit(n);
    }
    // The request's time runs from its first byte. Most heads come whole
    // with it and are parsed at once; the rest is read against the clock.
    const auto deadline = Clock::now() + options.requestTimeout;
    boost::system::error_code ec;
    buffer.consume(head.put(buffer.data(), ec));
    if (ec == bhttp::error::need_more) {
      auto reading = bhttp::async_read_header(stream, buffer, head, net::as_tuple(net::use_awaitable));
      auto read = co_await before(std::min(deadline, waitStarted + options.headerTimeout), std::move(reading));
      if (!read) {
        co_await answerAndEnd(stream, bhttp::status::request_timeout);
        break;
      }
      ec = std::get<0>(*read);
    }
    if (ec) {
      // A request the parser refuses gets a 400; a closed or broken
      // connection simply ends.
      if (isProtocolError(ec)) co_await answerAndEnd(stream, bhttp::status::bad_request);
      break;
    }
    // Once the server stops, a request that arrives on a kept-alive
    // connection is not begun: the connection just ends.
    if (stopping) break;
    const bool more = co_await serveRequest(stream, buffer, head, client, deadline);
    if (!more) break;
  }
  if (stream.socket().is_open()) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!ignored) co_await lingerBeforeClose(stream);
  }
}

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, options)) {}

Server::~Server() {
  impl_->stopContexts();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->workers.join();
}

Result<> Server::Listen(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!port.empty() && port.find_first_not_of("0123456789") != std::string::npos)
    return Fail("listen tcp " + address + ": unknown port");
  unsigned long portNumber = 0;
  for (char digit : port) {
    portNumber = portNumber * 10 + static_cast<unsigned long>(digit - '0');
    if (portNumber > 65535) return Fail("listen tcp " + address + ": invalid port");
  }

  tcp::endpoint endpoint;
  boost::system::error_code ec;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(portNumber));
  } else {
    auto ip = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl_->io());
      auto results = resolver.resolve(host, "", ec);
      if (ec || results.empty()) return Fail("listen tcp " + address + ": lookup " + host + ": " + ec.message());
      ip = results.begin()->endpoint().address();
    }
    endpoint = tcp::endpoint(ip, static_cast<uint16_t>(portNumber));
  }

  auto& acceptor = impl_->acceptor;
  auto fail = [&](const char* step) { return Fail(fmt::format("listen tcp {}: {}: {}", address, step, ec.message())); };
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket");
  if (endpoint.protocol() == tcp::v6() && host.empty()) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    return fail("bind");
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return fail("listen");
  }
  return {};
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

net::any_io_executor Server::Executor() { return impl_->io().get_executor(); }

void Server::Start(std::function<void(const Error&)> onFatal) {
  impl_->onFatal = std::move(onFatal);
  net::co_spawn(impl_->io(), impl_->acceptLoop(), net::detached);
  for (auto& context : impl_->contexts) {
    impl_->keepRunning.push_back(net::make_work_guard(*context));
    impl_->threads.emplace_back([context = context.get()] { context->run(); });
  }
}

void Server::StopAccepting() {
  if (impl_->stopping.exchange(true)) return;
  net::post(impl_->io(), [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

Result<> Server::Shutdown(std::chrono::milliseconds deadline) {
  StopAccepting();
  bool idle;
  {
    std::unique_lock lock(impl_->activeMu);
    idle = impl_->activeIdle.wait_for(lock, deadline, [&] { return impl_->active == 0; });
  }
  impl_->stopContexts();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
  if (!idle) return Fail("context deadline exceeded");
  return {};
}

}  // namespace qm::http
