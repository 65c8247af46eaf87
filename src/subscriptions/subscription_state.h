#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/error.h"

namespace qm::subscriptions {

// What the last fetches of one subscription did. Times are seconds since
// the Unix epoch; 0 means never.
struct SubscriptionState {
  int64_t lastAttempt = 0;
  int64_t lastSuccess = 0;
  bool succeeded = false;    // the last attempt's result
  std::string outcome;       // "updated", "unchanged" or the failure's text
  int64_t proxyCount = 0;    // in the provider file the last success left
  std::string contentHash;   // SHA-256 of that file, in hex
  int64_t failures = 0;      // attempts failed since the last success

  bool operator==(const SubscriptionState&) const = default;
};

using StateMap = std::map<std::string, SubscriptionState>;

// The records live in a small JSON file beside the application's
// configuration, so a restart neither refetches everything nor forgets the
// outcome. A missing file is an empty map.
[[nodiscard]] Result<StateMap> LoadStates(const std::string& path);
// Written through a temporary file and a rename.
[[nodiscard]] Result<> SaveStates(const std::string& path, const StateMap& states);

// The state file for the application configuration at configPath.
std::string StatePathFor(const std::string& configPath);

}  // namespace qm::subscriptions
