#include "config/config.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "common/fs.h"

namespace qm::config {
namespace {

constexpr mode_t kConfigFileMode = 0644;
constexpr mode_t kConfigDirMode = 0755;
constexpr char kDefaultController[] = "127.0.0.1:9090";

std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

// ---- writing ------------------------------------------------------------

// True when a plain scalar with this text would read back as something other
// than a string: a boolean (YAML 1.1 and 1.2 words), null, or a number.
bool readsAsOtherType(const std::string& s) {
  static const std::regex kReserved(
      "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|"
      "~|null|Null|NULL|"
      "[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?|"
      "[-+]?0x[0-9a-fA-F_]+|[-+]?0o[0-7_]+|[-+]?0b[01_]+|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?|"
      "[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)|<<");
  return std::regex_match(s, kReserved);
}

// True when the text can stand as a plain scalar and read back unchanged.
bool plainSafe(const std::string& s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    // "-", "?" and ":" are fine when followed by a non-space, as in "-x".
    bool indicatorOk = (s.front() == '-' || s.front() == '?' || s.front() == ':') && s.size() > 1 &&
                       s[1] != ' ';
    if (!indicatorOk) return false;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == ':' && (i + 1 == s.size() || s[i + 1] == ' ')) return false;
    if (c == '#' && i > 0 && s[i - 1] == ' ') return false;
  }
  return true;
}

std::string doubleQuoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string scalar(const std::string& s) {
  if (readsAsOtherType(s) || !plainSafe(s)) return doubleQuoted(s);
  return s;
}

class Writer {
 public:
  void section(std::string_view key, int depth) { line(depth, std::string(key) + ":"); }
  void text(std::string_view key, const std::string& value, int depth) {
    line(depth, fmt::format("{}: {}", key, scalar(value)));
  }
  void boolean(std::string_view key, bool value, int depth) {
    line(depth, fmt::format("{}: {}", key, value ? "true" : "false"));
  }
  void integer(std::string_view key, int64_t value, int depth) {
    line(depth, fmt::format("{}: {}", key, value));
  }
  void list(std::string_view key, const std::vector<std::string>& items, int depth) {
    if (items.empty()) {
      line(depth, fmt::format("{}: []", key));
      return;
    }
    section(key, depth);
    for (const auto& item : items) line(depth + 1, "- " + scalar(item));
  }
  std::string take() { return std::move(out_); }

 private:
  void line(int depth, std::string_view text) {
    out_.append(static_cast<size_t>(depth) * 2, ' ');
    out_ += text;
    out_ += '\n';
  }
  std::string out_;
};

// ---- reading ------------------------------------------------------------

// Reads one key of a mapping into a field; a missing or null key leaves the
// field empty. Type errors become parse errors.
class Reader {
 public:
  explicit Reader(const YAML::Node& node) : node_(node) {}

  Result<> text(const char* key, std::string& out) const {
    YAML::Node v = node_[key];
    if (!v || v.IsNull()) return {};
    if (!v.IsScalar()) return typeError(key, "string");
    out = v.Scalar();
    return {};
  }
  Result<> boolean(const char* key, bool& out) const {
    YAML::Node v = node_[key];
    if (!v || v.IsNull()) return {};
    if (!v.IsScalar() || !YAML::convert<bool>::decode(v, out)) return typeError(key, "bool");
    return {};
  }
  Result<> integer(const char* key, int64_t& out) const {
    YAML::Node v = node_[key];
    if (!v || v.IsNull()) return {};
    if (!v.IsScalar() || !YAML::convert<int64_t>::decode(v, out)) return typeError(key, "int64");
    return {};
  }
  Result<> list(const char* key, std::vector<std::string>& out) const {
    YAML::Node v = node_[key];
    if (!v || v.IsNull()) return {};
    if (!v.IsSequence()) return typeError(key, "[]string");
    for (const auto& item : v) {
      if (!item.IsScalar() && !item.IsNull()) return typeError(key, "string");
      out.push_back(item.IsNull() ? std::string() : item.Scalar());
    }
    return {};
  }
  Result<Reader> section(const char* key) const {
    YAML::Node v = node_[key];
    if (v && !v.IsNull() && !v.IsMap()) return typeError(key, "mapping");
    return Reader(v && v.IsMap() ? v : YAML::Node(YAML::NodeType::Map));
  }

 private:
  static std::unexpected<Error> typeError(const char* key, const char* type) {
    return Fail(fmt::format("cannot read key \"{}\" as {}", key, type));
  }
  YAML::Node node_;
};

#define QM_TRY(expr)                 \
  do {                               \
    if (auto r_ = (expr); !r_) {     \
      return std::unexpected(r_.error()); \
    }                                \
  } while (0)

Result<> readServer(const Reader& r, ServerConfig& c) {
  QM_TRY(r.text("port", c.Port));
  QM_TRY(r.text("host", c.Host));
  QM_TRY(r.text("mode", c.Mode));
  return {};
}

Result<> readMihomo(const Reader& r, MihomoConfig& c) {
  QM_TRY(r.text("core_path", c.CorePath));
  QM_TRY(r.text("config_path", c.ConfigPath));
  QM_TRY(r.text("working_dir", c.WorkingDir));
  QM_TRY(r.boolean("auto_restart", c.AutoRestart));
  QM_TRY(r.boolean("auto_start", c.AutoStart));
  QM_TRY(r.text("log_file", c.LogFile));
  QM_TRY(r.text("api_url", c.APIURL));
  QM_TRY(r.text("api_secret", c.APISecret));
  auto routing = r.section("routing");
  if (!routing) return std::unexpected(routing.error());
  QM_TRY(routing->text("tcp", c.Routing.TCP));
  QM_TRY(routing->text("udp", c.Routing.UDP));
  QM_TRY(routing->text("tun_device", c.Routing.TunDevice));
  return {};
}

Result<> readLogging(const Reader& r, LoggingConfig& c) {
  QM_TRY(r.text("level", c.Level));
  QM_TRY(r.text("file", c.File));
  QM_TRY(r.integer("max_size", c.MaxSize));
  QM_TRY(r.integer("max_backups", c.MaxBackups));
  QM_TRY(r.integer("max_age", c.MaxAge));
  return {};
}

Result<> readAPI(const Reader& r, APIConfig& c) {
  QM_TRY(r.integer("rate_limit", c.RateLimit));
  QM_TRY(r.integer("timeout", c.Timeout));
  QM_TRY(r.boolean("enable_swagger", c.EnableSwagger));
  auto cors = r.section("cors");
  if (!cors) return std::unexpected(cors.error());
  QM_TRY(cors->boolean("enabled", c.CORS.Enabled));
  QM_TRY(cors->list("allowed_origins", c.CORS.AllowedOrigins));
  QM_TRY(cors->list("allowed_methods", c.CORS.AllowedMethods));
  QM_TRY(cors->list("allowed_headers", c.CORS.AllowedHeaders));
  QM_TRY(cors->list("expose_headers", c.CORS.ExposeHeaders));
  QM_TRY(cors->boolean("allow_credentials", c.CORS.AllowCredentials));
  QM_TRY(cors->integer("max_age", c.CORS.MaxAge));
  QM_TRY(r.text("password_hash", c.PasswordHash));
  return {};
}

Result<> readPublicAddress(const Reader& r, PublicAddressConfig& c) {
  QM_TRY(r.text("ipv4_url", c.IPv4URL));
  QM_TRY(r.text("ipv6_url", c.IPv6URL));
  QM_TRY(r.integer("timeout", c.Timeout));
  return {};
}

Result<YAML::Node> loadYaml(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

Config defaultConfig() {
  Config c;
  c.Server.Port = envOr("PORT", "8080");
  c.Server.Host = envOr("HOST", "0.0.0.0");
  c.Server.Mode = envOr("SERVER_MODE", "release");
  c.Mihomo.CorePath = "/usr/bin/mihomo";
  c.Mihomo.ConfigPath = "/etc/quillmarsh/configs/config.yaml";
  c.Mihomo.WorkingDir = "/etc/quillmarsh";
  c.Mihomo.AutoRestart = true;
  c.Mihomo.AutoStart = false;
  c.Mihomo.Routing.TunDevice = "Meta";
  c.Logging.Level = envOr("LOG_LEVEL", "info");
  c.Logging.File = "/var/log/quillmarsh.log";
  c.Logging.MaxSize = 100;
  c.Logging.MaxBackups = 3;
  c.Logging.MaxAge = 28;
  c.API.RateLimit = 100;
  c.API.Timeout = 30;
  c.API.EnableSwagger = true;
  c.PublicAddress.IPv4URL = kDefaultPublicIPv4URL;
  c.PublicAddress.IPv6URL = kDefaultPublicIPv6URL;
  c.PublicAddress.Timeout = kDefaultPublicAddressTimeout;
  return c;
}

Result<std::string> marshalConfig(const Config& c) {
  Writer w;
  w.section("server", 0);
  w.text("port", c.Server.Port, 1);
  w.text("host", c.Server.Host, 1);
  w.text("mode", c.Server.Mode, 1);
  w.section("mihomo", 0);
  w.text("core_path", c.Mihomo.CorePath, 1);
  w.text("config_path", c.Mihomo.ConfigPath, 1);
  w.text("working_dir", c.Mihomo.WorkingDir, 1);
  w.boolean("auto_restart", c.Mihomo.AutoRestart, 1);
  w.boolean("auto_start", c.Mihomo.AutoStart, 1);
  w.text("log_file", c.Mihomo.LogFile, 1);
  w.text("api_url", c.Mihomo.APIURL, 1);
  w.text("api_secret", c.Mihomo.APISecret, 1);
  w.section("routing", 1);
  w.text("tcp", c.Mihomo.Routing.TCP, 2);
  w.text("udp", c.Mihomo.Routing.UDP, 2);
  w.text("tun_device", c.Mihomo.Routing.TunDevice, 2);
  w.section("logging", 0);
  w.text("level", c.Logging.Level, 1);
  w.text("file", c.Logging.File, 1);
  w.integer("max_size", c.Logging.MaxSize, 1);
  w.integer("max_backups", c.Logging.MaxBackups, 1);
  w.integer("max_age", c.Logging.MaxAge, 1);
  w.section("api", 0);
  w.integer("rate_limit", c.API.RateLimit, 1);
  w.integer("timeout", c.API.Timeout, 1);
  w.boolean("enable_swagger", c.API.EnableSwagger, 1);
  w.section("cors", 1);
  w.boolean("enabled", c.API.CORS.Enabled, 2);
  w.list("allowed_origins", c.API.CORS.AllowedOrigins, 2);
  w.list("allowed_methods", c.API.CORS.AllowedMethods, 2);
  w.list("allowed_headers", c.API.CORS.AllowedHeaders, 2);
  w.list("expose_headers", c.API.CORS.ExposeHeaders, 2);
  w.boolean("allow_credentials", c.API.CORS.AllowCredentials, 2);
  w.integer("max_age", c.API.CORS.MaxAge, 2);
  w.text("password_hash", c.API.PasswordHash, 1);
  w.section("public_address", 0);
  w.text("ipv4_url", c.PublicAddress.IPv4URL, 1);
  w.text("ipv6_url", c.PublicAddress.IPv6URL, 1);
  w.integer("timeout", c.PublicAddress.Timeout, 1);
  return w.take();
}

Result<Config> parseConfig(const std::string& text) {
  auto root = loadYaml(text);
  if (!root) return std::unexpected(root.error());
  if (root->IsNull()) return Config{};
  if (!root->IsMap()) return Fail("the document is not a mapping");
  Config c;
  Reader r(*root);
  auto server = r.section("server");
  if (!server) return std::unexpected(server.error());
  QM_TRY(readServer(*server, c.Server));
  auto mihomo = r.section("mihomo");
  if (!mihomo) return std::unexpected(mihomo.error());
  QM_TRY(readMihomo(*mihomo, c.Mihomo));
  auto logging = r.section("logging");
  if (!logging) return std::unexpected(logging.error());
  QM_TRY(readLogging(*logging, c.Logging));
  auto api = r.section("api");
  if (!api) return std::unexpected(api.error());
  QM_TRY(readAPI(*api, c.API));
  auto publicAddress = r.section("public_address");
  if (!publicAddress) return std::unexpected(publicAddress.error());
  QM_TRY(readPublicAddress(*publicAddress, c.PublicAddress));
  return c;
}

Result<> Save(const Config& config, const std::string& path) {
  auto text = marshalConfig(config);
  if (!text) return Wrap("failed to marshal config", text.error());
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    if (auto made = MakeDirs(dir.string(), kConfigDirMode); !made)
      return Wrap("failed to create config directory", made.error());
  }
  auto written = WriteFileAtomic(path, *text, kConfigFileMode);
  if (!written) return Wrap("failed to write config file", written.error());
  return {};
}

Result<Config> createDefaultConfig(const std::string& path) {
  Config c = defaultConfig();
  if (auto saved = Save(c, path); !saved) return Wrap("failed to save default config", saved.error());
  return c;
}

Result<Config> Load(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return createDefaultConfig(path);
  auto text = ReadFile(path);
  if (!text) return Wrap("failed to read config file", text.error());
  auto config = parseConfig(*text);
  if (!config) return Wrap("failed to parse config file", config.error());
  if (!config->Mihomo.ConfigPath.empty()) {
    if (auto external = ParseMihomoConfig(config->Mihomo.ConfigPath)) {
      config->Mihomo.APIURL = external->ExternalController;
      config->Mihomo.APISecret = external->Secret;
    }
  }
  return config;
}

Result<MihomoExternalConfig> ParseMihomoConfig(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Wrap("failed to read mihomo config", text.error());
  auto root = loadYaml(*text);
  if (!root) return Wrap("failed to parse mihomo config", root.error());
  MihomoExternalConfig external;
  if (!root->IsNull()) {
    if (!root->IsMap()) return Wrap("failed to parse mihomo config", Error{"the document is not a mapping", {}});
    Reader r(*root);
    auto controller = r.text("external-controller", external.ExternalController);
    if (!controller) return Wrap("failed to parse mihomo config", controller.error());
    auto secret = r.text("secret", external.Secret);
    if (!secret) return Wrap("failed to parse mihomo config", secret.error());
  }
  if (external.ExternalController.empty()) external.ExternalController = kDefaultController;
  const std::string& c = external.ExternalController;
  if (!c.starts_with("http://") && !c.starts_with("https://")) {
    external.ExternalController = "http://" + c;
  }
  return external;
}

ConfigStore::ConfigStore(Config config, std::string path)
    : current_(std::make_shared<const Config>(std::move(config))), path_(std::move(path)) {}

}  // namespace qm::config
