#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/api_fixture.h"
#include "common/fs.h"
#include "files/archive_helpers.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kBoundary[] = "qmboundary7MA4YWxk";

// A multipart/form-data body with one file part.
std::string formBody(const std::string& field, const std::string& filename, const std::string& data) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
}

class FormApi : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    token_ = SignIn();
  }
  std::optional<HttpResponse> Post(const std::string& target, const std::string& body,
                                   std::string contentType = std::string("multipart/form-data; boundary=") + kBoundary) {
    return Fetch(port_, "POST", target, {{"Authorization", "Bearer " + token_}, {"Content-Type", contentType}}, body);
  }
  std::string work(const std::string& name) const { return dir_ / name; }
  std::string token_;
};

void check(const std::optional<HttpResponse>& r, int status, const std::string& body) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, status);
  EXPECT_EQ(r->body, body);
}

TEST_F(FormApi, UploadStoresThePartUnderItsLastPathElement) {
  check(Post("/api/v1/mihomo/proxy-providers/upload", formBody("file", "x/../../up.yaml", "a: 1\n")), 200,
        R"({"filename":"up.yaml","message":"File uploaded successfully"})");
  EXPECT_EQ(ReadFile(work("proxy_providers/up.yaml")).value(), "a: 1\n");
  EXPECT_EQ(fs::status(work("proxy_providers/up.yaml")).permissions(), fs::perms(0644));

  struct Case {
    std::string body, contentType;
    int status;
    std::string answer;
  };
  const std::string form = std::string("multipart/form-data; boundary=") + kBoundary;
  const Case cases[] = {
      {formBody("file", "up.yaml", "b"), form, 400, R"({"error":"file already exists"})"},
      {formBody("file", "up.json", "b"), form, 400, R"({"error":"only yaml files are allowed"})"},
      {formBody("file", "..a.yaml", "b"), form, 400, R"({"error":"invalid filename"})"},
      {formBody("other", "a.yaml", "b"), form, 400,
       R"({"error":"no file uploaded: the form has no file part named \"file\""})"},
      {"{}", "application/json", 400, R"({"error":"no file uploaded: request is not multipart/form-data"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    check(Post("/api/v1/mihomo/proxy-providers/upload", c.body, c.contentType), c.status, c.answer);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(work("proxy_providers"))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"up.yaml"});
}

TEST_F(FormApi, BackupDownloadsTheWorkingDirectory) {
  std::ofstream(work("rule_providers/r.yaml")) << "r";
  auto r = Fetch(port_, "POST", "/api/v1/backup/create", {{"Authorization", "Bearer " + token_}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->Header("Content-Type"), "application/gzip");
  EXPECT_EQ(r->Header("Content-Description"), "File Transfer");
  EXPECT_EQ(r->Header("Content-Transfer-Encoding"), "binary");
  const std::string disposition = r->Header("Content-Disposition").value_or("");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=quillmarsh-backup-")) << disposition;
  EXPECT_EQ(disposition.size(), std::string("attachment; filename=quillmarsh-backup-YYYYMMDD-HHMMSS.tar.gz").size());
  const std::string saved = work("../download.tar.gz");
  std::ofstream(saved, std::ios::binary) << r->body;
  std::vector<std::string> names;
  for (const auto& e : ReadTarGz(saved)) names.push_back(e.name);
  fs::remove(saved);
  EXPECT_EQ(names, (std::vector<std::string>{"app.yaml", "configs/config.yaml", "rule_providers/r.yaml"}));

  // Put it back into an emptied working directory.
  const std::string archive = r->body;
  fs::remove_all(work("configs"));
  fs::remove_all(work("rule_providers"));
  check(Post("/api/v1/backup/restore", formBody("backup", "b.tar.gz", archive)), 200,
        R"({"message":"Backup restored successfully","success":true})");
  EXPECT_EQ(ReadFile(work("rule_providers/r.yaml")).value(), "r");
  EXPECT_TRUE(fs::exists(work("configs/config.yaml")));

  store_->Modify([this](config::Config& c) { c.Mihomo.WorkingDir = work("missing"); });
  auto missing = Fetch(port_, "POST", "/api/v1/backup/create", {{"Authorization", "Bearer " + token_}});
  ASSERT_TRUE(missing);
  check(missing, 500,
        R"({"error":"failed to create backup: lstat )" + work("missing") + R"(: No such file or directory"})");
}

TEST_F(FormApi, RestoreAnswersEveryFailureWithItsText) {
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"no part", formBody("file", "b.tar.gz", "x"), 400, R"({"error":"no backup file provided"})"},
      {"not gzip", formBody("backup", "b.tar.gz", "plain text"), 400, R"({"error":"invalid gzip file"})"},
      {"empty", formBody("backup", "b.tar.gz", ""), 400, R"({"error":"invalid gzip file"})"},
      {"gzip not tar", formBody("backup", "b.tar.gz", Gzip(std::string(3000, 'x'))), 500,
       R"({"error":"failed to read tar file"})"},
      {"traversal skipped", formBody("backup", "b.tar.gz", MakeTarGz({{"../out.yaml", "x"}, {"configs/in.yaml", "i"}})),
       200, R"({"message":"Backup restored successfully","success":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(Post("/api/v1/backup/restore", c.body), c.status, c.answer);
  }
  EXPECT_FALSE(fs::exists(work("../out.yaml")));
  EXPECT_EQ(ReadFile(work("configs/in.yaml")).value(), "i");
}

}  // namespace
}  // namespace qm::testing
