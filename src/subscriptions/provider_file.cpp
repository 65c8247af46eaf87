/*
 * Turns a fetched subscription body into the provider document the core loads, stores it only when
 * its bytes change, hashes it, finds the core's provider name for its path, and checks
 * subscription entries before they are saved. MakeProviderDocument first tries the body as a YAML
 * mapping with a proxies key and keeps it as it is; only when that fails does it parse share links
 * and emit a new mapping through renderProxies. The service builds the document, writes it to
 * ProviderPath with WriteIfChanged, hashes it, and then looks up the provider name to ask the core
 * for a reload.
 */
#include "subscriptions/provider_file.h"

#include <sodium.h>
#include <yaml-cpp/yaml.h>

#include <cctype>

#include <fmt/format.h>

#include "common/strings.h"
#include "convert/proxy.h"
#include "convert/subscription.h"
#include "files/atomic_file.h"
#include "files/core_files.h"

namespace qm::subscriptions {
namespace {

constexpr char kProxiesKey[] = "proxies";
constexpr char kProvidersKey[] = "proxy-providers";

// A mapping with a "proxies" key, or nothing when the body is no YAML
// mapping at all (a Base64 block or a list of links reads as a scalar).
std::optional<YAML::Node> providerMapping(std::string_view body) {
  // A parse error or a mapping without a proxies key is not an error here: the body then goes on
  // to share-link parsing.
  try {
    YAML::Node root = YAML::Load(std::string(body));
    if (root.IsMap() && root[kProxiesKey]) return root;
  } catch (const YAML::Exception&) {
  }
  return std::nullopt;
}

Result<std::string> renderProxies(const std::vector<convert::Proxy>& proxies) {
  try {
    YAML::Emitter out;
    // The result is one mapping whose proxies sequence holds one entry per proxy, in input order.
    out << YAML::BeginMap << YAML::Key << kProxiesKey << YAML::Value << YAML::BeginSeq;
    for (const auto& proxy : proxies) convert::EmitYaml(out, proxy);
    out << YAML::EndSeq << YAML::EndMap;
    // The emitter reports some errors through good() and others by throwing, so both paths are
    // checked.
    if (!out.good()) return Fail("failed to write provider file: " + out.GetLastError());
    return std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    return Fail(std::string("failed to write provider file: ") + e.what());
  }
}

bool validName(std::string_view name) {
  // Example: ".hidden" fails on its leading dot, "a/b" on its slash, and a 65-character name on
  // its length, while "my-sub.1" passes.
  if (name.empty() || name.size() > kMaxNameLength || name.front() == '.') return false;
  // The cast keeps isalnum defined for bytes above 127.
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

}  // namespace

Result<ProviderDocument> MakeProviderDocument(std::string_view body) {
  if (auto mapping = providerMapping(body)) {
    const YAML::Node proxies = (*mapping)[kProxiesKey];
    // A proxies key that is empty or is not a list fails outright; it does not fall back to
    // share-link parsing.
    if (!proxies.IsSequence() || proxies.size() == 0)
      return Fail(ErrorCode::kInvalidInput, "provider document holds no proxies");
    // The original bytes are kept rather than re-emitted, so the document's own formatting and key
    // order survive.
    return ProviderDocument{std::string(body), static_cast<int64_t>(proxies.size())};
  }
  auto proxies = convert::ParseSubscription(body);
  if (!proxies) return std::unexpected(std::move(proxies.error()));
  if (proxies->empty()) return Fail(ErrorCode::kInvalidInput, "subscription holds no proxies");
  auto text = renderProxies(*proxies);
  if (!text) return std::unexpected(std::move(text.error()));
  return ProviderDocument{std::move(*text), static_cast<int64_t>(proxies->size())};
}

Result<bool> WriteIfChanged(const std::string& path, std::string_view text) {
  // A missing or unreadable file is always rewritten, and the comparison is byte for byte.
  if (files::LookUp(path) == files::Presence::kPresent) {
    auto current = files::ReadContent(path);
    if (current && *current == text) return false;
  }
  auto file = files::AtomicFile::Create(path);
  if (!file) return Wrap("failed to write provider file", std::move(file.error()));
  if (auto written = file->Write(text); !written)
    return Wrap("failed to write provider file", std::move(written.error()));
  auto committed = file->Commit(files::kCreatedFileMode, files::AtomicFile::Replace::kAllowed, true);
  if (!committed) return Wrap("failed to write provider file", std::move(committed.error()));
  return true;
}

std::string ContentHash(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string hex;
  // The 32 digest bytes become 64 hex characters.
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

std::string ProviderPath(const std::string& workingDir, std::string_view providerFile) {
  return files::joinPath({workingDir, files::kProxyProvidersDir, providerFile});
}

std::optional<std::string> ProviderNameFor(const std::string& coreConfigPath, const std::string& workingDir,
                                           const std::string& providerPath) {
  auto text = files::ReadContent(coreConfigPath);
  if (!text) return std::nullopt;
  // A configuration that does not parse yields no name rather than an error.
  try {
    const YAML::Node root = YAML::Load(*text);
    if (!root.IsMap()) return std::nullopt;
    const YAML::Node providers = root[kProvidersKey];
    if (!providers.IsMap()) return std::nullopt;
    const std::string wanted = files::cleanPath(providerPath);
    for (const auto& entry : providers) {
      // Entries that are not mappings, or whose path is not a scalar, are skipped.
      const YAML::Node path = entry.second.IsMap() ? entry.second["path"] : YAML::Node();
      if (!path.IsScalar()) continue;
      const std::string& value = path.Scalar();
      const std::string resolved =
          value.starts_with('/') ? files::cleanPath(value) : files::joinPath({workingDir, value});
      // The first entry whose path matches wins.
      if (resolved == wanted) return entry.first.as<std::string>();
    }
  } catch (const YAML::Exception&) {
  }
  return std::nullopt;
}

Result<> Validate(const config::SubscriptionConfig& s) {
  const auto invalid = [](std::string text) { return Fail(ErrorCode::kInvalidInput, std::move(text)); };
  if (!validName(s.Name))
    return invalid(fmt::format("invalid subscription name: use 1 to {} letters, digits, '.', '-' or '_', "
                               "not starting with '.'", kMaxNameLength));
  if ((!s.URL.starts_with("http://") && !s.URL.starts_with("https://")) || HasControlCharacter(s.URL))
    return invalid("invalid URL: must be an http:// or https:// address");
  if (s.ProviderFile.empty() || !files::hasYamlExtension(s.ProviderFile)) return invalid("only yaml files are allowed");
  // Containment is checked under a fixed folder anchored at the root, whatever the configured
  // working directory is.
  const std::string folder = files::joinPath({"/", files::kProxyProvidersDir});
  if (!files::isPathSafe(files::joinPath({folder, s.ProviderFile}), folder)) return invalid("invalid filename");
  // Each folder and the file's own name, as any name that enters the working directory.
  if (!files::hasValidNames(files::cleanPath("./" + s.ProviderFile))) return invalid("invalid filename");
  // Both bounds are allowed: 15 and 43200 minutes pass, 14 does not.
  if (s.Interval < kMinInterval || s.Interval > kMaxInterval)
    return invalid(fmt::format("interval must be between {} and {} minutes", kMinInterval, kMaxInterval));
  return {};
}

}  // namespace qm::subscriptions
