#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
  // The server's own configuration file, in the same folder, stays out.
  EXPECT_EQ(names, (std::vector<std::string>{"configs/config.yaml", "rule_providers/r.yaml"}));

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

// Of uploads racing for one new name exactly one lands.
TEST_F(FormApi, ParallelUploadsOfOneNameLandOnce) {
  constexpr int kRequests = 8;
  std::vector<std::string> answers(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] {
      auto r = Post("/api/v1/mihomo/proxy-providers/upload", formBody("file", "race.yaml", fmt::format("n: {}\n", i)));
      answers[i] = r ? std::to_string(r->status) + " " + r->body : "no answer";
    });
  for (auto& t : threads) t.join();
  const std::string won = R"(200 {"filename":"race.yaml","message":"File uploaded successfully"})";
  const std::string lost = R"(400 {"error":"file already exists"})";
  EXPECT_EQ(std::count(answers.begin(), answers.end(), won), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), lost), kRequests - 1);
}

// Uploads are held to the limits the settings give, whole or announced.
TEST_F(FormApi, UploadsPastTheirLimitAreRefused) {
  store_->Modify([](config::Config& c) { c.Files = {1, 1}; });
  const std::string big = formBody("file", "big.yaml", std::string((1 << 20) + 1, 'x'));
  check(Post("/api/v1/mihomo/rule-providers/upload", big), 413, R"({"error":"upload too large"})");
  EXPECT_FALSE(fs::exists(work("rule_providers/big.yaml")));
  check(Post("/api/v1/backup/restore", formBody("backup", "b.tar.gz", std::string(2 << 20, 'x'))), 413,
        R"({"error":"upload too large"})");
  // A small archive that would write more than the limit.
  check(Post("/api/v1/backup/restore",
             formBody("backup", "b.tar.gz", MakeTarGz({{"zeros.bin", std::string(2 << 20, '\0')}}))),
        400, R"({"error":"archive refused: the archive writes more than 1 MiB"})");
  EXPECT_FALSE(fs::exists(work("zeros.bin")));
}

// An archive cannot take over the server: its own files stay as they are.
TEST_F(FormApi, RestoreLeavesTheServersOwnFilesAlone) {
  const std::string appYaml = ReadFile(work("app.yaml")).value_or("");
  std::ofstream(work("setup-code")) << "ours";
  std::ofstream(work(".last-good-config.yaml")) << "ours";
  std::vector<TarEntry> hostile;
  for (const char* own : {"app.yaml", "setup-code", "subscriptions-state.json", "mihomo.pid", "mihomo.pid.identity",
                          ".last-good-config.yaml"})
    hostile.emplace_back(own, "server:\n  port: \"1\"\n");
  hostile.emplace_back("rule_providers/new.yaml", "payload: []\n");
  check(Post("/api/v1/backup/restore", formBody("backup", "b.tar.gz", MakeTarGz(hostile))), 200,
        R"({"message":"Backup restored successfully","success":true})");
  EXPECT_EQ(ReadFile(work("app.yaml")).value_or(""), appYaml);
  EXPECT_EQ(ReadFile(work("setup-code")).value(), "ours");
  EXPECT_EQ(ReadFile(work(".last-good-config.yaml")).value(), "ours");
  for (const char* absent : {"subscriptions-state.json", "mihomo.pid", "mihomo.pid.identity"})
    EXPECT_FALSE(fs::exists(work(absent))) << absent;
  EXPECT_EQ(ReadFile(work("rule_providers/new.yaml")).value(), "payload: []\n");
}

// The core tests a restored configuration where it is staged; refused, the
// whole restore changes nothing.
TEST_F(FormApi, ARestoredConfigurationTheCoreRefusesChangesNothing) {
  const std::string before = ReadFile(work("configs/config.yaml")).value();
  const std::string archive =
      MakeTarGz({{"rule_providers/new.yaml", "payload: []\n"}, {"configs/config.yaml", "mixed-port: 7890\ninvalid: true\n"}});
  check(Post("/api/v1/backup/restore", formBody("backup", "b.tar.gz", archive)), 400,
        R"({"error":"restored configuration refused: configuration test failed: invalid config: key 'invalid' is not allowed"})");
  EXPECT_EQ(ReadFile(work("configs/config.yaml")).value(), before);
  EXPECT_FALSE(fs::exists(work("rule_providers/new.yaml")));
  EXPECT_FALSE(fs::exists(work(".quillmarsh-restore")));
}

}  // namespace
}  // namespace qm::testing
