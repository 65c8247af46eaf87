#include "subscriptions/provider_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace qm::subscriptions {
namespace {

constexpr char kTwoLinksBase64[] = "dmxlc3M6Ly91QGg6MSNvbmUKdHJvamFuOi8vcEBoOjIjdHdvCg==";
constexpr char kProviderYaml[] = "# kept as sent\nproxies:\n  - {name: a, type: ss, server: h, port: 1}\n";

TEST(MakeProviderDocument, ConvertsLinksAndKeepsProviderYaml) {
  struct Case {
    const char* what;
    std::string body;
    int64_t count;
  };
  const Case cases[] = {
      {"Base64 link list", kTwoLinksBase64, 2},
      {"plain link list", "vless://u@h:1#one\r\ntrojan://p@h:2#two\r\n", 2},
      {"provider YAML", kProviderYaml, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto document = MakeProviderDocument(c.body);
    ASSERT_TRUE(document) << document.error().Text();
    EXPECT_EQ(document->proxyCount, c.count);
    EXPECT_TRUE(document->text.starts_with(c.count == 1 ? "# kept" : "proxies:\n")) << document->text;
  }
  auto converted = MakeProviderDocument(kTwoLinksBase64);
  ASSERT_TRUE(converted);
  EXPECT_NE(converted->text.find("name: one"), std::string::npos) << converted->text;
  EXPECT_NE(converted->text.find("type: trojan"), std::string::npos) << converted->text;
  EXPECT_EQ(MakeProviderDocument(kProviderYaml)->text, kProviderYaml);
}

TEST(MakeProviderDocument, RefusesBodiesWithoutProxies) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"empty body", "", "subscription holds no proxies"},
      {"blank lines", "\n \r\n", "subscription holds no proxies"},
      {"provider YAML without entries", "proxies: []\n", "provider document holds no proxies"},
      {"provider YAML with a null list", "proxies:\n", "provider document holds no proxies"},
      {"an HTML error page", "<html><body>Service unavailable</body></html>", "failed to parse any links: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto document = MakeProviderDocument(c.body);
    ASSERT_FALSE(document);
    EXPECT_TRUE(document.error().Text().starts_with(c.error)) << document.error().Text();
  }
}

class ProviderFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ / name; }
  static timespec mtimeOf(const std::string& file) {
    struct stat st{};
    ::stat(file.c_str(), &st);
    return st.st_mtim;
  }
  testing::TempDir dir_;
};

TEST_F(ProviderFileTest, WritesOnlyWhenTheContentChanged) {
  const std::string file = path("p.yaml");
  auto first = WriteIfChanged(file, "proxies: [a]\n");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(*first);
  // An old time, so that a rewrite would show even within one clock tick.
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);

  auto same = WriteIfChanged(file, "proxies: [a]\n");
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_FALSE(*same);
  EXPECT_EQ(mtimeOf(file).tv_sec, 1000);

  auto changed = WriteIfChanged(file, "proxies: [b]\n");
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_TRUE(*changed);
  EXPECT_NE(mtimeOf(file).tv_sec, 1000);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "proxies: [b]\n");
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(ProviderFileTest, FindsTheCoreNameOfAProviderFile) {
  const std::string work = dir_.path().string();
  const std::string core = path("config.yaml");
  std::ofstream(core) << "proxy-providers:\n"
                         "  other:\n    type: file\n    path: ./proxy_providers/other.yaml\n"
                         "  home:\n    type: file\n    path: ./proxy_providers/home.yaml\n"
                         "  abs:\n    type: file\n    path: " << work << "/proxy_providers/abs.yaml\n";
  EXPECT_EQ(ProviderNameFor(core, work, ProviderPath(work, "home.yaml")), "home");
  EXPECT_EQ(ProviderNameFor(core, work, ProviderPath(work, "abs.yaml")), "abs");
  EXPECT_EQ(ProviderNameFor(core, work, ProviderPath(work, "unnamed.yaml")), std::nullopt);
  EXPECT_EQ(ProviderNameFor(path("missing.yaml"), work, ProviderPath(work, "home.yaml")), std::nullopt);
}

TEST(Validate, ChecksNameAddressFileAndInterval) {
  struct Case {
    config::SubscriptionConfig subscription;
    std::string error;  // empty: valid
  };
  const config::SubscriptionConfig good{"home-1_a.b", "https://sub.example/x", "home.yaml", 15, true};
  auto with = [&](auto change) {
    config::SubscriptionConfig s = good;
    change(s);
    return s;
  };
  const Case cases[] = {
      {good, ""},
      {with([](auto& s) { s.URL = "http://127.0.0.1:8/s"; }), ""},
      {with([](auto& s) { s.ProviderFile = "sub/home.yml"; }), ""},
      {with([](auto& s) { s.Name = ""; }), "invalid subscription name"},
      {with([](auto& s) { s.Name = ".hidden"; }), "invalid subscription name"},
      {with([](auto& s) { s.Name = "a/b"; }), "invalid subscription name"},
      {with([](auto& s) { s.Name = "a b"; }), "invalid subscription name"},
      {with([](auto& s) { s.Name = std::string(65, 'a'); }), "invalid subscription name"},
      {with([](auto& s) { s.URL = "ftp://sub.example/x"; }), "invalid URL"},
      {with([](auto& s) { s.URL = "file:///etc/shadow"; }), "invalid URL"},
      {with([](auto& s) { s.URL = " https://sub.example/x"; }), "invalid URL"},
      {with([](auto& s) { s.ProviderFile = "home.json"; }), "only yaml files are allowed"},
      {with([](auto& s) { s.ProviderFile = ""; }), "only yaml files are allowed"},
      {with([](auto& s) { s.ProviderFile = "../configs/config.yaml"; }), "invalid filename"},
      {with([](auto& s) { s.ProviderFile = "..a.yaml"; }), "invalid filename"},
      {with([](auto& s) { s.ProviderFile = "x\r\nSet-Cookie: a=b.yaml"; }), "invalid filename"},
      {with([](auto& s) { s.ProviderFile = std::string(256, 'n') + "/a.yaml"; }), "invalid filename"},
      {with([](auto& s) { s.URL = "https://s.example/\r\nHost: evil"; }),
       "invalid URL: must be an http:// or https:// address"},
      {with([](auto& s) { s.Interval = 14; }), "interval must be between 15 and 43200 minutes"},
      {with([](auto& s) { s.Interval = 43201; }), "interval must be between 15 and 43200 minutes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subscription.Name + " " + c.subscription.URL + " " + c.subscription.ProviderFile);
    auto valid = Validate(c.subscription);
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << valid.error().Text();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_TRUE(valid.error().Text().starts_with(c.error)) << valid.error().Text();
      EXPECT_TRUE(valid.error().Is(ErrorCode::kInvalidInput));
    }
  }
}

}  // namespace
}  // namespace qm::subscriptions
