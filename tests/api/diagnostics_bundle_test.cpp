#include <gtest/gtest.h>

#include <fstream>

#include "api/diagnostics_bundle.h"
#include "support/temp_dir.h"

namespace qm::api {
namespace {

TEST(MaskYamlSecrets, MasksSecretKeysAtAnyDepth) {
  struct Case {
    std::string yaml;
    std::string secret;  // must be gone
    std::string kept;    // must stay
  };
  const Case cases[] = {
      {"secret: abcd1234\nport: 7890\n", "abcd1234", "7890"},
      {"mihomo:\n  api_secret: s3cr3t-value\n  api_url: http://127.0.0.1:9090\n", "s3cr3t-value", "127.0.0.1:9090"},
      {"api:\n  password_hash: $argon2id$xyz\n", "$argon2id$xyz", "api"},
      {"proxies:\n  - {name: a, password: pw-123456, server: s.example}\n", "pw-123456", "s.example"},
      {"proxies:\n  - {name: a, uuid: 0000-1111-2222}\n", "0000-1111-2222", "name"},
      {"proxies:\n  - {name: w, private-key: PRIVKEY=, pre-shared-key: PSKVAL=}\n", "PSKVAL=", "name"},
      {"proxies:\n  - {name: h, auth-str: hy-auth-1, obfs-password: obfs-pw-1}\n", "hy-auth-1", "name"},
      {"proxy-providers:\n  p:\n    url: https://x.example/s?token=TTTT\n    interval: 3600\n", "TTTT", "3600"},
      {"subscriptions:\n  - name: main\n    url: https://x.example/sub/abcdef\n", "abcdef", "main"},
      {"authentication:\n  - \"user1:pass1\"\n", "user1:pass1", "authentication"},
      {"webhook:\n  url: https://hooks.example/abc\n  enabled: true\n", "hooks.example/abc", "webhook"},
      {"dns:\n  nameserver:\n    - https://alice:pw9999@doh.example/dns-query\n", "alice:pw9999", "doh.example"},
      {"metrics:\n  bearer_token: tok-tok-tok\n", "tok-tok-tok", "metrics"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::vector<std::string> secrets;
    auto masked = MaskYamlSecrets(c.yaml, secrets);
    ASSERT_TRUE(masked.has_value()) << masked.error().Text();
    EXPECT_EQ(masked->find(c.secret), std::string::npos) << *masked;
    EXPECT_NE(masked->find(c.kept), std::string::npos) << *masked;
    EXPECT_NE(masked->find(std::string(kMaskedText)), std::string::npos) << *masked;
    EXPECT_FALSE(ScrubSecrets("log: " + c.yaml, secrets).contains(c.secret));
  }
}

TEST(MaskYamlSecrets, RefusesTextThatIsNotYaml) {
  std::vector<std::string> secrets;
  EXPECT_FALSE(MaskYamlSecrets("secret: [unclosed\n", secrets).has_value());
}

TEST(ScrubSecrets, ReplacesLongerSecretsFirstAndLeavesShortValues) {
  const std::vector<std::string> secrets = {"abcd", "abcdefgh", "on"};
  EXPECT_EQ(ScrubSecrets("x abcdefgh y abcd on", secrets),
            std::string("x ") + std::string(kMaskedText) + " y " + std::string(kMaskedText) + " on");
}

TEST(TailOfFile, KeepsWholeLinesOfTheEnd) {
  testing::TempDir dir;
  const std::string path = dir.path().string() + "/log";
  std::ofstream(path) << "first line\nsecond line\nthird\n";
  EXPECT_EQ(TailOfFile(path, 15).value(), "third\n");
  EXPECT_EQ(TailOfFile(path, 1000).value(), "first line\nsecond line\nthird\n");
  EXPECT_EQ(TailOfFile(dir.path().string() + "/missing", 10).value(), "");
}

}  // namespace
}  // namespace qm::api
