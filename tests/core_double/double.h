#pragma once

#include <string>

// Pieces of the core test double shared by its two files.
namespace qm::double_core {

// What the double takes from the core's configuration file.
struct CoreSettings {
  std::string externalController;
  std::string secret;
  bool tunEnabled = false;
  std::string tunDevice = "Meta";
  bool exitAtStart = false;  // top-level key "exit-at-start"
};

// A line scan of the top-level keys and of the top-level tun block; enough
// for the files the server writes, not a YAML reader.
CoreSettings ParseSettings(const std::string& text);

// Serves the controller API on the listening socket until the process ends.
// Streams send one object every intervalMs.
void ServeController(int listenFd, const std::string& secret, int intervalMs);

}  // namespace qm::double_core
