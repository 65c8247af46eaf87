#pragma once

#include <chrono>
#include <string>

#include "http/message.h"

namespace qm::http {

// One access line on standard output after each answer: time, status, time
// taken, client, method and target; coloured when standard output is a
// terminal.
void WriteAccessLine(int status, std::chrono::steady_clock::duration took, const Request& request);

// The failure guard's report on standard error when a handler aborts; in
// debug mode with the request, its credentials hidden.
void ReportFailure(const std::string& what, const Request& request, bool debug);

}  // namespace qm::http
