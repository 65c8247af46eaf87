#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

// The pieces of the URL-like share links (vless://, trojan://, ss://):
// "userinfo@server:port?query#name". Share links are written by hand and by
// many tools, so the rules are deliberately plain: no general URL parser.
namespace qm::convert {

// Query values by key; for a key given more than once the first value counts.
using Query = std::map<std::string, std::string, std::less<>>;

struct UrlForm {
  std::string name;   // the decoded fragment; empty when it does not decode
  std::string query;  // as written, without the '?'
  Query params;
  std::string rest;   // "userinfo@server:port"
};

struct HostPort {
  std::string server;
  int64_t port = 0;
};

// Percent-decoding with '+' read as a space; a '%' not followed by two hex
// digits is an error.
[[nodiscard]] Result<std::string> queryUnescape(std::string_view text);

// Pairs separated by '&' only. A pair holding a ';' is dropped, as is one
// that fails to decode; an empty pair is skipped.
Query parseQuery(std::string_view query);
std::string queryValue(const Query& query, std::string_view key);

// Takes the name after the first '#' and the query after the first '?'.
UrlForm splitUrlForm(std::string_view afterScheme);

// Splits at every sep; nullopt unless that gives exactly two pieces.
std::optional<std::pair<std::string_view, std::string_view>> splitInTwo(std::string_view text, char sep);

// "server:port" with exactly one ':' and a decimal port; fails with
// "invalid server:port format" or "invalid port: ...".
[[nodiscard]] Result<HostPort> parseHostPort(std::string_view hostPart);

// A decimal integer with an optional '+' or '-' that fits 64 bits.
[[nodiscard]] Result<int64_t> parseDecimal(std::string_view text);

}  // namespace qm::convert
