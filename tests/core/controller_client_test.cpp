/*
 * Tests the controller client: how URL path segments are percent-encoded, and how PassThrough
 * forwards one GET with the secret to the core's controller and returns its status, content type
 * and body. Each PassThrough test stands up a local server in place of the controller.
 * OneShotController is a raw-socket listener whose thread answers one request with a 404 of a
 * chosen size. StubHttpServer serves the redirect cases, and TLSController is an asio TLS listener
 * that answers "pong". The passThrough helper runs the coroutine to completion on its own
 * io_context, so each test reads a plain result.
 */
#include "core/controller_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/fs.h"
#include "support/stub_http_server.h"

namespace qm::core {
namespace {

namespace net = boost::asio;

// Slashes, letters, digits and "-_.~:@" stay literal. Space, "?", "#", "%" and every non-ASCII
// byte become %XX with uppercase hex, one escape per byte.
TEST(EncodePathSegments, KeepsSlashesAndEncodesTheRest) {
  struct Case {
    std::string path;
    std::string encoded;
  };
  const Case cases[] = {
      {"/proxies", "/proxies"},
      {"/proxies/HK 01", "/proxies/HK%2001"},
      {"/proxies/\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0 HK", "/proxies/%F0%9F%87%AD%F0%9F%87%B0%20HK"},
      {"/proxies/a?b#c%d", "/proxies/a%3Fb%23c%25d"},
      {"/group/x/delay", "/group/x/delay"},
      {"/p/a-b_c.d~e:f@g", "/p/a-b_c.d~e:f@g"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodePathSegments(c.path), c.encoded) << c.path;
}

// A controller that answers one request with a body of bodySize bytes and
// keeps the request line it got.
class OneShotController {
 public:
  // Binding to port 0 on loopback lets the kernel choose a free port, which getsockname reads back
  // for url(). The thread below accepts only one connection.
  explicit OneShotController(size_t bodySize) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_.get(), 4);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, bodySize] {
      // An invalid descriptor here means no client came before the destructor shut the listener
      // down, so the thread just ends.
      UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) return;
      std::string request;
      char buf[4096];
      // Reads until the blank line that ends the head. If the client closes before then, the
      // thread ends and requestLine_ stays empty.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client.get(), buf, sizeof buf);
        if (n <= 0) return;
        request.append(buf, static_cast<size_t>(n));
      }
      requestLine_ = request.substr(0, request.find("\r\n"));
      // A 404 status with an exact Content-Length lets the test check that a non-2xx answer is
      // passed through, and the client knows where the body ends.
      std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(bodySize) + "\r\n\r\n" + std::string(bodySize, 'x');
      for (std::string_view rest = answer; !rest.empty();) {
        // MSG_NOSIGNAL keeps a client that closes early, as when the body exceeds its limit, from
        // raising SIGPIPE in the test process. Partial sends resume from where they stopped.
        ssize_t n = ::send(client.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    });
  }
  // The socket is shut down before join so that an accept still waiting can return.
  ~OneShotController() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& requestLine() const { return requestLine_; }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string requestLine_;
};

// Runs PassThrough with the secret "s". io.run() returns only once the coroutine has finished, so
// get() then returns at once with its value or rethrows.
std::expected<ControllerAnswer, PassThroughError> passThrough(const std::string& url, const std::string& path,
                                                              size_t limit) {
  net::io_context io;
  auto result = net::co_spawn(io, PassThrough(io.get_executor(), url, path, "s", limit), net::use_future);
  io.run();
  return result.get();
}

// The core's status, type and body come through whole up to the limit; a
// longer body is a read failure, not a partial answer.
TEST(PassThrough, HoldsTheBodyUpToItsLimit) {
  {
    // A body of exactly the limit, 1000 of 1000 bytes, must come back whole.
    OneShotController controller(1000);
    auto answer = passThrough(controller.url(), "/proxies/HK 01", 1000);
    ASSERT_TRUE(answer.has_value()) << answer.error().error.Text();
    EXPECT_EQ(answer->status, 404u);
    EXPECT_EQ(answer->contentType, "application/json");
    EXPECT_EQ(answer->body, std::string(1000, 'x'));
    // The space in "HK 01" reaches the wire as %20, matching EncodePathSegments.
    EXPECT_EQ(controller.requestLine(), "GET /proxies/HK%2001 HTTP/1.1");
  }
  {
    // One byte over the limit, 1001 > 1000, yields a kRead failure rather than a truncated body.
    OneShotController controller(1001);
    auto answer = passThrough(controller.url(), "/traffic", 1000);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, PassThroughFailure::kRead);
  }
}

// The path of a request head's request line: "GET /a HTTP/1.1" gives "/a".
std::string requestPath(const std::string& head) {
  // The +1 skips the space after the method, and the path ends at the next space.
  const size_t start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

// Redirects are followed within the controller's origin, with the secret;
// one to any other origin, or an endless chain, fails without reaching it.
TEST(PassThrough, FollowsRedirectsOnlyWithinTheController) {
  using testing::HttpAnswer;
  using testing::StubConnection;
  using testing::StubHttpServer;
  StubHttpServer elsewhere(StubHttpServer::Always(HttpAnswer(200, "other")));
  StubHttpServer controller([&](const std::string& head, StubConnection& c) {
    const std::string path = requestPath(head);
    // "/ui" is a same-origin relative redirect, "/away" points at the other server's absolute URL,
    // and "/loop" points back at itself forever.
    if (path == "/ui") return (void)c.Send(HttpAnswer(302, "", "Location: /ui/\r\n"));
    if (path == "/ui/") return (void)c.Send(HttpAnswer(200, "page", "Content-Type: text/html\r\n"));
    if (path == "/away") return (void)c.Send(HttpAnswer(307, "", "Location: " + elsewhere.Url() + "/x\r\n"));
    if (path == "/loop") return (void)c.Send(HttpAnswer(301, "", "Location: loop\r\n"));
    c.Send(HttpAnswer(404, ""));
  });

  auto answer = passThrough(controller.Url(), "/ui", 1000);
  ASSERT_TRUE(answer.has_value()) << answer.error().error.Text();
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "page");
  auto heads = controller.Heads();
  // Two heads: the first request and the followed one. The follow-up must still carry the Bearer
  // secret.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(requestPath(heads[1]), "/ui/");
  EXPECT_NE(heads[1].find("\r\nAuthorization: Bearer s"), std::string::npos) << heads[1];

  answer = passThrough(controller.Url(), "/away", 1000);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, PassThroughFailure::kRead);
  EXPECT_EQ(answer.error().error.Text().rfind("redirect to another origin refused", 0), 0u)
      << answer.error().error.Text();
  // The cross-origin Location is refused before any connection, so the other server counts zero
  // requests.
  EXPECT_EQ(elsewhere.Requests(), 0);

  const int before = controller.Requests();
  answer = passThrough(controller.Url(), "/loop", 1000);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().error.Text(), "stopped after 10 redirects");
  // 11 requests means the first one plus ten follows; the answer to the eleventh ends the chain
  // with the error.
  EXPECT_EQ(controller.Requests() - before, 11);
}

// A controller behind TLS (a test certificate for "localhost" only) that
// answers one request with 200 "pong".
class TLSController {
 public:
  // The acceptor binds loopback port 0, and port() reports the port that was chosen. The
  // certificate and key come from the fixtures directory.
  TLSController() : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    context_.use_certificate_chain_file(kTLSFixtures + "/controller.crt");
    context_.use_private_key_file(kTLSFixtures + "/controller.key", net::ssl::context::pem);
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      net::ssl::stream<net::ip::tcp::socket> stream(acceptor_.accept(ec), context_);
      if (ec) return;
      stream.handshake(net::ssl::stream_base::server, ec);
      if (ec) return;
      char head[4096];
      // Only the first chunk of the request is read, and it is not parsed. Any non-empty read gets
      // the fixed answer.
      if (stream.read_some(net::buffer(head), ec) == 0) return;
      net::write(stream, net::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong")), ec);
    });
  }
  ~TLSController() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  static inline const std::string kTLSFixtures = QM_SOURCE_DIR "/tests/fixtures/tls";

 private:
  net::io_context io_;
  net::ip::tcp::acceptor acceptor_;
  net::ssl::context context_{net::ssl::context::tls_server};
  std::thread thread_;
};

// An https controller is reached when its certificate is trusted and names
// the host asked for; otherwise the handshake fails and nothing is read.
TEST(PassThrough, ReachesAnHttpsControllerWithACertificateItTrusts) {
  // The trust store is read once, at the first https request of the process.
  ::setenv("SSL_CERT_FILE", (TLSController::kTLSFixtures + "/controller.crt").c_str(), 1);
  {
    TLSController controller;
    // "localhost" is the name the certificate carries, and SSL_CERT_FILE makes that certificate
    // trusted, so the handshake succeeds.
    auto answer = passThrough("https://localhost:" + std::to_string(controller.port()), "/version", 1000);
    ASSERT_TRUE(answer.has_value()) << answer.error().error.Text();
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, "pong");
  }
  {
    TLSController controller;
    auto answer = passThrough("https://127.0.0.1:" + std::to_string(controller.port()), "/version", 1000);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, PassThroughFailure::kConnect);
    EXPECT_TRUE(answer.error().error.Text().starts_with("tls handshake with 127.0.0.1:")) << answer.error().error.Text();
  }
}

}  // namespace
}  // namespace qm::core
