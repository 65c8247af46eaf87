#pragma once

#include <string>

#include "common/error.h"
#include "http/message.h"

// The answer shapes every endpoint uses, so the wording of failures is made
// in one place.
namespace qm::api {

// {"error": text}
http::Response ErrorAnswer(int status, const std::string& text);
// {"message": text}
http::Response MessageAnswer(int status, const std::string& text);
// {"success": false, "error": text}
http::Response QueryFailure(int status, const std::string& text);
// {"success": true, "data": data}
http::Response QuerySuccess(const nlohmann::json& data);
// The same for a record that keeps its fields in declared order.
http::Response QuerySuccess(const nlohmann::ordered_json& data);

}  // namespace qm::api
