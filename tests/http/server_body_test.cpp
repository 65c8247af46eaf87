// How the server takes request bodies and sends streamed answers: checks on
// the head before any body, per-route limits, bodies streamed to a sink,
// answers streamed from a source, the header time limit and the bound on
// what waits for a WebSocket client.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/multipart.h"
#include "http/server.h"
#include "http/static_files.h"
#include "support/http_client.h"
#include "support/ws_client.h"

namespace qm::http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using qm::testing::Fetch;
using qm::testing::RawRequest;
using qm::testing::TestConnection;

// Records the chunks it is given; refuses the chunk after `failAfter` bytes.
// The largest chunk goes to `largest`, which outlives the sink: the server
// drops the sink with its request, on its own thread.
class RecordingSink : public BodySink {
 public:
  RecordingSink(size_t failAfter, std::atomic<size_t>& largest) : largestChunk_(largest), failAfter_(failAfter) {}
  Result<> Write(std::span<const char> chunk) override {
    received.append(chunk.data(), chunk.size());
    if (chunk.size() > largestChunk_) largestChunk_ = chunk.size();
    if (received.size() > failAfter_) return Fail("disk full");
    return {};
  }
  Result<> Finish() override {
    finished = true;
    return {};
  }
  std::string received;
  bool finished = false;

 private:
  std::atomic<size_t>& largestChunk_;
  size_t failAfter_;
};

class ServerBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands in for the token check: only requests with the header pass.
    router_.Use([](Request& request, Response& response) {
      if (!request.path.starts_with("/private")) return true;
      if (request.headers.Get("X-Token")) return true;
      response = Response::Text(401, "no", "text/plain");
      return false;
    });
    auto echo = [](Request& request) { return Response::Text(200, request.body, "text/plain"); };
    router_.Handle("POST", "/echo", echo);
    router_.Handle("POST", "/private/echo", echo);
    RouteOptions small;
    small.bodyLimit = 16;
    router_.Handle("POST", "/small", echo, small);

    RouteOptions upload;
    upload.bodySink = MultipartReader::Factory();
    router_.Handle("POST", "/upload", [](Request& request) {
      if (request.bodyError) return Response::Text(400, request.bodyError->Text(), "text/plain");
      auto* form = request.BodyAs<MultipartReader>();
      auto* file = form ? form->File("file") : nullptr;
      if (!file) return Response::Text(400, "no file", "text/plain");
      return Response::Text(200, form->Field("note").value_or("") + ":" + std::to_string(file->file->size()),
                            "text/plain");
    }, upload);

    RouteOptions recorded;
    recorded.bodySink = [this](const Request&) -> Result<std::unique_ptr<BodySink>> {
      auto sink = std::make_unique<RecordingSink>(failAfter_.load(), largestChunk_);
      return std::unique_ptr<BodySink>(std::move(sink));
    };
    router_.Handle("POST", "/record", [](Request& request) {
      if (request.bodyError) return Response::Text(507, request.bodyError->Text(), "text/plain");
      auto* sink = request.BodyAs<RecordingSink>();
      return Response::Text(200, std::to_string(sink->received.size()) + (sink->finished ? " finished" : ""),
                            "text/plain");
    }, recorded);

    for (const char* method : {"GET", "HEAD"}) {
      router_.Handle(method, "/asset", [this](Request& request) {
        return ServeBuffer(request, asset_, "application/octet-stream");
      });
    }
  }

  uint16_t startServer(ServerOptions options = {}) {
    server_ = std::make_unique<Server>(router_, options);
    EXPECT_TRUE(server_->Listen("127.0.0.1:0"));
    server_->Start([](const Error& error) { ADD_FAILURE() << error.Text(); });
    return server_->Port();
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::atomic<size_t> failAfter_{SIZE_MAX};
  std::atomic<size_t> largestChunk_{0};
  std::string asset_ = std::string(300 * 1024, 'a') + "end";
};

TEST_F(ServerBodyTest, RefusedRequestIsAnsweredBeforeItsBodyIsRead) {
  const uint16_t port = startServer();
  // Announces 100 MB and sends none of it: the refusal must come anyway.
  TestConnection connection(port);
  ASSERT_TRUE(connection.Send("POST /private/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"));
  auto answer = connection.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_TRUE(connection.ReadsEof()) << "the unread body ends the connection";

  auto allowed = Fetch(port, "POST", "/private/echo", {{"X-Token", "t"}}, "hi");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->body, "hi");
}

TEST_F(ServerBodyTest, BodiesAreBoundedPerRoute) {
  const uint16_t port = startServer(ServerOptions{.bodyLimit = 64});
  struct Case {
    const char* target;
    size_t size;
    bool chunked;
    int status;
  };
  const Case cases[] = {
      {"/small", 16, false, 200}, {"/small", 17, false, 413}, {"/small", 17, true, 413},
      {"/echo", 64, false, 200},  {"/echo", 65, false, 413},  {"/echo", 65, true, 413},
      {"/echo", 64, true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    TestConnection connection(port);
    const std::string body(c.size, 'x');
    std::string request = "POST " + std::string(c.target) + " HTTP/1.1\r\nHost: x\r\n";
    if (c.chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t i = 0; i < body.size(); i += 10) {
        const std::string piece = body.substr(i, 10);
        request += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      }
      request += "0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body;
    }
    ASSERT_TRUE(connection.Send(request));
    auto answer = connection.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer->body, body);
    }
  }
}

TEST_F(ServerBodyTest, StreamsAMultipartUploadBeyondTheBodyLimit) {
  const uint16_t port = startServer(ServerOptions{.bodyLimit = 1024});
  const std::string content(5 * 1024 * 1024, 'z');
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
                           "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.yaml\"\r\n\r\n" +
                           content + "\r\n--b--\r\n";
  TestConnection connection(port);
  ASSERT_TRUE(connection.Send("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                              "Content-Type: multipart/form-data; boundary=b\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  auto go = connection.ReadResponse();
  ASSERT_TRUE(go);
  EXPECT_EQ(go->status, 100);
  ASSERT_TRUE(connection.Send(body));
  auto answer = connection.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hi:" + std::to_string(content.size()));

  auto wrongType = Fetch(port, "POST", "/upload", {{"Content-Type", "application/json"}}, "{}");
  ASSERT_TRUE(wrongType);
  EXPECT_EQ(wrongType->status, 400);
  EXPECT_EQ(wrongType->body, "request is not multipart/form-data");
}

TEST_F(ServerBodyTest, FeedsTheSinkInBoundedChunksAndReportsItsFailure) {
  const uint16_t port = startServer();
  const std::string body(1024 * 1024, 'q');
  auto whole = Fetch(port, "POST", "/record", {}, body);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, std::to_string(body.size()) + " finished");
  EXPECT_LE(largestChunk_.load(), 64u * 1024);
  EXPECT_GT(largestChunk_.load(), 0u);

  failAfter_ = 100 * 1024;
  auto refused = Fetch(port, "POST", "/record", {}, body);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 507);
  EXPECT_EQ(refused->body, "disk full");
}

TEST_F(ServerBodyTest, StreamsASourceWithLengthRangesAndHead) {
  const uint16_t port = startServer();
  auto whole = Fetch(port, "GET", "/asset");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->Header("Content-Length"), std::to_string(asset_.size()));
  EXPECT_EQ(whole->body, asset_);

  auto tail = Fetch(port, "GET", "/asset", {{"Range", "bytes=-3"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, "end");

  // The connection stays in step after a streamed answer and a HEAD.
  TestConnection connection(port);
  ASSERT_TRUE(connection.Send("HEAD /asset HTTP/1.1\r\nHost: x\r\n\r\nGET /asset HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = connection.ReadResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(asset_.size()));
  auto again = connection.ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, asset_);
}

TEST_F(ServerBodyTest, ClosesAConnectionWhoseHeadDoesNotComeInTime) {
  const uint16_t port = startServer(ServerOptions{.headerTimeout = 300ms});
  TestConnection partial(port);
  ASSERT_TRUE(partial.Send("GET /asset HTTP/1.1\r\nHost: x\r\n"));
  auto late = partial.ReadResponse();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 408);
  EXPECT_TRUE(partial.ReadsEof());
  // A client that sends nothing is let go without an answer.
  TestConnection silent(port);
  EXPECT_TRUE(silent.ReadsEof());

  // The header limit times the head alone: the body has the request's limit.
  TestConnection slowBody(port);
  ASSERT_TRUE(slowBody.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
  std::this_thread::sleep_for(900ms);  // the scenario itself: three header limits pass
  ASSERT_TRUE(slowBody.Send("cd"));
  auto answer = slowBody.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "abcd");
}

// Sends one byte at a time on the connection, every few milliseconds, until
// the connection breaks or the object goes: activity that never completes.
class Trickle {
 public:
  Trickle(TestConnection& connection, char byte)
      : thread_([&connection, byte, this] {
          while (!stop_ && connection.Send(std::string_view(&byte, 1))) std::this_thread::sleep_for(kTrickleStep);
        }) {}
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }

 private:
  static constexpr auto kTrickleStep = 20ms;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A request is timed from its first byte: its head, and a body held in
// memory, must be in within the request limit, and a streamed body must
// keep its pace, however steadily they trickle. The client gets 408, then
// the connection ends.
TEST_F(ServerBodyTest, EndsARequestThatTricklesPastItsTime) {
  ServerOptions options;
  options.requestTimeout = 300ms;
  options.uploadProgress = {.bytes = 1024, .window = 300ms};
  const uint16_t port = startServer(options);
  struct Case {
    const char* name;
    std::string start;
    char trickled;
  };
  const Case cases[] = {
      {"head", "GET /asset HTTP/1.1\r\nHost: x\r\nX-Pad: ", 'a'},
      {"body held in memory", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n", 'b'},
      {"streamed body", "POST /record HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n", 'c'},
      {"streamed body, chunked",
       "POST /record HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nea60\r\n", 'd'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection connection(port);
    ASSERT_TRUE(connection.Send(c.start));
    Trickle trickle(connection, c.trickled);
    auto answer = connection.ReadResponse();
    ASSERT_TRUE(answer) << "the request outlived its limit";
    EXPECT_EQ(answer->status, 408);
    EXPECT_TRUE(connection.ReadsEnd());
  }
}

// A large streamed body that keeps its pace goes through, though it takes
// many times the request limit.
TEST_F(ServerBodyTest, TakesASlowButSteadyUpload) {
  ServerOptions options;
  options.requestTimeout = 100ms;
  options.uploadProgress = {.bytes = 16 * 1024, .window = 2s};
  const uint16_t port = startServer(options);
  constexpr size_t kPiece = 32 * 1024;
  constexpr int kPieces = 16;
  TestConnection connection(port);
  ASSERT_TRUE(connection.Send("POST /record HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(kPiece * kPieces) + "\r\n\r\n"));
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kPieces; ++i) {
    ASSERT_TRUE(connection.Send(std::string(kPiece, 'u')));
    std::this_thread::sleep_for(25ms);  // the scenario itself: a slow link
  }
  auto answer = connection.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, std::to_string(kPiece * kPieces) + " finished");
  EXPECT_GT(std::chrono::steady_clock::now() - started, 4 * options.requestTimeout);
}

TEST_F(ServerBodyTest, ClosesAWebSocketClientThatFallsBehind) {
  std::atomic<bool> refused{false};
  router_.HandleWebSocket("/flood", [&](std::shared_ptr<WebSocketSession> session) {
    net::co_spawn(session->executor(), [session, &refused]() -> net::awaitable<void> {
      const std::string message(64 * 1024, 'm');
      // Far more than the socket buffers and the queue hold together.
      for (int i = 0; i < 4096; ++i) {
        if (!co_await session->Send(message)) {
          refused = true;
          co_return;
        }
        // Lets the writer run, as a real stream's poll interval would.
        net::steady_timer tick(session->executor(), 1ms);
        co_await tick.async_wait(net::use_awaitable);
      }
    }, net::detached);
  });
  ServerOptions options;
  options.webSocket.queuedBytes = 256 * 1024;
  options.webSocket.closeGrace = std::chrono::seconds(1);
  const uint16_t port = startServer(options);
  qm::testing::WsClient client(port, "/flood");
  ASSERT_TRUE(client.Open());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!refused && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(refused) << "Send refuses once the client is too far behind";
  // Reading now drains what the sockets held, then the connection ends.
  while (client.Next(5s)) {
  }
  EXPECT_TRUE(client.Ended() || !client.Next(100ms));
}

}  // namespace
}  // namespace qm::http
