/*
 * Converts the application settings to and from the JSON of the settings endpoint. SettingsJson
 * writes the current values, with effective defaults for the public address and file limits;
 * DecodeSettings parses a body into a SettingsUpdate, each section optional, checking values and
 * returning the first problem as the error. PrepareWorkingDir makes the working folder an update
 * names, and ApplySettings merges the update into a Config. The mihomo section's known fields
 * replace the whole section, while TestBeforeApply, MemoryLimit, FailOpen, the bypass lists, the
 * public address and the file limits change only when given.
 */
#include "api/settings_json.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/fs.h"
#include "common/json_fields.h"
#include "common/strings.h"
#include "routing/bypass.h"

namespace qm::api {
namespace {

using nlohmann::ordered_json;

// Evaluates expr once, returns its error from the enclosing function, else moves the value into
// field; the do-while makes it a single statement, so it works after an unbraced if.
#define QM_READ(field, expr)                             \
  do {                                                   \
    auto value_ = (expr);                                \
    if (!value_) return std::unexpected(value_.error()); \
    field = std::move(*value_);                          \
  } while (0)

// Keys are the Config member names, written in this order because ordered_json keeps insertion
// order.
ordered_json mihomoJson(const config::MihomoConfig& m) {
  return ordered_json{{"CorePath", m.CorePath},
                      {"ConfigPath", m.ConfigPath},
                      {"WorkingDir", m.WorkingDir},
                      {"AutoRestart", m.AutoRestart},
                      {"AutoStart", m.AutoStart},
                      {"TestBeforeApply", m.TestBeforeApply},
                      {"MemoryLimit", m.MemoryLimit},
                      {"LogFile", m.LogFile},
                      {"APIURL", m.APIURL},
                      {"APISecret", m.APISecret},
                      {"Routing", ordered_json{{"TCP", m.Routing.TCP},
                                               {"UDP", m.Routing.UDP},
                                               {"TunDevice", m.Routing.TunDevice},
                                               {"FailOpen", m.Routing.FailOpen},
                                               {"BypassInterfaces", m.Routing.BypassInterfaces},
                                               {"BypassCIDRs", m.Routing.BypassCIDRs}}}};
}

// What is used, defaults in place of unset keys.
ordered_json publicAddressJson(const config::PublicAddressConfig& settings) {
  const config::PublicAddressConfig p = config::EffectivePublicAddress(settings);
  return ordered_json{{"ipv4_url", p.IPv4URL}, {"ipv6_url", p.IPv6URL}, {"timeout", p.Timeout}};
}

// What is used, defaults in place of unset keys.
ordered_json filesJson(const config::FilesConfig& settings) {
  const config::FilesConfig f = config::EffectiveFiles(settings);
  return ordered_json{{"upload_limit_mb", f.UploadLimitMB}, {"restore_limit_mb", f.RestoreLimitMB}};
}

// The member as an object's fields; nullopt when it is absent or null.
Result<std::optional<JsonFields>> section(const JsonFields& fields, std::string_view key) {
  // Present but not an object is an error wrapped with the quoted key, so the message names the
  // section.
  const ordered_json* value = fields.Find(key);
  if (value == nullptr || value->is_null()) return std::optional<JsonFields>();
  auto inner = JsonFields::Of(*value);
  if (!inner) return Wrap(fmt::format("\"{}\"", key), std::move(inner.error()));
  return std::optional<JsonFields>(*inner);
}

// A key that keeps its value when absent or null.
template <class T>
Result<std::optional<T>> optional(const JsonFields& fields, std::string_view key,
                                  Result<T> (JsonFields::*read)(std::string_view) const) {
  // A present value of the wrong type is an error from the reader, not treated as absent.
  const ordered_json* value = fields.Find(key);
  if (value == nullptr || value->is_null()) return std::optional<T>();
  auto read_ = (fields.*read)(key);
  if (!read_) return std::unexpected(read_.error());
  return std::optional<T>(std::move(*read_));
}

// For example invalid("mihomo.MemoryLimit", "x") gives "invalid mihomo.MemoryLimit: x" with
// kInvalidInput.
std::unexpected<Error> invalid(std::string_view key, std::string_view why) {
  return Fail(ErrorCode::kInvalidInput, fmt::format("invalid {}: {}", key, why));
}

// Linux keeps an interface name under IFNAMSIZ (16) bytes, NUL included.
constexpr size_t kMaxDeviceName = 15;
// The empty entry makes an empty TCP or UDP mode pass the check.
constexpr std::string_view kRoutingModes[] = {"tproxy", "tun", "redirect", "disable", ""};
// Far more than a router has VPNs and containers; each entry is a rule's worth of set.
constexpr size_t kMaxBypassEntries = 256;

// Pointers to members let one loop check all four paths.
struct PathField {
  std::string_view key;
  const std::string config::MihomoConfig::*field;
  bool optional;  // may be empty
};
constexpr PathField kPathFields[] = {
    {"mihomo.CorePath", &config::MihomoConfig::CorePath, false},
    {"mihomo.ConfigPath", &config::MihomoConfig::ConfigPath, false},
    {"mihomo.WorkingDir", &config::MihomoConfig::WorkingDir, false},
    {"mihomo.LogFile", &config::MihomoConfig::LogFile, true},
};

// Values that would make the server write, run or send something else than
// meant: relative paths land in the server's current folder, a control
// character cuts a path or a header line short.
Result<> checkMihomo(const config::MihomoConfig& m) {
  // An empty path not marked optional fails as not absolute: CorePath "" gives "invalid
  // mihomo.CorePath: must be an absolute path".
  for (const PathField& path : kPathFields) {
    const std::string& value = m.*path.field;
    if (value.empty() && path.optional) continue;
    if (HasControlCharacter(value)) return invalid(path.key, "control characters are not allowed");
    if (!value.starts_with('/')) return invalid(path.key, "must be an absolute path");
  }
  // These two are checked for control characters only; empty values pass.
  for (auto [key, value] : {std::pair{"mihomo.APIURL", &m.APIURL}, std::pair{"mihomo.APISecret", &m.APISecret}}) {
    if (HasControlCharacter(*value)) return invalid(key, "control characters are not allowed");
  }
  for (auto [key, mode] : {std::pair{"mihomo.Routing.TCP", &m.Routing.TCP}, std::pair{"mihomo.Routing.UDP", &m.Routing.UDP}}) {
    if (std::ranges::find(kRoutingModes, *mode) == std::end(kRoutingModes))
      return invalid(key, "use tproxy, tun, redirect or disable");
  }
  const std::string& device = m.Routing.TunDevice;
  // "tun0" passes, a 16-character name fails, and an empty name passes, having no length and no
  // slash.
  if (HasControlCharacter(device) || device.size() > kMaxDeviceName || device.find('/') != std::string::npos)
    return invalid("mihomo.Routing.TunDevice", "not an interface name");
  return {};
}

// 0 (none), or enough for the core and not absurd.
Result<> checkMemoryLimit(const std::optional<int64_t>& limit) {
  // Absent and 0 both pass; the bounds are inclusive.
  if (!limit || *limit == 0) return {};
  if (*limit < kMinMemoryLimitMiB || *limit > kMaxMemoryLimitMiB)
    return invalid("mihomo.MemoryLimit",
                   fmt::format("must be 0 (none) or {} to {} MiB", kMinMemoryLimitMiB, kMaxMemoryLimitMiB));
  return {};
}

// The fields every client knows are all read, one that is missing becoming
// empty, as the section is replaced, not merged; the added keys only when
// given.
// A list of texts that keeps its value when absent or null; every entry is
// checked, and the first that cannot be used names the whole update invalid.
Result<std::optional<std::vector<std::string>>> bypassList(
    const JsonFields& fields, std::string_view key, std::string_view name,
    std::optional<std::string> (*problem)(std::string_view)) {
  // An absent or null key keeps the stored list; an empty array yields an engaged empty list,
  // which clears it in ApplySettings.
  const ordered_json* value = fields.Find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::vector<std::string>>();
  if (!value->is_array()) return invalid(name, fmt::format("a list of texts, not {}", JsonTypeName(*value)));
  // The count is checked before any entry is read, so 257 entries fail at once.
  if (value->size() > kMaxBypassEntries) return invalid(name, fmt::format("more than {} entries", kMaxBypassEntries));
  std::vector<std::string> entries;
  for (const auto& entry : *value) {
    if (!entry.is_string()) return invalid(name, fmt::format("a list of texts, not of {}", JsonTypeName(entry)));
    // Entries are checked and kept trimmed: " wg0 " is stored as "wg0". Duplicates are kept.
    std::string text(TrimSpace(entry.get_ref<const std::string&>()));
    if (auto why = problem(text)) return invalid(name, fmt::format("\"{}\": {}", text, *why));
    entries.push_back(std::move(text));
  }
  return std::optional<std::vector<std::string>>(std::move(entries));
}

// Type errors come first, then the memory limit, and checkMihomo last; update.mihomo is set only
// when every check passed, and DecodeSettings drops the update on any failure.
Result<> readMihomo(const JsonFields& f, SettingsUpdate& update) {
  config::MihomoConfig m;
  QM_READ(m.CorePath, f.String("CorePath"));
  QM_READ(m.ConfigPath, f.String("ConfigPath"));
  QM_READ(m.WorkingDir, f.String("WorkingDir"));
  QM_READ(m.AutoRestart, f.Bool("AutoRestart"));
  QM_READ(m.AutoStart, f.Bool("AutoStart"));
  QM_READ(m.LogFile, f.String("LogFile"));
  QM_READ(m.APIURL, f.String("APIURL"));
  QM_READ(m.APISecret, f.String("APISecret"));
  QM_READ(update.testBeforeApply, optional(f, "TestBeforeApply", &JsonFields::Bool));
  QM_READ(update.memoryLimit, optional(f, "MemoryLimit", &JsonFields::Int64));
  if (auto checked = checkMemoryLimit(update.memoryLimit); !checked) return checked;
  // Without Routing, FailOpen and the bypass lists stay unset, so ApplySettings keeps their stored
  // values.
  auto routing = section(f, "Routing");
  if (!routing) return std::unexpected(routing.error());
  if (*routing) {
    QM_READ(m.Routing.TCP, (*routing)->String("TCP"));
    QM_READ(m.Routing.UDP, (*routing)->String("UDP"));
    QM_READ(m.Routing.TunDevice, (*routing)->String("TunDevice"));
    QM_READ(update.failOpen, optional(**routing, "FailOpen", &JsonFields::Bool));
    QM_READ(update.bypassInterfaces,
            bypassList(**routing, "BypassInterfaces", "mihomo.Routing.BypassInterfaces", &routing::BypassInterfaceProblem));
    QM_READ(update.bypassCIDRs,
            bypassList(**routing, "BypassCIDRs", "mihomo.Routing.BypassCIDRs", &routing::BypassCidrProblem));
  }
  if (auto checked = checkMihomo(m); !checked) return checked;
  update.mihomo = std::move(m);
  return {};
}


// A base URL of the echo service: http or https, a host, nothing after it.
// Empty means the default.
Result<> checkEchoURL(std::string_view key, const std::optional<std::string>& url) {
  // A trailing slash counts as a path and is refused, as are user info, query and fragment.
  if (!url || url->empty()) return {};
  auto parsed = boost::urls::parse_absolute_uri(*url);
  if (!parsed) return invalid(key, "not a URL");
  const std::string_view scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https") return invalid(key, "the scheme must be http or https");
  if (parsed->encoded_host().empty()) return invalid(key, "no host");
  if (!parsed->encoded_path().empty() || parsed->has_query() || parsed->has_fragment() || parsed->has_userinfo())
    return invalid(key, "give the scheme and host only, without a path");
  return {};
}

Result<> readPublicAddress(const JsonFields& f, SettingsUpdate& update) {
  QM_READ(update.ipv4URL, optional(f, "ipv4_url", &JsonFields::String));
  QM_READ(update.ipv6URL, optional(f, "ipv6_url", &JsonFields::String));
  QM_READ(update.publicAddressTimeout, optional(f, "timeout", &JsonFields::Int64));
  if (auto checked = checkEchoURL("public_address.ipv4_url", update.ipv4URL); !checked) return checked;
  if (auto checked = checkEchoURL("public_address.ipv6_url", update.ipv6URL); !checked) return checked;
  const auto& timeout = update.publicAddressTimeout;
  // Bounds are inclusive; an absent timeout skips the check.
  if (timeout && (*timeout < kMinPublicAddressTimeout || *timeout > kMaxPublicAddressTimeout))
    return invalid("public_address.timeout",
                   fmt::format("must be {} to {} seconds", kMinPublicAddressTimeout, kMaxPublicAddressTimeout));
  return {};
}

Result<> readFiles(const JsonFields& f, SettingsUpdate& update) {
  QM_READ(update.uploadLimitMB, optional(f, "upload_limit_mb", &JsonFields::Int64));
  QM_READ(update.restoreLimitMB, optional(f, "restore_limit_mb", &JsonFields::Int64));
  for (auto [key, value] : {std::pair{"files.upload_limit_mb", &update.uploadLimitMB},
                            std::pair{"files.restore_limit_mb", &update.restoreLimitMB}}) {
    // Only limits that were given are checked, each inclusively.
    if (*value && (**value < kMinFilesLimitMB || **value > kMaxFilesLimitMB))
      return invalid(key, fmt::format("must be {} to {} MiB", kMinFilesLimitMB, kMaxFilesLimitMB));
  }
  return {};
}

}  // namespace

// Sections come out in this order: logging, mihomo, public_address, files.
ordered_json SettingsJson(const config::Config& config) {
  return ordered_json{{"logging", ordered_json{{"level", config.Logging.Level}}},
                      {"mihomo", mihomoJson(config.Mihomo)},
                      {"public_address", publicAddressJson(config.PublicAddress)},
                      {"files", filesJson(config.Files)}};
}

// The body must be a JSON object; sections are read as mihomo, logging, public_address, files, and
// the first failure ends the decode. An empty object yields an update that changes nothing.
Result<SettingsUpdate> DecodeSettings(std::string_view body) {
  auto json = ParseJson(body);
  if (!json) return std::unexpected(json.error());
  auto fields = JsonFields::Of(*json);
  if (!fields) return std::unexpected(fields.error());
  SettingsUpdate update;
  auto mihomo = section(*fields, "mihomo");
  if (!mihomo) return std::unexpected(mihomo.error());
  if (*mihomo) {
    if (auto read = readMihomo(**mihomo, update); !read) return std::unexpected(read.error());
  }
  auto logging = section(*fields, "logging");
  if (!logging) return std::unexpected(logging.error());
  // An empty or absent level leaves the stored level unchanged in ApplySettings.
  if (*logging) QM_READ(update.level, (*logging)->String("level"));
  auto publicAddress = section(*fields, "public_address");
  if (!publicAddress) return std::unexpected(publicAddress.error());
  if (*publicAddress) {
    if (auto read = readPublicAddress(**publicAddress, update); !read) return std::unexpected(read.error());
  }
  auto files = section(*fields, "files");
  if (!files) return std::unexpected(files.error());
  if (*files) {
    if (auto read = readFiles(**files, update); !read) return std::unexpected(read.error());
  }
  return update;
}

#undef QM_READ

// Acts only when the update carries the mihomo section. An existing folder passes and an existing
// non-folder is refused; any stat failure leads to MakeDirs with mode 0755, whose error text
// becomes the answer.
Result<> PrepareWorkingDir(const SettingsUpdate& update) {
  constexpr mode_t kWorkingDirMode = 0755;
  if (!update.mihomo) return {};
  const std::string& dir = update.mihomo->WorkingDir;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return invalid("mihomo.WorkingDir", "not a folder");
  }
  if (auto made = MakeDirs(dir, kWorkingDirMode); !made)
    return invalid("mihomo.WorkingDir", made.error().Text());
  return {};
}

// The section is replaced whole, but AutoStart, TestBeforeApply, MemoryLimit, FailOpen and both
// bypass lists keep their stored values across it; the lines after overwrite those the update
// gave, so given values win.
void ApplySettings(const SettingsUpdate& update, config::Config& c) {
  if (update.mihomo) {
    const config::MihomoConfig kept = c.Mihomo;
    c.Mihomo = *update.mihomo;
    c.Mihomo.AutoStart = kept.AutoStart;
    c.Mihomo.TestBeforeApply = kept.TestBeforeApply;
    c.Mihomo.MemoryLimit = kept.MemoryLimit;
    c.Mihomo.Routing.FailOpen = kept.Routing.FailOpen;
    c.Mihomo.Routing.BypassInterfaces = kept.Routing.BypassInterfaces;
    c.Mihomo.Routing.BypassCIDRs = kept.Routing.BypassCIDRs;
  }
  if (update.bypassInterfaces) c.Mihomo.Routing.BypassInterfaces = *update.bypassInterfaces;
  if (update.bypassCIDRs) c.Mihomo.Routing.BypassCIDRs = *update.bypassCIDRs;
  if (update.testBeforeApply) c.Mihomo.TestBeforeApply = *update.testBeforeApply;
  if (update.memoryLimit) c.Mihomo.MemoryLimit = *update.memoryLimit;
  if (update.failOpen) c.Mihomo.Routing.FailOpen = *update.failOpen;
  if (update.ipv4URL) c.PublicAddress.IPv4URL = *update.ipv4URL;
  if (update.ipv6URL) c.PublicAddress.IPv6URL = *update.ipv6URL;
  if (update.publicAddressTimeout) c.PublicAddress.Timeout = *update.publicAddressTimeout;
  if (update.uploadLimitMB) c.Files.UploadLimitMB = *update.uploadLimitMB;
  if (update.restoreLimitMB) c.Files.RestoreLimitMB = *update.restoreLimitMB;
  if (!update.level.empty()) c.Logging.Level = update.level;
}

}  // namespace qm::api
