#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "convert/proxy.h"

// Share links of the four proxy schemes ("vmess://", "vless://", "trojan://",
// "ss://") turned into proxy records. Pure functions: safe on any thread.
namespace qm::convert {

// Trims the link and parses it by its scheme (compared case-sensitively).
[[nodiscard]] Result<Proxy> ParseLink(std::string_view link);
// Parses every non-empty string. Links that fail are skipped as long as one
// succeeds; when all fail, the error lists every failure.
[[nodiscard]] Result<std::vector<Proxy>> ParseLinks(const std::vector<std::string>& links);

[[nodiscard]] Result<Proxy> ParseVMess(std::string_view link);
[[nodiscard]] Result<Proxy> ParseVLess(std::string_view link);
[[nodiscard]] Result<Proxy> ParseTrojan(std::string_view link);
[[nodiscard]] Result<Proxy> ParseSS(std::string_view link);

// The text of a loosely typed vmess value: "" for null, numbers in their
// shortest exact decimal form without exponent, "[a b]" for arrays.
std::string getStringValue(const nlohmann::ordered_json* value);

}  // namespace qm::convert
