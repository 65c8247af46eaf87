/*
 * Drives the HTTP server end to end over loopback sockets: each test adds routes or options to a
 * Router, starts a Server on a port the system picks, and talks to it with the Fetch,
 * TestConnection and WsClient helpers. ServerTest's SetUp installs two middlewares, a set of
 * routes and a fallback that every test shares; startServer listens and records any fatal error
 * the server reports in fatal_. Gate lets a test hold a blocking handler inside the server and
 * know it is there, which the blocking, quick-path and shutdown tests depend on. TearDown opens
 * the gate before the server is destroyed, so a held handler can always return.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/cors.h"
#include "support/http_client.h"
#include "support/ws_client.h"

namespace qm::http {
namespace {

using namespace std::chrono_literals;
using qm::testing::Fetch;
using qm::testing::HttpResponse;
using qm::testing::RawRequest;
using qm::testing::TestConnection;

// Bound on every wait for the server: long enough for a slow machine, short enough that a hang
// still ends the test.
constexpr auto kWaitLimit = 10s;

// Holds blocking handlers until the test opens it, and tells the test how
// many handlers are waiting inside.
class Gate {
 public:
  // Counts the caller as inside and wakes WaitInside before blocking, so the test learns a handler
  // has arrived while that handler is still held; once Open has run, every later Pass returns at
  // once because open_ never goes back to false.
  void Pass() {
    std::unique_lock lock(mu_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --inside_;
  }
  // Returns false if fewer than count handlers arrived within kWaitLimit; the >= keeps the answer
  // true if more arrive than were asked for.
  bool WaitInside(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return inside_ >= count; });
  }
  // One-way: releases every handler waiting in Pass and all that come later.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;  // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

// Shared fixture: SetUp registers everything before startServer builds the Server, and tests that
// add their own routes or middleware do so before calling startServer.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stamps every response, so tests can tell middleware ran on 500s, fallback answers and
    // preflights alike.
    router_.Use([](Request&, Response& response) {
      response.headers.Set("X-Middleware", "seen");
      return true;
    });
    // The tests expect the request's Origin echoed back under the "*" rule and the methods joined
    // as "GET, POST".
    router_.Use(CorsMiddleware([] {
      CorsOptions cors;
      cors.enabled = true;
      cors.allowedOrigins = {"*"};
      cors.allowedMethods = {"GET", "POST"};
      return cors;
    }));
    // nlohmann::json keeps object keys sorted, so this body comes out as data before success and a
    // before b; /ordered uses ordered_json to keep insertion order.
    router_.Handle("GET", "/json", [](Request&) {
      return Response::Json(200, nlohmann::json{{"success", true}, {"data", {{"b", 2}, {"a", "x"}}}});
    });
    router_.Handle("GET", "/ordered", [](Request&) {
      return Response::Json(201, nlohmann::ordered_json{{"name", "n"}, {"age", 3}});
    });
    router_.Handle("GET", "/fast", [](Request&) { return Response::Text(200, "fast", "text/plain"); });
    // The two throwing routes cover both a std::exception and a thrown non-exception value.
    router_.Handle("GET", "/throw", [](Request&) -> Response { throw std::runtime_error("boom"); });
    router_.Handle("GET", "/throw-other", [](Request&) -> Response { throw 42; });
    // Blocks in the gate; kBlocking puts it on a worker, so the I/O thread stays free while it
    // waits.
    router_.Handle("GET", "/slow", [this](Request&) {
      gate_.Pass();
      return Response::Text(200, "slow", "text/plain");
    }, Execution::kBlocking);
    // Echoes every part of the request the handler sees, so one string comparison checks decoding,
    // query, address, body and header lookup.
    router_.Handle("POST", "/api/files/:filename", [](Request& request) {
      return Response::Json(200, nlohmann::ordered_json{{"filename", request.Param("filename")},
                                                        {"path", request.path},
                                                        {"query", request.query},
                                                        {"remote", request.remoteAddress},
                                                        {"body", request.body},
                                                        {"type", request.headers.Value("content-type")}});
    });
    // Under /api/ unmatched requests get a JSON 404; anything else gets the 13-byte HTML page with
    // 200.
    router_.NoRoute([](Request& request) {
      if (request.path.starts_with("/api/"))
        return Response::Json(404, nlohmann::json{{"error", "Not found"}});
      return Response::Text(200, "<html></html>", "text/html; charset=utf-8");
    });
  }

  void TearDown() override {
    gate_.Open();  // a failed test must not leave the server's workers waiting
    server_.reset();
  }

  // Port 0 lets the system choose; a second call replaces server_, destroying the earlier server.
  uint16_t startServer(ServerOptions options = {}) {
    server_ = std::make_unique<Server>(router_, options);
    auto listening = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(listening) << listening.error().Text();
    // Fatal errors go to fatal_ rather than failing at once, so a test can assert it stayed empty.
    server_->Start([this](const Error& error) { fatal_ = error.Text(); });
    EXPECT_NE(server_->Port(), 0);
    return server_->Port();
  }

  Router router_;
  Gate gate_;
  std::unique_ptr<Server> server_;
  std::string fatal_;
};

TEST_F(ServerTest, AnswersJsonCompactWithItsContentType) {
  const uint16_t port = startServer();
  auto sorted = Fetch(port, "GET", "/json");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->status, 200);
  // Compact output with sorted keys, as nlohmann::json produces.
  EXPECT_EQ(sorted->body, R"({"data":{"a":"x","b":2},"success":true})");
  EXPECT_EQ(sorted->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(sorted->Header("Content-Length"), std::to_string(sorted->body.size()));

  auto ordered = Fetch(port, "GET", "/ordered");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->status, 201);
  EXPECT_EQ(ordered->body, R"({"name":"n","age":3})");

  // HEAD has no route of its own, so the fallback answers: its head without the body.
  auto head = Fetch(port, "HEAD", "/json");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/html; charset=utf-8");
  // 13 is the length of "<html></html>", the fallback's body the HEAD answer omits.
  EXPECT_EQ(head->Header("Content-Length"), "13");
  EXPECT_EQ(head->body, "");
}

TEST_F(ServerTest, HandsDecodedPathQueryBodyAndAddressToTheHandler) {
  const uint16_t port = startServer();
  // %20 is decoded in the path and in the parameter, while the query string is handed over still
  // encoded, %2F included.
  auto r = Fetch(port, "POST", "/api/files/my%20file.yaml?x=1&y=%2F", {{"Content-Type", "text/plain"}}, "hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            R"({"filename":"my file.yaml","path":"/api/files/my file.yaml","query":"x=1&y=%2F",)"
            R"("remote":"127.0.0.1","body":"hello","type":"text/plain"})");

  // An encoded slash splits the decoded path, so ":filename" does not match.
  auto slash = Fetch(port, "POST", "/api/files/a%2Fb");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->status, 404);
  EXPECT_EQ(slash->body, R"({"error":"Not found"})");
}

TEST_F(ServerTest, FailingHandlerGets500AndTheServerGoesOn) {
  const uint16_t port = startServer();
  for (const char* target : {"/throw", "/throw-other"}) {
    SCOPED_TRACE(target);
    ::testing::internal::CaptureStderr();
    auto failed = Fetch(port, "GET", target);
    const std::string report = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    // The 500 carries no body, so nothing from the exception's message reaches the client.
    EXPECT_EQ(failed->body, "");
    EXPECT_EQ(failed->Header("X-Middleware"), "seen");
    EXPECT_FALSE(report.empty()) << "the failure is reported on standard error";

    auto next = Fetch(port, "GET", "/fast");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "fast");
  }
  // Handler exceptions must stay per request and never reach the fatal callback.
  EXPECT_EQ(fatal_, "");
}

TEST_F(ServerTest, FailingMiddlewareGets500AndTheServerGoesOn) {
  // Added after SetUp's middlewares; its two paths cover both kinds of thrown value.
  router_.Use([](Request& request, Response&) {
    if (request.path == "/mw-std") throw std::runtime_error("middleware boom");
    if (request.path == "/mw-other") throw 7;
    return true;
  });
  const uint16_t port = startServer();
  for (const char* target : {"/mw-std", "/mw-other"}) {
    SCOPED_TRACE(target);
    ::testing::internal::CaptureStderr();
    auto failed = Fetch(port, "GET", target);
    const std::string report = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body, "");
    EXPECT_FALSE(report.empty());
  }
  auto next = Fetch(port, "GET", "/fast");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  // Nothing is left counted as in progress.
  EXPECT_TRUE(server_->Shutdown(2s));
}

// 1xx, 204 and 304 answers carry no body on the wire, whatever the handler set.
TEST_F(ServerTest, BodylessStatusDropsTheBody) {
  router_.Handle("GET", "/no-content", [](Request&) { return Response::Text(204, "ignored", "text/plain"); });
  router_.Handle("GET", "/not-modified", [](Request&) { return Response::Text(304, "ignored", "text/plain"); });
  const uint16_t port = startServer();
  TestConnection connection(port);
  for (const char* target : {"/no-content", "/not-modified"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(connection.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = connection.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, std::string(target) == "/no-content" ? 204 : 304);
    // Passes when Content-Length is absent or "0".
    EXPECT_FALSE(answer->Has("Content-Length") && answer->Header("Content-Length") != "0");
  }
  // The connection is still in step: the next answer is read whole.
  ASSERT_TRUE(connection.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto fast = connection.ReadResponse();
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "fast");
  EXPECT_TRUE(server_->Shutdown(2s));
}

TEST_F(ServerTest, MalformedRequestGets400AndOthersAreServed) {
  const uint16_t port = startServer();
  TestConnection idle(port);  // open before the bad request, used after it
  ASSERT_TRUE(idle.connected());

  // Three ways a request is malformed: a request line without its parts, a header line without a
  // colon, and a path with an invalid percent escape.
  for (const char* bad : {"GARBAGE\r\n\r\n", "GET /fast HTTP/1.1\r\nBad Header\r\n\r\n",
                          "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    TestConnection connection(port);
    ASSERT_TRUE(connection.Send(bad));
    auto answer = connection.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
  }

  ASSERT_TRUE(idle.Send(RawRequest("GET", "/fast")));
  auto served = idle.ReadResponse();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

TEST_F(ServerTest, KeepsAConnectionOpenForMoreRequests) {
  const uint16_t port = startServer();
  TestConnection connection(port);
  // Three rounds on one socket: each answer must be read whole for the next request to be parsed
  // from the right place.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(connection.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = connection.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "fast");
  }
}

TEST_F(ServerTest, BlockingHandlerDoesNotStallOtherRequests) {
  // One I/O thread: a handler blocking it would stall every connection.
  const uint16_t port = startServer(ServerOptions{.ioThreads = 1});
  TestConnection slow(port);
  ASSERT_TRUE(slow.Send(RawRequest("GET", "/slow")));
  // Waits until the handler is held, so /fast is sent while the worker is busy.
  ASSERT_TRUE(gate_.WaitInside(1));

  auto fast = Fetch(port, "GET", "/fast");
  ASSERT_TRUE(fast) << "a second request waited for the blocked handler";
  EXPECT_EQ(fast->status, 200);

  gate_.Open();
  auto answer = slow.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "slow");
}

TEST_F(ServerTest, QuickPathAnswersOnTheIoThreadOrHandsOverToTheWorkers) {
  std::atomic<std::thread::id> quickThread{}, handlerThread{};
  RouteOptions options;
  options.execution = Execution::kBlocking;
  // Runs first; returning nullopt declines and hands the request to the blocking handler below.
  options.quick = [&](Request& request) -> std::optional<Response> {
    quickThread = std::this_thread::get_id();
    if (request.query == "busy") return std::nullopt;
    return Response::Text(200, "quick", "text/plain");
  };
  router_.Handle("GET", "/status", [&](Request&) {
    handlerThread = std::this_thread::get_id();
    return Response::Text(200, "worker", "text/plain");
  }, options);
  const uint16_t port = startServer(ServerOptions{.ioThreads = 1});

  auto quick = Fetch(port, "GET", "/status");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "quick");
  // A default-constructed id means the handler never ran.
  EXPECT_EQ(handlerThread.load(), std::thread::id()) << "the handler ran although the quick path answered";

  auto busy = Fetch(port, "GET", "/status?busy");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->body, "worker");
  EXPECT_NE(handlerThread.load(), std::thread::id());
  EXPECT_NE(handlerThread.load(), quickThread.load()) << "a declined quick path must not block the I/O thread";
}

TEST_F(ServerTest, MiddlewareHeadersReachTheFallbackAnswer) {
  const uint16_t port = startServer();
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
    std::string contentType;
  };
  // Each case reaches the fallback a different way: an unknown /api path, an unrouted method, a
  // trailing slash, and an unknown page.
  const Case cases[] = {
      {"GET", "/api/x", 404, R"({"error":"Not found"})", "application/json; charset=utf-8"},
      {"DELETE", "/json", 200, "<html></html>", "text/html; charset=utf-8"},
      {"GET", "/json/", 200, "<html></html>", "text/html; charset=utf-8"},
      {"GET", "/manager", 200, "<html></html>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = Fetch(port, c.method, c.target, {{"Origin", "https://a.example"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->Header("Content-Type"), c.contentType);
    EXPECT_EQ(r->Header("X-Middleware"), "seen");
    EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "https://a.example");
    EXPECT_EQ(r->Header("Access-Control-Allow-Methods"), "GET, POST");
  }

  // A preflight ends in the middleware, on any path.
  auto preflight = Fetch(port, "OPTIONS", "/api/no/such/route", {{"Origin", "https://a.example"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->body, "");
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_EQ(preflight->Header("X-Middleware"), "seen");
}

TEST_F(ServerTest, WithoutFallbackUnmatchedGetsPlain404) {
  // Clearing the fallback leaves the server's own plain-text 404.
  router_.NoRoute(nullptr);
  const uint16_t port = startServer();
  auto r = Fetch(port, "GET", "/nothing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found");
}

TEST_F(ServerTest, ShutdownWaitsForARequestInProgress) {
  const uint16_t port = startServer();
  TestConnection slow(port);
  ASSERT_TRUE(slow.Send(RawRequest("GET", "/slow")));
  ASSERT_TRUE(gate_.WaitInside(1));

  // Shutdown blocks until the held handler finishes, so it runs on another thread while the test
  // controls the gate.
  auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(5s); });
  // Still waiting for the handler.
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);
  gate_.Open();
  ASSERT_EQ(shutdown.wait_for(kWaitLimit), std::future_status::ready);
  auto result = shutdown.get();
  EXPECT_TRUE(result) << result.error().Text();

  auto answer = slow.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "slow");

  // No longer accepting.
  TestConnection late(port);
  // Passes if the connect, the send or the read fails: any of them shows the listener is gone.
  EXPECT_FALSE(late.connected() && late.Send(RawRequest("GET", "/fast")) && late.ReadResponse());
}

TEST_F(ServerTest, ShutdownGivesUpAtTheDeadline) {
  const uint16_t port = startServer();
  TestConnection slow(port);
  ASSERT_TRUE(slow.Send(RawRequest("GET", "/slow")));
  ASSERT_TRUE(gate_.WaitInside(1));
  // The handler is still held when the 100ms deadline passes; TearDown opens the gate afterwards.
  auto result = server_->Shutdown(100ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "context deadline exceeded");
}

TEST_F(ServerTest, ShutdownOfAnIdleServerIsImmediate) {
  const uint16_t port = startServer();
  TestConnection idle(port);  // an idle keep-alive connection is not waited for
  ASSERT_TRUE(idle.connected());
  auto fast = Fetch(port, "GET", "/fast");
  ASSERT_TRUE(fast);
  const auto started = std::chrono::steady_clock::now();
  auto result = server_->Shutdown(5s);
  EXPECT_TRUE(result) << result.error().Text();
  // Finishing well under the 5s deadline shows the idle connection was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(ServerTest, WritesOneAccessLinePerRequest) {
  const uint16_t port = startServer();
  ::testing::internal::CaptureStdout();
  auto r = Fetch(port, "GET", "/json?verbose=1");
  // The line follows the answer; Shutdown returns once the request is done, line included.
  auto stopped = server_->Shutdown(5s);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_TRUE(stopped);
  EXPECT_NE(out.find("200"), std::string::npos) << out;
  EXPECT_NE(out.find("GET"), std::string::npos) << out;
  EXPECT_NE(out.find("\"/json?verbose=1\""), std::string::npos) << out;
  EXPECT_NE(out.find("127.0.0.1"), std::string::npos) << out;
  // Exactly one newline in the captured output means exactly one access line.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// True when a request on the connection is answered.
bool Served(TestConnection& connection) {
  // Any failure, from the send to a wrong body, counts as not served.
  if (!connection.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
  auto answer = connection.ReadResponse();
  return answer && answer->body == "fast";
}

// One client holds at most its share of connections: one more is closed at
// once, while another client still gets in. Loopback counts only when the
// options say so.
TEST_F(ServerTest, CapsTheConnectionsOfOneClient) {
  struct Case {
    bool capLoopback;
    bool thirdServed;
  };
  // Each case starts a fresh server; the connections from the previous case close at the end of
  // its iteration.
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.capLoopback ? "loopback capped" : "loopback free");
    const uint16_t port = startServer(ServerOptions{.connectionsPerClient = 2, .capLoopback = c.capLoopback});
    TestConnection first(port), second(port);
    ASSERT_TRUE(Served(first));
    ASSERT_TRUE(Served(second));
    TestConnection third(port);
    if (c.thirdServed) {
      EXPECT_TRUE(Served(third));
    } else {
      // With the cap of 2 reached, the server closes the third connection without answering.
      EXPECT_TRUE(third.ReadsEof()) << "a third connection from 127.0.0.1 stays open";
    }
    // A second loopback address counts as a different client with its own share.
    TestConnection other(port, "127.0.0.2");
    ASSERT_TRUE(other.connected());
    EXPECT_TRUE(Served(other));
    EXPECT_TRUE(Served(first)) << "the connections in place go on";
  }
}

// A connection that closed gives its place back, and one that became a
// WebSocket stream no longer counts: a dashboard with several streams open
// still gets its requests through.
TEST_F(ServerTest, ClosedConnectionsAndStreamsLeaveTheCap) {
  // Nothing is sent on the stream; the route exists so connections can be upgraded.
  router_.HandleWebSocket("/ws", [](std::shared_ptr<WebSocketSession>) {});
  const uint16_t port = startServer(ServerOptions{.connectionsPerClient = 2, .capLoopback = true});
  // The server learns of a close, or hands a connection to its stream, a
  // moment after the client: tries again until the deadline.
  auto eventually = [](auto attempt) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (attempt()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  {
    TestConnection first(port), second(port);
    ASSERT_TRUE(Served(first));
    ASSERT_TRUE(Served(second));
    // Frees a place; the retry below covers the moment before the server notices.
    first.Close();
    EXPECT_TRUE(eventually([&] {
      TestConnection again(port);
      return Served(again);
    }));
  }
  std::vector<std::unique_ptr<qm::testing::WsClient>> streams;
  // Four streams is twice the cap, so if upgraded connections still counted, the third open would
  // be refused.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(eventually([&] {
      auto stream = std::make_unique<qm::testing::WsClient>(port, "/ws");
      if (!stream->Open()) return false;
      streams.push_back(std::move(stream));
      return true;
    })) << "stream " << i;
  }
  // With four streams open, a plain request must still get through.
  EXPECT_TRUE(eventually([&] {
    TestConnection request(port);
    return Served(request);
  }));
}

TEST(ServerListen, RefusesBadAddressesAndATakenPort) {
  Router router;
  Server first(router);
  ASSERT_TRUE(first.Listen("127.0.0.1:0"));
  // Holding this port makes the first case fail to bind.
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());

  struct Case {
    std::string address;
    std::string error;
  };
  // The error texts are matched exactly: address, then the bind or parse failure.
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: Address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Server server(router);
    auto listening = server.Listen(c.address);
    ASSERT_FALSE(listening);
    EXPECT_EQ(listening.error().Text(), c.error);
    // A failed Listen leaves Port at 0, as it is before listening.
    EXPECT_EQ(server.Port(), 0);
  }
}

}  // namespace
}  // namespace qm::http
