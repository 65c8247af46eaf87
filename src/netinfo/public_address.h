#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"

// The router's public address and its geolocation, as an echo service on the
// internet sees it. The service answers GET <base>/ip with the caller's
// address on the first line and GET <base>/geoip with a JSON record; one base
// URL reaches it over IPv4 only, another over IPv6 only.
namespace qm::netinfo {

struct GeoIPResponse {
  std::string ip;
  std::string country;
  std::string country_code;
  std::string region;
  std::string region_code;
  std::string city;
  double latitude = 0;
  double longitude = 0;
  std::string timezone;
  int64_t asn = 0;
  std::string organization;
  std::string isp;

  bool operator==(const GeoIPResponse&) const = default;
};

// Every key, in field order.
nlohmann::ordered_json ToJson(const GeoIPResponse& geo);

enum class EchoFailure {
  kBadRequest,   // the URL cannot be requested
  kUnreachable,  // no answer in time: no route, refused, TLS failure, time-out
  kBadAnswer,    // the geolocation answer is not a record of the expected shape
};

struct EchoError {
  EchoFailure kind;
  Error error;
};

template <class T>
using EchoResult = std::expected<T, EchoError>;

// The first line of <base>/ip, whatever the answer's status. Blocks for up to
// timeout: call it off the event loop.
[[nodiscard]] EchoResult<std::string> GetPublicIP(const std::string& baseURL, std::chrono::milliseconds timeout);
// The record of <base>/geoip, whatever the answer's status.
[[nodiscard]] EchoResult<GeoIPResponse> GetGeoIP(const std::string& baseURL, std::chrono::milliseconds timeout);

// The first line of an answer body: the bytes before the first line feed,
// without a carriage return before it, otherwise untrimmed. Empty when the
// line does not fit in kMaxLineBytes.
std::string firstLine(std::string_view body);
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Reads one JSON value from the start of the body (anything after it is
// ignored) into the record; keys match without regard to letter case.
[[nodiscard]] Result<GeoIPResponse> parseGeoIP(std::string_view body);

}  // namespace qm::netinfo
