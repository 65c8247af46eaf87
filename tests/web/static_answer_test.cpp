// Files stored gzip-compressed, asked for through the server: a client that
// takes gzip gets the stored stream, any other the file decompressed, with
// the status, headers and body it always got.
#include "web/static_answer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/server.h"
#include "support/http_client.h"
#include "web/api_docs.h"
#include "web/dashboard.h"
#include "web/file_tree.h"
#include "web/gunzip.h"
#include "web/gzip.h"

namespace qm::web {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Used both as index.html and as the page AddDashboard serves for unmatched requests, HEAD among
// them.
constexpr char kPage[] = "<!doctype html><title>Quillmarsh Dashboard</title>";
constexpr char kScriptType[] = "text/javascript; charset=utf-8";

// Longer than the server's 64 KiB chunk, so bodies go out in several.
std::string sampleScript() {
  std::string text;
  // The loop stops at the first line that passes 150 000 bytes, so the exact size is not fixed;
  // kSize records it.
  for (int line = 0; text.size() < 150'000; ++line) text += "console.log('line " + std::to_string(line) + "');\n";
  return text;
}
// These are built in order of definition within this file, so kScriptGzip and kSize can use
// kScript.
const std::string kScript = sampleScript();
const std::string kScriptGzip = GzipOf(kScript);
// doc.json is stored compressed too, so the docs route decompresses on the same path as the
// dashboard.
const std::string kDocument = R"({"swagger":"2.0","paths":{}})" + std::string(2000, ' ');
const std::string kDocumentGzip = GzipOf(kDocument);
const std::string kSize = std::to_string(kScript.size());

// The script sits at index 1 with its plain length; the case loop picks it by that index.
const EmbeddedFile kDashboardFiles[] = {
    {"index.html", kPage, {}},
    {"assets/app.js", kScriptGzip, kScript.size()},
};
const EmbeddedFile kDocFiles[] = {
    {"doc.json", kDocumentGzip, kDocument.size()},
};

// The router as the entry builds it, behind a server on a loopback port.
class CompressedFilesTest : public ::testing::Test {
 protected:
  // Docs routes go in first, then the dashboard. Port 0 lets the system choose a free loopback
  // port, which Port reads back, and errors the server reports while running become test failures.
  void Serve(std::span<const EmbeddedFile> dashboardFiles) {
    AddApiDocs(router_, FileTree(kDocFiles));
    AddDashboard(router_, FileTree(dashboardFiles), kPage);
    server_ = std::make_unique<http::Server>(router_);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    server_->Start([](const Error& error) { ADD_FAILURE() << error.Text(); });
  }
  std::optional<qm::testing::HttpResponse> Fetch(const std::string& method, const std::string& path,
                                                 const Fields& headers) {
    return qm::testing::Fetch(server_->Port(), method, path, headers);
  }

  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(CompressedFilesTest, AnswersAsTheFileItselfWould) {
  Serve(kDashboardFiles);
  struct Answer {
    int status;
    std::string type;
    std::string encoding;  // Content-Encoding, "" for none
    std::string vary;
    std::string contentRange;
    std::string body;  // once decoded
  };
  const std::string vary = "Accept-Encoding";
  const std::string end = std::to_string(kScript.size() - 1);
  // A whole answer carries Vary and a ranged one does not; 100-70099 is inclusive, 70 000 bytes,
  // which matches substr(100, 70'000).
  const Answer zipped{200, kScriptType, "gzip", vary, "", kScript};
  const Answer whole{200, kScriptType, "", vary, "", kScript};
  const Answer middle{206, kScriptType, "", "", "bytes 100-70099/" + kSize, kScript.substr(100, 70'000)};
  const Answer tail{206, kScriptType, "", "", "bytes " + std::to_string(kScript.size() - 10) + "-" + end + "/" + kSize,
                    kScript.substr(kScript.size() - 10)};
  // A start equal to the size overlaps nothing, so the answer is a plain-text 416 giving the
  // total.
  const Answer outside{416, "text/plain; charset=utf-8", "", "", "bytes */" + kSize,
                       "invalid range: failed to overlap"};
  // Files have GET routes only: HEAD gets what any request no route takes
  // gets, the page.
  const Answer pageHead{200, "text/html; charset=utf-8", "", "", "", kPage};
  const Answer document{200, http::kJsonContentType, "", vary, "", kDocument};
  const Answer documentZipped{200, http::kJsonContentType, "gzip", vary, "", kDocument};
  const Answer documentStart{206, http::kJsonContentType, "", "", "bytes 0-9/" + std::to_string(kDocument.size()),
                             kDocument.substr(0, 10)};
  struct Case {
    const char* method;
    const char* path;
    Fields headers;
    const Answer& answer;
    bool decompresses;  // so made on the worker pool, never on an I/O thread
  };
  const char* js = "/assets/app.js";
  const char* doc = "/docs/doc.json";
  // Only an unranged answer sent to a client that takes gzip, or a 416, needs no decoding; every
  // range is decoded, even when gzip is accepted.
  const Case cases[] = {
      {"GET", js, {{"Accept-Encoding", "gzip, deflate, br"}}, zipped, false},
      {"GET", js, {}, whole, true},
      {"GET", js, {{"Accept-Encoding", "gzip;q=0, deflate"}}, whole, true},
      {"GET", js, {{"Accept-Encoding", "identity"}}, whole, true},
      {"GET", js, {{"Range", "bytes=100-70099"}}, middle, true},
      // A range is cut from the file, never from the stored stream.
      {"GET", js, {{"Range", "bytes=100-70099"}, {"Accept-Encoding", "gzip"}}, middle, true},
      {"GET", js, {{"Range", "bytes=-10"}}, tail, true},
      {"GET", js, {{"Range", "bytes=" + kSize + "-"}, {"Accept-Encoding", "gzip"}}, outside, false},
      {"GET", js, {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}}, whole, true},
      // No validators: If-None-Match never makes a 304.
      {"GET", js, {{"If-None-Match", "*"}}, whole, true},
      {"GET", js, {{"If-None-Match", "*"}, {"Accept-Encoding", "gzip"}}, zipped, false},
      {"HEAD", js, {}, pageHead, false},
      {"HEAD", js, {{"Accept-Encoding", "gzip"}}, pageHead, false},
      // The document keeps its JSON type, decompressed or not.
      {"GET", doc, {}, document, true},
      {"GET", doc, {{"Accept-Encoding", "gzip"}}, documentZipped, false},
      {"GET", doc, {{"Range", "bytes=0-9"}}, documentStart, true},
  };
  for (const Case& c : cases) {
    std::string trace = std::string(c.method) + " " + c.path;
    for (const auto& [name, value] : c.headers) trace += ", " + name + ": " + value;
    SCOPED_TRACE(trace);
    auto answer = Fetch(c.method, c.path, c.headers);
    ASSERT_TRUE(answer);
    const Answer& want = c.answer;
    EXPECT_EQ(answer->status, want.status);
    EXPECT_EQ(answer->Header("Content-Type").value_or(""), want.type);
    EXPECT_EQ(answer->Header("Content-Encoding").value_or(""), want.encoding);
    EXPECT_EQ(answer->Header("Vary").value_or(""), want.vary);
    EXPECT_EQ(answer->Header("Content-Range").value_or(""), want.contentRange);
    // No Transfer-Encoding means the body goes out with a Content-Length even when it spans
    // several chunks.
    for (const char* header : {"ETag", "Last-Modified", "Cache-Control", "Transfer-Encoding"})
      EXPECT_FALSE(answer->Has(header)) << header;
    // HEAD still reports the page's length but sends no body.
    if (std::string_view(c.method) == "HEAD") {
      EXPECT_EQ(answer->Header("Content-Length"), std::to_string(want.body.size()));
      continue;
    }
    EXPECT_EQ(answer->Header("Content-Length"), std::to_string(answer->body.size()));
    // The stored file is picked so a gzip answer can be compared with the raw stream.
    const EmbeddedFile& file = c.path == std::string_view(js) ? kDashboardFiles[1] : kDocFiles[0];
    if (want.encoding == "gzip") {
      EXPECT_EQ(answer->body, file.data) << "the stored stream as it is";
      EXPECT_EQ(Gunzip(answer->body, want.body.size()).value_or(""), want.body);
    } else {
      EXPECT_EQ(answer->body, want.body);
    }

    http::Request request;
    request.method = c.method;
    for (const auto& [name, value] : c.headers) request.headers.Add(name, value);
    // Asked to answer on an I/O thread, FileAnswer gives a value only when no decompression is
    // needed and returns empty for every case that decompresses.
    EXPECT_EQ(FileAnswer(request, file, Place::kIoThread).has_value(), !c.decompresses);
  }
}

// A flipped bit, a stream missing its last 100 bytes and a recorded length one short of the real
// one must each give 500 with an empty body, never part of the file.
TEST_F(CompressedFilesTest, ADamagedStreamAnswers500NotACutAnswer) {
  std::string flipped = kScriptGzip;
  flipped[flipped.size() / 2] ^= 0x20;
  const std::string cut = kScriptGzip.substr(0, kScriptGzip.size() - 100);
  const EmbeddedFile files[] = {
      {"index.html", kPage, {}},
      {"assets/flipped.js", flipped, kScript.size()},
      {"assets/cut.js", cut, kScript.size()},
      {"assets/long.js", kScriptGzip, kScript.size() - 1},
  };
  Serve(files);
  for (const char* path : {"/assets/flipped.js", "/assets/cut.js", "/assets/long.js"}) {
    // Each file fails both whole and for a range covering only its first ten bytes.
    for (const Fields& headers : {Fields{}, Fields{{"Range", "bytes=0-9"}}}) {
      SCOPED_TRACE(std::string(path) + (headers.empty() ? "" : " range"));
      auto answer = Fetch("GET", path, headers);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 500);
      EXPECT_EQ(answer->body, "");
    }
  }
}

}  // namespace
}  // namespace qm::web
