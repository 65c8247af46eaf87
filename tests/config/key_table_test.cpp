/*
 * Tests the key tables that map dotted key paths to fields of a record, both when writing YAML and
 * when reading it back. Each test either compares the exact text written from a Sample or reads
 * the text back and compares the record. Rows that share a path prefix are expected to share one
 * section, and the list of Feed records goes through its own nested table.
 */
#include "config/key_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::config {
namespace {

// A record with every kind of field the table knows, nested sections and a
// list of records, as a later section of the configuration would have.
struct Feed {
  std::string name;
  std::string url;
  int64_t interval = 0;
  bool enabled = false;
  bool operator==(const Feed&) const = default;
};

struct Sample {
  std::string host;
  bool on = false;
  std::vector<std::string> tags;
  int64_t limit = 0;
  std::string inner;
  std::vector<Feed> feeds;
  std::string after;
  bool operator==(const Sample&) const = default;
};

// The "every.interval" path puts interval in an "every" section inside each list item, as the
// expected text of the first test shows.
const KeyRow<Feed> kFeedKeys[] = {
    {"name", [](Feed& f) -> auto& { return f.name; }},
    {"url", [](Feed& f) -> auto& { return f.url; }},
    {"every.interval", [](Feed& f) -> auto& { return f.interval; }},
    {"enabled", [](Feed& f) -> auto& { return f.enabled; }},
};

// Row order sets the output order: the four "top." rows form one section with "deep" nested inside
// it, and "other.after" opens a new section after the list.
const KeyRow<Sample> kSampleKeys[] = {
    {"top.host", [](Sample& s) -> auto& { return s.host; }},
    {"top.on", [](Sample& s) -> auto& { return s.on; }},
    {"top.deep.tags", [](Sample& s) -> auto& { return s.tags; }},
    {"top.deep.limit", [](Sample& s) -> auto& { return s.limit; }},
    {"top.inner", [](Sample& s) -> auto& { return s.inner; }},
    {"feeds", RecordList<Sample>::Of<Feed, kFeedKeys, [](Sample& s) -> auto& { return s.feeds; }>()},
    {"other.after", [](Sample& s) -> auto& { return s.after; }},
};

std::string write(const Sample& s) {
  YamlWriter w;
  writeKeys(w, s, kSampleKeys, 0);
  return w.take();
}

Result<Sample> read(const std::string& text) {
  Sample s;
  // A failed read hands back its error unchanged, so the tests can check its code and text.
  if (auto r = readKeys(YAML::Load(text), s, kSampleKeys); !r) return std::unexpected(r.error());
  return s;
}

TEST(KeyTable, WritesSectionsWhereAPathEntersThem) {
  // The tag "1" and the second feed's empty name come out quoted, so both read back as text.
  Sample s{"h", true, {"a", "1"}, 7, "in", {{"one", "http://x/1", 60, true}, {"", "u", 0, false}}, "z"};
  EXPECT_EQ(write(s),
            "top:\n"
            "  host: h\n"
            "  on: true\n"
            "  deep:\n"
            "    tags:\n"
            "      - a\n"
            "      - \"1\"\n"
            "    limit: 7\n"
            "  inner: in\n"
            "feeds:\n"
            "  - name: one\n"
            "    url: http://x/1\n"
            "    every:\n"
            "      interval: 60\n"
            "    enabled: true\n"
            "  - name: \"\"\n"
            "    url: u\n"
            "    every:\n"
            "      interval: 0\n"
            "    enabled: false\n"
            "other:\n"
            "  after: z\n");
  auto back = read(write(s));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, s);
}

TEST(KeyTable, EmptyListsAndMissingKeys) {
  const Sample empty;
  const std::string text = write(empty);
  EXPECT_NE(text.find("    tags: []\n"), std::string::npos) << text;
  EXPECT_NE(text.find("feeds: []\n"), std::string::npos) << text;
  auto back = read(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, empty);

  // A "deep:" with no value, keys that are left out and a bare "-" item all leave the defaults in
  // place, so the second feed equals Feed{}.
  auto partial = read("top:\n  deep:\nfeeds:\n  - url: only\n  -\n");
  ASSERT_TRUE(partial) << partial.error().Text();
  ASSERT_EQ(partial->feeds.size(), 2u);
  EXPECT_EQ(partial->feeds[0], (Feed{"", "only", 0, false}));
  EXPECT_EQ(partial->feeds[1], Feed{});
}

TEST(KeyTable, WrongTypesAreInvalidInput) {
  // Each text puts a value of the wrong kind somewhere: a scalar or a list where a section
  // belongs, a non-boolean, a scalar for the list, a list as a list item, and a non-number
  // interval.
  const char* texts[] = {
      "top: 5\n", "top:\n  deep: [1]\n", "top:\n  on: maybe\n", "feeds: x\n", "feeds:\n  - [a]\n",
      "feeds:\n  - every:\n      interval: soon\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto r = read(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), ErrorCode::kInvalidInput);
    EXPECT_TRUE(r.error().Text().starts_with("cannot read key \"")) << r.error().Text();
  }
}

}  // namespace
}  // namespace qm::config
