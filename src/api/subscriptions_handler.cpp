/*
 * Serves the subscription endpoints: list, create, update, delete and refresh, each translating
 * between JSON and the subscriptions service. Request bodies go through decodeSubscription, which
 * lays the keys sent over a starting record (an empty one for create, the stored one for update),
 * so an update changes only the keys it names. Service failures become HTTP statuses by error
 * code. Refresh has its own mapping, because a failed fetch is blamed on the provider. Routes that
 * save the configuration are registered as blocking, and refresh as an awaited handler.
 */
#include "api/subscriptions_handler.h"

#include "api/respond.h"
#include "common/json_fields.h"

namespace qm::api {
namespace {

using nlohmann::ordered_json;
using subscriptions::UnixSeconds;

// A subscription with its state; times are seconds since the Unix epoch, 0
// for never, and "next_refresh" is null while nothing is scheduled.
ordered_json toJson(const subscriptions::SubscriptionView& view) {
  const auto& c = view.config;
  const auto& s = view.state;
  ordered_json out{{"name", c.Name},
                   {"url", c.URL},
                   {"provider_file", c.ProviderFile},
                   {"interval", c.Interval},
                   {"enabled", c.Enabled},
                   {"last_attempt", s.lastAttempt},
                   {"last_success", s.lastSuccess},
                   {"succeeded", s.succeeded},
                   {"outcome", s.outcome},
                   {"proxy_count", s.proxyCount},
                   {"content_hash", s.contentHash}};
  // Only next_refresh is converted with UnixSeconds; the state's times are written as the state
  // holds them.
  out["next_refresh"] = view.nextRefresh ? ordered_json(UnixSeconds(*view.nextRefresh)) : ordered_json(nullptr);
  return out;
}

// Any error code not listed here, kClosed among them, answers 500.
int statusOf(const Error& error) {
  switch (error.Code()) {
    case ErrorCode::kInvalidInput: return 400;
    case ErrorCode::kNotFound: return 404;
    case ErrorCode::kConflict: return 409;
    default: return 500;
  }
}

// Lays the body's keys over base; keys the body leaves out keep base's values.
Result<config::SubscriptionConfig> decodeSubscription(const std::string& body, config::SubscriptionConfig base) {
  auto json = ParseJson(body);
  if (!json) return std::unexpected(json.error());
  auto fields = JsonFields::Of(*json);
  if (!fields) return std::unexpected(fields.error());
  std::optional<Error> failure;
  // read points to the JsonFields getter for the field's type. A key that is absent leaves out
  // untouched. After the first failure every later key is skipped: for
  // {"interval":"x","enabled":true}, Int64 fails and "enabled" is never read.
  auto take = [&](std::string_view key, auto read, auto& out) {
    if (failure || fields->Find(key) == nullptr) return;
    auto value = ((*fields).*read)(key);
    if (!value) {
      failure = std::move(value.error());
      return;
    }
    out = std::move(*value);
  };
  take("name", &JsonFields::String, base.Name);
  take("url", &JsonFields::String, base.URL);
  take("provider_file", &JsonFields::String, base.ProviderFile);
  take("interval", &JsonFields::Int64, base.Interval);
  take("enabled", &JsonFields::Bool, base.Enabled);
  // On failure the partly filled base is dropped, so the caller never sees a half-applied record.
  if (failure) return std::unexpected(std::move(*failure));
  return base;
}

}  // namespace

http::Response SubscriptionsHandler::List(http::Request&) {
  ordered_json list = ordered_json::array();
  for (const auto& view : service.List()) list.push_back(toJson(view));
  return QuerySuccess(list);
}

http::Response SubscriptionsHandler::Create(http::Request& request) {
  // Starting from a default SubscriptionConfig, any key the body omits keeps that default value.
  auto subscription = decodeSubscription(request.body, config::SubscriptionConfig{});
  if (!subscription) return ErrorAnswer(400, "invalid request: " + subscription.error().Text());
  // The status comes from the service's error, for example 409 for kConflict or 400 for
  // kInvalidInput.
  if (auto added = service.Add(*subscription); !added) return ErrorAnswer(statusOf(added.error()), added.error().Text());
  return MessageAnswer(201, "Subscription created");
}

http::Response SubscriptionsHandler::Update(http::Request& request) {
  const std::string name = request.Param("name");
  auto current = service.Get(name);
  // Any failure of the lookup answers 404, whatever its code.
  if (!current) return ErrorAnswer(404, current.error().Text());
  // A "name" in the body replaces the stored one, and Replace receives both the name from the path
  // and the new record.
  auto subscription = decodeSubscription(request.body, current->config);
  if (!subscription) return ErrorAnswer(400, "invalid request: " + subscription.error().Text());
  if (auto replaced = service.Replace(name, *subscription); !replaced)
    return ErrorAnswer(statusOf(replaced.error()), replaced.error().Text());
  return MessageAnswer(200, "Subscription updated");
}

http::Response SubscriptionsHandler::Delete(http::Request& request) {
  if (auto removed = service.Remove(request.Param("name")); !removed)
    return ErrorAnswer(statusOf(removed.error()), removed.error().Text());
  return MessageAnswer(200, "Subscription deleted");
}

boost::asio::awaitable<http::Response> SubscriptionsHandler::Refresh(http::Request& request) {
  auto refreshed = co_await service.Refresh(request.Param("name"));
  if (!refreshed) {
    const Error& failure = refreshed.error();
    // A provider that failed us is a bad gateway, not our own fault.
    const int status = failure.Is(ErrorCode::kNotFound) ? 404 : failure.Is(ErrorCode::kClosed) ? 503 : 502;
    co_return ErrorAnswer(status, failure.Text());
  }
  co_return QuerySuccess(toJson(*refreshed));
}

void RegisterSubscriptionRoutes(http::RouteGroup group, SubscriptionsHandler& handler) {
  // Listing saves nothing, so it is registered without kBlocking.
  group.Handle("GET", "/subscriptions", [&handler](http::Request& r) { return handler.List(r); });
  // Edits save the configuration file: off the I/O threads.
  group.Handle("POST", "/subscriptions", [&handler](http::Request& r) { return handler.Create(r); }, http::Execution::kBlocking);
  group.Handle("PUT", "/subscriptions/:name", [&handler](http::Request& r) { return handler.Update(r); },
               http::Execution::kBlocking);
  group.Handle("DELETE", "/subscriptions/:name", [&handler](http::Request& r) { return handler.Delete(r); },
               http::Execution::kBlocking);
  // The fetch runs on the subscriptions' own threads; the request only waits.
  group.HandleAsync("POST", "/subscriptions/:name/refresh", [&handler](http::Request& r) { return handler.Refresh(r); });
}

}  // namespace qm::api
