#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "http/body.h"

namespace qm::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  std::optional<std::string> Get(std::string_view name) const;
  std::string Value(std::string_view name) const { return Get(name).value_or(""); }
  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request as handlers see it, free of any HTTP library type.
struct Request {
  std::string method;
  std::string target;  // as sent: path and query, still encoded
  std::string path;    // percent-decoded path
  std::string query;   // encoded query, without the "?"
  Headers headers;
  std::string body;  // empty for a route that streams its body to a sink
  // A route that streams its body: the sink that took it, and the error
  // that ended the feeding (a refused chunk, or the sink could not be made).
  std::shared_ptr<BodySink> bodySink;
  std::optional<Error> bodyError;
  std::string remoteAddress;  // client IP address
  std::map<std::string, std::string> params;  // route parameters
  // Facts that middleware established for later layers (for example
  // whether the request carried a valid token).
  std::map<std::string, std::string> context;

  std::string Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
  // The body sink as the type the route's factory made; null for another type.
  template <class Sink>
  Sink* BodyAs() const {
    return dynamic_cast<Sink*>(bodySink.get());
  }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body comes from here instead of `body`, read in chunks.
  std::shared_ptr<BodySource> source;

  // A compact JSON answer, "application/json; charset=utf-8". nlohmann::json
  // objects keep their keys sorted; ordered_json keeps declared order.
  static Response Json(int status, const nlohmann::json& value);
  static Response Json(int status, const nlohmann::ordered_json& value);
  static Response Text(int status, std::string body, std::string contentType);
  static Response Empty(int status);
};

inline constexpr char kJsonContentType[] = "application/json; charset=utf-8";

}  // namespace qm::http
