#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "config/config.h"
#include "common/fs.h"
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
  EXPECT_EQ(routing_.setups, 0);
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
  EXPECT_EQ(status->body, R"({"data":{"authenticated":false,"password_set":false},"success":true})");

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
  EXPECT_EQ(signedIn->body, R"({"data":{"authenticated":true,"password_set":true},"success":true})");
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
  EXPECT_EQ(ok->body, R"({"data":{"running":false},"success":true})");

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
  auth_->AdvanceClockForTesting(23h);
  EXPECT_TRUE(auth_->Validate(token));  // a use extends its life
  auth_->AdvanceClockForTesting(23h);
  EXPECT_TRUE(auth_->Validate(token));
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
