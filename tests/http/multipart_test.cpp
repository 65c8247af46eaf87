/*
 * Tests MultipartReader, which parses a multipart/form-data body passed in arbitrary chunks
 * through Write and ended by Finish. Fields are kept in memory, and file parts are written to
 * TempFile objects in the folder set in MultipartOptions. The fixture gives each test process its
 * own folder and counts its entries. Several tests use that count to check that temporary files go
 * away with the reader or after a failed body. body() builds a two-part body with a preamble, a
 * padded boundary and an epilogue around the given file content.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace qm::http {
namespace {

namespace fs = std::filesystem;

constexpr char kType[] = "multipart/form-data; boundary=XyZ";

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at once out of each other's folders.
    dir_ = fs::temp_directory_path() / ("qm-multipart-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<MultipartReader> reader(MultipartOptions options = {}) {
    options.tempDir = dir_;
    auto made = MultipartReader::Create(kType, options);
    EXPECT_TRUE(made) << made.error().Text();
    return std::move(*made);
  }
  // Feeds the body in pieces of `step` bytes, then finishes.
  static Result<> feed(MultipartReader& r, std::string_view body, size_t step) {
    // Stops at the first failing Write, so Finish is not called. substr clamps the last piece to
    // what is left.
    for (size_t i = 0; i < body.size(); i += step) {
      if (auto w = r.Write(body.substr(i, step)); !w) return w;
    }
    return r.Finish();
  }
  size_t filesInDir() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

std::string body(std::string_view fileContent) {
  std::string b = "preamble\r\n--XyZ\r\n";
  b += "Content-Disposition: form-data; name=\"note\"\r\n\r\nhello world\r\n";
  b += "--XyZ  \r\n";  // padding after a boundary is allowed
  b += "Content-Disposition: form-data; name=\"file\"; filename=\"conf ig.yaml\"\r\n";
  b += "Content-Type: application/x-yaml\r\n\r\n";
  b += fileContent;
  b += "\r\n--XyZ--\r\nepilogue";
  return b;
}

// Only CRLF followed by "--XyZ" ends a part, so the "--Xy" line and the quoted "--XyZ" stay data.
// With a step of 1 every boundary is split across writes.
TEST_F(MultipartTest, ReadsFieldsAndFilesWhateverTheChunking) {
  // Content that looks like a boundary but is not one, and CRLFs inside.
  const std::string content = "a: 1\r\n--Xy\r\nb: \"--XyZ\"\r\n\r\n\r\n-";
  for (size_t step : {1, 2, 3, 7, 16, 4096}) {
    SCOPED_TRACE(step);
    // A new reader for each step; the last one is destroyed at the end of its pass, which the
    // count after the loop depends on.
    auto r = reader();
    auto fed = feed(*r, body(content), step);
    ASSERT_TRUE(fed) << fed.error().Text();
    EXPECT_EQ(r->Field("note"), "hello world");
    EXPECT_EQ(r->Field("missing"), std::nullopt);
    auto* file = r->File("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->fileName, "conf ig.yaml");
    EXPECT_EQ(file->contentType, "application/x-yaml");
    EXPECT_EQ(file->file->size(), content.size());
    EXPECT_EQ(readAll(file->file->path()), content);
    struct stat st {};
    ASSERT_EQ(::stat(file->file->path().c_str(), &st), 0);
    // File parts are created with mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(filesInDir(), 0u) << "temporary files go with the reader";
}

TEST_F(MultipartTest, CommitMovesTheFileIntoPlace) {
  auto r = reader();
  ASSERT_TRUE(feed(*r, body("payload"), 5));
  const fs::path target = dir_ / "final.yaml";
  // The committed file is moved out of the reader's hands, so destroying the reader leaves it as
  // the one entry in the folder.
  auto committed = r->File("file")->file->CommitTo(target);
  ASSERT_TRUE(committed) << committed.error().Text();
  EXPECT_EQ(readAll(target), "payload");
  r.reset();
  EXPECT_EQ(filesInDir(), 1u);
}

// 3 MiB plus 17 bytes of random data, fed in 64 KiB pieces, must come back byte for byte.
TEST_F(MultipartTest, LargeFileGoesToDiskInPieces) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (auto& c : content) c = static_cast<char>(random());
  auto r = reader();
  ASSERT_TRUE(feed(*r, body(content), 65536));
  EXPECT_EQ(readAll(r->File("file")->file->path()), content);
}

// Every failure leaves no file part and no file in the folder. A 9000-byte header and a 70000-byte
// field exceed their limits, while a 100000-byte file part fails only because the body is cut off.
TEST_F(MultipartTest, RefusesMalformedBodiesAndRemovesWhatItWrote) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const std::string fileHead = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n";
  const Case cases[] = {
      {"no closing boundary", fileHead + "data", "unexpected end of multipart body"},
      {"empty body", "", "unexpected end of multipart body"},
      {"no boundary at all", "just text", "unexpected end of multipart body"},
      {"garbage after boundary", "--XyZ garbage\r\n", "malformed multipart body"},
      {"header without colon", "--XyZ\r\nnonsense\r\n\r\nx\r\n--XyZ--", "malformed multipart body"},
      {"no disposition", "--XyZ\r\nContent-Type: a\r\n\r\nx\r\n--XyZ--", "malformed multipart body"},
      {"not form-data", "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--XyZ--",
       "malformed multipart body"},
      {"no name", "--XyZ\r\nContent-Disposition: form-data\r\n\r\nx\r\n--XyZ--", "malformed multipart body"},
      {"unclosed quote", "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--XyZ--",
       "malformed multipart body"},
      {"header too large", "--XyZ\r\nX: " + std::string(9000, 'a'), "multipart part header too large"},
      {"field too large",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(70000, 'a') + "\r\n--XyZ--",
       "multipart form field too large"},
      {"file then truncated", fileHead + std::string(100000, 'x') + "\r\n--Xy", "unexpected end of multipart body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reader();
    auto fed = feed(*r, c.body, 1000);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().Text(), c.error);
    EXPECT_EQ(r->File("f"), nullptr);
    EXPECT_EQ(filesInDir(), 0u) << "nothing is left behind by a failed body";
  }
}

// Forty parts exceed the limit on parts, and the files already written are removed.
TEST_F(MultipartTest, BoundsTheNumberOfParts) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nx\r\n";
  many += "--XyZ--";
  auto r = reader();
  auto fed = feed(*r, many, 4096);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().Text(), "too many multipart parts");
  EXPECT_EQ(filesInDir(), 0u);
}

TEST_F(MultipartTest, RefusesOtherContentTypes) {
  // Create needs multipart/form-data with a non-empty boundary. The case of the type is ignored,
  // other parameters are allowed, and a quoted boundary may hold a space.
  for (const char* type : {"application/json", "multipart/form-data", "multipart/form-data; boundary=",
                           "multipart/mixed; boundary=a", ""}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(MultipartReader::Create(type));
  }
  EXPECT_TRUE(MultipartReader::Create("Multipart/Form-Data; charset=utf-8; boundary=\"a b\""));
}

TEST_F(MultipartTest, TempFileIsRemovedWhenItCannotBeCreatedOrCommitted) {
  // Creating a TempFile in a missing folder fails, and a failed commit removes the file it had
  // written.
  EXPECT_FALSE(TempFile::Create(dir_ / "missing"));
  auto file = TempFile::Create(dir_);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write(std::string_view("abc")));
  EXPECT_FALSE((*file)->CommitTo(dir_ / "missing" / "x"));
  EXPECT_EQ(filesInDir(), 0u);
}

}  // namespace
}  // namespace qm::http
