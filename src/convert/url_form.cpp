/*
 * Splits URL-like share links into their pieces and decodes them. splitUrlForm peels the fragment
 * and query off the text after the scheme, and parseQuery with queryUnescape turns the query into
 * a key map. splitInTwo, parseHostPort and parseDecimal read "server:port". Failures come back as
 * Result errors, except in parseQuery and splitUrlForm, which drop whatever does not decode.
 */
#include "convert/url_form.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace qm::convert {
namespace {

// Returns -1 for a character that is not a hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::string> queryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // Positions past the end count as -1, so a trailing "%" or "%4" fails. substr clamps, so the
      // error shows at most the characters present. "%2F" gives '/'.
      const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return Fail(fmt::format("invalid escape \"{}\"", text.substr(i, 3)));
      out += static_cast<char>(high * 16 + low);
      // Skips the two digits just consumed.
      i += 2;
    }
  }
  return out;
}

Query parseQuery(std::string_view query) {
  Query result;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair holding ';' is skipped whole, so "a=1;b=2" contributes nothing.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    // A key with no '=' gets an empty value: "flag" gives flag="".
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    result.emplace(std::move(*key), std::move(*value));  // keeps the first value
  }
  return result;
}

std::string queryValue(const Query& query, std::string_view key) {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

UrlForm splitUrlForm(std::string_view rest) {
  UrlForm form;
  // '#' is looked for first, so a '?' inside the name stays part of it: "x@h:1#a?b" names the
  // proxy "a?b".
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    form.name = queryUnescape(rest.substr(hash + 1)).value_or("");
    rest = rest.substr(0, hash);
  }
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    form.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  form.params = parseQuery(form.query);
  form.rest = rest;
  return form;
}

std::optional<std::pair<std::string_view, std::string_view>> splitInTwo(std::string_view text, char sep) {
  // Counting first makes "a@b@c" fail instead of splitting at either '@'.
  if (std::count(text.begin(), text.end(), sep) != 1) return std::nullopt;
  const size_t at = text.find(sep);
  return std::pair{text.substr(0, at), text.substr(at + 1)};
}

Result<HostPort> parseHostPort(std::string_view hostPart) {
  auto pieces = splitInTwo(hostPart, ':');
  if (!pieces) return Fail("invalid server:port format");
  auto port = parseDecimal(pieces->second);
  if (!port) return Wrap("invalid port", std::move(port.error()));
  return HostPort{std::string(pieces->first), *port};
}

Result<int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit))
    return Fail(fmt::format("\"{}\" is not a decimal integer", text));
  uint64_t magnitude = 0;
  // from_chars reports a value past uint64_t as an error, which is caught below together with the
  // int64_t limit.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Negatives get a limit one larger, because -2^63 fits in int64_t but 2^63 does not.
  const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit)
    return Fail(fmt::format("\"{}\" is out of range", text));
  if (!negative) return int64_t(magnitude);
  // "-9223372036854775808" arrives with magnitude 2^63, which cannot be negated as int64_t, so the
  // minimum is returned directly.
  return magnitude == limit ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
}

}  // namespace qm::convert
