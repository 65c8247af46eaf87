#include "subscriptions/fetch_slots.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

namespace qm::subscriptions {
namespace {

namespace net = boost::asio;

TEST(SourceHost, IsTheLowerCaseHostOfTheAddress) {
  struct Case {
    std::string_view url, host;
  };
  const Case cases[] = {
      {"https://Sub.Example.COM:8443/s?token=x", "sub.example.com"},
      {"http://user:secret@host.example/s", "host.example"},
      {"http://127.0.0.1:8080", "127.0.0.1"},
      {"http://[::1]:8080/s", "[::1]"},
      {"not an address", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(SourceHost(c.url), c.host);
  }
}

// Fetches ask in turn for two places; after each step the loop runs what it
// can, and a string shows which fetches hold a slot.
TEST(FetchSlots, AdmitOnePerHostAndAFewInAll) {
  net::io_context io;
  FetchSlots slots(2);
  const std::array<std::string, 6> hosts{"a.example", "A.example", "b.example",
                                         "c.example", "a.example", "d.example"};
  std::array<std::optional<Result<FetchSlots::Slot>>, hosts.size()> got;
  std::array<bool, hosts.size()> done{};
  // Per fetch: '+' holds a slot, '.' waits or has not asked, '-' has ended, 'x' was refused.
  const auto admitted = [&] {
    std::string out;
    for (size_t i = 0; i < got.size(); ++i) out += done[i] ? '-' : !got[i] ? '.' : *got[i] ? '+' : 'x';
    return out;
  };
  const auto settle = [&] {
    io.restart();
    io.poll();
  };
  const auto ask = [&](size_t i) {
    net::co_spawn(
        io,
        [&, i]() -> net::awaitable<void> {
          auto slot = co_await slots.Acquire(hosts[i]);
          got[i].emplace(std::move(slot));
        },
        net::detached);
    settle();
  };
  const auto end = [&](size_t i) {
    got[i].reset();
    done[i] = true;
    settle();
  };

  for (size_t i = 0; i < 4; ++i) ask(i);
  // The second waits for its host (case does not matter), the fourth for a place.
  EXPECT_EQ(admitted(), "+.+...");
  end(0);
  // The host's next fetch goes first: it came before the fourth.
  EXPECT_EQ(admitted(), "-++...");
  end(2);
  EXPECT_EQ(admitted(), "-+-+..");

  // Closing refuses a waiting fetch and every later one; slots held stay.
  ask(4);
  EXPECT_EQ(admitted(), "-+-+..");
  slots.Close();
  settle();
  ask(5);
  EXPECT_EQ(admitted(), "-+-+xx");
  for (size_t i : {4, 5}) EXPECT_TRUE(got[i]->error().Is(ErrorCode::kClosed));
}

}  // namespace
}  // namespace qm::subscriptions
