#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "api/api_fixture.h"
#include "common/client_address.h"
#include "config/config.h"
#include "common/fs.h"
#include "common/strings.h"
#include "http/websocket.h"

namespace qm::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kWsPath[] = "/api/v1/test/ws";

class AuthApi : public ApiFixture {
 protected:
  void Configure(config::Config& config) override {
    config.API.CORS.Enabled = true;
    config.API.CORS.AllowedOrigins = {"*"};
    config.API.CORS.AllowedHeaders = {"Authorization", "Content-Type"};
  }
  // A WebSocket route that greets and closes, to check the token rules of streams.
  void AddRoutes(http::Router& router) override {
    router.HandleWebSocket(kWsPath, [](std::shared_ptr<http::WebSocketSession> session) {
      boost::asio::co_spawn(
          session->executor(),
          [session]() -> boost::asio::awaitable<void> {
            co_await session->Send("hello");
            session->Close();
          },
          boost::asio::detached);
    });
  }

  std::optional<HttpResponse> WsHandshake(const std::vector<std::pair<std::string, std::string>>& headers) {
    TestConnection connection(port_);
    return WebSocketHandshake(connection, kWsPath, headers);
  }
};

TEST_F(AuthApi, RefusesEveryApiCallUntilSignedIn) {
  for (auto [method, target] : {std::pair{"GET", "/api/v1/mihomo/status"}, {"POST", "/api/v1/mihomo/start"},
                                {"GET", "/api/v1/nothing"}, {"GET", "/api/v1/auth/login"},
                                {"POST", "/api/v1/auth/logout"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    auto r = Call(method, target, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, R"({"error":"unauthorized"})");
    EXPECT_EQ(r->Header("WWW-Authenticate").value_or(""), "Bearer");
    // The refusal still carries the CORS answer.
    EXPECT_TRUE(r->Has("Access-Control-Allow-Headers"));
  }
  EXPECT_TRUE(routing_.setups().empty());
  EXPECT_EQ(mihomo_->GetStatus(), "stopped");

  // The page and its client-side paths stay public.
  auto page = Call("GET", "/manager", "");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST_F(AuthApi, PreflightNeedsNoToken) {
  auto r = Fetch(port_, "OPTIONS", "/api/v1/mihomo/start", {{"Origin", "http://router.lan"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->Header("Access-Control-Allow-Origin").value_or(""), "http://router.lan");
}

TEST_F(AuthApi, SetupStoresOnlyAHashAndHappensOnce) {
  auto status = Call("GET", "/api/v1/auth/status", "");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, R"({"data":{"authenticated":false,"password_set":false,"setup_code_required":false},"success":true})");

  auto shortOne = Call("POST", "/api/v1/auth/setup", "", R"({"password":"1234567"})");
  ASSERT_TRUE(shortOne);
  EXPECT_EQ(shortOne->status, 400);
  EXPECT_EQ(shortOne->body, R"({"error":"password must be at least 8 characters","success":false})");

  auto first = Call("POST", "/api/v1/auth/setup", "", R"({"password":"correct horse"})");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  const std::string token = Json(*first)["data"]["token"];
  EXPECT_EQ(token.size(), 43u);  // 32 bytes, URL-safe Base64 without padding
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  auto again = Call("POST", "/api/v1/auth/setup", "", R"({"password":"another password"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, R"({"error":"password already set","success":false})");

  auto file = ReadFile(store_->Path());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find("correct horse"), std::string::npos);
  EXPECT_NE(file->find("password_hash: $argon2id$"), std::string::npos);

  auto signedIn = Call("GET", "/api/v1/auth/status", token);
  ASSERT_TRUE(signedIn);
  EXPECT_EQ(signedIn->body, R"({"data":{"authenticated":true,"password_set":true,"setup_code_required":false},"success":true})");
}

// The public routes take small bodies only, and no body nests deeply: a
// stranger cannot make the server hold or build a large value.
TEST_F(AuthApi, SignInBodiesAreSmallAndShallow) {
  const std::string big = R"({"password":")" + std::string(8192, 'x') + R"("})";
  for (const char* path : {"/api/v1/auth/setup", "/api/v1/auth/login"}) {
    SCOPED_TRACE(path);
    auto answer = Call("POST", path, "", big);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
  }
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  auto nested = Call("POST", "/api/v1/auth/setup", "", deep);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->status, 400);
  EXPECT_EQ(nested->body, R"({"error":"invalid request body","success":false})");
}

TEST_F(AuthApi, TokensOpenTheApiUntilLogout) {
  SignIn();
  auto login = Call("POST", "/api/v1/auth/login", "", R"({"password":"correct horse"})");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  const std::string token = Json(*login)["data"]["token"];

  auto ok = Call("GET", "/api/v1/mihomo/status", token);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"data":{"last_exit":"","routing":"off","running":false,"state":"stopped"},"success":true})");

  auto wrong = Call("GET", "/api/v1/mihomo/status", token + "x");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);

  auto logout = Call("POST", "/api/v1/auth/logout", token);
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 200);
  EXPECT_EQ(logout->body, R"({"message":"Logged out"})");

  auto after = Call("GET", "/api/v1/mihomo/status", token);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
}

TEST_F(AuthApi, WrongPasswordsAreRefusedAndThrottled) {
  SignIn();
  for (int i = 0; i < 5; ++i) {
    auto r = Call("POST", "/api/v1/auth/login", "", R"({"password":"wrong password"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, R"({"error":"invalid password","success":false})");
  }
  // Even the right password waits for the minute to pass.
  auto throttled = Call("POST", "/api/v1/auth/login", "", R"({"password":"correct horse"})");
  ASSERT_TRUE(throttled);
  EXPECT_EQ(throttled->status, 429);
  EXPECT_EQ(throttled->body, R"({"error":"too many login attempts","success":false})");
  // Another client address is not held back.
  EXPECT_EQ(auth_->Login(kPassword, "192.0.2.7").outcome, api::AuthService::LoginOutcome::kDone);

  auth_->AdvanceClockForTesting(61s);
  auto later = Call("POST", "/api/v1/auth/login", "", R"({"password":"correct horse"})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

// Parallel wrong passwords from one client: the failures are counted before
// the hash, so no more than the throttle's worth are checked, and at most
// two hashes run at once.
TEST_F(AuthApi, ParallelGuessesGetOnlyTheThrottlesWorthOfChecks) {
  SignIn();
  std::atomic<int> wrong{0}, throttled{0}, done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i) {
    threads.emplace_back([&] {
      switch (auth_->Login("wrong password", "192.0.2.9").outcome) {
        case api::AuthService::LoginOutcome::kWrongPassword: ++wrong; break;
        case api::AuthService::LoginOutcome::kThrottled: ++throttled; break;
        case api::AuthService::LoginOutcome::kDone: ++done; break;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Five checks at most; fewer when a guess gave up waiting for its turn to
  // hash (a loaded machine), which frees its place without a check.
  EXPECT_GE(wrong, 1);
  EXPECT_LE(wrong, 5);
  EXPECT_EQ(throttled, 40 - wrong);
  EXPECT_EQ(done, 0);
  EXPECT_LE(auth_->PeakHashesForTesting(), 2);
}

// Addresses of one IPv6 /64, and one address written two ways, count as one
// client; failures from all clients together stop everyone.
TEST_F(AuthApi, RotatingAddressesDoNotGetRoundTheThrottle) {
  using Outcome = api::AuthService::LoginOutcome;
  SignIn();
  EXPECT_EQ(ClientKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(ClientKey("::ffff:127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(ClientKey("[fe80::1%eth0]"), "fe80::/64");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(auth_->Login("wrong password", fmt::format("2001:db8:1:2::{:x}", i + 1)).outcome, Outcome::kWrongPassword);
  EXPECT_EQ(auth_->Login(kPassword, "2001:db8:1:2:ffff::9").outcome, Outcome::kThrottled);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(auth_->Login("wrong password", "198.51.100.1").outcome, Outcome::kWrongPassword);
  EXPECT_EQ(auth_->Login(kPassword, "::ffff:198.51.100.1").outcome, Outcome::kThrottled);

  // 10 failures so far; ten more from fresh addresses reach the global limit.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(auth_->Login("wrong password", fmt::format("203.0.113.{}", i + 1)).outcome, Outcome::kWrongPassword);
  EXPECT_EQ(auth_->Login(kPassword, "203.0.113.200").outcome, Outcome::kThrottled);
  EXPECT_EQ(auth_->Login(kPassword, "127.0.0.1").outcome, Outcome::kDone) << "the owner's loopback is not held back";
  auth_->AdvanceClockForTesting(61s);
  EXPECT_EQ(auth_->Login(kPassword, "2001:db8:1:2::1").outcome, Outcome::kDone);
  EXPECT_EQ(auth_->Login(kPassword, "127.0.0.1").outcome, Outcome::kDone);
}

// The owner's way in stays open while other clients use up the budget of
// all clients: loopback, and a client that signed in or used a token
// within 30 days, pass with the right password; their guesses still count
// against their own budget.
TEST_F(AuthApi, OwnersClientsPassWhileOthersUseUpTheGlobalBudget) {
  using Outcome = api::AuthService::LoginOutcome;
  SignIn();
  ASSERT_EQ(auth_->Login(kPassword, "192.0.2.12").outcome, Outcome::kDone);
  auth_->AdvanceClockForTesting(24h * 31);
  ASSERT_EQ(auth_->Login(kPassword, "192.0.2.10").outcome, Outcome::kDone);
  ASSERT_EQ(auth_->Login(kPassword, "2001:db8:5::1").outcome, Outcome::kDone);
  ASSERT_TRUE(auth_->Validate(SignIn(), "192.0.2.11"));
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(auth_->Login("wrong password", fmt::format("203.0.113.{}", i + 1)).outcome, Outcome::kWrongPassword);

  struct Case {
    const char* address;
    const char* password;
    Outcome outcome;
  };
  const Case cases[] = {
      {"127.0.0.1", kPassword, Outcome::kDone},
      {"::1", kPassword, Outcome::kDone},
      {"::ffff:127.0.0.2", kPassword, Outcome::kDone},
      {"192.0.2.10", kPassword, Outcome::kDone},           // signed in a moment ago
      {"2001:db8:5::2", kPassword, Outcome::kDone},        // the /64 of a sign-in
      {"192.0.2.11", kPassword, Outcome::kDone},           // used a token
      {"192.0.2.12", kPassword, Outcome::kThrottled},      // signed in 31 days ago
      {"198.51.100.7", kPassword, Outcome::kThrottled},    // never signed in
      {"192.0.2.10", "wrong password", Outcome::kWrongPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.password);
    EXPECT_EQ(auth_->Login(c.password, c.address).outcome, c.outcome);
  }
  // Through the API, with its answer.
  auto login = Call("POST", "/api/v1/auth/login", "", R"({"password":"correct horse"})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);

  // An owner's client still has its own budget: four more guesses make five.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(auth_->Login("wrong password", "192.0.2.10").outcome, Outcome::kWrongPassword);
  EXPECT_EQ(auth_->Login(kPassword, "192.0.2.10").outcome, Outcome::kThrottled);
}

// The clients remembered are few: the one seen longest ago makes room.
TEST_F(AuthApi, RemembersOnlyTheLatestClients) {
  using Outcome = api::AuthService::LoginOutcome;
  SignIn();
  const size_t remembered = api::AuthService::kKnownClients;
  for (size_t i = 0; i <= remembered; ++i) {
    ASSERT_EQ(auth_->Login(kPassword, fmt::format("192.0.2.{}", i + 1)).outcome, Outcome::kDone);
    auth_->AdvanceClockForTesting(1s);
  }
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(auth_->Login("wrong password", fmt::format("203.0.113.{}", i + 1)).outcome, Outcome::kWrongPassword);
  EXPECT_EQ(auth_->Login(kPassword, "192.0.2.1").outcome, Outcome::kThrottled);
  EXPECT_EQ(auth_->Login(kPassword, "192.0.2.2").outcome, Outcome::kDone);
  EXPECT_EQ(auth_->Login(kPassword, fmt::format("192.0.2.{}", remembered + 1)).outcome, Outcome::kDone);
}

// Without a password only loopback may set one freely; anyone else needs the
// code from the file beside the configuration, which goes once it is used.
TEST_F(AuthApi, RemoteSetupNeedsTheOneTimeCode) {
  using Outcome = api::AuthService::SetupOutcome;
  auto path = auth_->PrepareSetupCode();
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, (std::filesystem::path(store_->Path()).parent_path() / "setup-code").string());
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string code(TrimSpace(*ReadFile(*path)));
  EXPECT_EQ(code.size(), 12u);

  EXPECT_TRUE(auth_->SetupCodeRequired("192.0.2.5"));
  EXPECT_FALSE(auth_->SetupCodeRequired("::1"));
  EXPECT_FALSE(auth_->SetupCodeRequired("::ffff:127.0.0.2"));
  EXPECT_EQ(auth_->Setup("correct horse", "192.0.2.5").outcome, Outcome::kCodeRequired);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(auth_->Setup("correct horse", "192.0.2.5", std::string("WRONGWRONG22")).outcome, Outcome::kCodeInvalid);
  // Throttled like sign-ins: even the right code waits now.
  EXPECT_EQ(auth_->Setup("correct horse", "192.0.2.5", code).outcome, Outcome::kThrottled);
  EXPECT_FALSE(auth_->PasswordSet());
  // Wrong codes from other addresses use up the budget of all clients; the
  // right code still passes.
  for (int client = 7; client < 11; ++client)
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(auth_->Setup("correct horse", fmt::format("192.0.2.{}", client), std::string("WRONGWRONG22")).outcome,
                Outcome::kCodeInvalid);
  auto done = auth_->Setup("correct horse", "192.0.2.6", code);
  EXPECT_EQ(done.outcome, Outcome::kDone);
  EXPECT_FALSE(std::filesystem::exists(*path));
  EXPECT_FALSE(auth_->SetupCodeRequired("192.0.2.5"));
}

TEST_F(AuthApi, LoginWithoutAPasswordIsRefused) {
  auto r = Call("POST", "/api/v1/auth/login", "", R"({"password":""})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  auto bad = Call("POST", "/api/v1/auth/login", "", "not json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(AuthApi, IdleTokensExpireAfterADay) {
  const std::string token = SignIn();
  const std::string idle = SignIn();
  auth_->AdvanceClockForTesting(23h);
  EXPECT_TRUE(auth_->Validate(token));  // a use extends its life
  auth_->AdvanceClockForTesting(23h);
  EXPECT_TRUE(auth_->Validate(token));
  EXPECT_FALSE(auth_->Validate(idle)) << "a token unused for 46 h";
  auth_->AdvanceClockForTesting(24h);
  EXPECT_FALSE(auth_->Validate(token));
}

TEST_F(AuthApi, WebSocketsTakeTheTokenInAHeaderOrASubprotocol) {
  const std::string token = SignIn();
  const std::string revoked = SignIn();
  auth_->Revoke(revoked);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* protocol;
  };
  const Case cases[] = {
      {"no token", {}, 401, nullptr},
      {"wrong token", {{"Authorization", "Bearer nope"}}, 401, nullptr},
      {"logged out", {{"Authorization", "Bearer " + revoked}}, 401, nullptr},
      {"logged out, subprotocol", {{"Sec-WebSocket-Protocol", "bearer, " + revoked}}, 401, nullptr},
      {"header", {{"Authorization", "Bearer " + token}}, 101, nullptr},
      {"subprotocol", {{"Sec-WebSocket-Protocol", "bearer, " + token}}, 101, "bearer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = WsHandshake(c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Sec-WebSocket-Protocol"), c.protocol ? std::optional<std::string>(c.protocol) : std::nullopt);
  }
}

}  // namespace
}  // namespace qm::testing
