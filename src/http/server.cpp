#include "http/server.h"

#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "http/websocket.h"

namespace qm::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr size_t kWebSocketMessageLimit = 64 * 1024;
constexpr auto kAcceptRetryDelay = 100ms;

// ---- access log and failure report ---------------------------------------

std::string accessTimestamp() {
  std::string ts = logger::Timestamp();  // "2025/01/31 09:05:07 "
  ts.pop_back();
  return ts.substr(0, 10) + " -" + ts.substr(10);
}

const char* statusColour(int status) {
  if (status >= 200 && status < 300) return "\033[97;42m";
  if (status >= 300 && status < 400) return "\033[90;47m";
  if (status >= 400 && status < 500) return "\033[90;43m";
  return "\033[97;41m";
}

void writeAccessLine(int status, std::chrono::steady_clock::duration took, const Request& req) {
  static const bool colour = ::isatty(STDOUT_FILENO) == 1;
  double ms = std::chrono::duration<double, std::milli>(took).count();
  std::string target = req.target.empty() ? req.path : req.target;
  std::string statusText = colour ? fmt::format("{} {} \033[0m", statusColour(status), status)
                                  : fmt::format("{}", status);
  logger::Stdout(fmt::format("[HTTP] {} | {} | {:>12.3f}ms | {:>15} | {:<7} \"{}\"\n", accessTimestamp(),
                             statusText, ms, req.remoteAddress, req.method, target));
}

void reportFailure(const std::string& what, const Request& req, bool debug) {
  std::string report = fmt::format("[Recovery] {} handler failed: {}\n", accessTimestamp(), what);
  if (debug) {
    report += fmt::format("{} {}\n", req.method, req.target);
    for (const auto& [name, value] : req.headers.fields()) {
      bool secret = strcasecmp(name.c_str(), "Authorization") == 0 ||
                    strcasecmp(name.c_str(), "Sec-WebSocket-Protocol") == 0;
      report += fmt::format("{}: {}\n", name, secret ? "*" : value);
    }
  }
  ::write(STDERR_FILENO, report.data(), report.size());
}

// ---- conversions ---------------------------------------------------------

// Fills the library-free request; false when the target cannot be parsed.
bool toRequest(const bhttp::request<bhttp::string_body>& in, const tcp::socket& socket, Request& out) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (!ec) {
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    out.remoteAddress = address.to_string();
  }
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  auto parsed = boost::urls::parse_uri_reference(in.target());
  if (!parsed) return false;
  out.path = parsed->path();
  out.query = std::string(parsed->encoded_query());
  for (const auto& field : in) out.headers.Add(std::string(field.name_string()), std::string(field.value()));
  out.body = in.body();
  return true;
}

bhttp::response<bhttp::string_body> toBeast(Response&& r, unsigned version, bool keepAlive,
                                            bool headRequest) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(r.status), version};
  for (auto& [name, value] : r.headers.fields()) out.insert(name, value);
  // These answers have no body on the wire; Beast refuses to prepare one with a body.
  const bool bodyless = r.status / 100 == 1 || r.status == 204 || r.status == 304;
  if (!bodyless) out.body() = std::move(r.body);
  out.keep_alive(keepAlive);
  out.prepare_payload();
  if (headRequest) out.body().clear();
  return out;
}

void mergeHeaders(Response& into, const Response& from) {
  for (const auto& [name, value] : from.headers.fields())
    if (!into.headers.Get(name)) into.headers.Add(name, value);
}

}  // namespace

// ---- WebSocketSession ----------------------------------------------------

WebSocketSession::WebSocketSession(Stream stream, Request request, net::thread_pool& workers)
    : stream_(std::move(stream)),
      request_(std::move(request)),
      workers_(workers),
      closedSignal_(stream_.get_executor(), net::steady_timer::time_point::max()) {}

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
  closedSignal_.cancel();
}

net::awaitable<bool> WebSocketSession::Send(std::string text) {
  if (closed_) co_return false;
  stream_.text(true);
  auto [ec, n] = co_await stream_.async_write(net::buffer(text), net::as_tuple(net::use_awaitable));
  if (ec) {
    markClosed();
    co_return false;
  }
  co_return true;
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
    reportFailure(e.what(), request, debug);
  } catch (...) {
    reportFailure("unknown failure", request, debug);
  }
  co_return Response::Empty(500);
}

}  // namespace

// ---- Server --------------------------------------------------------------

struct Server::Impl {
  Impl(const Router& r, ServerOptions o)
      : router(r), options(o), workers(static_cast<size_t>(o.workerThreads)), acceptor(io), signals(io) {}

  const Router& router;
  ServerOptions options;
  net::io_context io;
  net::thread_pool workers;
  tcp::acceptor acceptor;
  net::signal_set signals;
  std::promise<int> firstSignal;
  bool signalSeen = false;
  std::vector<std::thread> threads;
  std::function<void(const Error&)> onFatal;

  std::atomic<bool> stopping{false};
  std::mutex activeMu;
  std::condition_variable activeIdle;
  int active = 0;  // guarded by activeMu: requests being answered

  // Counts one request as in progress for its lifetime, so that Shutdown
  // waits for it, and stops counting it however the request ends.
  class InProgress {
   public:
    explicit InProgress(Impl& impl) : impl_(impl) {
      std::lock_guard lock(impl_.activeMu);
      ++impl_.active;
    }
    ~InProgress() {
      std::lock_guard lock(impl_.activeMu);
      if (--impl_.active == 0) impl_.activeIdle.notify_all();
    }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;

   private:
    Impl& impl_;
  };

  net::awaitable<void> acceptLoop();
  net::awaitable<void> serveConnection(tcp::socket socket);
  net::awaitable<Response> dispatch(Request& request, const Match* match, tcp::socket& socket);
  net::awaitable<bool> upgrade(beast::tcp_stream& stream, bhttp::request<bhttp::string_body>& raw,
                               Request& request, const Route& route, const Response& draft);
};

net::awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(io), net::as_tuple(net::use_awaitable));
    if (stopping) co_return;
    if (ec) {
      const int err = ec.value();
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED ||
          err == EINTR) {
        net::steady_timer wait(io, kAcceptRetryDelay);
        co_await wait.async_wait(net::as_tuple(net::use_awaitable));
        continue;
      }
      if (onFatal) onFatal(Error{"accept: " + ec.message(), {}});
      co_return;
    }
    auto executor = socket.get_executor();
    net::co_spawn(executor, serveConnection(std::move(socket)), net::detached);
  }
}

net::awaitable<Response> Server::Impl::dispatch(Request& request, const Match* match, tcp::socket& socket) {
  const bool debug = options.debug;
  auto guarded = [&](const Handler& handler) -> Response {
    try {
      return handler(request);
    } catch (const std::exception& e) {
      reportFailure(e.what(), request, debug);
    } catch (...) {
      reportFailure("unknown failure", request, debug);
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
  if (match && match->route->execution == Execution::kBlocking) {
    co_return co_await net::co_spawn(
        workers, [&]() -> net::awaitable<Response> { co_return guarded(handler); }, net::use_awaitable);
  }
  co_return guarded(handler);
}

net::awaitable<bool> Server::Impl::upgrade(beast::tcp_stream& stream, bhttp::request<bhttp::string_body>& raw,
                                           Request& request, const Route& route, const Response& draft) {
  WebSocketSession::Stream ws(std::move(stream));
  ws.read_message_max(kWebSocketMessageLimit);
  ws.set_option(websocket::stream_base::timeout{
      websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([headers = draft.headers](websocket::response_type& res) {
    for (const auto& [name, value] : headers.fields()) res.set(name, value);
  }));
  auto [ec] = co_await ws.async_accept(raw, net::as_tuple(net::use_awaitable));
  int status = ec ? 400 : 101;
  writeAccessLine(status, {}, request);
  if (ec) co_return false;
  auto session = std::make_shared<WebSocketSession>(std::move(ws), std::move(request), workers);
  session->StartReader();
  route.webSocket(session);
  co_return true;
}

net::awaitable<void> Server::Impl::serveConnection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(options.bodyLimit);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
    if (ec) {
      // A request the parser refuses gets a 400; a closed or broken
      // connection simply ends.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        auto status = ec == bhttp::error::body_limit ? bhttp::status::payload_too_large : bhttp::status::bad_request;
        bhttp::response<bhttp::string_body> bad{status, 11};
        bad.keep_alive(false);
        bad.prepare_payload();
        co_await bhttp::async_write(stream, bad, net::as_tuple(net::use_awaitable));
      }
      break;
    }
    const auto started = std::chrono::steady_clock::now();
    auto raw = parser.release();
    const bool keepAlive = raw.keep_alive();
    InProgress inProgress(*this);
    Request request;
    Response response;
    bool upgraded = false;
    if (!toRequest(raw, stream.socket(), request)) {
      response = Response::Text(400, "400 Bad Request", "text/plain; charset=utf-8");
    } else {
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
        reportFailure(e.what(), request, options.debug);
        draft = Response::Empty(500);
        passed = false;
      } catch (...) {
        reportFailure("unknown failure", request, options.debug);
        draft = Response::Empty(500);
        passed = false;
      }
      if (!passed) {
        response = std::move(draft);
      } else {
        auto match = router.Find(request.method, request.path);
        if (match) request.params = match->params;
        if (match && match->route->webSocket) {
          upgraded = co_await upgrade(stream, raw, request, *match->route, draft);
          co_return;  // the stream now belongs to the session, or the handshake failed
        }
        response = co_await dispatch(request, match ? &*match : nullptr, stream.socket());
        if (response.status == kClientGoneStatus) break;
        mergeHeaders(response, draft);
      }
    }
    (void)upgraded;
    const int status = response.status;
    auto out = toBeast(std::move(response), raw.version(), keepAlive && !stopping, raw.method() == bhttp::verb::head);
    auto [wec, wn] = co_await bhttp::async_write(stream, out, net::as_tuple(net::use_awaitable));
    writeAccessLine(status, std::chrono::steady_clock::now() - started, request);
    if (wec || out.need_eof()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, options)) {}

Server::~Server() {
  impl_->io.stop();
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
      tcp::resolver resolver(impl_->io);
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

void Server::CatchSignals() {
  impl_->signals.add(SIGINT);
  impl_->signals.add(SIGTERM);
  auto* impl = impl_.get();
  // Keep a wait pending for the life of the server, so later signals are
  // swallowed instead of ending the process.
  auto wait = std::make_shared<std::function<void(const boost::system::error_code&, int)>>();
  *wait = [impl, wait](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    if (!impl->signalSeen) {
      impl->signalSeen = true;
      impl->firstSignal.set_value(signal);
    }
    impl->signals.async_wait(*wait);
  };
  impl_->signals.async_wait(*wait);
}

void Server::Start(std::function<void(const Error&)> onFatal) {
  impl_->onFatal = std::move(onFatal);
  net::co_spawn(impl_->io, impl_->acceptLoop(), net::detached);
  for (int i = 0; i < impl_->options.ioThreads; ++i) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  }
}

int Server::WaitForSignal() { return impl_->firstSignal.get_future().get(); }

Result<> Server::Shutdown(std::chrono::milliseconds deadline) {
  impl_->stopping = true;
  net::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  bool idle;
  {
    std::unique_lock lock(impl_->activeMu);
    idle = impl_->activeIdle.wait_for(lock, deadline, [&] { return impl_->active == 0; });
  }
  impl_->io.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
  if (!idle) return Fail("context deadline exceeded");
  return {};
}

}  // namespace qm::http
