/*
 * Sends one HTTP/1.1 request per connection to the core's controller, over plain TCP or TLS, and
 * returns either the whole answer or the body piece by piece. MakeControllerRequest turns a base
 * URL and a path into a ControllerRequest. connectAndSend then resolves it, connects, runs the TLS
 * handshake for https and writes the request, handing back a Connection whose With gives every
 * read and write the stream in use. fetchWhole reads a whole response under a size limit, and
 * CallController races it against a timer. ControllerStream::Open reads only the head, and
 * ReadChunk then fills a fixed buffer again and again; PassThrough builds on it, following
 * redirects within the controller's origin and capping the body it gathers.
 */
#include "core/controller_client.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <variant>
#include <vector>

namespace qm::core {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

// as_tuple makes each awaited operation hand back its error code in a tuple instead of throwing,
// so every step below checks the code itself and turns it into a Fail text.
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
constexpr char kDefaultHTTPPort[] = "80";
constexpr char kDefaultHTTPSPort[] = "443";
// A /connections document lists every open connection of the router; a busy
// router's stays far below this.
constexpr uint64_t kWholeBodyLimit = 64ull << 20;

// A host holding a colon is taken as an IPv6 address and bracketed: host "::1" with port "9090"
// gives "[::1]:9090", the form used in every dial error text.
std::string hostPort(const ControllerRequest& request) {
  const bool ipv6 = request.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + request.host + "]" : request.host) + ":" + request.port;
}

// from_chars must consume the whole port text and the value must fit in 16 bits: "9090" passes,
// while "90a", "70000" and an empty port (no digits found) all fail.
[[nodiscard]] Result<uint16_t> portNumber(const ControllerRequest& request) {
  unsigned value = 0;
  const char* end = request.port.data() + request.port.size();
  auto [ptr, ec] = std::from_chars(request.port.data(), end, value);
  if (ec != std::errc() || ptr != end || value > 65535)
    return Fail("dial tcp " + hostPort(request) + ": invalid port");
  return static_cast<uint16_t>(value);
}

net::awaitable<Result<std::vector<tcp::endpoint>>> resolve(net::any_io_executor executor,
                                                           const ControllerRequest& request) {
  auto port = portNumber(request);
  if (!port) co_return std::unexpected(std::move(port.error()));
  boost::system::error_code ec;
  // A literal address needs no lookup and yields exactly one endpoint; only names go through
  // async_resolve, whose failure keeps the resolver's own message.
  auto address = net::ip::make_address(request.host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, *port)};

  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(request.host, request.port, kUseTuple);
  if (rec) co_return Fail("dial tcp " + hostPort(request) + ": lookup " + request.host + ": " + rec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

using TLSStream = net::ssl::stream<tcp::socket>;

// The certificates an https controller is checked against: the system's
// trust store (SSL_CERT_FILE and SSL_CERT_DIR name others), loaded once.
net::ssl::context& tlsContext() {
  // Built on first use by a function-local static, so every https request shares one context.
  // Errors from loading the default paths are ignored; a context without certificates then fails
  // the peer check in the handshake.
  static net::ssl::context context = [] {
    net::ssl::context made(net::ssl::context::tls_client);
    boost::system::error_code ignored;
    made.set_default_verify_paths(ignored);
    made.set_verify_mode(net::ssl::verify_peer, ignored);
    return made;
  }();
  return context;
}

// The connection to the controller, plain or TLS; every read and write goes
// through With, which hands the stream in use to the operation. A TLS stream
// stays where it was made (its engine is not safe to move), so it is held by
// pointer.
class Connection {
 public:
  explicit Connection(tcp::socket socket) : stream_(std::move(socket)) {}
  explicit Connection(std::unique_ptr<TLSStream> stream) : stream_(std::move(stream)) {}

  // The operation is called with a tcp::socket& or, through the pointer, a TLSStream&, so it must
  // be generic (an auto& lambda), and both calls must return the same type.
  template <class Operation>
  auto With(Operation&& operation) {
    return std::visit(
        [&](auto& held) {
          if constexpr (std::is_same_v<std::decay_t<decltype(held)>, tcp::socket>) {
            return operation(held);
          } else {
            return operation(*held);
          }
        },
        stream_);
  }

 private:
  std::variant<tcp::socket, std::unique_ptr<TLSStream>> stream_;
};

net::awaitable<Result<Connection>> handshake(tcp::socket socket, const ControllerRequest& request) {
  auto stream = std::make_unique<TLSStream>(std::move(socket), tlsContext());
  // The name the certificate must carry, also sent as the server name.
  boost::system::error_code ec;
  // make_address succeeding clears ec, so the server name is sent only for host names, never for
  // an IP literal; the verify callback below still checks the certificate against the host in both
  // cases.
  net::ip::make_address(request.host, ec);
  if (ec && !SSL_set_tlsext_host_name(stream->native_handle(), request.host.c_str()))
    co_return Fail("tls: cannot set server name " + request.host);
  stream->set_verify_callback(net::ssl::host_name_verification(request.host), ec);
  auto [hec] = co_await stream->async_handshake(net::ssl::stream_base::client, kUseTuple);
  if (hec) co_return Fail("tls handshake with " + hostPort(request) + ": " + hec.message());
  co_return Connection(std::move(stream));
}

// A connection on which the request has been sent.
net::awaitable<Result<Connection>> connectAndSend(net::any_io_executor executor, const ControllerRequest& request) {
  const bool tls = request.scheme == "https";
  if (!tls && request.scheme != "http")
    co_return Fail("unsupported protocol scheme \"" + request.scheme + "\"");
  if (request.host.empty()) co_return Fail("no host in request URL");
  auto endpoints = co_await resolve(executor, request);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));

  tcp::socket socket(executor);
  // async_connect tries the endpoints in order and stops at the first that accepts; the error is
  // the last one's when none does.
  auto [cec, endpoint] = co_await net::async_connect(socket, *endpoints, kUseTuple);
  if (cec) co_return Fail("dial tcp " + hostPort(request) + ": " + cec.message());
  // g++ 12 mishandles co_await inside a conditional expression: branch plainly.
  Result<Connection> connection = Fail("not connected");
  if (tls) {
    connection = co_await handshake(std::move(socket), request);
  } else {
    connection = Connection(std::move(socket));
  }
  if (!connection) co_return std::unexpected(std::move(connection.error()));

  const bhttp::verb verb = bhttp::string_to_verb(request.method);
  if (verb == bhttp::verb::unknown) co_return Fail("unknown method \"" + request.method + "\"");
  // 11 is the HTTP version 1.1 in Beast's encoding.
  bhttp::request<bhttp::empty_body> message{verb, request.target, 11};
  message.set(bhttp::field::host, request.hostHeader);
  // A PUT without a body still says so: Content-Length 0.
  if (verb != bhttp::verb::get) message.prepare_payload();
  if (!request.authorization.empty()) message.set(bhttp::field::authorization, request.authorization);
  auto [wec, written] =
      co_await connection->With([&](auto& stream) { return bhttp::async_write(stream, message, kUseTuple); });
  if (wec) co_return Fail("write request: " + wec.message());
  co_return std::move(*connection);
}

net::awaitable<Result<ControllerAnswer>> fetchWhole(net::any_io_executor executor,
                                                    const ControllerRequest& request) {
  auto connection = co_await connectAndSend(executor, request);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // 64 MiB at most; a longer body makes async_read fail, which surfaces as "read response: ..."
  // rather than as a size error of its own.
  parser.body_limit(kWholeBodyLimit);
  auto [ec, n] =
      co_await connection->With([&](auto& stream) { return bhttp::async_read(stream, buffer, parser, kUseTuple); });
  if (ec) co_return Fail("read response: " + ec.message());
  auto& message = parser.get();
  // A missing Content-Type header gives an empty string here, not a failure.
  co_return ControllerAnswer{message.result_int(), std::string(message[bhttp::field::content_type]),
                             std::move(message.body())};
}

}  // namespace

Result<ControllerRequest> MakeControllerRequest(std::string_view apiURL, std::string_view path,
                                                std::string_view secret) {
  std::string url = std::string(apiURL) + std::string(path);
  // A reference without a scheme parses too; sending it fails with
  // "unsupported protocol scheme", as for any scheme other than http.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Fail("parse \"" + url + "\": " + parsed.error().message());
  ControllerRequest request;
  request.url = url;
  request.scheme = std::string(parsed->scheme());
  for (char& c : request.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // host_address drops the brackets of an IPv6 literal, the form hostPort and make_address expect.
  request.host = std::string(parsed->host_address());
  const bool explicitPort = parsed->has_port() && !parsed->port().empty();
  request.port = explicitPort ? std::string(parsed->port())
                              : (request.scheme == "https" ? kDefaultHTTPSPort : kDefaultHTTPPort);
  // The Host header keeps the host and port exactly as written, brackets included.
  request.hostHeader = std::string(parsed->encoded_host_and_port());
  request.target = std::string(parsed->encoded_target());
  if (request.target.empty() || request.target.front() != '/') request.target.insert(0, "/");
  if (!secret.empty()) request.authorization = "Bearer " + std::string(secret);
  return request;
}

struct ControllerStream::Impl {
  // Streamed bodies may never end, so Beast's default body limit is lifted; PassThrough applies
  // its own cap while collecting.
  explicit Impl(Connection c) : connection(std::move(c)) { parser.body_limit(boost::none); }

  Connection connection;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  // The only buffer the parser writes body bytes into; each ReadChunk points the body at it
  // afresh.
  std::array<char, kControllerChunkLimit> chunk;
};

ControllerStream::ControllerStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControllerStream::ControllerStream(ControllerStream&&) noexcept = default;
ControllerStream& ControllerStream::operator=(ControllerStream&&) noexcept = default;
ControllerStream::~ControllerStream() = default;

net::awaitable<Result<ControllerStream>> ControllerStream::Open(net::any_io_executor executor,
                                                                const ControllerRequest& request) {
  auto connection = co_await connectAndSend(executor, request);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto impl = std::make_unique<Impl>(std::move(*connection));
  auto [ec, n] = co_await impl->connection.With(
      [&](auto& stream) { return bhttp::async_read_header(stream, impl->buffer, impl->parser, kUseTuple); });
  if (ec) co_return Fail("read response: " + ec.message());
  co_return ControllerStream(std::move(impl));
}

net::awaitable<Result<std::string>> ControllerStream::ReadChunk() {
  auto& parser = impl_->parser;
  auto& chunk = impl_->chunk;
  for (;;) {
    // Checked before each read, so a finished body answers "end of body" without touching the
    // socket.
    if (parser.is_done()) co_return Fail("end of body");
    auto& body = parser.get().body();
    body.data = chunk.data();
    body.size = chunk.size();
    auto [ec, n] = co_await impl_->connection.With(
        [&](auto& stream) { return bhttp::async_read_some(stream, impl_->buffer, parser, kUseTuple); });
    // buffer_body lowers body.size by the bytes it stored: with 4096 offered and 3000 left, got is
    // 1096. Clearing data leaves the parser no pointer into chunk between calls.
    const size_t got = chunk.size() - body.size;
    body.data = nullptr;
    // Bytes that arrived before an error are handed out; the error shows
    // again on the next read.
    if (got > 0) co_return std::string(chunk.data(), got);
    // need_buffer only says the offered buffer was used up. A pass that parsed framing but stored
    // no bytes and saw no error loops to read again, so a chunk is never empty.
    if (ec && ec != bhttp::error::need_buffer) co_return Fail("read body: " + ec.message());
  }
}

// Status, ContentType and Location read the head that Open parsed; Location is empty when the
// answer names none.
unsigned ControllerStream::Status() const { return impl_->parser.get().result_int(); }

std::string ControllerStream::ContentType() const {
  return std::string(impl_->parser.get()[bhttp::field::content_type]);
}

std::string ControllerStream::Location() const { return std::string(impl_->parser.get()[bhttp::field::location]); }

bool ControllerStream::Done() const { return impl_->parser.is_done(); }

// Each byte outside the kept set becomes '%' and two upper-case hex digits, high nibble first: "HK
// 01" gives "HK%2001", byte 0xE4 gives "%E4". '%' itself is encoded, so an already encoded path is
// encoded again.
std::string EncodePathSegments(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // Unreserved characters and the sub-delimiters a path segment may hold stay.
    if (std::isalnum(byte) || std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

namespace {

// The redirects a pass-through follows, as an HTTP client does by default.
constexpr int kMaxRedirects = 10;

// Only these five statuses are followed; 300 and 304 are returned to the caller as answers.
bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool sameOrigin(const ControllerRequest& a, const ControllerRequest& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// The request a redirect asks for: its location resolved against the
// request that got it. Only the controller's own origin is followed, so the
// secret never leaves it.
Result<ControllerRequest> followRedirect(const ControllerRequest& origin, const ControllerRequest& current,
                                         std::string_view location, std::string_view secret) {
  if (location.empty()) return Fail("redirect without a location");
  // The base is rebuilt from the current request's parts so a relative location resolves against
  // the request actually sent.
  const std::string currentURL = current.scheme + "://" + current.hostHeader + current.target;
  auto base = boost::urls::parse_uri(currentURL);  // a view into currentURL
  auto reference = boost::urls::parse_uri_reference(location);
  if (!base || !reference) return Fail("redirect to an invalid location \"" + std::string(location) + "\"");
  boost::urls::url resolved;
  if (auto made = boost::urls::resolve(*base, *reference, resolved); !made)
    return Fail("redirect to an invalid location \"" + std::string(location) + "\"");
  auto next = MakeControllerRequest(std::string(resolved.buffer()), "", secret);
  if (!next) return std::unexpected(std::move(next.error()));
  // Every hop is compared with the first request, not the previous one, so no chain of redirects
  // can move the request, or its Authorization header, to another origin.
  if (!sameOrigin(origin, *next)) return Fail("redirect to another origin refused: " + next->url);
  return next;
}

}  // namespace

net::awaitable<std::expected<ControllerAnswer, PassThroughError>> PassThrough(net::any_io_executor executor,
                                                                              std::string_view apiURL,
                                                                              std::string_view path,
                                                                              std::string_view secret,
                                                                              size_t bodyLimit) {
  using Failed = std::unexpected<PassThroughError>;
  // Only the path is encoded; apiURL is used as the setting holds it.
  auto first = MakeControllerRequest(apiURL, EncodePathSegments(path), secret);
  if (!first) co_return Failed({PassThroughFailure::kBadRequest, std::move(first.error())});
  ControllerRequest request = *first;
  auto stream = co_await ControllerStream::Open(executor, request);
  if (!stream) co_return Failed({PassThroughFailure::kConnect, std::move(stream.error())});
  // redirects counts hops already followed: hops 0 to 9 are followed, and a redirect status still
  // present when the count reaches 10 fails.
  for (int redirects = 0; isRedirect(stream->Status()); ++redirects) {
    if (redirects == kMaxRedirects)
      co_return Failed({PassThroughFailure::kRead, Error{"stopped after " + std::to_string(kMaxRedirects) + " redirects", {}}});
    auto next = followRedirect(*first, request, stream->Location(), secret);
    if (!next) co_return Failed({PassThroughFailure::kRead, std::move(next.error())});
    request = std::move(*next);
    // Assigning the new stream destroys the previous one and so closes its connection.
    stream = co_await ControllerStream::Open(executor, request);
    if (!stream) co_return Failed({PassThroughFailure::kConnect, std::move(stream.error())});
  }
  ControllerAnswer answer{stream->Status(), stream->ContentType(), {}};
  while (!stream->Done()) {
    auto chunk = co_await stream->ReadChunk();
    if (!chunk) {
      // A failed read after the body ended is the normal "end of body", not a read failure.
      if (stream->Done()) break;
      co_return Failed({PassThroughFailure::kRead, std::move(chunk.error())});
    }
    // Checked before appending, so the held body never exceeds bodyLimit: with a limit of 100, 96
    // held and a chunk of 8, 104 fails.
    if (answer.body.size() + chunk->size() > bodyLimit)
      co_return Failed({PassThroughFailure::kRead, Error{"body longer than " + std::to_string(bodyLimit) + " bytes", {}}});
    answer.body += *chunk;
  }
  co_return answer;
}

net::awaitable<Result<ControllerAnswer>> CallController(net::any_io_executor executor,
                                                        const ControllerRequest& request,
                                                        std::chrono::milliseconds limit) {
  // The timer starts before the fetch, so the limit covers lookup, connect, handshake, write and
  // the whole read. The || operator returns whichever finishes first and cancels the other.
  net::steady_timer timer(executor, limit);
  auto outcome = co_await (fetchWhole(executor, request) || timer.async_wait(kUseTuple));
  // Index 1 means the timer finished first and the fetch was cancelled; a fetch that fails before
  // the limit returns its own error as index 0.
  if (outcome.index() == 1) co_return Fail("request timed out after " + std::to_string(limit.count()) + " ms");
  co_return std::move(std::get<0>(outcome));
}

net::awaitable<Result<std::string>> FetchController(net::any_io_executor executor, const ControllerRequest& request,
                                                    std::chrono::milliseconds limit) {
  // Only the body is kept, whatever the status: a 404 answer's body comes back as a success.
  auto answer = co_await CallController(executor, request, limit);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->body);
}

}  // namespace qm::core
