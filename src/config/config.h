#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"

namespace qm::config {

// A routing mode text: "tproxy", "tun", "redirect" or "disable"; any other
// text selects no mode.
using RoutingMode = std::string;

struct ServerConfig {
  std::string Port;
  std::string Host;
  std::string Mode;

  bool operator==(const ServerConfig&) const = default;
};

struct RoutingConfig {
  RoutingMode TCP;
  RoutingMode UDP;
  std::string TunDevice;
  // When the core dies, remove the routing so the LAN goes out directly
  // (true), or keep it so nothing leaves unproxied (false). Unlike the other
  // keys, a file without it reads as true: files written before it existed
  // keep the safe behaviour.
  bool FailOpen = true;
  // Traffic that never enters the proxy: coming in by, or routed out by, one
  // of these interfaces (a trailing "*" matches a prefix), or addressed to
  // one of these prefixes. A file without the keys reads as these defaults.
  std::vector<std::string> BypassInterfaces = {"tailscale*", "zt*", "wg*", "docker*"};
  std::vector<std::string> BypassCIDRs = {};

  bool operator==(const RoutingConfig&) const = default;
};

struct MihomoConfig {
  std::string CorePath;
  std::string ConfigPath;
  std::string WorkingDir;
  bool AutoRestart = false;
  bool AutoStart = false;
  // Run the core's own configuration test before a configuration is applied;
  // off for cores that have no -t.
  bool TestBeforeApply = true;
  // The core's memory limit in MiB, 0 for none: GOMEMLIMIT, and where the
  // kernel allows it a cgroup that holds it there. Applies from the next start.
  int64_t MemoryLimit = 0;
  std::string LogFile;
  std::string APIURL;
  std::string APISecret;
  RoutingConfig Routing;

  bool operator==(const MihomoConfig&) const = default;
};

struct LoggingConfig {
  std::string Level;
  std::string File;
  int64_t MaxSize = 0;
  int64_t MaxBackups = 0;
  int64_t MaxAge = 0;

  bool operator==(const LoggingConfig&) const = default;
};

struct CORSConfig {
  bool Enabled = false;
  std::vector<std::string> AllowedOrigins;
  std::vector<std::string> AllowedMethods;
  std::vector<std::string> AllowedHeaders;
  std::vector<std::string> ExposeHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;

  bool operator==(const CORSConfig&) const = default;
};

struct APIConfig {
  int64_t RateLimit = 0;
  int64_t Timeout = 0;
  bool EnableSwagger = false;
  CORSConfig CORS;
  // Argon2id hash of the administrator's password; empty until one is set.
  std::string PasswordHash;

  bool operator==(const APIConfig&) const = default;
};

// The echo service that tells the router its public address: one base URL
// reachable only over IPv4 and one only over IPv6, each answering GET /ip
// (the caller's address on the first line) and GET /geoip (a JSON record).
// The defaults name IP.SB's two hosts.
struct PublicAddressConfig {
  std::string IPv4URL;  // scheme included, without a path: "https://host"
  std::string IPv6URL;
  int64_t Timeout = 0;  // seconds for each request

  bool operator==(const PublicAddressConfig&) const = default;
};

inline constexpr char kDefaultPublicIPv4URL[] = "https://api-ipv4.ip.sb";
inline constexpr char kDefaultPublicIPv6URL[] = "https://api-ipv6.ip.sb";
// Long enough for a slow mobile uplink, short enough that a page waiting on
// a service that accepts and never answers gets its error quickly.
inline constexpr int64_t kDefaultPublicAddressTimeout = 10;

// The settings as they are used: an empty URL or a time limit of 0 or less
// (a file written before these keys existed) means the default, so an unset
// limit never means none.
PublicAddressConfig EffectivePublicAddress(const PublicAddressConfig& settings);

// How much a client may make the server store in the core's working
// directory and its temporary folder, in MiB. 0 or less (a file written
// before these keys existed) means the default.
struct FilesConfig {
  int64_t UploadLimitMB = 0;   // one upload request: a provider or configuration file
  int64_t RestoreLimitMB = 0;  // all a restored archive writes, and the archive itself

  bool operator==(const FilesConfig&) const = default;
};

// A provider or rule set past tens of MiB does not belong on a router.
inline constexpr int64_t kDefaultUploadLimitMB = 64;
// A working directory of geodata, providers and configurations stays far below.
inline constexpr int64_t kDefaultRestoreLimitMB = 512;

// The limits as they are used: unset ones take their defaults.
FilesConfig EffectiveFiles(const FilesConfig& settings);

// A provider's subscription address, fetched on its interval into a file
// of the proxy-providers folder. Keys missing from an entry keep these
// defaults.
struct SubscriptionConfig {
  std::string Name;
  std::string URL;
  std::string ProviderFile;  // a name in the proxy-providers folder
  int64_t Interval = 720;    // minutes
  bool Enabled = true;

  bool operator==(const SubscriptionConfig&) const = default;
};

// The application configuration record. A missing key reads as the empty
// value of its type, never as the default.
struct Config {
  ServerConfig Server;
  MihomoConfig Mihomo;
  LoggingConfig Logging;
  APIConfig API;
  PublicAddressConfig PublicAddress;
  FilesConfig Files;
  std::vector<SubscriptionConfig> Subscriptions;

  bool operator==(const Config&) const = default;
};

// The two keys taken from the core's own configuration file.
struct MihomoExternalConfig {
  std::string ExternalController;
  std::string Secret;

  bool operator==(const MihomoExternalConfig&) const = default;
};

inline constexpr char kDefaultConfigPath[] = "/etc/quillmarsh/app.yaml";

// Loads the file, or creates it with the defaults when it does not exist.
[[nodiscard]] Result<Config> Load(const std::string& path);
// Writes the whole record through a temporary file and a rename.
[[nodiscard]] Result<> Save(const Config& config, const std::string& path);
[[nodiscard]] Result<Config> createDefaultConfig(const std::string& path);
// The defaults, with PORT, HOST, SERVER_MODE and LOG_LEVEL taken from the environment.
Config defaultConfig();

// The controller URL ("http://" added when no scheme is given) and the secret.
[[nodiscard]] Result<MihomoExternalConfig> ParseMihomoConfig(const std::string& path);
// The two keys as the file has them: empty when missing, no scheme added.
[[nodiscard]] Result<MihomoExternalConfig> ReadMihomoExternal(const std::string& path);

// Text and parse forms of the file, used by Load and Save.
[[nodiscard]] Result<std::string> marshalConfig(const Config& config);
[[nodiscard]] Result<Config> parseConfig(const std::string& text);

// The one shared record of the process, with the path it is saved to.
// Readers take an immutable snapshot and never wait for a save; writers are
// serialised among themselves and publish the changed record only after it
// is saved. Safe for use from any thread.
class ConfigStore {
 public:
  ConfigStore(Config config, std::string path);

  std::shared_ptr<const Config> Snapshot() const { return current_.load(); }
  // A copy of the current record.
  Config Get() const { return *Snapshot(); }
  const std::string& Path() const { return path_; }

  // Applies change to a copy of the record and saves it; the copy becomes the
  // current record only when the save succeeds.
  template <class F>
  [[nodiscard]] Result<> Update(F&& change) {
    std::lock_guard lock(writeMu_);
    auto next = std::make_shared<Config>(*current_.load());
    change(*next);
    if (auto saved = Save(*next, path_); !saved) return saved;
    current_.store(std::move(next));
    return {};
  }

  // Applies change in memory only.
  template <class F>
  void Modify(F&& change) {
    std::lock_guard lock(writeMu_);
    auto next = std::make_shared<Config>(*current_.load());
    change(*next);
    current_.store(std::move(next));
  }

 private:
  std::mutex writeMu_;  // serialises Update and Modify
  std::atomic<std::shared_ptr<const Config>> current_;
  const std::string path_;
};

}  // namespace qm::config
