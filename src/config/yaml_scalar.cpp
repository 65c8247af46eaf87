/*
 * Decides how a text value is written to the configuration file. yamlScalar double-quotes it when
 * readsAsOtherType finds that a plain scalar would read back as a boolean, null, number, infinity,
 * not-a-number, base-60 value or merge key, or when plainSafe finds a character or position a
 * plain scalar cannot carry. Each check is its own linear scan built from small character
 * predicates.
 */
#include "config/yaml_scalar.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace qm::config {
namespace {

// The words YAML 1.1 or 1.2 read as a boolean or null, and the merge key.
constexpr std::string_view kReservedWords[] = {
    "y",    "Y",    "yes",  "Yes",   "YES",   "n",     "N",  "no", "No",  "NO",  "true", "True", "TRUE", "false",
    "False", "FALSE", "on", "On",    "ON",    "off",   "Off", "OFF", "~", "null", "Null", "NULL", "<<",
    ".nan", ".NaN", ".NAN"};
// Infinity takes a sign; not-a-number does not.
constexpr std::string_view kInfWords[] = {".inf", ".Inf", ".INF"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isDigitOrUnderscore(char c) { return isDigit(c) || c == '_'; }

// The first index from i on where pred fails.
template <class Pred>
size_t skip(std::string_view s, size_t i, Pred pred) {
  while (i < s.size() && pred(s[i])) ++i;
  return i;
}

// ".5", "1_000", "1.", "1.5e3": a decimal with optional fraction and exponent.
bool isDecimal(std::string_view s) {
  size_t i = 0;
  // A leading dot needs at least one digit after it, so ".e3" and "." are rejected. "1_000" runs
  // to its end and is accepted.
  if (s.starts_with('.')) {
    i = skip(s, 1, isDigit);
    if (i == 1) return false;
  } else {
    if (s.empty() || !isDigit(s[0])) return false;
    i = skip(s, 1, isDigitOrUnderscore);
    if (i < s.size() && s[i] == '.') i = skip(s, i + 1, isDigitOrUnderscore);
  }
  // An exponent needs at least one digit after its optional sign, so "1e" and "1e+" fail.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t digits = skip(s, i, isDigit);
    if (digits == i) return false;
    i = digits;
  }
  return i == s.size();
}

// "0x1F", "0o17", "0b101", each allowing underscores.
bool isPrefixedInteger(std::string_view s) {
  // At least one character must follow the prefix, because all_of over an empty rest is true; "0x"
  // alone stays a plain string.
  if (s.size() < 3 || s[0] != '0') return false;
  auto rest = s.substr(2);
  auto all = [&](auto pred) { return std::all_of(rest.begin(), rest.end(), pred); };
  switch (s[1]) {
    case 'x': return all([](char c) { return isDigitOrUnderscore(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
    case 'o': return all([](char c) { return (c >= '0' && c <= '7') || c == '_'; });
    case 'b': return all([](char c) { return c == '0' || c == '1' || c == '_'; });
    default: return false;
  }
}

// YAML 1.1 base 60: "12:30", "1:20:05.5".
bool isSexagesimal(std::string_view s) {
  if (s.empty() || !isDigit(s[0])) return false;
  size_t i = skip(s, 1, isDigitOrUnderscore);
  bool group = false;
  // Trace "12:30": the digits stop at index 2, the colon takes "30" as a two-digit group, and the
  // index reaches the end. In "12:7x", "7" is one digit and "x" leaves text over, so it is
  // rejected.
  while (i < s.size() && s[i] == ':') {
    ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    // One digit, or two when the first is 0-5: a second digit left over could
    // start nothing that may follow a group.
    i += (s[i] <= '5' && i + 1 < s.size() && isDigit(s[i + 1])) ? 2 : 1;
    group = true;
  }
  // A run of digits with no colon is not base 60; isDecimal judges it.
  if (!group) return false;
  if (i < s.size() && s[i] == '.') i = skip(s, i + 1, isDigitOrUnderscore);
  return i == s.size();
}

bool oneOf(std::string_view s, const auto& words) {
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

}  // namespace

bool readsAsOtherType(std::string_view s) {
  if (oneOf(s, kReservedWords)) return true;
  std::string_view unsigned_ = s;
  // One sign is stripped, so "-.inf" and "+0x1F" are caught as well. The reserved words are
  // matched against the text with its sign.
  if (s.starts_with('+') || s.starts_with('-')) unsigned_.remove_prefix(1);
  return oneOf(unsigned_, kInfWords) || isDecimal(unsigned_) || isPrefixedInteger(unsigned_) ||
         isSexagesimal(unsigned_);
}

bool plainSafe(std::string_view s) {
  // An empty text is quoted because "key:" with nothing after it reads as null, and the reader
  // then leaves the field as it was.
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    // "-", "?" and ":" are fine when followed by a non-space, as in "-x".
    bool indicatorOk = (s.front() == '-' || s.front() == '?' || s.front() == ':') && s.size() > 1 &&
                       s[1] != ' ';
    if (!indicatorOk) return false;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // ": " or a trailing colon would open a mapping, and " #" would start a comment.
    if (c == ':' && (i + 1 == s.size() || s[i + 1] == ' ')) return false;
    if (c == '#' && i > 0 && s[i - 1] == ' ') return false;
  }
  return true;
}

std::string doubleQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Other control bytes and DEL become \xNN escapes. Bytes from 0x80 up pass through
        // unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string yamlScalar(std::string_view s) {
  // A port such as "8080" is plain-safe but reads as a number, so it is written as "\"8080\"" and
  // reads back as text.
  if (readsAsOtherType(s) || !plainSafe(s)) return doubleQuoted(s);
  return std::string(s);
}

}  // namespace qm::config
