/*
 * Derives a per-client key from address text and tests for loopback. parseAddress strips brackets
 * and any zone, then tries IPv4 and then IPv6, folding IPv4-mapped IPv6 into plain IPv4. Both
 * public functions go through it, so mapped and plain forms agree.
 */
#include "common/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

namespace qm {
namespace {

// The address without brackets or zone; nullopt when it is none.
struct ParsedAddress {
  bool v6 = false;
  in_addr v4{};
  in6_addr v6addr{};
};
std::optional<ParsedAddress> parseAddress(std::string_view address) {
  std::string text(address);
  // "[fe80::1%eth0]" becomes "fe80::1" before parsing.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  ParsedAddress parsed;
  if (::inet_pton(AF_INET, text.c_str(), &parsed.v4) == 1) return parsed;
  if (::inet_pton(AF_INET6, text.c_str(), &parsed.v6addr) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&parsed.v6addr)) {
    // The last four bytes of ::ffff:a.b.c.d hold the IPv4 address; v6 stays false.
    std::memcpy(&parsed.v4, parsed.v6addr.s6_addr + 12, 4);
    return parsed;
  }
  parsed.v6 = true;
  return parsed;
}

}  // namespace

std::string ClientKey(std::string_view address) {
  auto parsed = parseAddress(address);
  if (!parsed) return std::string(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (!parsed->v6) {
    ::inet_ntop(AF_INET, &parsed->v4, text, sizeof text);
    return text;
  }
  in6_addr prefix = parsed->v6addr;
  // Zeroes the low 64 bits: "2001:db8::1:2:3:4" becomes "2001:db8::/64".
  std::memset(prefix.s6_addr + 8, 0, 8);
  ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
  return std::string(text) + "/64";
}

bool IsLoopback(std::string_view address) {
  auto parsed = parseAddress(address);
  if (!parsed) return false;
  if (parsed->v6) return IN6_IS_ADDR_LOOPBACK(&parsed->v6addr);
  // Converts to host order so the top byte is the first octet, then tests it for 127.
  return (ntohl(parsed->v4.s_addr) >> 24) == 127;
}

}  // namespace qm
