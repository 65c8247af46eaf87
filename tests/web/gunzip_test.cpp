/*
 * Tests the gunzip helpers. CheckGzip and Gunzip must accept a stream only when it decodes to
 * exactly the recorded length with nothing after it, and must both report the same error text
 * otherwise. GunzipSource must give any byte range of the decompressed file in pieces no larger
 * than the caller's buffer, and must fail rather than end quietly when the stream runs out before
 * the range does. All streams come from GzipOf.
 */
#include "web/gunzip.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "web/gzip.h"

namespace qm::web {
namespace {

// Text of `size` bytes that gzip shrinks but that no few bytes repeat, so a
// misplaced piece shows.
std::string sampleText(size_t size) {
  std::string text;
  // Every line carries its own number, so any piece read from the wrong place differs from the
  // expected text.
  for (int line = 0; text.size() < size; ++line) text += "line " + std::to_string(line) + ": quillmarsh\n";
  text.resize(size);
  return text;
}

TEST(Gunzip, TakesOnlyASoundStreamOfTheExpectedLength) {
  const std::string text = sampleText(100'000);
  const std::string stream = GzipOf(text);
  std::string flipped = stream;
  // The middle byte lies in the deflate data; the error depends on which bit breaks what, so the
  // end of the test checks only that it fails.
  flipped[stream.size() / 2] ^= 0x20;
  std::string badChecksum = stream;
  // size - 6 falls in the third of the four CRC bytes, which start at size - 8.
  badChecksum[stream.size() - 6] ^= 0x01;  // the trailer: CRC-32, then length
  struct Case {
    const char* name;
    std::string stream;
    uint64_t size;
    std::string error;  // empty: sound
  };
  // Recording 99999 fails as soon as the output passes that length, recording 100001 reports the
  // real count, plain text fails the header check, and empty input ends early like a cut header.
  const Case cases[] = {
      {"sound", stream, text.size(), ""},
      {"empty file", GzipOf(""), 0, ""},
      {"longer than recorded", stream, text.size() - 1, "gzip stream longer than 99999 bytes"},
      {"shorter than recorded", stream, text.size() + 1, "gzip stream gives 100000 bytes, not 100001"},
      {"cut short", stream.substr(0, stream.size() - 10), text.size(), "gzip stream ends early"},
      {"cut in the header", stream.substr(0, 5), text.size(), "gzip stream ends early"},
      {"bytes after the end", stream + "x", text.size(), "gzip stream followed by other bytes"},
      {"wrong checksum", badChecksum, text.size(), "damaged gzip stream: incorrect data check"},
      {"not gzip", text, text.size(), "damaged gzip stream: incorrect header check"},
      {"empty", "", 0, "gzip stream ends early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = CheckGzip(c.stream, c.size);
    auto whole = Gunzip(c.stream, c.size);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error().Text();
      ASSERT_TRUE(whole) << whole.error().Text();
      // For the empty file the expected output is empty rather than text.
      EXPECT_EQ(*whole, c.size == 0 ? "" : text);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().Text(), c.error);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().Text(), c.error);
  }
  // Damage inside the deflate data fails somehow, whatever the byte.
  EXPECT_FALSE(CheckGzip(flipped, text.size()));
}

TEST(GunzipSource, GivesAnyRangeOfTheFileInPieces) {
  const std::string text = sampleText(200'000);
  const std::string stream = GzipOf(text);
  struct Case {
    uint64_t first;
    uint64_t length;
  };
  // The ranges cover the whole file, a one-byte offset, a small middle piece, one straddling 65
  // 536 (65 535 + 65 537 ends at 131 072), the last byte and the first.
  const Case ranges[] = {{0, text.size()}, {1, text.size() - 1}, {70'000, 10}, {65'535, 65'537},
                         {text.size() - 1, 1}, {0, 1}};
  // Each range is read with two buffer sizes; a Read may return less than the buffer but never
  // more, and 0 marks the end.
  for (size_t chunk : {size_t{1000}, size_t{64 * 1024}}) {
    for (const Case& c : ranges) {
      SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.length) + " by " + std::to_string(chunk));
      auto source = GunzipSource(stream, c.first, c.length);
      ASSERT_TRUE(source) << source.error().Text();
      // Size gives the range length before anything is read.
      EXPECT_EQ((*source)->Size(), c.length);
      std::string body;
      std::string piece(chunk, '\0');
      for (;;) {
        auto read = (*source)->Read(piece);
        ASSERT_TRUE(read) << read.error().Text();
        if (*read == 0) break;
        ASSERT_LE(*read, chunk);
        body.append(piece, 0, *read);
      }
      EXPECT_EQ(body, text.substr(c.first, c.length));
    }
  }
}

TEST(GunzipSource, AStreamEndingBeforeTheRangeFails) {
  const std::string stream = GzipOf("short");
  // "short" is five bytes, so a range starting at 10, or six bytes from 0, both reach past its
  // end; GunzipSource is still built and only reading fails.
  for (const auto& [first, length] : {std::pair<uint64_t, uint64_t>{10, 1}, {0, 6}}) {
    auto source = GunzipSource(stream, first, length);
    ASSERT_TRUE(source);
    std::array<char, 64> piece;
    auto read = (*source)->Read(piece);
    while (read && *read > 0) read = (*source)->Read(piece);
    EXPECT_FALSE(read) << "a body shorter than announced must fail, not end";
  }
}

}  // namespace
}  // namespace qm::web
