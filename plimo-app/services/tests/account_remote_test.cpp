// The auth service client against a loopback HTTPS peer that plays the service (and answers
// what a rule tells it to, for the error cases).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plimo/app/services/account/remote.hpp"
#include "plimo/app/services/net/http.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "support/https_peer.hpp"

using namespace plimo;
using namespace plimo::app;
using apptest::HttpsPeer;

namespace {

constexpr const char* kKey = "test-publishable-key";

// Runs the real client against a peer on the loopback interface. Without rules the peer acts as
// the service and keeps accounts and codes; answer() replaces that with a fixed reply for one
// path.
class AuthRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing peer skips the test, while a peer that is present but reports a failure fails it.
    if (peer_.missing()) GTEST_SKIP() << peer_.failure();
    ASSERT_TRUE(peer_.failure().empty()) << peer_.failure();
  }
  AccountBackend backend() const { return AccountBackend(peer_.url("/auth/v1"), kKey); }
  // The answer of one path, whatever is asked.
  void answer(const std::string& path, int status, const std::string& body) {
    // The rule is JSON assembled by hand, so quotes and backslashes in the body are escaped to
    // survive as a string. Nothing else is, so a body must not contain raw line breaks or other
    // control characters.
    std::string escaped;
    for (char c : body) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    // The path is relative to /auth/v1/ and includes the query, as in "token?grant_type=password".
    peer_.set_rules(R"([{"path": "/auth/v1/)" + path + R"(", "status": )" + std::to_string(status) + R"(, "body": ")" +
                    escaped + R"("}])");
  }
  static HttpsPeer::Options auth_options() {
    HttpsPeer::Options o;
    // The peer gets the same key that backend() hands to the client, so the two agree.
    o.auth_key = kKey;
    return o;
  }

  // Members are built in this order and destroyed in reverse, so the loopback guard and the CA
  // setting are in place before the peer starts and stay until it is gone.
  testsupport::LoopbackOnly loopback_;
  testsupport::ScopedEnv ca_{kHttpCaFileEnv, apptest::test_ca().ca.c_str()};
  HttpsPeer peer_{auth_options()};
};

// Needs no peer, hence a plain TEST: every call that returns a result must fail with the
// configuration message.
TEST(AuthRemote, WithoutAnAddressNothingIsSent) {
  // One backend lacks the address and the other lacks the key; either gap is enough. The second
  // has a usable-looking address, so the expected text also shows that the key is tested before
  // any connection is tried.
  for (const AccountBackend& b : {AccountBackend("", "key"), AccountBackend("https://127.0.0.1:1/auth/v1", "")}) {
    const std::string detail = "로그인 서버 주소가 설정되지 않은 빌드예요";
    auto up = b.auth_sign_up("a@b.c", "password1");
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().kind, AuthError::Kind::Network);
    EXPECT_EQ(up.error().text, detail);
    // For a Network error the displayed sentence is the general connection advice with the detail
    // in parentheses.
    EXPECT_EQ(auth_error_text(up.error()), "서버에 연결하지 못했어요. 인터넷 연결을 확인해 주세요. (" + detail + ")");
    EXPECT_EQ(b.auth_sign_in("a@b.c", "p").error().text, detail);
    EXPECT_EQ(b.auth_resend_code("a@b.c").error().text, detail);
    EXPECT_EQ(b.auth_verify_signup("a@b.c", "123456").error().text, detail);
    EXPECT_EQ(b.auth_send_reset("a@b.c").error().text, detail);
    EXPECT_EQ(b.auth_reset_password("a@b.c", "123456", "password1").error().text, detail);
    EXPECT_EQ(b.auth_refresh("r").error().text, detail);
    // Sign-out gives no result to compare; here it only has to return.
    b.auth_sign_out("r");
  }
}

TEST_F(AuthRemoteTest, RefusalsBecomeSentences) {
  // One reply of the service and the kind, code and text that the client must make of it.
  struct Case {
    int status;
    std::string body;
    AuthError::Kind kind;
    std::string code;
    std::string text;
  };
  using K = AuthError::Kind;
  // The rows also fix which rule wins. "error_code" beats "error"; a 429 gives the
  // too-many-attempts text even with otp_expired, but the mail limit keeps its own; codes are
  // case-sensitive, so Weak_Password falls back to the general sentence. A code that is not a
  // string reads as empty. A 503 is a Network error whatever code it carries, and so is a success
  // reply without a usable session.
  const std::vector<Case> cases = {
      {400, R"({"error_code":"weak_password"})", K::Service, "weak_password",
       "비밀번호가 너무 쉬워요. 8자 이상으로 더 길게 만들어 주세요."},
      {400, R"({"error":"weak_password"})", K::Service, "weak_password",
       "비밀번호가 너무 쉬워요. 8자 이상으로 더 길게 만들어 주세요."},
      {400, R"({"error_code":"invalid_credentials","error":"weak_password"})", K::Service, "invalid_credentials",
       "이메일이나 비밀번호가 맞지 않아요."},
      {400, R"({"error":"invalid_grant"})", K::Service, "invalid_grant", "이메일이나 비밀번호가 맞지 않아요."},
      {429, R"({"error_code":"over_email_send_rate_limit"})", K::Service, "over_email_send_rate_limit",
       "메일을 너무 자주 보냈어요. 잠시 뒤에 다시 해 주세요."},
      {429, R"({"error_code":"otp_expired"})", K::Service, "otp_expired",
       "시도가 너무 많아요. 잠시 뒤에 다시 해 주세요."},
      {403, R"({"error_code":"otp_expired"})", K::Service, "otp_expired",
       "코드가 맞지 않거나 만료됐어요. 메일의 6자리 코드를 다시 확인하거나 새 코드를 받아 주세요."},
      {400, R"({"error_code":"user_banned"})", K::Service, "user_banned", "이용이 정지된 계정이에요."},
      {422, R"({"error_code":"email_exists"})", K::Service, "email_exists",
       "이미 가입한 이메일이에요. 로그인해 주세요."},
      {422, R"({"error_code":"user_already_exists"})", K::Service, "user_already_exists",
       "이미 가입한 이메일이에요. 로그인해 주세요."},
      {422, R"({"error_code":"same_password"})", K::Service, "same_password",
       "지금 비밀번호와 다른 비밀번호를 넣어 주세요."},
      {422, R"({"error_code":"signup_disabled"})", K::Service, "signup_disabled", "지금은 새 가입을 받지 않아요."},
      {400, R"({"error_code":"email_provider_disabled"})", K::Service, "email_provider_disabled",
       "지금은 새 가입을 받지 않아요."},
      {400, R"({"error_code":"email_not_confirmed"})", K::Service, "email_not_confirmed",
       "메일함에서 가입 확인을 먼저 해 주세요."},
      {400, R"({"error_code":"email_address_invalid"})", K::Service, "email_address_invalid",
       "이메일 형식이 맞지 않아요."},
      {400, R"({"error_code":"over_request_rate_limit"})", K::Service, "over_request_rate_limit",
       "시도가 너무 많아요. 잠시 뒤에 다시 해 주세요."},
      {422, R"({"error_code":"Weak_Password"})", K::Service, "Weak_Password",
       "로그인하지 못했어요. (422 Weak_Password)"},
      {400, "not json", K::Service, "", "로그인하지 못했어요. (400 )"},
      {404, R"({"error_code":5})", K::Service, "", "로그인하지 못했어요. (404 )"},
      {503, R"({"error_code":"weak_password"})", K::Network, "", "로그인 서버 503"},
      {200, R"({"access_token":"a"})", K::Network, "", "로그인 서버 응답을 읽지 못했어요"},
      {200, R"({"access_token":"a","refresh_token":""})", K::Network, "", "로그인 서버 응답을 읽지 못했어요"},
      {204, "", K::Network, "", "로그인 서버 응답을 읽지 못했어요"},
  };
  const AccountBackend b = backend();
  for (const auto& c : cases) {
    // Set anew for each row, so one backend can be used for the whole table.
    answer("token?grant_type=password", c.status, c.body);
    auto r = b.auth_sign_in("a@b.c", "password1");
    ASSERT_FALSE(r) << c.status << " " << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(r.error().code, c.code) << c.status << " " << c.body;
    EXPECT_EQ(r.error().text, c.text) << c.status << " " << c.body;
  }
  // Checks the sentence shown to the user, where the loop compares the bare detail.
  answer("token?grant_type=password", 503, "");
  EXPECT_EQ(auth_error_text(b.auth_sign_in("a@b.c", "p").error()),
            "서버에 연결하지 못했어요. 인터넷 연결을 확인해 주세요. (로그인 서버 503)");
}

// Only SessionExpired means that the user has to sign in again; the other kinds say that this
// refresh failed without declaring the session over.
TEST_F(AuthRemoteTest, RefreshDecidesWhetherTheSignInIsOver) {
  struct Case {
    int status;
    std::string body;
    AuthError::Kind kind;
    std::string text;
  };
  using K = AuthError::Kind;
  // A complete session, used twice: with 201 it must still be refused, and with 200 at the end it
  // must be accepted. So the status decides, not the body alone.
  const std::string session = R"({"access_token":"a","refresh_token":"r","user":{"id":"u"}})";
  // A 401, a 403 and a 400 with refresh_token_not_found end the session. A rate limit counts as
  // Network whether it arrives as a 429 or as a code in a 400, as do a 500 and an incomplete 200.
  // The remaining refusals, such as 402 and 404, are Service errors.
  const std::vector<Case> cases = {
      {201, session, K::Service, "로그인하지 못했어요. (201 )"},
      {400, R"({"error_code":"refresh_token_not_found"})", K::SessionExpired,
       "로그인이 만료됐어요. 다시 로그인해 주세요."},
      {401, "", K::SessionExpired, "로그인이 만료됐어요. 다시 로그인해 주세요."},
      {403, "", K::SessionExpired, "로그인이 만료됐어요. 다시 로그인해 주세요."},
      {402, "", K::Service, "로그인하지 못했어요. (402 )"},
      {404, R"({"error":"nope"})", K::Service, "로그인하지 못했어요. (404 nope)"},
      {429, "", K::Network, "로그인 서버가 잠시 요청을 받지 않아요"},
      {400, R"({"error_code":"over_request_rate_limit"})", K::Network, "로그인 서버가 잠시 요청을 받지 않아요"},
      {500, "", K::Network, "로그인 서버 500"},
      {200, R"({"access_token":"a"})", K::Network, "로그인 서버 응답을 읽지 못했어요"},
  };
  const AccountBackend b = backend();
  for (const auto& c : cases) {
    answer("token?grant_type=refresh_token", c.status, c.body);
    auto r = b.auth_refresh("old-refresh");
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(r.error().text, c.text) << c.status << " " << c.body;
  }
  answer("token?grant_type=refresh_token", 200, session);
  auto ok = b.auth_refresh("old-refresh");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->access_token, "a");
  EXPECT_EQ(ok->refresh_token, "r");
  // The last recorded request is the successful refresh; its body must carry the refresh token and
  // nothing else.
  const auto reqs = peer_.requests();
  EXPECT_EQ(reqs.back().body, R"({"refresh_token":"old-refresh"})");
}

TEST_F(AuthRemoteTest, RequestsAsTheServiceExpectsThem) {
  const AccountBackend b = backend();
  ASSERT_TRUE(b.auth_resend_code("a@b.c"));  // unknown to the peer: still 200
  ASSERT_TRUE(b.auth_send_reset("a@b.c"));
  // A sign-up that works still comes back as an error, because there is no session until the
  // mailed code is confirmed. The code needs_verification tells this apart from a real refusal.
  auto up = b.auth_sign_up("new@b.c", "password1");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().kind, AuthError::Kind::Service);
  EXPECT_EQ(up.error().code, "needs_verification");
  EXPECT_EQ(up.error().text, "메일로 보낸 6자리 코드를 넣어 주세요.");
  // The peer stands in for the mailbox: it gives the last code it issued for this address and
  // purpose. The length is asserted first, so a missing code fails here and not as a puzzling
  // verification error.
  const std::string code = peer_.last_code("new@b.c", "signup");
  ASSERT_EQ(code.size(), 6u);
  auto verified = b.auth_verify_signup("new@b.c", code);
  ASSERT_TRUE(verified) << auth_error_text(verified.error());
  EXPECT_FALSE(verified->user_id.empty());
  EXPECT_EQ(verified->email, "new@b.c");

  // Taken before the verify rule below adds another request, so the four entries are resend,
  // recover, signup and verify, in call order.
  const auto reqs = peer_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/auth/v1/resend");
  EXPECT_EQ(reqs[0].body, R"({"type":"signup","email":"a@b.c"})");
  EXPECT_EQ(reqs[1].path, "/auth/v1/recover");
  EXPECT_EQ(reqs[1].body, R"({"email":"a@b.c"})");
  EXPECT_EQ(reqs[2].path, "/auth/v1/signup");
  EXPECT_EQ(reqs[2].body, R"({"email":"new@b.c","password":"password1"})");
  // Verification sends the type "email", although the code was issued for "signup" and the resend
  // request uses that word.
  EXPECT_EQ(reqs[3].body, R"({"type":"email","email":"new@b.c","token":")" + code + R"("})");
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.header("Content-Type"), "application/json");
    EXPECT_EQ(q.header("apikey"), kKey);
    // None of these calls has a session yet, so the key is the only credential sent.
    EXPECT_FALSE(q.header("Authorization"));
  }

  // A verification that is accepted without a session.
  answer("verify", 200, "{}");
  // The fixed reply ignores the code, so any six digits will do. The address counts as confirmed,
  // but without tokens the user has to sign in separately.
  auto no_session = b.auth_verify_signup("new@b.c", "000000");
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().code, "verified_sign_in");
  EXPECT_EQ(no_session.error().text, "메일을 확인했어요. 로그인해 주세요.");
}

TEST_F(AuthRemoteTest, PasswordResetAndSignOut) {
  const AccountBackend b = backend();
  // The failure is the expected needs_verification outcome; the next line completes the account
  // with the mailed code.
  ASSERT_FALSE(b.auth_sign_up("r@b.c", "password1"));
  ASSERT_TRUE(b.auth_verify_signup("r@b.c", peer_.last_code("r@b.c", "signup")));
  ASSERT_TRUE(b.auth_send_reset("r@b.c"));
  const std::string code = peer_.last_code("r@b.c", "recovery");
  // The new password equals the current one, so the service refuses it even though the code is
  // right.
  auto same = b.auth_reset_password("r@b.c", code, "password1");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().text, "지금 비밀번호와 다른 비밀번호를 넣어 주세요.");
  ASSERT_TRUE(b.auth_send_reset("r@b.c"));
  // The code is read after the second reset mail, so the attempt uses the newest one.
  auto reset = b.auth_reset_password("r@b.c", peer_.last_code("r@b.c", "recovery"), "password2");
  ASSERT_TRUE(reset) << auth_error_text(reset.error());
  // The old password must stop working, not merely be joined by the new one.
  EXPECT_FALSE(b.auth_sign_in("r@b.c", "password1"));
  auto in = b.auth_sign_in("r@b.c", "password2");
  ASSERT_TRUE(in);

  auto reqs = peer_.requests();
  // Counted from the end: the failed and the successful sign-in each sent one request after the
  // PUT, which leaves it third from last. This is a reference into reqs, so it must not be used
  // once reqs is assigned again below.
  const auto& put = reqs[reqs.size() - 3];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.path, "/auth/v1/user");
  EXPECT_EQ(put.body, R"({"password":"password2"})");
  // The password change is authorised by the session that the reset call returns.
  EXPECT_EQ(put.header("Authorization"), "Bearer " + reset->access_token);

  // Sign-out refreshes first and ends the session with the fresh access token.
  const std::size_t before = peer_.requests().size();
  b.auth_sign_out(in->refresh_token);
  reqs = peer_.requests();
  ASSERT_EQ(reqs.size(), before + 2);
  EXPECT_EQ(reqs[before].path, "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(reqs[before + 1].path, "/auth/v1/logout?scope=local");
  EXPECT_EQ(reqs[before + 1].body, "{}");
  // Asserted before the next line dereferences the header.
  ASSERT_TRUE(reqs[before + 1].header("Authorization"));
  // A token different from the one received at sign-in shows that logout used the refreshed
  // session.
  EXPECT_NE(*reqs[before + 1].header("Authorization"), "Bearer " + in->access_token);
  // The refresh token used for it is gone on the service, and a refused one sends no logout.
  b.auth_sign_out(in->refresh_token);
  reqs = peer_.requests();
  // One request more, not two: the refused refresh ends the sign-out there.
  ASSERT_EQ(reqs.size(), before + 3);
  EXPECT_EQ(reqs.back().path, "/auth/v1/token?grant_type=refresh_token");
}

}  // namespace
