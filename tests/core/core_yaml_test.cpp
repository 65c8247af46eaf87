/*
 * Tests for line-based edits that switch the TUN section of a YAML config on or off without
 * parsing the YAML, and for the text helpers those edits are checked against. The expected texts
 * show that ensureTUNEnabled and ensureTUNDisabled return lines joined by line feeds with no final
 * one, and that a carriage return stays on the line it belonged to. adjustTunBlock picks one of
 * the two edits from a flag and then restores the input's trailing line feeds. Each test is a
 * table of cases run under SCOPED_TRACE, so a failure names its row.
 */
#include "core/core_yaml.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qm::core {
namespace {

// One row of an edit table. The disable test passes an empty device, because ensureTUNDisabled
// takes no device.
struct EditCase {
  std::string_view name;
  std::string_view input;
  std::string_view device;
  std::string_view expected;
};

// The rows pin down these rules. A block opens only at a line that is exactly "tun:" after its
// indentation; a trailing comment stops it from opening one. Every "enable: false" on the enable
// line becomes "enable: true", but "enable:false" is left alone. A device line goes right after
// the enable line, with the same indentation, unless a device line exists in any tun block. In
// that case each existing device line is rewritten whole, and its comment is dropped.
TEST(EnsureTUNEnabled, EditsOnlyTheTunBlock) {
  const EditCase cases[] = {
      {"adds the device after a false enable line", "mixed-port: 7890\ntun:\n  enable: false\n  stack: system\ndns:\n  enable: true\n",
       "Meta", "mixed-port: 7890\ntun:\n  enable: true\n  device: Meta\n  stack: system\ndns:\n  enable: true"},
      {"a device line later in the block is rewritten, none added", "tun:\n  enable: false\n  stack: gvisor\n  device: utun\n",
       "Meta", "tun:\n  enable: true\n  stack: gvisor\n  device: Meta"},
      {"a device line before the enable line", "tun:\n  device: old\n  enable: true\n", "Meta",
       "tun:\n  device: Meta\n  enable: true"},
      {"a comment after enable: false stays", "tun:\n  enable: false # off for now\n", "Meta",
       "tun:\n  enable: true # off for now\n  device: Meta"},
      {"every enable: false of the line is turned on", "tun:\n  enable: false # was enable: false\n", "Meta",
       "tun:\n  enable: true # was enable: true\n  device: Meta"},
      {"no space after the colon keeps TUN off", "tun:\n  enable:false\n", "Meta",
       "tun:\n  enable:false\n  device: Meta"},
      {"a device value and its comment are replaced", "tun:\n  enable: true\n  device: utun9 # mine\n", "utun7",
       "tun:\n  enable: true\n  device: utun7"},
      {"enable lines of other sections stay", "dns:\n  enable: false\ntun:\n  enable: false\nsniffer:\n  enable: false\n",
       "Meta", "dns:\n  enable: false\ntun:\n  enable: true\n  device: Meta\nsniffer:\n  enable: false"},
      {"an indented tun line opens a block", "listeners:\n  tun:\n    enable: false\n", "Meta",
       "listeners:\n  tun:\n    enable: true\n    device: Meta"},
      {"the device line takes the enable line's indentation", "tun:\n    enable: false\n    stack: mixed\n", "Meta",
       "tun:\n    enable: true\n    device: Meta\n    stack: mixed"},
      {"tab indentation", "tun:\n\tenable: false\n", "Meta", "tun:\n\tenable: true\n\tdevice: Meta"},
      {"a blank line keeps the block open", "tun:\n\n  enable: false\n", "Meta",
       "tun:\n\n  enable: true\n  device: Meta"},
      {"an unindented enable line is outside the block", "tun:\n  stack: system\nenable: false\n", "Meta",
       "tun:\n  stack: system\nenable: false"},
      {"a tun line with a comment opens no block", "tun: # on\n  enable: false\n", "Meta",
       "tun: # on\n  enable: false"},
      {"a device in a second block means none is added", "tun:\n  enable: false\nx: 1\ntun:\n  enable: false\n  device: a\n",
       "Meta", "tun:\n  enable: true\nx: 1\ntun:\n  enable: true\n  device: Meta"},
      {"CRLF: enable keeps its CR, the device line ends bare",
       "tun:\r\n  enable: false\r\n  device: x\r\ndns:\r\n  enable: false\r\n", "Meta",
       "tun:\r\n  enable: true\r\n  device: Meta\ndns:\r\n  enable: false\r"},
      {"CRLF: an added device line ends bare", "tun:\r\n  enable: false\r\nmode: rule\r\n", "Meta",
       "tun:\r\n  enable: true\r\n  device: Meta\nmode: rule\r"},
      {"non-ASCII bytes pass through",
       "proxies:\n  - name: \"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 \xE6\x9D\xB1\xE4\xBA\xAC\"\ntun:\n  enable: false\n# \xFF\xFE\n",
       "Meta",
       "proxies:\n  - name: \"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 \xE6\x9D\xB1\xE4\xBA\xAC\"\ntun:\n  enable: true\n  device: Meta\n# \xFF\xFE"},
      {"no tun block: only the final line feed goes", "mode: rule\n# tun:\n", "Meta", "mode: rule\n# tun:"},
      {"empty text", "", "Meta", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ensureTUNEnabled(c.input, c.device), c.expected);
  }
}

// Only the first enable line of each tun block is changed. Device lines and enable lines in other
// sections stay as they are. The rows "an unindented enable line right under tun counts" and "the
// block ends before the enable line" together show where a block stops.
TEST(EnsureTUNDisabled, TurnsOffTheFirstEnableLineOfEachBlock) {
  const EditCase cases[] = {
      {"turns enable off, keeps the device", "tun:\n  enable: true\n  device: Meta\n", "",
       "tun:\n  enable: false\n  device: Meta"},
      {"enable after another key", "tun:\n  stack: system\n  enable: true\n", "",
       "tun:\n  stack: system\n  enable: false"},
      {"only the first enable line of the block", "tun:\n  enable: true\n  enable: true\n", "",
       "tun:\n  enable: false\n  enable: true"},
      {"enable lines of other sections stay", "dns:\n  enable: true\ntun:\n  enable: true\nsniffer:\n  enable: true\n", "",
       "dns:\n  enable: true\ntun:\n  enable: false\nsniffer:\n  enable: true"},
      {"the block ends before the enable line", "tun:\n  stack: system\nsniffer:\n  enable: true\n", "",
       "tun:\n  stack: system\nsniffer:\n  enable: true"},
      {"an unindented enable line right under tun counts", "tun:\nenable: true\n", "", "tun:\nenable: false"},
      {"a second tun block is edited too", "tun:\n  enable: true\nx: 1\ntun:\n  enable: true\n", "",
       "tun:\n  enable: false\nx: 1\ntun:\n  enable: false"},
      {"an indented tun line", "listeners:\n  tun:\n    enable: true\n", "", "listeners:\n  tun:\n    enable: false"},
      {"CRLF keeps the CR", "tun:\r\n  enable: true\r\n", "", "tun:\r\n  enable: false\r"},
      {"already off", "tun:\n  enable: false\n", "", "tun:\n  enable: false"},
      {"non-ASCII bytes pass through", "# \xE4\xBB\xA3\xE7\x90\x86 \xF0\x9F\x9A\x80\ntun:\n  enable: true\n", "",
       "# \xE4\xBB\xA3\xE7\x90\x86 \xF0\x9F\x9A\x80\ntun:\n  enable: false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ensureTUNDisabled(c.input), c.expected);
  }
}

// Unlike the two edits it wraps, adjustTunBlock gives back the input's trailing line feeds. Those
// can be several, as in "mode: rule\n\n\n", or none at all. For example, "tun:\n  enable: false\n"
// with tun on becomes "tun:\n  enable: true\n  device: Meta\n", which shows that kDefaultTunDevice
// is Meta.
TEST(AdjustTunBlock, KeepsTheFinalLineFeed) {
  struct Case {
    std::string_view input;
    bool tun;
    std::string_view expected;
  };
  const Case cases[] = {
      {"mode: rule\n", false, "mode: rule\n"},
      {"mode: rule\n\n\n", true, "mode: rule\n\n\n"},
      {"mode: rule\r\n", false, "mode: rule\r\n"},
      {"mode: rule", false, "mode: rule"},
      {"\n", true, "\n"},
      {"", true, ""},
      {"tun:\n  enable: false\n", true, "tun:\n  enable: true\n  device: Meta\n"},
      {"tun:\n  enable: true\n  device: Meta\n", false, "tun:\n  enable: false\n  device: Meta\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(adjustTunBlock(c.input, c.tun, kDefaultTunDevice), c.expected);
  }
}

// A final line feed ends the last line rather than opening an empty one, so "a\n" gives {"a"} and
// "\n" gives {""}. A carriage return stays part of its line.
TEST(TextHelpers, SplitLines) {
  struct Case {
    std::string_view text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitLines(c.text), c.lines);
    // The round trip holds only for text without a final line feed. For example, "a\n" splits to
    // {"a"}, which joins back to "a".
    if (!c.text.empty() && c.text.back() != '\n') {
      EXPECT_EQ(joinLines(c.lines), c.text);
    }
  }
}

// trimSpace strips spaces and tabs at both ends but a carriage return only at the end.
// replaceInString works left to right and never rescans what it inserted: "aaaa" with "aa"
// replaced by "a" gives "aa", not "a". An empty pattern leaves the text unchanged.
TEST(TextHelpers, TrimSpaceStartsWithReplace) {
  EXPECT_EQ(trimSpace(" \t enable: true \t\r"), "enable: true");
  EXPECT_EQ(trimSpace("\rx"), "\rx");  // a leading carriage return is not trimmed
  EXPECT_EQ(trimSpace(" \r "), "");
  EXPECT_TRUE(startsWith("enable: true", "enable:"));
  EXPECT_FALSE(startsWith("enabl", "enable:"));
  EXPECT_EQ(replaceInString("aaaa", "aa", "a"), "aa");  // no overlap, no rescan
  EXPECT_EQ(replaceInString("xax", "a", "aa"), "xaax");
  EXPECT_EQ(replaceInString("abc", "", "z"), "abc");
  EXPECT_EQ(joinLines({}), "");
  EXPECT_EQ(joinLines({"a", ""}), "a\n");
}

}  // namespace
}  // namespace qm::core
