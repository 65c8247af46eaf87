/*
 * Switches the tun section of a YAML text on or off by scanning lines, not by parsing YAML. A
 * block opens at a line that trims to exactly "tun:" and lasts while the lines after it are blank
 * or indented. splitLines and joinLines take the text apart and put it back, and adjustTunBlock
 * restores the final line feed that the split drops.
 */
#include "core/core_yaml.h"

namespace qm::core {
namespace {

constexpr std::string_view kTunKey = "tun:";
constexpr std::string_view kEnableKey = "enable:";
constexpr std::string_view kDeviceKey = "device:";

bool beginsIndented(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

std::string_view indentationOf(std::string_view line) {
  return line.substr(0, line.find_first_not_of(" \t"));
}

// Whether a tun block already names a device, so none has to be added.
bool tunBlockHasDevice(const std::vector<std::string>& lines) {
  bool inBlock = false;
  for (const std::string& line : lines) {
    std::string_view trimmed = trimSpace(line);
    if (trimmed == kTunKey) {
      inBlock = true;
      continue;
    }
    // Blank lines neither end the block nor name a device; an unindented line closes it, but a
    // later "tun:" opens another, so a device in any tun block counts.
    if (!inBlock || trimmed.empty()) continue;
    if (!beginsIndented(line))
      inBlock = false;
    else if (startsWith(trimmed, kDeviceKey))
      return true;
  }
  return false;
}

}  // namespace

// A text of just "\n" gives one empty line, while "a\n\nb" keeps its blank middle line.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

std::string_view trimSpace(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string replaceInString(std::string_view text, std::string_view from, std::string_view to) {
  // An empty from returns the text as it is rather than matching everywhere; from "aa" to "b"
  // turns "aaa" into "ba", since the scan resumes after each hit.
  if (from.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

std::string ensureTUNEnabled(std::string_view text, std::string_view device) {
  const std::vector<std::string> lines = splitLines(text);
  // Known before the loop, so no device line is added when any block names one, even a block that
  // comes after the first enable line.
  bool deviceFound = tunBlockHasDevice(lines);
  std::vector<std::string> out;
  out.reserve(lines.size() + 1);
  bool inBlock = false;
  for (const std::string& line : lines) {
    std::string_view trimmed = trimSpace(line);
    if (trimmed == kTunKey) {
      out.push_back(line);
      inBlock = true;
      continue;
    }
    // Here the end-of-block test comes first, so an unindented enable line right under "tun:" is
    // left as it is, unlike in ensureTUNDisabled.
    inBlock = inBlock && (trimmed.empty() || beginsIndented(line));
    if (inBlock && startsWith(trimmed, kEnableKey)) {
      // Any "false" on the line marks it as off, but only the exact text "enable: false" is
      // rewritten: "  enable: false # x" becomes "  enable: true # x".
      bool off = line.find("false") != std::string::npos;
      out.push_back(off ? replaceInString(line, "enable: false", "enable: true") : line);
      if (!deviceFound)
        out.push_back(std::string(indentationOf(line)) + "device: " + std::string(device));
      // Set even when a device already existed, so at most one device line is added, after the
      // first enable line met in any block.
      deviceFound = true;
    } else if (inBlock && startsWith(trimmed, kDeviceKey)) {
      // Whatever followed the colon (old value, comment, carriage return) goes.
      out.push_back(line.substr(0, line.find(':') + 1) + " " + std::string(device));
    } else {
      out.push_back(line);
    }
  }
  return joinLines(out);
}

std::string ensureTUNDisabled(std::string_view text) {
  std::vector<std::string> lines = splitLines(text);
  bool inBlock = false;
  for (std::string& line : lines) {
    std::string_view trimmed = trimSpace(line);
    if (trimmed == kTunKey) {
      inBlock = true;
      continue;
    }
    // The enable test comes before the end-of-block test, so an unindented
    // enable line right under "tun:" still counts as the block's.
    if (inBlock && startsWith(trimmed, kEnableKey)) {
      line = replaceInString(line, "enable: true", "enable: false");
      // Only the first enable line of a block is switched; the block is then left, and only a
      // later "tun:" reopens one.
      inBlock = false;
      continue;
    }
    if (inBlock && !trimmed.empty() && !beginsIndented(line)) inBlock = false;
  }
  return joinLines(lines);
}

std::string adjustTunBlock(std::string_view text, bool tunWanted, std::string_view device) {
  std::string out = tunWanted ? ensureTUNEnabled(text, device) : ensureTUNDisabled(text);
  // "tun:\n  enable: true\n" splits into two lines that join without the final line feed, which is
  // put back here.
  if (!text.empty() && text.back() == '\n') out += '\n';
  return out;
}

}  // namespace qm::core
