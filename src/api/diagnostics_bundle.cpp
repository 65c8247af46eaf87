#include "api/diagnostics_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include <yaml-cpp/yaml.h>

#include "common/fs.h"
#include "files/backup.h"

namespace qm::api {
namespace {

// Parts of a key's name (lower case, "_" read as "-") that say its value is
// a secret: the core's secret, passwords and their hashes, tokens, proxy
// credentials (uuid, private-key, pre-shared keys, auth and auth-str), and
// the webhook and metrics credentials some setups add.
constexpr std::array<std::string_view, 12> kSecretKeyParts = {"secret", "password", "passwd",      "token",
                                                              "hash",   "uuid",     "private-key", "pre-shared-key",
                                                              "psk",    "auth",     "webhook",     "cookie"};
// Keys whose whole name marks a secret: provider and subscription addresses
// carry the owner's access token.
constexpr std::array<std::string_view, 1> kSecretKeys = {"url"};
// Shorter values are not scrubbed from the rest of a bundle: "true" or "1"
// would be replaced everywhere.
constexpr size_t kScrubMinLength = 4;

std::string normalKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool secretKey(std::string_view key) {
  const std::string k = normalKey(key);
  if (std::find(kSecretKeys.begin(), kSecretKeys.end(), k) != kSecretKeys.end()) return true;
  return std::any_of(kSecretKeyParts.begin(), kSecretKeyParts.end(),
                     [&](std::string_view part) { return k.find(part) != std::string::npos; });
}

void remember(const std::string& value, std::vector<std::string>& secrets) {
  if (value.size() >= kScrubMinLength) secrets.push_back(value);
}

// Masks every scalar below node.
void maskAll(YAML::Node node, std::vector<std::string>& secrets) {
  if (node.IsScalar()) {
    remember(node.Scalar(), secrets);
    node = std::string(kMaskedText);
    return;
  }
  for (auto it = node.begin(); it != node.end(); ++it) maskAll(node.IsMap() ? it->second : *it, secrets);
}

// "scheme://user:password@host" keeps its scheme and host.
void maskUserInfo(YAML::Node node, std::vector<std::string>& secrets) {
  const std::string text = node.Scalar();
  const auto scheme = text.find("://");
  if (scheme == std::string::npos) return;
  const auto hostEnd = text.find_first_of("/?#", scheme + 3);
  const auto at = text.rfind('@', hostEnd == std::string::npos ? text.size() : hostEnd);
  if (at == std::string::npos || at < scheme + 3) return;
  remember(text.substr(scheme + 3, at - scheme - 3), secrets);
  node = text.substr(0, scheme + 3) + std::string(kMaskedText) + text.substr(at);
}

void maskTree(YAML::Node node, std::vector<std::string>& secrets) {
  if (node.IsScalar()) {
    maskUserInfo(node, secrets);
    return;
  }
  if (node.IsSequence()) {
    for (auto item : node) maskTree(item, secrets);
    return;
  }
  if (!node.IsMap()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (it->first.IsScalar() && secretKey(it->first.Scalar()))
      maskAll(it->second, secrets);
    else
      maskTree(it->second, secrets);
  }
}

// Serves an EntryStream as a response body.
class StreamBody : public http::BodySource {
 public:
  explicit StreamBody(std::unique_ptr<files::EntryStream> stream) : stream_(std::move(stream)) {}
  std::optional<uint64_t> Size() const override { return std::nullopt; }
  Result<size_t> Read(std::span<char> into) override { return stream_->Read(into); }

 private:
  std::unique_ptr<files::EntryStream> stream_;
};

}  // namespace

Result<std::string> MaskYamlSecrets(std::string_view yaml, std::vector<std::string>& secrets) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    maskTree(root, secrets);
    YAML::Emitter out;
    out << root;
    if (!out.good()) return Fail("failed to write masked YAML: " + out.GetLastError());
    return std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    return Fail(std::string("not valid YAML, left out: ") + e.what());
  }
}

std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  // Longest first, so a secret that contains another is replaced whole.
  std::vector<std::string> sorted = secrets;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : sorted) {
    if (secret.size() < kScrubMinLength) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMaskedText.size())) {
      text.replace(at, secret.size(), kMaskedText);
    }
  }
  return text;
}

Result<std::string> TailOfFile(const std::string& path, size_t limit) {
  if (path.empty()) return std::string();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(ErrnoError("open " + path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ErrnoError("stat " + path, errno));
  const off_t size = st.st_size;
  const off_t from = size > static_cast<off_t>(limit) ? size - static_cast<off_t>(limit) : 0;
  std::string text(static_cast<size_t>(size - from), '\0');
  const ssize_t n = ::pread(fd.get(), text.data(), text.size(), from);
  if (n < 0) return std::unexpected(ErrnoError("read " + path, errno));
  text.resize(static_cast<size_t>(n));
  if (from > 0) {
    const auto newline = text.find('\n');
    text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
  }
  return text;
}

Result<std::shared_ptr<http::BodySource>> BundleSource(std::vector<files::StreamEntry> entries, std::time_t mtime) {
  auto stream = files::EntryStream::Open(std::move(entries), mtime);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return std::make_shared<StreamBody>(std::move(*stream));
}

std::string BundleFileName(std::time_t now) { return files::stampedArchiveName("quillmarsh-diagnostics", now); }

}  // namespace qm::api
