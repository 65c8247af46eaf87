/*
 * Checks how ServeBuffer and ServeFile answer GET requests: byte ranges, If-Modified-Since,
 * If-Range, Last-Modified and content types, plus the HTTP date and type helpers they use. One
 * table of cases runs against a 20-byte buffer with a fixed modification time. The disk test
 * writes a file, sets its modification time, then serves it. drain reads each body back the way a
 * sender would, so one check covers in-memory bodies and streamed sources alike.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace qm::http {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The body a response would send, read from its source in small chunks.
std::string drain(Response& response) {
  // A response without a source carries its content in body.
  if (!response.source) return response.body;
  std::string out;
  // Seven does not divide 20, so the whole content comes in reads of 7, 7 and 6 bytes, and the
  // last read is partial before the 0 that ends the loop.
  char buf[7];
  for (;;) {
    auto n = response.source->Read(buf);
    // A failed read fails the test and ends the loop with what was read so far.
    EXPECT_TRUE(n);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  // The size a source reports must match the bytes it yields, for example 5 for bytes=0-4.
  EXPECT_EQ(response.source->Size(), out.size());
  return out;
}

// Only the method and the given headers are set, with the headers added in list order.
Request get(std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = "GET";
  for (auto& [n, v] : headers) r.headers.Add(n, v);
  return r;
}

// Each byte is its own index written as a digit or letter, so bytes 15-19 read "fghij".
const std::string kContent = "0123456789abcdefghij";  // 20 bytes

TEST(StaticFilesTest, AnswersRangesConditionsAndTheWhole) {
  const auto modified = Clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string contentRange;
  };
  // Suffix ranges count back from the end: -3 on 20 bytes is 17-19. Ends past the content are
  // clamped, and a start at or past 20 gives 416. Several ranges, reversed, other-unit or
  // malformed ranges fall back to the whole 200 answer rather than an error.
  const Case cases[] = {
      {"whole", {}, 200, kContent, ""},
      {"first bytes", {{"Range", "bytes=0-4"}}, 206, "01234", "bytes 0-4/20"},
      {"open end", {{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {"suffix longer than content", {{"Range", "bytes=-50"}}, 206, kContent, "bytes 0-19/20"},
      {"end past content", {{"Range", "bytes=18-99"}}, 206, "ij", "bytes 18-19/20"},
      {"start past content", {{"Range", "bytes=20-"}}, 416, "", "bytes */20"},
      {"empty suffix", {{"Range", "bytes=-0"}}, 416, "", "bytes */20"},
      {"several ranges get it all", {{"Range", "bytes=0-1,5-6"}}, 200, kContent, ""},
      {"reversed range ignored", {{"Range", "bytes=5-1"}}, 200, kContent, ""},
      {"other unit ignored", {{"Range", "items=0-1"}}, 200, kContent, ""},
      {"garbage ignored", {{"Range", "bytes=a-b"}}, 200, kContent, ""},
      {"not modified", {{"If-Modified-Since", date}}, 304, "", ""},
      {"modified since an older date", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, kContent, ""},
      {"bad date ignored", {{"If-Modified-Since", "yesterday"}}, 200, kContent, ""},
      {"if-range matches", {{"Range", "bytes=0-1"}, {"If-Range", date}}, 206, "01", "bytes 0-1/20"},
      {"if-range stale", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, kContent, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A modification time is passed, so every answer carries Last-Modified, including 304 and 416.
    Response r = ServeBuffer(get(c.headers), kContent, "text/plain", modified);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(drain(r), c.body);
    EXPECT_EQ(r.headers.Value("Content-Range"), c.contentRange);
    EXPECT_EQ(r.headers.Value("Last-Modified"), date);
    // The type is checked only on answers that carry content.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.headers.Value("Content-Type"), "text/plain");
    }
  }
}

// Without a modification time there is nothing to compare, so the condition is ignored and
// Last-Modified is left out.
TEST(StaticFilesTest, BufferWithoutDateIgnoresIfModifiedSince) {
  Response r = ServeBuffer(get({{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}), kContent, "text/plain");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.headers.Get("Last-Modified"));
  EXPECT_EQ(drain(r), kContent);
}

TEST(StaticFilesTest, ServesFilesFromDisk) {
  // The process id in the name keeps concurrent runs from sharing a directory.
  const fs::path dir = fs::temp_directory_path() / ("qm-static-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "config.YAML";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // times are set.
  std::ofstream(file, std::ios::binary) << kContent;
  const auto mtime = Clock::from_time_t(1600000000);
  const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  // Access and modification time are both set; flags 0 follow a symbolic link.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  auto whole = ServeFile(get(), file);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->status, 200);
  // The extension matches regardless of case, so ".YAML" gets the YAML type.
  EXPECT_EQ(whole->headers.Value("Content-Type"), "text/yaml; charset=utf-8");
  EXPECT_EQ(whole->headers.Value("Last-Modified"), HttpDate(mtime));
  EXPECT_EQ(drain(*whole), kContent);

  // A content type given by the caller replaces the one taken from the extension.
  auto part = ServeFile(get({{"Range", "bytes=10-"}}), file, "application/octet-stream");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->headers.Value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(drain(*part), "abcdefghij");

  // A date equal to the file's modification time counts as not modified.
  auto cached = ServeFile(get({{"If-Modified-Since", HttpDate(mtime)}}), file);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 304);

  // A missing path and a directory both come back as errors, not as responses.
  EXPECT_FALSE(ServeFile(get(), dir / "missing"));
  EXPECT_FALSE(ServeFile(get(), dir)) << "a folder is not a file";
  fs::remove_all(dir);
}

TEST(StaticFilesTest, DatesRoundTripAndTypesFollowTheExtension) {
  const auto t = Clock::from_time_t(784111777);
  EXPECT_EQ(HttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  // Besides the fixed form, the RFC 850 form with a two-digit year and the asctime form with a
  // space-padded day parse to the same time, while trailing text is refused.
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), t);
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
  EXPECT_EQ(ContentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace qm::http
