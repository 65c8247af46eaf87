#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "routing/constants.h"

// The edit of the core's YAML that switches its tun section on or off before
// each launch. The edit works on the text line by line, never through a YAML
// reader, so comments, order, quoting and every byte outside the edited lines
// stay as they were. Pure functions, safe from any thread.
namespace qm::core {

// The TUN device name used when the settings name none.
using routing::kDefaultTunDevice;

// Switches every tun block on ("enable: false" becomes "enable: true"), sets
// every "device:" line in it to device and, when no tun block names a device,
// adds one after the first enable line, indented like that line.
std::string ensureTUNEnabled(std::string_view text, std::string_view device);

// Turns "enable: true" into "enable: false" on the first enable line of each
// tun block. Lines keep their order and number.
std::string ensureTUNDisabled(std::string_view text);

// The whole edit of a file's text: the tun block switched on with device when
// tunWanted, else off. Unlike joinLines alone, a final line feed of the text
// is kept, so a file the edit leaves alone is written back byte for byte.
std::string adjustTunBlock(std::string_view text, bool tunWanted, std::string_view device);

// Lines separated by line feeds (not kept); a final line feed gives no empty
// last line and an empty text gives no lines.
std::vector<std::string> splitLines(std::string_view text);
// Without leading spaces and tabs and without trailing spaces, tabs and
// carriage returns.
std::string_view trimSpace(std::string_view line);
bool startsWith(std::string_view text, std::string_view prefix);
// One line feed between neighbours, none after the last.
std::string joinLines(const std::vector<std::string>& lines);
// Every non-overlapping occurrence of from, scanning left to right.
std::string replaceInString(std::string_view text, std::string_view from, std::string_view to);

}  // namespace qm::core
