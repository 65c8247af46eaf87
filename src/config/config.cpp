/*
 * Loads and saves the service's YAML configuration, and reads the core's controller address and
 * secret from the core's own file. Tables of KeyRow entries tie each YAML key to a Config field,
 * and the same tables drive parseConfig through readKeys and marshalConfig through writeKeys. Load
 * creates a default file when none exists, checks and parses an existing one, then overlays the
 * core's controller URL and secret. Save writes atomically, gives new files 0600 and tightens
 * older ones that hold a password hash. The Effective helpers fill unset values with defaults.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/log.h"
#include "config/key_table.h"

namespace qm::config {
namespace {

// The file holds the password hash and the core's secret: root's alone.
constexpr mode_t kConfigFileMode = 0600;
// The group and other read bits; either one counts as readable by others.
constexpr mode_t kReadableByOthers = S_IRGRP | S_IROTH;
// The folder is readable by others; the file inside is kept apart by kConfigFileMode.
constexpr mode_t kConfigDirMode = 0755;
constexpr char kDefaultController[] = "127.0.0.1:9090";
// Far above any real configuration (a long subscription list stays under
// 100 KiB), far below what would hurt a router to hold.
constexpr off_t kConfigSizeLimit = 4 << 20;

std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so PORT= with no value still yields the fallback "8080".
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

// An existing file that others can read is narrowed to kConfigFileMode once
// it holds a password hash (files from before the hash was kept 0600).
bool mustTighten(const Config& config, const std::string& path) {
  // Without a hash the mode is left alone.
  if (config.API.PasswordHash.empty()) return false;
  struct stat st{};
  // A file that does not exist yet fails stat and gets kKeep, and WriteFileAtomic gives a new file
  // kConfigFileMode anyway. Example: mode 0644 masked with 0044 gives 0044, so it is tightened.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & kReadableByOthers) != 0;
}

// Each row pairs a YAML key with a lambda that returns a reference to the field. The subscriptions
// row of kConfigKeys hands this table to RecordList for the list's entries.
const KeyRow<SubscriptionConfig> kSubscriptionKeys[] = {
    {"name", [](SubscriptionConfig& s) -> auto& { return s.Name; }},
    {"url", [](SubscriptionConfig& s) -> auto& { return s.URL; }},
    {"provider_file", [](SubscriptionConfig& s) -> auto& { return s.ProviderFile; }},
    {"interval", [](SubscriptionConfig& s) -> auto& { return s.Interval; }},
    {"enabled", [](SubscriptionConfig& s) -> auto& { return s.Enabled; }},
};

// The file, key by key in file order. A new key is one row here.
const KeyRow<Config> kConfigKeys[] = {
    {"server.port", [](Config& c) -> auto& { return c.Server.Port; }},
    {"server.host", [](Config& c) -> auto& { return c.Server.Host; }},
    {"server.mode", [](Config& c) -> auto& { return c.Server.Mode; }},
    {"mihomo.core_path", [](Config& c) -> auto& { return c.Mihomo.CorePath; }},
    {"mihomo.config_path", [](Config& c) -> auto& { return c.Mihomo.ConfigPath; }},
    {"mihomo.working_dir", [](Config& c) -> auto& { return c.Mihomo.WorkingDir; }},
    {"mihomo.auto_restart", [](Config& c) -> auto& { return c.Mihomo.AutoRestart; }},
    {"mihomo.auto_start", [](Config& c) -> auto& { return c.Mihomo.AutoStart; }},
    {"mihomo.test_before_apply", [](Config& c) -> auto& { return c.Mihomo.TestBeforeApply; }},
    {"mihomo.memory_limit", [](Config& c) -> auto& { return c.Mihomo.MemoryLimit; }},
    {"mihomo.log_file", [](Config& c) -> auto& { return c.Mihomo.LogFile; }},
    {"mihomo.api_url", [](Config& c) -> auto& { return c.Mihomo.APIURL; }},
    {"mihomo.api_secret", [](Config& c) -> auto& { return c.Mihomo.APISecret; }},
    {"mihomo.routing.tcp", [](Config& c) -> auto& { return c.Mihomo.Routing.TCP; }},
    {"mihomo.routing.udp", [](Config& c) -> auto& { return c.Mihomo.Routing.UDP; }},
    {"mihomo.routing.tun_device", [](Config& c) -> auto& { return c.Mihomo.Routing.TunDevice; }},
    {"mihomo.routing.fail_open", [](Config& c) -> auto& { return c.Mihomo.Routing.FailOpen; }},
    {"mihomo.routing.bypass_interfaces", [](Config& c) -> auto& { return c.Mihomo.Routing.BypassInterfaces; }},
    {"mihomo.routing.bypass_cidrs", [](Config& c) -> auto& { return c.Mihomo.Routing.BypassCIDRs; }},
    {"logging.level", [](Config& c) -> auto& { return c.Logging.Level; }},
    {"logging.file", [](Config& c) -> auto& { return c.Logging.File; }},
    {"logging.max_size", [](Config& c) -> auto& { return c.Logging.MaxSize; }},
    {"logging.max_backups", [](Config& c) -> auto& { return c.Logging.MaxBackups; }},
    {"logging.max_age", [](Config& c) -> auto& { return c.Logging.MaxAge; }},
    {"api.rate_limit", [](Config& c) -> auto& { return c.API.RateLimit; }},
    {"api.timeout", [](Config& c) -> auto& { return c.API.Timeout; }},
    {"api.enable_swagger", [](Config& c) -> auto& { return c.API.EnableSwagger; }},
    {"api.cors.enabled", [](Config& c) -> auto& { return c.API.CORS.Enabled; }},
    {"api.cors.allowed_origins", [](Config& c) -> auto& { return c.API.CORS.AllowedOrigins; }},
    {"api.cors.allowed_methods", [](Config& c) -> auto& { return c.API.CORS.AllowedMethods; }},
    {"api.cors.allowed_headers", [](Config& c) -> auto& { return c.API.CORS.AllowedHeaders; }},
    {"api.cors.expose_headers", [](Config& c) -> auto& { return c.API.CORS.ExposeHeaders; }},
    {"api.cors.allow_credentials", [](Config& c) -> auto& { return c.API.CORS.AllowCredentials; }},
    {"api.cors.max_age", [](Config& c) -> auto& { return c.API.CORS.MaxAge; }},
    {"api.password_hash", [](Config& c) -> auto& { return c.API.PasswordHash; }},
    {"public_address.ipv4_url", [](Config& c) -> auto& { return c.PublicAddress.IPv4URL; }},
    {"public_address.ipv6_url", [](Config& c) -> auto& { return c.PublicAddress.IPv6URL; }},
    {"public_address.timeout", [](Config& c) -> auto& { return c.PublicAddress.Timeout; }},
    {"files.upload_limit_mb", [](Config& c) -> auto& { return c.Files.UploadLimitMB; }},
    {"files.restore_limit_mb", [](Config& c) -> auto& { return c.Files.RestoreLimitMB; }},
    {"subscriptions", RecordList<Config>::Of<SubscriptionConfig, kSubscriptionKeys,
                                             [](Config& c) -> auto& { return c.Subscriptions; }>()},
};

// The two keys taken from the core's own configuration file.
const KeyRow<MihomoExternalConfig> kExternalKeys[] = {
    {"external-controller", [](MihomoExternalConfig& c) -> auto& { return c.ExternalController; }},
    {"secret", [](MihomoExternalConfig& c) -> auto& { return c.Secret; }},
};

// yaml-cpp reports malformed text by throwing; the exception becomes a kInvalidInput error that
// carries its message.
Result<YAML::Node> loadYaml(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Fail(ErrorCode::kInvalidInput, e.what());
  }
}

}  // namespace

Config defaultConfig() {
  Config c;
  // Four values can come from the environment: PORT, HOST, SERVER_MODE and LOG_LEVEL. Every other
  // field is set here or left at Config's own default.
  c.Server.Port = envOr("PORT", "8080");
  c.Server.Host = envOr("HOST", "0.0.0.0");
  c.Server.Mode = envOr("SERVER_MODE", "release");
  c.Mihomo.CorePath = "/usr/bin/mihomo";
  c.Mihomo.ConfigPath = "/etc/quillmarsh/configs/config.yaml";
  c.Mihomo.WorkingDir = "/etc/quillmarsh";
  c.Mihomo.AutoRestart = true;
  c.Mihomo.AutoStart = false;
  c.Mihomo.TestBeforeApply = true;
  c.Mihomo.Routing.TunDevice = "Meta";
  c.Logging.Level = envOr("LOG_LEVEL", "info");
  c.Logging.File = "/var/log/quillmarsh.log";
  c.Logging.MaxSize = 100;
  c.Logging.MaxBackups = 3;
  c.Logging.MaxAge = 28;
  c.API.RateLimit = 100;
  c.API.Timeout = 30;
  c.API.EnableSwagger = true;
  // The public address and file limits start at the same defaults that EffectivePublicAddress and
  // EffectiveFiles fall back to.
  c.PublicAddress.IPv4URL = kDefaultPublicIPv4URL;
  c.PublicAddress.IPv6URL = kDefaultPublicIPv6URL;
  c.PublicAddress.Timeout = kDefaultPublicAddressTimeout;
  c.Files.UploadLimitMB = kDefaultUploadLimitMB;
  c.Files.RestoreLimitMB = kDefaultRestoreLimitMB;
  return c;
}

Result<std::string> marshalConfig(const Config& c) {
  YamlWriter w;
  // Keys are written in table order, starting at indent 0.
  writeKeys(w, c, kConfigKeys, 0);
  return w.take();
}

Result<Config> parseConfig(const std::string& text) {
  auto root = loadYaml(text);
  if (!root) return std::unexpected(root.error());
  // An empty document gives a value-initialised Config, not defaultConfig, so nothing is taken
  // from the environment.
  if (root->IsNull()) return Config{};
  // A scalar or a sequence at the top fails here, before any key is read.
  if (!root->IsMap()) return Fail(ErrorCode::kInvalidInput, "the document is not a mapping");
  Config c;
  if (auto read = readKeys(*root, c, kConfigKeys); !read) return std::unexpected(read.error());
  return c;
}

Result<> Save(const Config& config, const std::string& path) {
  auto text = marshalConfig(config);
  if (!text) return Wrap("failed to marshal config", text.error());
  // Parent folders are made first because the atomic write puts its temporary file in the same
  // folder.
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    if (auto made = MakeDirs(dir.string(), kConfigDirMode); !made)
      return Wrap("failed to create config directory", made.error());
  }
  // Decided before writing, from the old file's mode: under kKeep the write would leave the bits
  // of an existing file as they were.
  const ExistingMode existing = mustTighten(config, path) ? ExistingMode::kReplace : ExistingMode::kKeep;
  auto written = WriteFileAtomic(path, *text, kConfigFileMode, existing);
  if (!written) return Wrap("failed to write config file", written.error());
  // Logged only after the write succeeded, so the warning never reports a change that did not
  // happen.
  if (existing == ExistingMode::kReplace)
    logger::Warn("Config file {} was readable by other users; its mode is now 0600", path);
  return {};
}

Result<Config> createDefaultConfig(const std::string& path) {
  Config c = defaultConfig();
  // The defaults are saved before they are returned. If the save fails, the caller gets the error,
  // not the defaults.
  if (auto saved = Save(c, path); !saved) return Wrap("failed to save default config", saved.error());
  return c;
}

namespace {

// Only a regular file of a sane size is read: a device such as /dev/zero or
// a FIFO would be read without end, or never.
Result<> checkConfigFile(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a regular file passes.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrorCode::kInvalidInput, path + " is not a regular file");
  // kConfigSizeLimit is 4 << 20, that is 4194304 bytes.
  if (st.st_size > kConfigSizeLimit)
    return Fail(ErrorCode::kTooLarge, fmt::format("{} is larger than {} bytes", path, kConfigSizeLimit));
  return {};
}

}  // namespace

Result<Config> Load(const std::string& path) {
  std::error_code ec;
  // Only a known absence creates a default file. When exists itself fails, ec is set, and
  // checkConfigFile reports the stat error instead.
  if (!std::filesystem::exists(path, ec) && !ec) return createDefaultConfig(path);
  // Runs before ReadFile, which reads the whole file and would never finish on a device or a FIFO.
  if (auto usable = checkConfigFile(path); !usable) return Wrap("failed to read config file", usable.error());
  auto text = ReadFile(path);
  if (!text) return Wrap("failed to read config file", text.error());
  auto config = parseConfig(*text);
  if (!config) return Wrap("failed to parse config file", config.error());
  if (!config->Mihomo.ConfigPath.empty()) {
    // A core file that cannot be read or parsed is ignored, and the values from this file stay.
    // One that reads well overrides APIURL and APISecret.
    if (auto external = ParseMihomoConfig(config->Mihomo.ConfigPath)) {
      config->Mihomo.APIURL = external->ExternalController;
      config->Mihomo.APISecret = external->Secret;
    }
  }
  return config;
}

Result<MihomoExternalConfig> ParseMihomoConfig(const std::string& path) {
  auto external = ReadMihomoExternal(path);
  if (!external) return external;
  if (external->ExternalController.empty()) external->ExternalController = kDefaultController;
  const std::string& c = external->ExternalController;
  if (!c.starts_with("http://") && !c.starts_with("https://")) {
    external->ExternalController = "http://" + c;
  }
  return external;
}

Result<MihomoExternalConfig> ReadMihomoExternal(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Wrap("failed to read mihomo config", text.error());
  auto root = loadYaml(*text);
  if (!root) return Wrap("failed to parse mihomo config", root.error());
  MihomoExternalConfig external;
  // An empty core file gives an empty controller and secret; ParseMihomoConfig then fills in the
  // default controller.
  if (!root->IsNull()) {
    if (!root->IsMap())
      return Wrap("failed to parse mihomo config", Error{"the document is not a mapping", {}, ErrorCode::kInvalidInput});
    if (auto read = readKeys(*root, external, kExternalKeys); !read)
      return Wrap("failed to parse mihomo config", read.error());
  }
  return external;
}

ConfigStore::ConfigStore(Config config, std::string path)
    : current_(std::make_shared<const Config>(std::move(config))), path_(std::move(path)) {}

PublicAddressConfig EffectivePublicAddress(const PublicAddressConfig& settings) {
  // An empty URL or a timeout of 0 or less falls back to its default. Example: a Timeout of -1
  // becomes kDefaultPublicAddressTimeout.
  return PublicAddressConfig{settings.IPv4URL.empty() ? kDefaultPublicIPv4URL : settings.IPv4URL,
                             settings.IPv6URL.empty() ? kDefaultPublicIPv6URL : settings.IPv6URL,
                             settings.Timeout > 0 ? settings.Timeout : kDefaultPublicAddressTimeout};
}

FilesConfig EffectiveFiles(const FilesConfig& settings) {
  // A limit of 0 or less takes its default; any positive value is kept as given.
  return FilesConfig{settings.UploadLimitMB > 0 ? settings.UploadLimitMB : kDefaultUploadLimitMB,
                     settings.RestoreLimitMB > 0 ? settings.RestoreLimitMB : kDefaultRestoreLimitMB};
}

}  // namespace qm::config
