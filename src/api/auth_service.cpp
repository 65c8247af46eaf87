#include "api/auth_service.h"

#include <sodium.h>

#include <algorithm>

namespace qm::api {
namespace {

constexpr size_t kTokenBytes = 32;
constexpr size_t kTokenHashBytes = crypto_generichash_BYTES;
// Argon2id cost: about a tenth of a second and 32 MiB, which a small router can afford.
constexpr unsigned long long kHashOps = 3;
constexpr size_t kHashMemory = 32u << 20;

void ensureSodium() {
  static const int ready = sodium_init();
  (void)ready;
}

std::vector<unsigned char> hashToken(const std::string& token) {
  std::vector<unsigned char> out(kTokenHashBytes);
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  return out;
}

}  // namespace

size_t passwordLength(const std::string& password) {
  return static_cast<size_t>(std::count_if(password.begin(), password.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

Result<std::string> HashPassword(const std::string& password) {
  ensureSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kHashOps, kHashMemory,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Fail("failed to hash password: out of memory");
  }
  return std::string(out);
}

bool VerifyPassword(const std::string& hash, const std::string& password) {
  ensureSodium();
  if (hash.empty()) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

AuthService::AuthService(config::ConfigStore& config) : config_(config) { ensureSodium(); }

AuthService::Clock::time_point AuthService::now() const { return Clock::now() + skew_; }

void AuthService::AdvanceClockForTesting(Clock::duration by) {
  std::lock_guard lock(mu_);
  skew_ += by;
}

bool AuthService::PasswordSet() const { return !config_.Get().API.PasswordHash.empty(); }

std::string AuthService::issueToken() {
  unsigned char raw[kTokenBytes];
  randombytes_buf(raw, sizeof raw);
  char text[sodium_base64_ENCODED_LEN(kTokenBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(raw, sizeof raw);
  std::string token(text);
  tokens_.emplace_back(hashToken(token), now());
  return token;
}

AuthService::SetupResult AuthService::Setup(const std::string& password) {
  std::lock_guard setupLock(setupMu_);
  if (PasswordSet()) return {SetupOutcome::kAlreadySet, {}, {}};
  if (passwordLength(password) < kMinPasswordLength) return {SetupOutcome::kTooShort, {}, {}};
  auto hash = HashPassword(password);
  if (!hash) return {SetupOutcome::kSaveFailed, {}, hash.error().Text()};
  auto saved = config_.Update([&](config::Config& c) { c.API.PasswordHash = *hash; });
  // A record whose save failed is never published, so no hash is kept that
  // the next start would not know.
  if (!saved) return {SetupOutcome::kSaveFailed, {}, saved.error().Text()};
  std::lock_guard lock(mu_);
  return {SetupOutcome::kDone, issueToken(), {}};
}

bool AuthService::throttled(const std::string& client, Clock::time_point at) {
  // Forget failures older than the window, for every client, so the map
  // cannot grow without bound.
  for (auto it = failures_.begin(); it != failures_.end();) {
    auto& times = it->second;
    while (!times.empty() && at - times.front() >= kThrottleWindow) times.pop_front();
    it = times.empty() ? failures_.erase(it) : std::next(it);
  }
  auto it = failures_.find(client);
  return it != failures_.end() && it->second.size() >= kThrottleFailures;
}

AuthService::LoginResult AuthService::Login(const std::string& password, const std::string& clientAddress) {
  {
    std::lock_guard lock(mu_);
    if (throttled(clientAddress, now())) return {LoginOutcome::kThrottled, {}};
  }
  // Verification is slow on purpose; it runs without holding the lock.
  const bool valid = VerifyPassword(config_.Get().API.PasswordHash, password);
  std::lock_guard lock(mu_);
  if (!valid) {
    failures_[clientAddress].push_back(now());
    return {LoginOutcome::kWrongPassword, {}};
  }
  return {LoginOutcome::kDone, issueToken()};
}

bool AuthService::Validate(const std::string& token) {
  if (token.empty()) return false;
  const TokenHash wanted = hashToken(token);
  std::lock_guard lock(mu_);
  const auto at = now();
  std::erase_if(tokens_, [&](const auto& entry) { return at - entry.second >= kTokenIdleLimit; });
  bool found = false;
  for (auto& [hash, lastUsed] : tokens_) {
    // Every entry is compared, in constant time, whatever matched before.
    if (sodium_memcmp(hash.data(), wanted.data(), kTokenHashBytes) == 0) {
      lastUsed = at;
      found = true;
    }
  }
  return found;
}

void AuthService::Revoke(const std::string& token) {
  const TokenHash wanted = hashToken(token);
  std::lock_guard lock(mu_);
  std::erase_if(tokens_, [&](const auto& entry) {
    return sodium_memcmp(entry.first.data(), wanted.data(), kTokenHashBytes) == 0;
  });
}

}  // namespace qm::api
