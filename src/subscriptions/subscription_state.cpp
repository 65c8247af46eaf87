/*
 * Keeps a record of fetch outcomes for each subscription in a JSON object keyed by subscription
 * name, stored beside the configuration file. LoadStates reads and parses that file and turns each
 * member into a SubscriptionState through fromJson. SaveStates builds the object through toJson
 * and writes it through an atomic file that is committed with mode 0600. A missing file loads as
 * an empty map, and one malformed member fails the whole load, with that member's name in the
 * error.
 */
#include "subscriptions/subscription_state.h"

#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/json_fields.h"
#include "files/atomic_file.h"
#include "files/core_files.h"

namespace qm::subscriptions {
namespace {

using nlohmann::ordered_json;

constexpr char kStateFileName[] = "subscriptions-state.json";
// The records hold no secret (no URL), but nobody else needs to read them.
constexpr mode_t kStateFileMode = 0600;

// The keys here must match the ones fromJson reads, and ordered_json writes them to the file in
// this order.
ordered_json toJson(const SubscriptionState& s) {
  return {{"last_attempt", s.lastAttempt}, {"last_success", s.lastSuccess}, {"succeeded", s.succeeded},
          {"outcome", s.outcome},          {"proxy_count", s.proxyCount},   {"content_hash", s.contentHash},
          {"failures", s.failures}};
}

Result<SubscriptionState> fromJson(const ordered_json& value) {
  auto fields = JsonFields::Of(value);
  if (!fields) return std::unexpected(fields.error());
  SubscriptionState s;
  std::optional<Error> failure;
  // Only the first failing field's error is kept, but every field is still read. If both "outcome"
  // and "failures" are bad, the error for "outcome" is the one returned.
  auto take = [&failure](auto result, auto& out) {
    if (!result) {
      if (!failure) failure = std::move(result.error());
      return;
    }
    out = std::move(*result);
  };
  take(fields->Int64("last_attempt"), s.lastAttempt);
  take(fields->Int64("last_success"), s.lastSuccess);
  take(fields->Bool("succeeded"), s.succeeded);
  take(fields->String("outcome"), s.outcome);
  take(fields->Int64("proxy_count"), s.proxyCount);
  take(fields->String("content_hash"), s.contentHash);
  take(fields->Int64("failures"), s.failures);
  // A partly filled state is never returned.
  if (failure) return std::unexpected(std::move(*failure));
  return s;
}

}  // namespace

std::string StatePathFor(const std::string& configPath) {
  const std::filesystem::path config(configPath);
  // "/etc/app/config.yaml" gives "/etc/app/subscriptions-state.json". A bare "config.yaml" has an
  // empty parent, so the result is "subscriptions-state.json", relative to the working directory.
  return (config.parent_path() / kStateFileName).string();
}

Result<StateMap> LoadStates(const std::string& path) {
  // Only a missing file yields an empty map; any other case goes on to read the file.
  if (files::LookUp(path) == files::Presence::kMissing) return StateMap{};
  auto text = files::ReadContent(path);
  if (!text) return Wrap("failed to read subscription state", std::move(text.error()));
  auto json = ParseJson(*text);
  if (!json) return Wrap("failed to parse subscription state", std::move(json.error()));
  // An array or a scalar parses as valid JSON but is rejected here.
  if (!json->is_object()) return Fail(ErrorCode::kInvalidInput, "failed to parse subscription state: not an object");
  StateMap states;
  for (const auto& [name, value] : json->items()) {
    auto state = fromJson(value);
    if (!state) return Wrap("failed to parse subscription state of " + name, std::move(state.error()));
    states.emplace(name, std::move(*state));
  }
  return states;
}

Result<> SaveStates(const std::string& path, const StateMap& states) {
  ordered_json json = ordered_json::object();
  // std::map iterates in name order, so the same map always gives the same file.
  for (const auto& [name, state] : states) json[name] = toJson(state);
  auto file = files::AtomicFile::Create(path);
  if (!file) return Wrap("failed to save subscription state", std::move(file.error()));
  if (auto written = file->Write(json.dump() + "\n"); !written)
    return Wrap("failed to save subscription state", std::move(written.error()));
  // The file at path is replaced only at Commit.
  auto committed = file->Commit(kStateFileMode, files::AtomicFile::Replace::kAllowed, true);
  if (!committed) return Wrap("failed to save subscription state", std::move(committed.error()));
  return {};
}

}  // namespace qm::subscriptions
