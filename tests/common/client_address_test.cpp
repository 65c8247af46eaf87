#include "common/client_address.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

TEST(ClientAddress, KeysAndLoopback) {
  struct Case {
    std::string address;
    std::string key;
    bool loopback;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", false},
      {"::ffff:192.0.2.7", "192.0.2.7", false},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64", false},
      {"[2001:db8:1:2::9]", "2001:db8:1:2::/64", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.8.9.10", "127.8.9.10", true},
      {"::ffff:127.0.0.2", "127.0.0.2", true},
      {"::1", "::/64", true},
      {"::2", "::/64", false},  // the same /64 as ::1, but not loopback
      {"128.0.0.1", "128.0.0.1", false},
      {"router.lan", "router.lan", false},  // no address: its own key
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ClientKey(c.address), c.key);
    EXPECT_EQ(IsLoopback(c.address), c.loopback);
  }
}

}  // namespace
}  // namespace qm
