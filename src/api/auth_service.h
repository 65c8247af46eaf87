#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "common/error.h"

namespace qm::api {

inline constexpr size_t kMinPasswordLength = 8;
inline constexpr char kPasswordTooShort[] = "password must be at least 8 characters";

// Hashes a password with Argon2id; the result is a self-describing hash string.
[[nodiscard]] Result<std::string> HashPassword(const std::string& password);
bool VerifyPassword(const std::string& hash, const std::string& password);
// Length in characters (UTF-8 code points), not bytes.
size_t passwordLength(const std::string& password);

// Sign-in state: the administrator's password (as a hash in the shared
// configuration), the bearer tokens handed out (kept in memory only, as
// hashes), the failed sign-ins per client (by ClientKey) and in total, the
// clients that signed in lately, and the one-time setup code while no
// password is set. Safe for use from any thread.
class AuthService {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTokenIdleLimit = std::chrono::hours(24);
  static constexpr auto kThrottleWindow = std::chrono::minutes(1);
  static constexpr size_t kThrottleFailures = 5;
  // Failures from all clients together within the window, after which every
  // client waits but the owner's: rotating addresses gain nothing.
  static constexpr size_t kGlobalThrottleFailures = 20;
  // The owner's clients: loopback, and a client that signed in or used a
  // token within kKnownClientMemory. Their right password passes however
  // many failures other clients made; their own failures still count, per
  // client and in the total. At most kKnownClients are remembered, the one
  // seen longest ago making room.
  static constexpr auto kKnownClientMemory = std::chrono::days(30);
  static constexpr size_t kKnownClients = 16;
  // Argon2id takes 32 MiB each: at most this many run at once, and an
  // attempt waits this long for its turn before it is refused.
  static constexpr int kConcurrentHashes = 2;
  static constexpr auto kHashWait = std::chrono::seconds(2);
  static constexpr char kSetupCodeFile[] = "setup-code";

  explicit AuthService(config::ConfigStore& config);

  bool PasswordSet() const;

  // While no password is set: makes a new one-time setup code and writes it
  // to "setup-code" beside the configuration file (0600), for the owner to
  // read on the router. Returns the file's path. With a password set it
  // removes a leftover file and returns nothing.
  [[nodiscard]] Result<std::string> PrepareSetupCode();
  // True when a setup from this client has to carry the setup code.
  bool SetupCodeRequired(const std::string& clientAddress) const;

  enum class SetupOutcome { kDone, kAlreadySet, kTooShort, kSaveFailed, kCodeRequired, kCodeInvalid, kThrottled };
  struct SetupResult {
    SetupOutcome outcome;
    std::string token;  // when done
    std::string error;  // when the save failed
  };
  // Stores the first password; refused once one is set. A client other
  // than loopback must give the setup code. Wrong codes count as failed
  // sign-ins of the client; the failures of all clients together hold no
  // setup back, as the code's 60 random bits need no shared limit.
  SetupResult Setup(const std::string& password, const std::string& clientAddress = "127.0.0.1",
                    const std::optional<std::string>& setupCode = std::nullopt);

  enum class LoginOutcome { kDone, kWrongPassword, kThrottled };
  struct LoginResult {
    LoginOutcome outcome;
    std::string token;
  };
  LoginResult Login(const std::string& password, const std::string& clientAddress);

  // True when the token is known and was used within the idle limit; a use
  // extends its life, and makes the client (when given) one of the owner's.
  bool Validate(const std::string& token, const std::string& clientAddress = {});
  void Revoke(const std::string& token);

  // For tests: moves the service's clock forward.
  void AdvanceClockForTesting(Clock::duration by);
  // For tests: the most password hashes that ran at the same time.
  int PeakHashesForTesting() const { return peakHashes_.load(); }

 private:
  // BLAKE2b of a token: the map is keyed by it, so a look-up costs the same
  // however many tokens are out. Its first bytes are already uniform.
  using TokenHash = std::array<unsigned char, 32>;
  struct TokenHashBytes {
    size_t operator()(const TokenHash& hash) const;
  };
  class HashTurn;
  Clock::time_point now() const;
  std::string issueToken();  // requires mu_
  // Forgets tokens idle past the limit, at most once a minute. Requires mu_.
  void expireTokens(Clock::time_point at);
  // Refuses a throttled client, else records a failure for it in advance,
  // to be taken back when the attempt succeeds. `global`: the failures of
  // all clients together may refuse it too. Requires mu_.
  std::optional<Clock::time_point> reserveFailure(const std::string& key, Clock::time_point now, bool global);
  void releaseFailure(const std::string& key, Clock::time_point at);  // requires mu_
  // Whether the client is one of the owner's (see kKnownClientMemory), and
  // the record of one more sign-in or token use. Require mu_.
  bool ownersClient(std::string_view address, const std::string& key, Clock::time_point at) const;
  void rememberClient(std::string_view address, Clock::time_point at);
  std::string setupCodePath() const;

  config::ConfigStore& config_;
  mutable std::mutex mu_;
  std::mutex setupMu_;  // one setup at a time
  std::unordered_map<TokenHash, Clock::time_point, TokenHashBytes> tokens_;  // guarded by mu_: last use
  Clock::time_point lastExpiry_{};                                  // guarded by mu_
  std::map<std::string, std::deque<Clock::time_point>> failures_;  // guarded by mu_, by ClientKey
  std::map<std::string, Clock::time_point> knownClients_;          // guarded by mu_, by ClientKey: last seen
  size_t failureCount_ = 0;                                         // guarded by mu_: all of failures_
  bool globalTripped_ = false;                                      // guarded by mu_
  Clock::duration skew_{};                                          // guarded by mu_
  std::string setupCode_;                                           // guarded by mu_

  std::mutex hashMu_;
  std::condition_variable hashFree_;
  int hashesRunning_ = 0;  // guarded by hashMu_
  std::atomic<int> peakHashes_{0};
};

}  // namespace qm::api
