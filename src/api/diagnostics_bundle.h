#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "files/entry_stream.h"
#include "http/body.h"

namespace qm::api {

// What stands in a bundle where a secret was.
inline constexpr std::string_view kMaskedText = "********";

// A YAML text with the value of every key that holds a secret masked: keys
// naming a secret, password, token, hash, uuid, private key, pre-shared key,
// authentication or webhook, and every `url` (subscriptions and providers),
// whatever their depth; user and password in any URL too. The masked values
// are added to `secrets`, so that the rest of a bundle can be cleaned of
// them. Text that is not YAML fails: it cannot be masked with confidence.
[[nodiscard]] Result<std::string> MaskYamlSecrets(std::string_view yaml, std::vector<std::string>& secrets);

// text with every occurrence of each secret replaced by kMaskedText.
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets);

// The last `limit` bytes of a file, from the start of a line; "" when the
// file is missing.
[[nodiscard]] Result<std::string> TailOfFile(const std::string& path, size_t limit);

// The tar.gz of the entries as a response body, made as the client reads
// (files::EntryStream).
[[nodiscard]] Result<std::shared_ptr<http::BodySource>> BundleSource(std::vector<files::StreamEntry> entries,
                                                                     std::time_t mtime);

// "quillmarsh-diagnostics-YYYYMMDD-HHMMSS.tar.gz" in the server's local time.
std::string BundleFileName(std::time_t now);

}  // namespace qm::api
