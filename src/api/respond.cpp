/*
 * Builds the four JSON answer shapes on http::Response::Json; the status passes through unchanged
 * except in QuerySuccess, which always answers 200.
 */
#include "api/respond.h"

namespace qm::api {

using nlohmann::json;

http::Response ErrorAnswer(int status, const std::string& text) {
  return http::Response::Json(status, json{{"error", text}});
}

http::Response MessageAnswer(int status, const std::string& text) {
  return http::Response::Json(status, json{{"message", text}});
}

http::Response QueryFailure(int status, const std::string& text) {
  return http::Response::Json(status, json{{"success", false}, {"error", text}});
}

// nlohmann::json keeps object keys sorted, so this too writes "data" before "success".
http::Response QuerySuccess(const json& data) {
  return http::Response::Json(200, json{{"success", true}, {"data", data}});
}

http::Response QuerySuccess(const nlohmann::ordered_json& data) {
  // Keys written in alphabetical order, as the sorted answers are.
  return http::Response::Json(200, nlohmann::ordered_json{{"data", data}, {"success", true}});
}

}  // namespace qm::api
