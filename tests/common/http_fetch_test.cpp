#include "common/http_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/stub_http_server.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// A request to a server that never answers ends soon after its cancel flag
// turns, long before its time limit: shutdown does not wait for providers.
TEST(HttpGet, CancelFlagEndsAWaitingRequest) {
  testing::StubHttpServer server([](const std::string&, testing::StubConnection& c) { c.Hang(); });
  std::atomic<bool> cancel{false};
  FetchRequest request;
  request.url = server.Url() + "/slow";
  request.timeout = 30s;
  request.cancel = &cancel;
  std::thread flip([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server.Requests() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  auto answer = HttpGet(request);
  flip.join();
  ASSERT_FALSE(answer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(answer.error().Is(ErrorCode::kUnreachable)) << answer.error().Text();
}

}  // namespace
}  // namespace qm
