/*
 * Keeps the sign-in state: the administrator's Argon2id password hash in the configuration, bearer
 * tokens stored only as BLAKE2b hashes with their last use, per-client and total failure records,
 * recently seen clients, and a one-time setup code. Setup and Login share one path: reserve a
 * failure under mu_, take a HashTurn so at most kConcurrentHashes Argon2id runs happen at once, do
 * the slow hash without mu_, then release the reservation and issue a token on success.
 * Reservations that are never released are the counted failures. Time always comes from now(), so
 * tests can shift every window together.
 */
#include "api/auth_service.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "common/client_address.h"
#include "common/fs.h"
#include "common/log.h"

namespace qm::api {
namespace {

// A token is 32 random bytes, which is 43 characters of unpadded URL-safe base64.
constexpr size_t kTokenBytes = 32;
// hashToken asks for exactly this many bytes, which must be the default output size the library
// expects.
static_assert(crypto_generichash_BYTES == 32);
// How often the idle tokens are swept out of the map.
constexpr auto kTokenSweepInterval = std::chrono::minutes(1);
// Argon2id cost: about a tenth of a second and 32 MiB, which a small router can afford.
constexpr unsigned long long kHashOps = 3;
constexpr size_t kHashMemory = 32u << 20;

// A function-local static runs sodium_init once, thread-safely, whichever caller comes first; its
// result is ignored.
void ensureSodium() {
  static const int ready = sodium_init();
  (void)ready;
}

// Unkeyed generic hash: the same token always gives the same key, which is what lets Validate and
// Revoke find it.
std::array<unsigned char, 32> hashToken(std::string_view token) {
  std::array<unsigned char, 32> out;
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  return out;
}

}  // namespace

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "é" is 0xC3
// 0xA9; 0xA9 & 0xC0 is 0x80, so it counts as one character, not two.
size_t passwordLength(const std::string& password) {
  return static_cast<size_t>(std::count_if(password.begin(), password.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

Result<std::string> HashPassword(const std::string& password) {
  ensureSodium();
  // crypto_pwhash_STRBYTES holds the longest encoded hash including its terminating NUL, so the
  // std::string is built from a terminated buffer.
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kHashOps, kHashMemory,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Fail("failed to hash password: out of memory");
  }
  return std::string(out);
}

bool VerifyPassword(const std::string& hash, const std::string& password) {
  ensureSodium();
  // With no password stored, every attempt fails here without calling into the library.
  if (hash.empty()) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

namespace {

constexpr char kSetupCodeAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // no 0/O, 1/I
constexpr size_t kSetupCodeLength = 12;

}  // namespace

// One turn at hashing: waits up to kHashWait for one of the slots.
class AuthService::HashTurn {
 public:
  explicit HashTurn(AuthService& auth) : auth_(auth) {
    std::unique_lock lock(auth_.hashMu_);
    // The predicate is checked before the first wait and again after each wakeup, so a spurious
    // wakeup cannot exceed the slot count; false after kHashWait means the turn was refused.
    held_ = auth_.hashFree_.wait_for(lock, kHashWait, [&] { return auth_.hashesRunning_ < kConcurrentHashes; });
    if (!held_) return;
    const int running = ++auth_.hashesRunning_;
    int peak = auth_.peakHashes_.load();
    // On failure compare_exchange_weak reloads peak, so the loop ends once the stored peak is at
    // least running.
    while (running > peak && !auth_.peakHashes_.compare_exchange_weak(peak, running)) {
    }
  }
  ~HashTurn() {
    if (!held_) return;
    {
      std::lock_guard lock(auth_.hashMu_);
      --auth_.hashesRunning_;
    }
    // Notifying after the lock is released lets the woken waiter take hashMu_ at once.
    auth_.hashFree_.notify_one();
  }
  HashTurn(const HashTurn&) = delete;
  HashTurn& operator=(const HashTurn&) = delete;
  explicit operator bool() const { return held_; }

 private:
  AuthService& auth_;
  bool held_ = false;
};

// Uses the first sizeof(size_t) bytes of the hash as the bucket value; memcpy avoids an unaligned
// or aliased read.
size_t AuthService::TokenHashBytes::operator()(const TokenHash& hash) const {
  size_t value;
  std::memcpy(&value, hash.data(), sizeof value);
  return value;
}

AuthService::AuthService(config::ConfigStore& config) : config_(config) { ensureSodium(); }

AuthService::Clock::time_point AuthService::now() const { return Clock::now() + skew_; }

void AuthService::AdvanceClockForTesting(Clock::duration by) {
  std::lock_guard lock(mu_);
  skew_ += by;
}

bool AuthService::PasswordSet() const { return !config_.Snapshot()->API.PasswordHash.empty(); }

std::string AuthService::setupCodePath() const {
  return (std::filesystem::path(config_.Path()).parent_path() / kSetupCodeFile).string();
}

Result<std::string> AuthService::PrepareSetupCode() {
  const std::string path = setupCodePath();
  std::error_code ec;
  if (PasswordSet()) {
    std::filesystem::remove(path, ec);
    return std::string();
  }
  std::string code;
  // sizeof counts the terminating NUL, so minus one is the 32 letters; 12 picks from 32 give 60
  // bits.
  for (size_t i = 0; i < kSetupCodeLength; ++i) code += kSetupCodeAlphabet[randombytes_uniform(sizeof kSetupCodeAlphabet - 1)];
  // The code reaches memory only after its file is written; a failed write leaves any previous
  // setupCode_ in place.
  if (auto written = WriteFileAtomic(path, code + "\n", 0600); !written) {
    return Wrap("failed to write setup code", std::move(written.error()));
  }
  std::lock_guard lock(mu_);
  setupCode_ = std::move(code);
  return path;
}

bool AuthService::SetupCodeRequired(const std::string& clientAddress) const {
  return !PasswordSet() && !IsLoopback(clientAddress);
}

std::string AuthService::issueToken() {
  unsigned char raw[kTokenBytes];
  randombytes_buf(raw, sizeof raw);
  char text[sodium_base64_ENCODED_LEN(kTokenBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(raw, sizeof raw);
  std::string token(text);
  const auto at = now();
  expireTokens(at);
  tokens_[hashToken(token)] = at;
  return token;
}

AuthService::SetupResult AuthService::Setup(const std::string& password, const std::string& clientAddress,
                                            const std::optional<std::string>& setupCode) {
  // Held for the whole setup, so two concurrent calls cannot both see no password and both store
  // one.
  std::lock_guard setupLock(setupMu_);
  if (PasswordSet()) return {SetupOutcome::kAlreadySet, {}, {}};
  if (!IsLoopback(clientAddress)) {
    // A missing code counts no failure; only wrong codes do.
    if (!setupCode || setupCode->empty()) return {SetupOutcome::kCodeRequired, {}, {}};
    const std::string key = ClientKey(clientAddress);
    std::lock_guard lock(mu_);
    // global=false: the total of all clients' failures never refuses a setup, only this client's
    // own count.
    auto reserved = reserveFailure(key, now(), /*global=*/false);
    if (!reserved) return {SetupOutcome::kThrottled, {}, {}};
    // The lengths are compared first because sodium_memcmp compares a fixed number of bytes in
    // constant time.
    const bool matches = !setupCode_.empty() && setupCode->size() == setupCode_.size() &&
                         sodium_memcmp(setupCode->data(), setupCode_.data(), setupCode_.size()) == 0;
    if (!matches) return {SetupOutcome::kCodeInvalid, {}, {}};
    // The reservation taken above stays recorded only for a wrong code.
    releaseFailure(key, *reserved);
  }
  // Checked after the code, so a right code with a short password counts no failure.
  if (passwordLength(password) < kMinPasswordLength) return {SetupOutcome::kTooShort, {}, {}};
  HashTurn turn(*this);
  if (!turn) return {SetupOutcome::kThrottled, {}, {}};
  auto hash = HashPassword(password);
  if (!hash) return {SetupOutcome::kSaveFailed, {}, hash.error().Text()};
  auto saved = config_.Update([&](config::Config& c) { c.API.PasswordHash = *hash; });
  if (!saved) {
    // Without a stored hash the password would be lost at the next start.
    config_.Modify([](config::Config& c) { c.API.PasswordHash.clear(); });
    return {SetupOutcome::kSaveFailed, {}, saved.error().Text()};
  }
  std::error_code ec;
  std::filesystem::remove(setupCodePath(), ec);
  std::lock_guard lock(mu_);
  setupCode_.clear();
  // mu_ is held again here, as rememberClient and issueToken require.
  rememberClient(clientAddress, now());
  return {SetupOutcome::kDone, issueToken(), {}};
}

std::optional<AuthService::Clock::time_point> AuthService::reserveFailure(const std::string& key,
                                                                        Clock::time_point at, bool global) {
  // Forget failures older than the window, for every client, so the map
  // cannot grow without bound.
  for (auto it = failures_.begin(); it != failures_.end();) {
    auto& times = it->second;
    // Each deque is in time order, since times are pushed from a steady clock, so expired entries
    // are all at the front.
    while (!times.empty() && at - times.front() >= kThrottleWindow) {
      times.pop_front();
      --failureCount_;
    }
    it = times.empty() ? failures_.erase(it) : std::next(it);
  }
  const bool overGlobal = failureCount_ >= kGlobalThrottleFailures;
  // Dropping below the total re-arms the warning, so it is logged once per burst.
  if (!overGlobal) globalTripped_ = false;
  if (overGlobal && global) {
    if (!globalTripped_) {
      logger::Warn("Too many failed sign-ins from all clients ({} within {} s): clients not signed in lately wait",
                   failureCount_, std::chrono::duration_cast<std::chrono::seconds>(kThrottleWindow).count());
      globalTripped_ = true;
    }
    return std::nullopt;
  }
  auto& times = failures_[key];
  // Example: failures at 0 s to 4 s fill the five slots; an attempt at 30 s is refused and not
  // recorded; at 60 s the first one has aged out and one more attempt is allowed.
  if (times.size() >= kThrottleFailures) return std::nullopt;
  times.push_back(at);
  ++failureCount_;
  return at;
}

void AuthService::releaseFailure(const std::string& key, Clock::time_point at) {
  auto it = failures_.find(key);
  if (it == failures_.end()) return;
  auto& times = it->second;
  // Removes only the entry with this exact time, so other failures of the same client stay
  // counted.
  if (auto found = std::find(times.begin(), times.end(), at); found != times.end()) {
    times.erase(found);
    --failureCount_;
  }
  if (times.empty()) failures_.erase(it);
}

AuthService::LoginResult AuthService::Login(const std::string& password, const std::string& clientAddress) {
  // The failure is counted before the slow check, so parallel attempts
  // cannot all pass the throttle while the first ones are still hashing.
  const std::string key = ClientKey(clientAddress);
  std::optional<Clock::time_point> reserved;
  {
    std::lock_guard lock(mu_);
    const auto at = now();
    // Only clients that are not the owner's can be refused by the total of all failures.
    reserved = reserveFailure(key, at, !ownersClient(clientAddress, key, at));
  }
  if (!reserved) return {LoginOutcome::kThrottled, {}};
  bool valid = false;
  {
    HashTurn turn(*this);
    if (!turn) {
      std::lock_guard lock(mu_);
      // A refused turn is not a wrong password, so its reservation is taken back.
      releaseFailure(key, *reserved);
      return {LoginOutcome::kThrottled, {}};
    }
    // Verification is slow on purpose; it runs without holding the lock.
    valid = VerifyPassword(config_.Snapshot()->API.PasswordHash, password);
  }
  std::lock_guard lock(mu_);
  // A wrong password keeps its reservation, which is how it counts as a failure.
  if (!valid) return {LoginOutcome::kWrongPassword, {}};
  releaseFailure(key, *reserved);
  rememberClient(clientAddress, now());
  return {LoginOutcome::kDone, issueToken()};
}

bool AuthService::ownersClient(std::string_view address, const std::string& key, Clock::time_point at) const {
  if (IsLoopback(address)) return true;
  auto it = knownClients_.find(key);
  return it != knownClients_.end() && at - it->second < kKnownClientMemory;
}

void AuthService::rememberClient(std::string_view address, Clock::time_point at) {
  // An empty address, as Validate passes by default, records nothing.
  if (address.empty() || IsLoopback(address)) return;
  const std::string key = ClientKey(address);
  // Refreshing a known client needs no room, so the sweep and eviction run only for new ones.
  if (auto it = knownClients_.find(key); it != knownClients_.end()) {
    it->second = at;
    return;
  }
  std::erase_if(knownClients_, [&](const auto& entry) { return at - entry.second >= kKnownClientMemory; });
  if (knownClients_.size() >= kKnownClients) {
    // Evicts the entry seen longest ago, so the map never grows past kKnownClients.
    knownClients_.erase(std::min_element(knownClients_.begin(), knownClients_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  knownClients_.emplace(key, at);
}

void AuthService::expireTokens(Clock::time_point at) {
  if (at - lastExpiry_ < kTokenSweepInterval) return;
  lastExpiry_ = at;
  // A full pass over every token, which is why it runs at most once per sweep interval.
  std::erase_if(tokens_, [&](const auto& entry) { return at - entry.second >= kTokenIdleLimit; });
}

bool AuthService::Validate(const std::string& token, const std::string& clientAddress) {
  if (token.empty()) return false;
  const TokenHash wanted = hashToken(token);
  std::lock_guard lock(mu_);
  const auto at = now();
  expireTokens(at);
  // Found by its hash, which tells nothing of any other token's.
  auto it = tokens_.find(wanted);
  if (it == tokens_.end()) return false;
  // Checked here too because the sweep may not have run since this token went idle.
  if (at - it->second >= kTokenIdleLimit) {
    tokens_.erase(it);
    return false;
  }
  // Each use resets the idle limit, so a token in steady use never expires.
  it->second = at;
  rememberClient(clientAddress, at);
  return true;
}

void AuthService::Revoke(const std::string& token) {
  const TokenHash wanted = hashToken(token);
  std::lock_guard lock(mu_);
  // Erasing an unknown token does nothing.
  tokens_.erase(wanted);
}

}  // namespace qm::api
