/*
 * Parses request JSON under a nesting limit and reads object members leniently by key. ParseJson
 * first runs the linear depth scan, then the library parser, and trims the library's prefix from
 * its error message. JsonFields::Of accepts only an object. The typed getters all go through Find,
 * map an absent or null member to an empty value, and turn any other JSON type into an error built
 * by typeError.
 */
#include "common/json_fields.h"

#include <strings.h>

#include <fmt/format.h>

namespace qm {
namespace {

using nlohmann::ordered_json;

bool sameKey(std::string_view a, std::string_view b) {
  // Lengths are compared first, so strncasecmp never reads past the shorter key; only ASCII
  // letters fold.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::unexpected<Error> typeError(std::string_view key, std::string_view want, const ordered_json& got) {
  // Example: the key "port" asked for as a string but holding 8080 gives "\"port\" must be a
  // string, not a number".
  return Fail(fmt::format("\"{}\" must be {}, not {}", key, want, JsonTypeName(got)));
}

}  // namespace

bool JsonDepthWithin(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skipping the next character keeps \" from ending the string. Depth counts only outside
      // strings, so "[[" inside a string adds nothing.
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

Result<ordered_json> ParseJson(std::string_view text) {
  if (!JsonDepthWithin(text)) return Fail(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  try {
    return ordered_json::parse(text);
  } catch (const ordered_json::exception& e) {
    std::string_view message = e.what();
    // Everything up to and including the first "] " is dropped. A message without that prefix is
    // kept whole.
    if (message.starts_with("[json.exception.")) {
      size_t end = message.find("] ");
      if (end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return Fail(std::string(message));
  }
}

std::string_view JsonTypeName(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null: return "null";
    case ordered_json::value_t::object: return "an object";
    case ordered_json::value_t::array: return "an array";
    case ordered_json::value_t::string: return "a string";
    case ordered_json::value_t::boolean: return "a boolean";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float: return "a number";
    case ordered_json::value_t::binary:
    case ordered_json::value_t::discarded: break;
  }
  return "an unknown value";
}

Result<JsonFields> JsonFields::Of(const ordered_json& value) {
  if (!value.is_object()) return Fail(fmt::format("expected an object, not {}", JsonTypeName(value)));
  return JsonFields(value);
}

const ordered_json* JsonFields::Find(std::string_view key) const {
  const ordered_json* found = nullptr;
  // Every member is visited and each match overwrites found, so among duplicates in any letter
  // case the last in file order wins.
  for (const auto& [name, value] : object_.items())
    if (sameKey(name, key)) found = &value;
  return found;
}

Result<std::string> JsonFields::String(std::string_view key) const {
  const ordered_json* v = Find(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return typeError(key, "a string", *v);
  return v->get<std::string>();
}

Result<bool> JsonFields::Bool(std::string_view key) const {
  const ordered_json* v = Find(key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) return typeError(key, "a boolean", *v);
  return v->get<bool>();
}

Result<int64_t> JsonFields::Int64(std::string_view key) const {
  const ordered_json* v = Find(key);
  if (v == nullptr || v->is_null()) return 0;
  // Unsigned is checked first. A value above INT64_MAX, such as 2^63, and any float fall through
  // to the type error.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() <= uint64_t(INT64_MAX)) return int64_t(v->get<uint64_t>());
  } else if (v->is_number_integer()) {
    return v->get<int64_t>();
  }
  return typeError(key, "an integer within 64 bits", *v);
}

Result<double> JsonFields::Double(std::string_view key) const {
  const ordered_json* v = Find(key);
  if (v == nullptr || v->is_null()) return 0.0;
  if (!v->is_number()) return typeError(key, "a number", *v);
  // get<double> also converts integer members, so 3 reads as 3.0.
  return v->get<double>();
}

}  // namespace qm
