#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// What the supervisor asks to decide that a core it launched is usable, and
// what it shows when the core died instead. Plain functions, safe from any thread.
namespace qm::core {

// The URL of GET /version on the controller an `external-controller` value
// names ("127.0.0.1:9090", ":9090", "[::]:9090", with or without "http://").
// An address for every interface is asked on loopback. None when the value
// names no controller that can be asked (empty, or port 0).
std::optional<std::string> controllerVersionUrl(std::string_view externalController);

// True when the controller answers the GET within limit, whatever the status
// (a 401 for a wrong secret is an answer too).
bool controllerAnswers(const std::string& url, const std::string& secret, std::chrono::milliseconds limit);

// The last few lines of the core's log file, which say why it stopped; empty
// when there is no file or nothing in it.
std::string outputTail(const std::string& logFile);

}  // namespace qm::core
