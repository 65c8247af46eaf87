#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qm {

// The deepest nesting of arrays and objects a request body may have: the
// parser keeps a value per level, so a body of nothing but "[[[[" would
// otherwise cost far more memory than its size.
inline constexpr size_t kMaxJsonDepth = 64;

// True when no array or object in text nests deeper than maxDepth (text
// inside strings does not count). A linear scan, before any parse.
bool JsonDepthWithin(std::string_view text, size_t maxDepth = kMaxJsonDepth);

// Parses one JSON text of at most kMaxJsonDepth levels; the error is the
// parser's message without the library's "[json.exception...]" prefix.
[[nodiscard]] Result<nlohmann::ordered_json> ParseJson(std::string_view text);

// Reads the members of a JSON object the way lenient clients write them:
// keys match without regard to ASCII letter case, and of a key given more
// than once, in any spelling, the last one counts. An absent member and null
// read as the empty value of the asked type; a member of another JSON type is
// an error. Holds a reference to the object; use it while the object lives.
class JsonFields {
 public:
  // Fails when value is not an object.
  [[nodiscard]] static Result<JsonFields> Of(const nlohmann::ordered_json& value);

  // The member's value, or null when there is none.
  const nlohmann::ordered_json* Find(std::string_view key) const;

  [[nodiscard]] Result<std::string> String(std::string_view key) const;
  [[nodiscard]] Result<bool> Bool(std::string_view key) const;
  // A JSON integer within 64 bits; 1.0 and 1e3 are not integers.
  [[nodiscard]] Result<int64_t> Int64(std::string_view key) const;
  [[nodiscard]] Result<double> Double(std::string_view key) const;

 private:
  explicit JsonFields(const nlohmann::ordered_json& object) : object_(object) {}
  const nlohmann::ordered_json& object_;
};

// "string", "number", "object" ...: the JSON type of a value, for messages.
std::string_view JsonTypeName(const nlohmann::ordered_json& value);

}  // namespace qm
