#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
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
// hashes) and the failed logins per client address. Safe for use from any
// thread.
class AuthService {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTokenIdleLimit = std::chrono::hours(24);
  static constexpr auto kThrottleWindow = std::chrono::minutes(1);
  static constexpr size_t kThrottleFailures = 5;

  explicit AuthService(config::ConfigStore& config);

  bool PasswordSet() const;

  enum class SetupOutcome { kDone, kAlreadySet, kTooShort, kSaveFailed };
  struct SetupResult {
    SetupOutcome outcome;
    std::string token;  // when done
    std::string error;  // when the save failed
  };
  // Stores the first password; refused once one is set.
  SetupResult Setup(const std::string& password);

  enum class LoginOutcome { kDone, kWrongPassword, kThrottled };
  struct LoginResult {
    LoginOutcome outcome;
    std::string token;
  };
  LoginResult Login(const std::string& password, const std::string& clientAddress);

  // True when the token is known and was used within the idle limit; a use
  // extends its life.
  bool Validate(const std::string& token);
  void Revoke(const std::string& token);

  // For tests: moves the service's clock forward.
  void AdvanceClockForTesting(Clock::duration by);

 private:
  using TokenHash = std::vector<unsigned char>;
  Clock::time_point now() const;
  std::string issueToken();  // requires mu_
  bool throttled(const std::string& client, Clock::time_point now);  // requires mu_

  config::ConfigStore& config_;
  mutable std::mutex mu_;
  std::mutex setupMu_;  // one setup at a time
  std::vector<std::pair<TokenHash, Clock::time_point>> tokens_;      // guarded by mu_
  std::map<std::string, std::deque<Clock::time_point>> failures_;  // guarded by mu_
  Clock::duration skew_{};                                          // guarded by mu_
};

}  // namespace qm::api
