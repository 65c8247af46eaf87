#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

// Turning a subscription's body into the proxy-provider file the core reads,
// and finding the core's name for that file. Plain functions; any thread.
namespace qm::subscriptions {

struct ProviderDocument {
  std::string text;
  int64_t proxyCount = 0;
};

// A core proxy-provider document (a mapping with a non-empty "proxies"
// list) is kept byte for byte; anything else is read as a subscription of
// share links and written as such a document. Fails when no proxy results.
[[nodiscard]] Result<ProviderDocument> MakeProviderDocument(std::string_view body);

// Replaces the file atomically when its content differs from text; true
// when it was written. A file with the same bytes is left alone (flash
// wears), its modification time included.
[[nodiscard]] Result<bool> WriteIfChanged(const std::string& path, std::string_view text);

// The SHA-256 of text in lower-case hex.
std::string ContentHash(std::string_view text);

// The path of the subscription's provider file under the working directory.
std::string ProviderPath(const std::string& workingDir, std::string_view providerFile);

// The name under "proxy-providers" in the core's configuration whose "path"
// is providerPath (relative paths count from the working directory), or none.
std::optional<std::string> ProviderNameFor(const std::string& coreConfigPath, const std::string& workingDir,
                                           const std::string& providerPath);

// Checks a subscription entry: the name is one path segment of letters,
// digits, '.', '-' and '_' not starting with '.'; the URL is http or https;
// the provider file passes the file name and containment checks of the
// proxy-providers folder; the interval is kMinInterval minutes or more.
// Errors carry ErrorCode::kInvalidInput.
[[nodiscard]] Result<> Validate(const config::SubscriptionConfig& subscription);

inline constexpr int64_t kMinInterval = 15;        // minutes: providers ask for no less
inline constexpr int64_t kMaxInterval = 30 * 1440;  // minutes: a month
inline constexpr size_t kMaxNameLength = 64;

}  // namespace qm::subscriptions
