#include "api/converter_handler.h"

#include <array>
#include <span>

#include "common/json_fields.h"
#include "convert/link_parser.h"
#include "convert/subscription.h"

namespace qm::api {
namespace {

using nlohmann::ordered_json;

// Swagger-style clients send the placeholder "string" for a field left blank.
constexpr char kPlaceholderContent[] = "string";
constexpr std::array<std::string_view, 2> kSubscriptionSchemes = {"http://", "https://"};
constexpr std::array<std::string_view, 4> kLinkSchemes = {"vmess://", "vless://", "trojan://", "ss://"};

struct ParseRequest {
  std::string URL;
  std::string Content;
};

Result<ParseRequest> decodeParseRequest(const std::string& body) {
  auto json = ParseJson(body);
  if (!json) return std::unexpected(json.error());
  auto fields = JsonFields::Of(*json);
  if (!fields) return std::unexpected(fields.error());
  auto url = fields->String("url");
  if (!url) return std::unexpected(url.error());
  auto content = fields->String("content");
  if (!content) return std::unexpected(content.error());
  return ParseRequest{std::move(*url), std::move(*content)};
}

bool startsWithAny(std::string_view text, std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes)
    if (text.starts_with(prefix)) return true;
  return false;
}

// The answer of every outcome: {"success", "proxies" (left out when there
// are none), "count", "error" (left out when empty)}.
http::Response parseResponse(int status, const std::vector<convert::Proxy>& proxies, const std::string& error) {
  ordered_json body{{"success", error.empty()}};
  if (!proxies.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& proxy : proxies) list.push_back(convert::ToJson(proxy));
    body["proxies"] = std::move(list);
  }
  body["count"] = proxies.size();
  if (!error.empty()) body["error"] = error;
  return http::Response::Json(status, body);
}

http::Response failure(int status, const std::string& error) { return parseResponse(status, {}, error); }

}  // namespace

http::Response ConverterHandler::ParseProxies(http::Request& request) {
  auto parsed = decodeParseRequest(request.body);
  if (!parsed) return failure(400, "invalid request: " + parsed.error().Text());
  const ParseRequest& req = *parsed;

  Result<std::vector<convert::Proxy>> result;
  if (!req.Content.empty() && req.Content != kPlaceholderContent) {
    result = convert::ParseSubscription(req.Content);
  } else if (req.URL.empty()) {
    return failure(400, "either 'url' or 'content' is required");
  } else if (startsWithAny(req.URL, kSubscriptionSchemes)) {
    result = convert::FetchSubscription(req.URL);
  } else if (startsWithAny(req.URL, kLinkSchemes)) {
    auto proxy = convert::ParseLink(req.URL);
    if (proxy) {
      result = std::vector<convert::Proxy>{std::move(*proxy)};
    } else {
      result = std::unexpected(proxy.error());
    }
  } else {
    return failure(400, "invalid URL: must be http(s):// subscription or vmess/vless/trojan/ss link");
  }
  if (!result) return failure(500, result.error().Text());
  return parseResponse(200, *result, "");
}

void RegisterConverterRoutes(http::RouteGroup group, ConverterHandler& handler,
                             boost::asio::thread_pool* outbound) {
  // A subscription fetch may take up to its time limit: on the pool for
  // remote requests, off the I/O threads and the shared workers.
  group.Handle("POST", "/parse", [&handler](http::Request& r) { return handler.ParseProxies(r); },
               http::RouteOptions{.execution = http::Execution::kBlocking, .pool = outbound});
}

}  // namespace qm::api
