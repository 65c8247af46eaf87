/*
 * Tests loading, saving and sharing the application configuration. Load creates a missing file
 * from defaults plus four environment variables, or reads an existing file by YAML 1.1 scalar
 * rules with missing keys left empty. It then takes the controller address and secret from the
 * core's own config file when that file reads as a mapping. Save writes YAML that quotes only
 * where needed, makes folders, replaces the file without leaving a temporary behind, and keeps or
 * tightens its mode. ConfigStore hands out whole copies while writers change and save the record.
 * The fixture unsets the four variables and makes a temp folder per test, restoring the variables
 * afterwards.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;

// The variables Load reads when it creates a file: PORT, HOST and SERVER_MODE fill the server
// section and LOG_LEVEL the logging level. SetUp saves and unsets them; TearDown restores them.
constexpr std::array kEnvNames = {"PORT", "HOST", "SERVER_MODE", "LOG_LEVEL"};

// The whole file a fresh start writes when no variable is set.
constexpr char kDefaultFileText[] =
    "server:\n"
    "  port: \"8080\"\n"
    "  host: 0.0.0.0\n"
    "  mode: release\n"
    "mihomo:\n"
    "  core_path: /usr/bin/mihomo\n"
    "  config_path: /etc/quillmarsh/configs/config.yaml\n"
    "  working_dir: /etc/quillmarsh\n"
    "  auto_restart: true\n"
    "  auto_start: false\n"
    "  test_before_apply: true\n"
    "  memory_limit: 0\n"
    "  log_file: \"\"\n"
    "  api_url: \"\"\n"
    "  api_secret: \"\"\n"
    "  routing:\n"
    "    tcp: \"\"\n"
    "    udp: \"\"\n"
    "    tun_device: Meta\n"
    "    fail_open: true\n"
    "    bypass_interfaces:\n"
    "      - tailscale*\n"
    "      - zt*\n"
    "      - wg*\n"
    "      - docker*\n"
    "    bypass_cidrs: []\n"
    "logging:\n"
    "  level: info\n"
    "  file: /var/log/quillmarsh.log\n"
    "  max_size: 100\n"
    "  max_backups: 3\n"
    "  max_age: 28\n"
    "api:\n"
    "  rate_limit: 100\n"
    "  timeout: 30\n"
    "  enable_swagger: true\n"
    "  cors:\n"
    "    enabled: false\n"
    "    allowed_origins: []\n"
    "    allowed_methods: []\n"
    "    allowed_headers: []\n"
    "    expose_headers: []\n"
    "    allow_credentials: false\n"
    "    max_age: 0\n"
    "  password_hash: \"\"\n"
    "public_address:\n"
    "  ipv4_url: https://api-ipv4.ip.sb\n"
    "  ipv6_url: https://api-ipv6.ip.sb\n"
    "  timeout: 10\n"
    "files:\n"
    "  upload_limit_mb: 64\n"
    "  restore_limit_mb: 512\n"
    "subscriptions: []\n";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates the file and writes the text exactly, with no newline added.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Masks with 07777, so setuid, setgid and sticky bits count and the mode compares exactly. A
// failed stat fails the test and yields 0 from the zeroed struct.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted entry names, so a temporary file left by Save shows up as an extra name.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every field different from its default and from the empty value.
Config sampleConfig() {
  // The values test the writer: a secret containing ": ", a hash-like text full of "$", "," and
  // "=", IPv6 addresses, and list items that read as a boolean or are empty.
  Config c;
  c.Server = {"9999", "127.0.0.1", "debug"};
  c.Mihomo.CorePath = "/opt/mihomo/bin/mihomo";
  // This path does not exist, so Load finds no core file and keeps api_url and api_secret as
  // written.
  c.Mihomo.ConfigPath = "/nonexistent/quillmarsh/core.yaml";
  c.Mihomo.WorkingDir = "/opt/mihomo";
  c.Mihomo.AutoRestart = false;
  c.Mihomo.AutoStart = true;
  c.Mihomo.LogFile = "/var/log/mihomo.log";
  c.Mihomo.APIURL = "http://127.0.0.1:9090";
  c.Mihomo.APISecret = "s3cr3t: with colon";
  c.Mihomo.Routing = {"tproxy", "tun", "utun9", false, {"wg*", "docker0"}, {"10.8.0.0/24", "fd7a:115c:a1e0::/48"}};
  // The three numbers are -1, 0 and the largest signed 64-bit value, 9223372036854775807, which
  // must survive writing and reading.
  c.Logging = {"warn", "/tmp/q.log", -1, 0, 9223372036854775807};
  c.API.RateLimit = -5;
  c.API.Timeout = 7;
  c.API.EnableSwagger = false;
  c.API.CORS.Enabled = true;
  c.API.CORS.AllowedOrigins = {"*", "https://a.example"};
  c.API.CORS.AllowedMethods = {"GET", "POST"};
  c.API.CORS.AllowedHeaders = {"Content-Type"};
  c.API.CORS.ExposeHeaders = {"X-Total", "true", ""};
  c.API.CORS.AllowCredentials = true;
  c.API.CORS.MaxAge = 600;
  c.API.PasswordHash = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA";
  c.PublicAddress = {"http://127.0.0.1:8081", "http://[::1]:8081", 3};
  c.Files = {8, 100};
  // Intervals 60 and 15 and one false switch all differ from the entry defaults of 720 and true.
  c.Subscriptions = {{"home", "https://sub.example/a?token=x", "home.yaml", 60, true},
                     {"spare", "http://127.0.0.1:1/b", "sub/spare.yml", 15, false}};
  return c;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each value, or its absence, is saved before unsetting, so Load sees no environment unless a
    // test sets it.
    for (const char* name : kEnvNames) {
      const char* value = std::getenv(name);
      savedEnv_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    dir_ = std::make_unique<testing::TempDir>();
    ASSERT_FALSE(dir_->path().empty());
  }
  void TearDown() override {
    dir_.reset();
    // Restores each variable to its saved value or removes it, so a test's setenv calls end with
    // the test.
    for (size_t i = 0; i < kEnvNames.size(); ++i) {
      if (savedEnv_[i]) {
        ::setenv(kEnvNames[i], savedEnv_[i]->c_str(), 1);
      } else {
        ::unsetenv(kEnvNames[i]);
      }
    }
  }

  std::string path(const std::string& name) const { return *dir_ / name; }

  // Loads an application file with this text; the core file named in it is
  // whatever the text says.
  Result<Config> loadText(const std::string& text) {
    // Always the same name, so each call overwrites the text of the call before.
    const std::string file = path("app.yaml");
    writeText(file, text);
    return Load(file);
  }

  std::unique_ptr<testing::TempDir> dir_;
  std::vector<std::optional<std::string>> savedEnv_;
};

TEST_F(ConfigTest, MissingFileIsCreatedWithTheDefaults) {
  const std::string file = path("etc/quillmarsh/app.yaml");
  // Three folder levels are missing; Load must create them along with the file.
  auto loaded = Load(file);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(readText(file), kDefaultFileText);
  // A newly created file is readable by its owner only.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_TRUE(fs::is_directory(path("etc/quillmarsh")));
  // A new file gives the default record, unlike a file that merely lacks keys.
  EXPECT_EQ(*loaded, defaultConfig());
  // The new record is not completed from the core's file.
  EXPECT_EQ(loaded->Mihomo.APIURL, "");
  EXPECT_EQ(loaded->Mihomo.APISecret, "");

  // Read back, the created file gives the same record.
  auto again = Load(file);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *loaded);
}

TEST_F(ConfigTest, EnvironmentCountsOnlyWhenTheFileIsCreated) {
  ::setenv("PORT", "9000", 1);
  ::setenv("HOST", "127.0.0.1", 1);
  ::setenv("SERVER_MODE", "test", 1);
  ::setenv("LOG_LEVEL", "debug", 1);
  const std::string file = path("app.yaml");
  auto created = Load(file);
  ASSERT_TRUE(created) << created.error().Text();
  // With all four variables set, the created record and the written text both carry their values.
  EXPECT_EQ(created->Server.Port, "9000");
  EXPECT_EQ(created->Server.Host, "127.0.0.1");
  EXPECT_EQ(created->Server.Mode, "test");
  EXPECT_EQ(created->Logging.Level, "debug");
  const std::string text = readText(file);
  EXPECT_NE(text.find("  port: \"9000\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  level: debug\n"), std::string::npos) << text;

  ::setenv("PORT", "7000", 1);
  ::setenv("HOST", "10.0.0.1", 1);
  ::setenv("SERVER_MODE", "release", 1);
  ::setenv("LOG_LEVEL", "error", 1);
  // Changing the variables after creation has no effect: an existing file wins over the
  // environment.
  auto loaded = Load(file);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->Server.Port, "9000");
  EXPECT_EQ(loaded->Server.Host, "127.0.0.1");
  EXPECT_EQ(loaded->Server.Mode, "test");
  EXPECT_EQ(loaded->Logging.Level, "debug");
}

TEST_F(ConfigTest, EmptyEnvironmentValueCountsAsUnset) {
  // A variable set to an empty string counts as unset, so the file is byte for byte the default
  // text.
  for (const char* name : kEnvNames) ::setenv(name, "", 1);
  const std::string file = path("app.yaml");
  auto created = Load(file);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(readText(file), kDefaultFileText);
}

TEST_F(ConfigTest, SaveAndLoadGiveBackTheRecord) {
  const Config original = sampleConfig();
  const std::string file = path("app.yaml");
  ASSERT_TRUE(Save(original, file));
  auto loaded = Load(file);  // the core file is missing, so api_url and api_secret stay
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, original);

  // marshalConfig and parseConfig alone must also round-trip, with no file and no core lookup
  // involved.
  auto text = marshalConfig(original);
  ASSERT_TRUE(text);
  auto parsed = parseConfig(*text);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(*parsed, original);
}

TEST_F(ConfigTest, ListItemsStandOnTheirOwnLines) {
  auto text = marshalConfig(sampleConfig());
  ASSERT_TRUE(text);
  // Lists are written in block style, one "- " item per line, two spaces deeper than the key. "*",
  // "true" and the empty string are quoted.
  EXPECT_NE(text->find("    allowed_origins:\n      - \"*\"\n      - https://a.example\n"), std::string::npos)
      << *text;
  EXPECT_NE(text->find("    expose_headers:\n      - X-Total\n      - \"true\"\n      - \"\"\n"), std::string::npos)
      << *text;
}

// Each text is written as shown and reads back unchanged.
TEST_F(ConfigTest, QuotesTextsThatWouldReadAsAnotherType) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"8080", "\"8080\""},
      {"", "\"\""},
      {"true", "\"true\""},
      {"False", "\"False\""},
      {"yes", "\"yes\""},
      {"NO", "\"NO\""},
      {"on", "\"on\""},
      {"Off", "\"Off\""},
      {"y", "\"y\""},
      {"N", "\"N\""},
      {"null", "\"null\""},
      {"Null", "\"Null\""},
      {"~", "\"~\""},
      {"-12", "\"-12\""},
      {"+3", "\"+3\""},
      {"1.5", "\"1.5\""},
      {".5", "\".5\""},
      {"1e3", "\"1e3\""},
      {"0x1F", "\"0x1F\""},
      {"0o17", "\"0o17\""},
      {"1_000", "\"1_000\""},
      {"12:30", "\"12:30\""},
      {".inf", "\".inf\""},
      {"-.Inf", "\"-.Inf\""},
      {".NaN", "\".NaN\""},
      {"+.inf", "\"+.inf\""},
      {"1:05", "\"1:05\""},
      {"1:20:05.5", "\"1:20:05.5\""},
      {"1.", "\"1.\""},
      {"-0b101", "\"-0b101\""},
      {"1e-5", "\"1e-5\""},
      {"<<", "\"<<\""},
      // Plain where nothing else could be read.
      {"0.0.0.0", "0.0.0.0"},
      {"release", "release"},
      {"Meta", "Meta"},
      {"yES", "yES"},
      {"/usr/bin/mihomo", "/usr/bin/mihomo"},
      {"http://127.0.0.1:9090", "http://127.0.0.1:9090"},
      {"1.2.3", "1.2.3"},
      {"-x", "-x"},
      {"a:b", "a:b"},
      {"a#b", "a#b"},
      {"1:65", "1:65"},
      {"+.nan", "+.nan"},
      {"0x", "0x"},
      {"0xG", "0xG"},
      {"1e", "1e"},
      {"._5", "._5"},
      // Quoted because YAML syntax would otherwise change them.
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"a: b", "\"a: b\""},
      {"end:", "\"end:\""},
      {"a #b", "\"a #b\""},
      {"#x", "\"#x\""},
      {"- x", "\"- x\""},
      {"-", "\"-\""},
      {"*", "\"*\""},
      {"&anchor", "\"&anchor\""},
      {"!tag", "\"!tag\""},
      {"[a]", "\"[a]\""},
      {"{a}", "\"{a}\""},
      {"'q'", "\"'q'\""},
      {"\"q\"", "\"\\\"q\\\"\""},
      {"|", "\"|\""},
      {">", "\">\""},
      {"%x", "\"%x\""},
      {"@x", "\"@x\""},
      {"`x", "\"`x\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"back\\slash\x01", "\"back\\\\slash\\x01\""},
  };
  // Each text is placed both as a mapping value and as a list item, since the two are written with
  // different prefixes; both forms must match and read back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Config config;
    config.Server.Host = c.text;
    config.API.CORS.AllowedOrigins = {c.text};
    auto text = marshalConfig(config);
    ASSERT_TRUE(text);
    // Searched with its newline and two-space indent, so only the server section's host key
    // matches.
    EXPECT_NE(text->find("\n  host: " + c.written + "\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("\n      - " + c.written + "\n"), std::string::npos) << *text;
    auto parsed = parseConfig(*text);
    ASSERT_TRUE(parsed) << parsed.error().Text() << "\n" << *text;
    EXPECT_EQ(parsed->Server.Host, c.text);
    ASSERT_EQ(parsed->API.CORS.AllowedOrigins.size(), 1u);
    EXPECT_EQ(parsed->API.CORS.AllowedOrigins[0], c.text);
  }
}

TEST_F(ConfigTest, ReadsYaml11Booleans) {
  struct Case {
    const char* word;
    bool value;
  };
  // Each of the eight YAML 1.1 boolean words is tried in lower case, capitalised and all upper
  // case. A mixed spelling such as "yES" is a parse error in another test.
  const Case words[] = {{"y", true}, {"yes", true}, {"on", true}, {"true", true},
                        {"n", false}, {"no", false}, {"off", false}, {"false", false}};
  for (const auto& w : words) {
    std::string lower = w.word;
    std::string capital = lower;
    capital[0] = static_cast<char>(std::toupper(capital[0]));
    std::string upper = lower;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    for (const std::string& spelling : {lower, capital, upper}) {
      SCOPED_TRACE(spelling);
      auto parsed = parseConfig("mihomo:\n  auto_start: " + spelling + "\n  auto_restart: " + spelling +
                                "\napi:\n  enable_swagger: " + spelling + "\n  cors:\n    enabled: " + spelling +
                                "\n    allow_credentials: " + spelling + "\n");
      ASSERT_TRUE(parsed) << parsed.error().Text();
      EXPECT_EQ(parsed->Mihomo.AutoStart, w.value);
      EXPECT_EQ(parsed->Mihomo.AutoRestart, w.value);
      EXPECT_EQ(parsed->API.EnableSwagger, w.value);
      EXPECT_EQ(parsed->API.CORS.Enabled, w.value);
      EXPECT_EQ(parsed->API.CORS.AllowCredentials, w.value);
    }
  }
}

TEST_F(ConfigTest, ReadsScalarsAsTheirFieldType) {
  // The field type decides how a value reads, not its quoting. Unquoted 8080 and 0 still fill text
  // fields, 0x10 fills a number field as 16, and list items 1 and true become the texts "1" and
  // "true".
  auto loaded = loadText(
      "server:\n  port: 8080\n  host: 0\n  mode: \"\"\n"
      "logging:\n  max_size: 0x10\n  max_age: -3\n"
      "api:\n  timeout: 30\n  cors:\n    allowed_origins: [\"*\", 1, true]\n");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->Server.Port, "8080");
  EXPECT_EQ(loaded->Server.Host, "0");
  EXPECT_EQ(loaded->Server.Mode, "");
  EXPECT_EQ(loaded->Logging.MaxSize, 16);
  EXPECT_EQ(loaded->Logging.MaxAge, -3);
  EXPECT_EQ(loaded->API.Timeout, 30);
  EXPECT_EQ(loaded->API.CORS.AllowedOrigins, (std::vector<std::string>{"*", "1", "true"}));
}

TEST_F(ConfigTest, MissingKeysAreEmptyNotDefault) {
  // Empty text, only a comment, or sections with no keys each give an all-empty record, not the
  // defaults used for a new file.
  for (const char* text : {"", "# only a comment\n", "server:\nmihomo:\n  routing:\napi:\n"}) {
    SCOPED_TRACE(text);
    auto loaded = loadText(text);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(*loaded, Config{});
    // Host and port are both empty strings, so joined they give just ":".
    EXPECT_EQ(loaded->Server.Host + ":" + loaded->Server.Port, ":");
    // The one exception: files from before the key existed keep the safe behaviour.
    EXPECT_TRUE(loaded->Mihomo.Routing.FailOpen);
  }
  // FailOpen true comes from the default only when the key is absent; an explicit false is read as
  // false.
  auto closed = loadText("mihomo:\n  routing:\n    fail_open: false\n");
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_FALSE(closed->Mihomo.Routing.FailOpen);
  // One key set gives the empty record with only that field changed.
  auto partial = loadText("server:\n  host: 127.0.0.1\n");
  ASSERT_TRUE(partial) << partial.error().Text();
  Config expected;
  expected.Server.Host = "127.0.0.1";
  EXPECT_EQ(*partial, expected);
}

// A subscription entry written by hand may leave out the interval and the
// switch: it is fetched every 12 hours.
TEST_F(ConfigTest, SubscriptionKeysMissingFromAnEntryKeepTheirDefaults) {
  // Only name, url and provider_file are given, so the interval becomes 720 and the switch true.
  auto loaded = loadText("subscriptions:\n  - name: a\n    url: https://x.example/s\n    provider_file: a.yaml\n");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_EQ(loaded->Subscriptions.size(), 1u);
  EXPECT_EQ(loaded->Subscriptions[0], (SubscriptionConfig{"a", "https://x.example/s", "a.yaml", 720, true}));
  // A value that is not a number fails the whole load, and the error names the key.
  auto wrong = loadText("subscriptions:\n  - name: a\n    interval: often\n");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("interval"), std::string::npos) << wrong.error().Text();
}

TEST_F(ConfigTest, IgnoresUnknownKeys) {
  // Unknown keys are skipped at the top level, inside a section, and inside the nested routing
  // section, whether their value is a scalar, a list or a mapping.
  auto loaded = loadText(
      "extra: 1\n"
      "server:\n  port: \"1\"\n  bogus: [1, 2]\n"
      "mihomo:\n  routing:\n    tcp: tproxy\n    sctp: {a: b}\n"
      "later:\n  - x\n");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  Config expected;
  expected.Server.Port = "1";
  expected.Mihomo.Routing.TCP = "tproxy";
  EXPECT_EQ(*loaded, expected);
}

TEST_F(ConfigTest, UnparsableFileIsAParseError) {
  const char* texts[] = {
      "server: [\n",                        // broken YAML
      "- a\n- b\n",                         // not a mapping
      "server: 5\n",                        // section is not a mapping
      "logging:\n  max_size: abc\n",        // not a number
      "mihomo:\n  auto_start: maybe\n",     // not a boolean
      "mihomo:\n  auto_start: yES\n",       // not a YAML 1.1 spelling
      "api:\n  cors:\n    allowed_origins: x\n",  // not a list
      "server:\n  host: [a]\n",             // not a text
  };
  // Every case fails with the parse prefix and keeps the underlying error as its cause.
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto loaded = loadText(text);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().Text().starts_with("failed to parse config file: ")) << loaded.error().Text();
    EXPECT_NE(loaded.error().cause, nullptr);
  }
}

TEST_F(ConfigTest, UnreadableFileIsAReadError) {
  // A folder in place of the file: it exists but cannot be read, even by root.
  const std::string folder = path("app.yaml");
  fs::create_directory(folder);
  auto loaded = Load(folder);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Text().starts_with("failed to read config file: ")) << loaded.error().Text();
  // The error also names the path that failed.
  EXPECT_NE(loaded.error().Text().find(folder), std::string::npos) << loaded.error().Text();
}

TEST_F(ConfigTest, FileThatCannotBeCreatedFailsTheLoad) {
  // A regular file where the folder should be makes Load's default save fail, and the error shows
  // both layers: the save step, then the folder step.
  writeText(path("plain"), "x");
  auto loaded = Load(path("plain/app.yaml"));
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Text().starts_with("failed to save default config: failed to create config directory: "))
      << loaded.error().Text();
}

TEST_F(ConfigTest, TakesControllerAndSecretFromTheCoreFile) {
  struct Case {
    const char* name;
    std::optional<std::string> coreText;  // nullopt: no core file
    std::string apiURL;
    std::string apiSecret;
  };
  const std::string keptURL = "http://kept:1";
  const std::string keptSecret = "kept";
  const Case cases[] = {
      {"address and secret", "external-controller: 0.0.0.0:9090\nsecret: s3cret\n", "http://0.0.0.0:9090", "s3cret"},
      {"no controller", "secret: x\n", "http://127.0.0.1:9090", "x"},
      {"empty controller", "external-controller: ''\n", "http://127.0.0.1:9090", ""},
      {"https kept", "external-controller: https://router.lan:9443\nsecret: s\n", "https://router.lan:9443", "s"},
      {"http kept", "external-controller: http://[::1]:9090\n", "http://[::1]:9090", ""},
      {"scheme is lower case only", "external-controller: HTTP://a:1\n", "http://HTTP://a:1", ""},
      {"other keys ignored", "mixed-port: 7890\nexternal-controller: \":9090\"\ntun:\n  enable: true\n", "http://:9090", ""},
      {"empty core file", "", "http://127.0.0.1:9090", ""},
      {"missing core file", std::nullopt, keptURL, keptSecret},
      {"core file not YAML", "external-controller: [\n", keptURL, keptSecret},
      {"core file a list", "- a\n- b\n", keptURL, keptSecret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One core path serves every case, so the previous file is removed first and a nullopt case
    // really has no core file.
    const std::string core = path("core.yaml");
    fs::remove(core);
    if (c.coreText) writeText(core, *c.coreText);
    // The application file names the core file and sets its own api_url and api_secret, so each
    // case shows which source wins.
    auto loaded = loadText("mihomo:\n  config_path: " + core + "\n  api_url: " + keptURL +
                           "\n  api_secret: " + keptSecret + "\n");
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->Mihomo.APIURL, c.apiURL);
    EXPECT_EQ(loaded->Mihomo.APISecret, c.apiSecret);
  }
}

TEST_F(ConfigTest, EmptyCorePathKeepsTheFileValues) {
  // An empty config_path means no core file is read, so the application file's values stay.
  auto loaded = loadText("mihomo:\n  config_path: \"\"\n  api_url: http://x:1\n  api_secret: s\n");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->Mihomo.APIURL, "http://x:1");
  EXPECT_EQ(loaded->Mihomo.APISecret, "s");
}

TEST_F(ConfigTest, ParseMihomoConfigReportsItsFailures) {
  // A missing file and a file that fails to parse get different error prefixes.
  auto missing = ParseMihomoConfig(path("none.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("failed to read mihomo config: ")) << missing.error().Text();

  writeText(path("bad.yaml"), "secret: [\n");
  auto bad = ParseMihomoConfig(path("bad.yaml"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("failed to parse mihomo config: ")) << bad.error().Text();
}

TEST_F(ConfigTest, SaveKeepsTheModeOfAnExistingFile) {
  const std::string file = path("app.yaml");
  writeText(file, "old");
  // A mode set by hand must survive Save replacing the file.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(Save(sampleConfig(), file));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(*parseConfig(readText(file)), sampleConfig());
}

TEST_F(ConfigTest, SaveCreatesFoldersAndANewFileWith0600) {
  // A umask of 0 keeps the process mask from narrowing the modes Save asks for. It is restored
  // before any assertion can return early.
  const mode_t oldMask = ::umask(0);
  const std::string file = path("a/b/app.yaml");
  auto saved = Save(sampleConfig(), file);
  ::umask(oldMask);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(modeOf(file), 0600u);
  // New folders get 0755.
  EXPECT_EQ(modeOf(path("a")), 0755u);
  EXPECT_EQ(modeOf(path("a/b")), 0755u);
}

// A file from before the hash was kept private is narrowed at the next save
// that writes a hash; without a hash its bits stay the owner's choice.
TEST_F(ConfigTest, SaveTightensAReadableFileThatHoldsAHash) {
  struct Case {
    mode_t before;
    bool hash;
    mode_t after;
  };
  // When a hash is written, group and other bits are dropped: 0644, 0640 and 0604 all become 0600.
  // 0600 stays, 0400 is not widened, and without a hash 0644 is kept.
  const Case cases[] = {
      {0644, true, 0600}, {0640, true, 0600}, {0604, true, 0600},
      {0600, true, 0600}, {0400, true, 0400}, {0644, false, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:o} hash {}", c.before, c.hash));
    const std::string file = path("app.yaml");
    writeText(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    Config config = sampleConfig();
    // Clearing the hash is the only difference between the with-hash and without-hash cases.
    if (!c.hash) config.API.PasswordHash.clear();
    ASSERT_TRUE(Save(config, file));
    EXPECT_EQ(modeOf(file), c.after);
    EXPECT_EQ(*parseConfig(readText(file)), config);
  }
}

// A core secret of megabytes (a pasted file, a runaway script) must neither
// crash the save nor change on its way through the file.
TEST_F(ConfigTest, LongValuesSaveAndLoadUnchanged) {
  const std::string digits(100'000, '7');
  // 3 << 20 is 3,145,728. The texts are 100,000 digits, 3 MiB of ones, 3 MiB of colons between x
  // and y, a 2 MiB number ending in ".5e3", and 1 MiB of underscores before ":30". Each looks like
  // a number or base-60 value, so each must still be quoted and read back unchanged.
  const std::string texts[] = {digits, std::string(3 << 20, '1'), "x" + std::string(3 << 20, ':') + " y",
                               std::string(2 << 20, '9') + ".5e3", "1" + std::string(1 << 20, '_') + ":30"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    Config config = sampleConfig();
    config.Mihomo.APISecret = text;
    config.API.CORS.AllowedOrigins = {text};
    const std::string file = path("app.yaml");
    auto saved = Save(config, file);
    ASSERT_TRUE(saved) << saved.error().Text();
    auto parsed = parseConfig(readText(file));
    ASSERT_TRUE(parsed) << parsed.error().Text();
    // EXPECT_TRUE on == instead of EXPECT_EQ, so a failure does not print megabytes of record.
    EXPECT_TRUE(*parsed == config);
  }
}

TEST_F(ConfigTest, SaveLeavesTheModeOfAnExistingFolder) {
  const std::string folder = path("private");
  fs::create_directory(folder);
  // A folder that already exists keeps its 0700; only new folders get 0755.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  ASSERT_TRUE(Save(sampleConfig(), folder + "/app.yaml"));
  EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(ConfigTest, SaveLeavesNoTemporaryFileBehind) {
  const std::string file = path("app.yaml");
  ASSERT_TRUE(Save(defaultConfig(), file));
  ASSERT_TRUE(Save(sampleConfig(), file));
  // Two saves, the second over an existing file, leave nothing but app.yaml.
  EXPECT_EQ(namesIn(dir_->path()), std::vector<std::string>{"app.yaml"});
}

TEST_F(ConfigTest, SaveWritesThroughASymbolicLink) {
  const std::string target = path("real.yaml");
  const std::string link = path("app.yaml");
  writeText(target, "old");
  fs::create_symlink(target, link);
  // Save changes the link target's content and leaves the link itself in place instead of swapping
  // it for a regular file.
  ASSERT_TRUE(Save(sampleConfig(), link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(*parseConfig(readText(target)), sampleConfig());
}

TEST_F(ConfigTest, RelativePathIsCreatedInTheWorkingFolder) {
  const fs::path before = fs::current_path();
  // The working folder is switched back before any assertion, so a failure cannot leave the
  // process inside the temp folder.
  fs::current_path(dir_->path());
  auto created = Load("app.yaml");
  auto saved = Save(sampleConfig(), "app.yaml");
  fs::current_path(before);
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_TRUE(saved) << saved.error().Text();
  // Both the created and the saved file land in the working folder, with nothing else left beside
  // them.
  EXPECT_EQ(namesIn(dir_->path()), std::vector<std::string>{"app.yaml"});
  EXPECT_EQ(*parseConfig(readText(path("app.yaml"))), sampleConfig());
}

TEST_F(ConfigTest, SaveReportsAFolderThatCannotBeMade) {
  writeText(path("plain"), "x");
  auto saved = Save(sampleConfig(), path("plain/sub/app.yaml"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Text().starts_with("failed to create config directory: ")) << saved.error().Text();
}

TEST_F(ConfigTest, SaveReportsAFileThatCannotBeWritten) {
  // A folder where the file should be: the rename over it fails, even for root.
  const std::string file = path("app.yaml");
  fs::create_directory(file);
  auto saved = Save(sampleConfig(), file);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Text().starts_with("failed to write config file: ")) << saved.error().Text();
  // The failed save leaves no temporary file next to the folder.
  EXPECT_EQ(namesIn(dir_->path()), std::vector<std::string>{"app.yaml"});
}

// Writers replace every text field with one value; a reader that sees two
// different values in one copy has seen a half-written record.
TEST_F(ConfigTest, StoreGivesConsistentCopiesUnderConcurrentUpdates) {
  const std::string file = path("app.yaml");
  // Modify changes only the in-memory record. Update also saves, as the file's final content
  // shows.
  ConfigStore store(Config{}, file);
  constexpr int kWriters = 2;
  constexpr int kSavesPerWriter = 25;
  constexpr int kModifiesPerWriter = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};

  // Four text fields and three list items get the same value, so a copy that mixes two updates has
  // unequal fields.
  auto fill = [](Config& c, const std::string& v) {
    c.Server.Port = c.Server.Host = c.Mihomo.CorePath = c.Mihomo.APISecret = v;
    c.API.CORS.AllowedOrigins.assign(3, v);
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        Config c = store.Get();
        // Port is the value the others are compared with. The list may be empty only in the
        // starting record, before the first fill.
        const std::string& v = c.Server.Port;
        bool same = c.Server.Host == v && c.Mihomo.CorePath == v && c.Mihomo.APISecret == v &&
                    (c.API.CORS.AllowedOrigins.empty() ||
                     c.API.CORS.AllowedOrigins == std::vector<std::string>(3, v));
        if (!same) ++torn;
        ++reads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kModifiesPerWriter; ++i) {
        // Long enough to leave the small-string buffer.
        store.Modify([&](Config& c) { fill(c, fmt::format("writer-{}-modify-{:08}-padding", w, i)); });
        // 2000 / 25 = 80, so modify 0, 80, …, 1920 of each writer is followed by an Update, and
        // saves from both writers interleave with modifies.
        if (i % (kModifiesPerWriter / kSavesPerWriter) == 0) {
          auto saved = store.Update([&](Config& c) { fill(c, fmt::format("writer-{}-save-{:08}-padding", w, i)); });
          EXPECT_TRUE(saved) << saved.error().Text();
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  // Confirms the readers ran at least once before done was set.
  EXPECT_GT(reads, 0);

  // The last save is on disk whole.
  auto onDisk = parseConfig(readText(file));
  ASSERT_TRUE(onDisk) << onDisk.error().Text();
  // Modifies run after each writer's last save, yet the file holds a "-save-" value, so only
  // Update writes the file.
  EXPECT_TRUE(onDisk->Server.Port.find("-save-") != std::string::npos) << onDisk->Server.Port;
  EXPECT_EQ(onDisk->Server.Host, onDisk->Server.Port);
  // Path returns the file given to the constructor.
  EXPECT_EQ(store.Path(), file);
}

}  // namespace
}  // namespace qm::config
