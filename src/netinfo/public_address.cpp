/*
 * Fetches the caller's public address and its geolocation from an echo service. GetPublicIP and
 * GetGeoIP append a fixed path to the base URL and call echoGet. echoGet checks the URL, issues a
 * blocking HttpGet with a fixed User-Agent header, a time-out and a body limit, and maps fetch
 * failures onto EchoFailure kinds. GetPublicIP keeps the first line of the body, and GetGeoIP
 * parses the body as JSON into a GeoIPResponse. ToJson writes the record back out, turning
 * whole-number coordinates into integers.
 */
#include "netinfo/public_address.h"

#include <boost/url/parse.hpp>

#include <cmath>
#include <sstream>

#include "common/http_fetch.h"
#include "common/json_fields.h"

namespace qm::netinfo {
namespace {

using nlohmann::ordered_json;

constexpr char kUserAgent[] = "User-Agent: Mozilla/5.0";
constexpr char kIPPath[] = "/ip";
constexpr char kGeoIPPath[] = "/geoip";
// A geolocation record is a few hundred bytes; anything past this is not one.
constexpr size_t kGeoIPBodyLimit = 1 << 20;

EchoResult<FetchResponse> echoGet(const std::string& url, std::chrono::milliseconds timeout, size_t bodyLimit,
                                  bool truncate) {
  // A URL that does not parse never reaches the fetch and counts as a bad request, not as an
  // unreachable service.
  if (!boost::urls::parse_uri(url))
    return std::unexpected(EchoError{EchoFailure::kBadRequest, Error{"invalid URL " + url, {}}});
  FetchRequest request;
  request.url = url;
  request.headers = {kUserAgent};
  request.timeout = timeout;
  request.bodyLimit = bodyLimit;
  request.truncateBody = truncate;
  auto answer = HttpGet(request);
  if (answer) return std::move(*answer);
  // Invalid input is the request's fault and an over-limit body is the answer's fault; every other
  // fetch failure is reported as kUnreachable.
  switch (answer.error().Code()) {
    case ErrorCode::kInvalidInput:
      return std::unexpected(EchoError{EchoFailure::kBadRequest, std::move(answer.error())});
    case ErrorCode::kTooLarge:
      return std::unexpected(EchoError{EchoFailure::kBadAnswer, std::move(answer.error())});
    default: break;
  }
  return std::unexpected(EchoError{EchoFailure::kUnreachable, std::move(answer.error())});
}

// Whole numbers are written without a fraction, as JSON readers of every
// language expect "asn"-like values to look.
ordered_json number(double value) {
  // Below 2^53 every integer is exact as a double, so the cast loses nothing: 41.0 is written as
  // 41, while 41.5 and 1e300 stay doubles, and so does NaN, since it never equals its trunc.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (std::trunc(value) == value && std::fabs(value) < kExact) return static_cast<int64_t>(value);
  return value;
}

}  // namespace

ordered_json ToJson(const GeoIPResponse& geo) {
  return ordered_json{{"ip", geo.ip},
                      {"country", geo.country},
                      {"country_code", geo.country_code},
                      {"region", geo.region},
                      {"region_code", geo.region_code},
                      {"city", geo.city},
                      {"latitude", number(geo.latitude)},
                      {"longitude", number(geo.longitude)},
                      {"timezone", geo.timezone},
                      {"asn", geo.asn},
                      {"organization", geo.organization},
                      {"isp", geo.isp}};
}

std::string firstLine(std::string_view body) {
  const size_t newline = body.find('\n');
  // With no line feed the whole body is the line, unless the body is at least kMaxLineBytes long.
  // Such a body may have been cut at that limit, so the line may be incomplete and is dropped.
  if (newline == std::string_view::npos && body.size() >= kMaxLineBytes) return {};
  std::string_view line = body.substr(0, newline);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

Result<GeoIPResponse> parseGeoIP(std::string_view body) {
  ordered_json value;
  try {
    // The stream form reads one value and leaves what follows it unread.
    std::istringstream in{std::string(body)};
    in >> value;
  } catch (const ordered_json::exception& e) {
    return Fail(e.what());
  }
  // Every field below is required: the first lookup that fails ends the parse with that lookup's
  // error.
  auto fields = JsonFields::Of(value);
  if (!fields) return std::unexpected(fields.error());
  GeoIPResponse geo;
  // A table of key and destination pointers lets one loop read all nine text fields.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"ip", &geo.ip},         {"country", &geo.country},   {"country_code", &geo.country_code},
      {"region", &geo.region}, {"region_code", &geo.region_code}, {"city", &geo.city},
      {"timezone", &geo.timezone}, {"organization", &geo.organization}, {"isp", &geo.isp},
  };
  for (const auto& [key, out] : texts) {
    auto text = fields->String(key);
    if (!text) return std::unexpected(text.error());
    *out = std::move(*text);
  }
  auto latitude = fields->Double("latitude");
  if (!latitude) return std::unexpected(latitude.error());
  auto longitude = fields->Double("longitude");
  if (!longitude) return std::unexpected(longitude.error());
  auto asn = fields->Int64("asn");
  if (!asn) return std::unexpected(asn.error());
  geo.latitude = *latitude;
  geo.longitude = *longitude;
  geo.asn = *asn;
  return geo;
}

EchoResult<std::string> GetPublicIP(const std::string& baseURL, std::chrono::milliseconds timeout) {
  // Only the first line matters, so the body is cut just past the longest one kept.
  auto answer = echoGet(baseURL + kIPPath, timeout, kMaxLineBytes, true);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return firstLine(answer->body);
}

EchoResult<GeoIPResponse> GetGeoIP(const std::string& baseURL, std::chrono::milliseconds timeout) {
  auto answer = echoGet(baseURL + kGeoIPPath, timeout, kGeoIPBodyLimit, false);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto geo = parseGeoIP(answer->body);
  // A JSON or field error means the service answered with something other than a record, so it
  // becomes kBadAnswer.
  if (!geo) return std::unexpected(EchoError{EchoFailure::kBadAnswer, std::move(geo.error())});
  return std::move(*geo);
}

}  // namespace qm::netinfo
