// The account service and the window application's account operations end to end: a loopback
// HTTPS peer plays the auth service, gnome-keyring on a private bus keeps the session.
#include "plimo/app/services/gui/account.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "plimo/app/services/account/credential_store.hpp"
#include "plimo/app/services/account/mod.hpp"
#include "plimo/app/services/account/remote.hpp"
#include "plimo/app/services/net/http.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/log.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/keyring.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "support/https_peer.hpp"

using namespace plimo;
using namespace plimo::app;
using apptest::HttpsPeer;
namespace fs = std::filesystem;

namespace {

// The same key goes to the peer through auth_options() and to the backend in SetUp, so the two
// sides agree without any rule being set.
constexpr const char* kKey = "test-publishable-key";

// Encodes test payloads in the URL-safe base64 alphabet without padding. Eight bits go in per byte
// and six come out per character. "A" (0x41) gives 010000, then the left-over 01 padded to 010000,
// so the result is "QQ".
std::string b64url(std::string_view s) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    // Bits already written out are never cleared. They drift up and fall off the top of the
    // unsigned accumulator, which is harmless because the mask of 63 reads six bits at a time.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(abc[(acc >> bits) & 63]);
    }
  }
  // Two or four bits can be left after the last byte. They are shifted to the top of a final
  // character whose low bits are zero.
  if (bits > 0) out.push_back(abc[(acc << (6 - bits)) & 63]);
  return out;
}

// The payload is what lies between the first dot and the next one, so a token without a signature
// or with an extra part still yields its expiry. The value must be a plain unsigned 64-bit
// integer: 2^64 - 1 passes, while 2^64, a fraction, an exponent, a string and a negative number
// give nothing.
TEST(AccountJwt, ExpiryFromThePayload) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"h." + b64url(R"({"exp":1700000000})") + ".sig", 1700000000},
      {"h." + b64url(R"({"sub":"u","exp":0})"), 0},
      {"h." + b64url(R"({"exp":18446744073709551615})") + ".s.t", 18446744073709551615ull},
      {"no-dot", std::nullopt},
      {"h." + b64url(R"({"exp":1.5})") + ".s", std::nullopt},
      {"h." + b64url(R"({"exp":1.7e9})") + ".s", std::nullopt},
      {"h." + b64url(R"({"exp":"1700000000"})") + ".s", std::nullopt},
      {"h." + b64url(R"({"exp":-1})") + ".s", std::nullopt},
      {"h." + b64url(R"({"exp":18446744073709551616})") + ".s", std::nullopt},
      {"h." + b64url(R"([1700000000])") + ".s", std::nullopt},
      {"h." + b64url(R"({"ex":1})") + ".s", std::nullopt},
      // {"exp":1} in standard base64 with padding, and a payload whose spare bits are not zero.
      {"h.eyJleHAiOjF9.s", 1},
      {"h.eyJleHAiOjF9==.s", std::nullopt},
      {"h.eyJleHAiOjF9+.s", std::nullopt},
      {"h.eyJleHAiOjF8.s", std::nullopt},
      {"h..s", std::nullopt},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(jwt_exp(token), want) << token;
}

class AccountFileTest : public testsupport::TempDirTest {};

TEST_F(AccountFileTest, ReadOnlyTheExactShape) {
  const Account full{"a@b.c", "user-1", 1700000000, "a@b.c"};
  // Missing keys take their defaults, unknown keys are skipped and a leading UTF-8 byte order mark
  // is accepted. A wrong type, a duplicate key, trailing text or an array rejects the whole file
  // instead of yielding a partial record. An empty user_id stays an empty string, distinct from
  // null.
  const std::vector<std::pair<std::string, std::optional<Account>>> cases = {
      {R"({"email":"a@b.c","user_id":"user-1","signed_in_at":1700000000,"last_email":"a@b.c"})", full},
      {"\xEF\xBB\xBF"
       R"({"email":"a@b.c","user_id":"user-1","signed_in_at":1700000000,"last_email":"a@b.c"})",
       full},
      {R"({"last_email":"x@y.z","other":{"deep":[1,2]}})", Account{std::nullopt, std::nullopt, 0, "x@y.z"}},
      {R"({"email":null,"user_id":"","signed_in_at":0,"last_email":null})", Account{std::nullopt, "", 0, std::nullopt}},
      {"{}", Account{}},
      {R"({"signed_in_at":-1})", std::nullopt},
      {R"({"signed_in_at":1.5})", std::nullopt},
      {R"({"signed_in_at":null})", std::nullopt},
      {R"({"email":5})", std::nullopt},
      {R"({"email":"a","email":"b"})", std::nullopt},
      {R"({"email":"a"} x)", std::nullopt},
      {R"(["a@b.c","u",1,"a@b.c"])", std::nullopt},
      {R"({"email":)", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    // Every case overwrites the same file, so a result can't come from an earlier text unless the
    // write itself failed.
    write("account.json", text);
    EXPECT_EQ(account_file_read(dir_ / "account.json"), want) << text;
  }
  EXPECT_FALSE(account_file_read(dir_ / "missing.json"));
  // Pins the written form byte for byte: key order, two-space indent and no newline at the end.
  // Absent values are written as null, not left out, as the empty record below shows.
  EXPECT_EQ(account_file_text(full),
            "{\n  \"email\": \"a@b.c\",\n  \"user_id\": \"user-1\",\n  \"signed_in_at\": 1700000000,\n"
            "  \"last_email\": \"a@b.c\"\n}");
  EXPECT_EQ(account_file_text(Account{}),
            "{\n  \"email\": null,\n  \"user_id\": null,\n  \"signed_in_at\": 0,\n  \"last_email\": null\n}");
}

TEST(AccountConfig, AddressAndKeyFromTheEnvironment) {
  const std::string builtin = std::string(kAccountServiceUrl) + "/auth/v1";
  const std::vector<std::pair<const char*, std::string>> urls = {
      {nullptr, builtin},
      {"https://auth.example///", "https://auth.example/auth/v1"},
      {"   ", builtin},
      {"", builtin},
      {"\xff", builtin},
      {"/", ""},
      {" https://x ", " https://x /auth/v1"},
  };
  for (const auto& [value, want] : urls) {
    testsupport::ScopedEnv env(kAccountUrlEnv, value);
    EXPECT_EQ(account_auth_base(), want) << (value ? value : "(unset)");
  }
  {
    testsupport::ScopedEnv env(kAccountKeyEnv, nullptr);
    EXPECT_EQ(account_publishable_key(), kAccountServiceKey);
    // Pins the length of the built-in key: the prefix plus 31 characters.
    EXPECT_EQ(kAccountServiceKey.size(), std::string_view("sb_publishable_").size() + 31);
  }
  {
    testsupport::ScopedEnv env(kAccountKeyEnv, "k/");
    // Unlike the address, the key is taken as it stands, including a final slash.
    EXPECT_EQ(account_publishable_key(), "k/");
  }
}

// Covers two outputs of one view: account_view_to_json writes all four fields with null for absent
// ones, while account_view_build reduces the view to whether someone is signed in and reveals no
// e-mail.
TEST(AccountView, JsonShapes) {
  AccountView v;
  EXPECT_EQ(account_view_to_json(v), R"({"email":null,"last_email":null,"signed_in_at":0,"verify_email":null})");
  EXPECT_EQ(base::json::to_compact(account_view_build(v)), R"({"signed_in":false})");
  v = AccountView{"a@b.c", "a@b.c", 17, "w@b.c"};
  EXPECT_EQ(account_view_to_json(v),
            R"({"email":"a@b.c","last_email":"a@b.c","signed_in_at":17,"verify_email":"w@b.c"})");
  EXPECT_EQ(base::json::to_compact(account_view_build(v)), R"({"signed_in":true})");
}

TEST(AccountInput, Rules) {
  // Everything but ASCII digits is dropped, then exactly six must remain. " a1b2c3d4e5f6 " leaves
  // 123456. Full-width digits are dropped too, so "１２3456" leaves the four digits 3456 and is
  // refused.
  const std::vector<std::pair<std::string, std::optional<std::string>>> codes = {
      {"123456", "123456"},         {"12 34 56", "123456"},         {"12-34-56", "123456"},
      {" a1b2c3d4e5f6 ", "123456"}, {"12345", std::nullopt},        {"1234567", std::nullopt},
      {"", std::nullopt},           {"１２３４５６", std::nullopt}, {"１２3456", std::nullopt},
  };
  for (const auto& [code, want] : codes) EXPECT_EQ(account_code_digits(code), want) << code;
  EXPECT_TRUE(account_password_long_enough("12345678"));
  EXPECT_FALSE(account_password_long_enough("1234567"));
  // Length counts characters, not bytes: eight Hangul syllables pass, and seven fail although they
  // take 21 bytes in UTF-8.
  EXPECT_TRUE(account_password_long_enough("가나다라마바사아"));
  EXPECT_FALSE(account_password_long_enough("가나다라마바사"));
  EXPECT_FALSE(account_password_long_enough("abc"));
  // The bytes E3 80 80 are the ideographic space U+3000, so trimming has to cover Unicode white
  // space as well as ASCII.
  EXPECT_EQ(account_email_cut(" \t a@b.c\xE3\x80\x80\n"), "a@b.c");
}

// Every log record of the test, at every level.
class LogCapture {
 public:
  // Saves the current level before lowering it to Trace, so that debug records reach the sink and
  // the destructor can put the old level back.
  LogCapture() : old_(base::log_level()) {
    base::set_log_level(base::LogLevel::Trace);
    id_ = base::add_log_sink([this](const base::LogRecord& r) {
      // The service also works in the background, so records can arrive on another thread while
      // the test reads them.
      std::lock_guard lock(mu_);
      std::string text(r.message);
      // Fields are joined to the message so that a search for a secret sees them as well. An exact
      // comparison with a message therefore matches just those records that carry no fields.
      for (const auto& f : r.fields) text += " " + f.key + "=" + f.value;
      records_.emplace_back(r.level, std::string(r.target) + ": " + text);
    });
  }
  ~LogCapture() {
    // The sink holds a pointer to this object, so it has to be removed before the members it
    // writes to are destroyed.
    base::remove_log_sink(id_);
    base::set_log_level(old_);
  }
  // Returns a copy made under the lock, so callers can loop over it while logging goes on.
  std::vector<std::pair<base::LogLevel, std::string>> records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  base::LogLevel old_;
  base::LogSinkId id_ = 0;
  std::mutex mu_;
  std::vector<std::pair<base::LogLevel, std::string>> records_;
};

// Gives a test its own data folder, HTTPS peer, keyring entries and settable clock. Requests that
// go through backend_ directly bypass the service, which lets a test prepare or inspect the peer's
// users without changing the service's state.
class AccountServiceTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    // The base class comes first because the paths below are derived from dir_.
    TempDirTest::SetUp();
    PLIMO_REQUIRE_KEYRING();
    // A peer that is missing skips the test, while one that is present but failed to start fails
    // it.
    if (peer_.missing()) GTEST_SKIP() << peer_.failure();
    ASSERT_TRUE(peer_.failure().empty()) << peer_.failure();
    static int n = 0;
    // The process id separates test programs running at the same time, and the counter separates
    // tests within one process, so no test finds another's keyring entry.
    target_ = "Plimo Dozedide/auth/test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    paths_ = core::data_paths_in(dir_);
    backend_ = std::make_shared<const AccountBackend>(peer_.url("/auth/v1"), kKey);
  }
  void TearDown() override {
    // TearDown also runs after SetUp has skipped or failed. An empty target_ means that no entry
    // name was chosen yet and there is nothing to delete.
    if (!target_.empty()) {
      store().cred_delete();
      CredentialStore(target_ + "/old").cred_delete();
    }
    TempDirTest::TearDown();
  }
  // Builds a new service over the same folder, keyring entries and backend. Calling it again
  // within a test therefore acts like restarting the program: what the second service knows comes
  // from the file and the keyring.
  std::shared_ptr<AccountService> service() {
    AccountServiceParts p;
    p.backend = backend_;
    p.store = std::make_shared<const CredentialStore>(target_);
    p.old_session = std::make_shared<const CredentialStore>(target_ + "/old");
    // The clock reads now_ through this fixture, so a test moves time by assigning to now_, and
    // the service must not outlive the fixture.
    p.clock = [this] { return now_.load(); };
    return AccountService::create(paths_, std::move(p));
  }
  CredentialStore store() const { return CredentialStore(target_); }
  // A confirmed user of the peer.
  void make_user(const std::string& email, const std::string& password) {
    // The code is read from the mail the peer recorded, so the user is confirmed without an
    // AccountService taking part and no sign-in is saved.
    ASSERT_FALSE(backend_->auth_sign_up(email, password));
    ASSERT_TRUE(backend_->auth_verify_signup(email, peer_.last_code(email, "signup")));
  }
  std::size_t request_count() const { return peer_.requests().size(); }
  // Static because peer_ is initialised with it while the fixture is still being constructed.
  static HttpsPeer::Options auth_options() {
    HttpsPeer::Options o;
    o.auth_key = kKey;
    return o;
  }

  // Members are built in this order and destroyed in reverse: the CA variable is in place before
  // the peer starts and is restored after the peer is gone.
  testsupport::LoopbackOnly loopback_;
  testsupport::ScopedEnv ca_{kHttpCaFileEnv, apptest::test_ca().ca.c_str()};
  HttpsPeer peer_{auth_options()};
  std::string target_;
  core::DataPaths paths_;
  std::shared_ptr<const AccountBackend> backend_;
  // Starts at real time and then moves just when a test assigns to it, so expiry checks don't
  // depend on how long a test takes.
  std::atomic<std::uint64_t> now_{account_system_clock()};
};

TEST_F(AccountServiceTest, StartUpRestoresConsistency) {
  // No file: signed out, and nothing is written.
  EXPECT_EQ(service()->view(), AccountView{});
  EXPECT_FALSE(fs::exists(paths_.account));

  // A record without its stored token is signed out in memory; the file waits for the next save.
  const std::string on_disk = R"({"email":"a@b.c","user_id":"u1","signed_in_at":5,"last_email":"old@b.c"})";
  write("account.json", on_disk);
  EXPECT_EQ(service()->view(), (AccountView{std::nullopt, "a@b.c", 0, std::nullopt}));
  EXPECT_EQ(slurp(paths_.account), on_disk);

  // With its token it stays signed in.
  ASSERT_TRUE(store().cred_write("refresh-1"));
  // The file is still the one written above. The stored token alone makes the difference, and
  // last_email is then taken from the file unchanged.
  EXPECT_EQ(service()->view(), (AccountView{"a@b.c", "old@b.c", 5, std::nullopt}));

  // An e-mail without a user id is no sign-in.
  write("account.json", R"({"email":"a@b.c","signed_in_at":5})");
  // refresh-1 is still in the keyring here, so it is the missing user id that ends the sign-in.
  EXPECT_EQ(service()->view(), (AccountView{std::nullopt, "a@b.c", 0, std::nullopt}));

  // A file that is not exactly the record counts as none.
  write("account.json", R"({"email":"a@b.c","user_id":"u1","signed_in_at":-1,"last_email":"old@b.c"})");
  // One bad field discards everything, even the well-formed last_email.
  EXPECT_EQ(service()->view(), AccountView{});

  // The old session entry goes at every start.
  const CredentialStore old(target_ + "/old");
  ASSERT_TRUE(old.cred_write("left over"));
  auto s = service();
  EXPECT_FALSE(old.cred_read());
  // Clearing the old entry must leave the current token alone, although both names share a prefix.
  EXPECT_EQ(store().cred_read(), "refresh-1");
}

TEST_F(AccountServiceTest, SignUpVerifyRefreshSignOut) {
  // Declared before the service so that it is destroyed after it and still records what the
  // service logs while shutting down.
  LogCapture logs;
  auto s = service();
  const std::string password = "correct horse 1";
  auto waiting = account_sign_up(*s, "  new@b.c ", password);
  ASSERT_TRUE(waiting) << waiting.error();
  // Until the code is confirmed the address appears as last_email and verify_email, while email
  // stays empty: waiting is not being signed in.
  EXPECT_EQ(*waiting, (AccountView{std::nullopt, "new@b.c", 0, "new@b.c"}));
  EXPECT_EQ(account_file_read(paths_.account)->last_email, "new@b.c");
  EXPECT_EQ(peer_.requests().back().body, R"({"email":"new@b.c","password":")" + password + R"("})");

  const std::string code = peer_.last_code("new@b.c", "signup");
  // Puts " - " in the middle of the code to show that the digits are filtered before they are
  // sent.
  auto in = account_verify_email(*s, code.substr(0, 3) + " - " + code.substr(3));
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(*in, (AccountView{"new@b.c", "new@b.c", now_.load(), std::nullopt}));
  const Account saved = *account_file_read(paths_.account);
  EXPECT_EQ(saved.email, "new@b.c");
  ASSERT_TRUE(saved.user_id);
  EXPECT_EQ(saved.user_id, s->user_id());
  const auto refresh1 = store().cred_read();
  ASSERT_TRUE(refresh1);

  // The access token of the sign-in is used while it has more than a minute left.
  const std::size_t before = request_count();
  auto access1 = s->valid_access_token();
  ASSERT_TRUE(access1);
  const std::uint64_t exp = *jwt_exp(*access1);
  // With 61 seconds left the token is reused and no request goes out. At exactly 60 seconds,
  // below, it counts as due and costs one request.
  now_ = exp - 61;
  EXPECT_EQ(s->valid_access_token().value(), *access1);
  EXPECT_EQ(request_count(), before);
  now_ = exp - 60;
  auto access2 = s->valid_access_token();
  ASSERT_TRUE(access2) << auth_error_text(access2.error());
  EXPECT_NE(*access2, *access1);
  EXPECT_EQ(request_count(), before + 1);
  const auto refresh2 = store().cred_read();
  ASSERT_TRUE(refresh2);
  // A refresh replaces the refresh token too. The new one must be stored, or the next start would
  // present a used token.
  EXPECT_NE(*refresh2, *refresh1);

  // A new service of the same data folder finds the session again.
  EXPECT_EQ(service()->view().email, "new@b.c");

  const AccountView out = account_sign_out(*s);
  EXPECT_EQ(out, (AccountView{std::nullopt, "new@b.c", 0, std::nullopt}));
  EXPECT_FALSE(store().cred_read());
  EXPECT_EQ(*account_file_read(paths_.account), (Account{std::nullopt, std::nullopt, 0, "new@b.c"}));
  // Sign-out returns before the peer has been told. Without this wait the request list below could
  // be read too early.
  s->wait_background();
  const auto reqs = peer_.requests();
  ASSERT_GE(reqs.size(), 2u);
  // Sign-out first trades the stored refresh token for a fresh session and then logs that session
  // out, so these are the last two requests in this order.
  EXPECT_EQ(reqs[reqs.size() - 2].body, R"({"refresh_token":")" + *refresh2 + R"("})");
  EXPECT_EQ(reqs.back().path, "/auth/v1/logout?scope=local");
  // The service ended that session: its token no longer refreshes.
  EXPECT_EQ(backend_->auth_refresh(*refresh2).error().kind, AuthError::Kind::SessionExpired);

  // Nothing secret reached a log line, and the e-mail only debug ones.
  bool signed_in_logged = false;
  bool signed_out_logged = false;
  // Covers the whole run from sign-up to sign-out, including both generations of tokens and the
  // mailed code.
  for (const auto& [level, text] : logs.records()) {
    for (const std::string& secret : {password, code, *refresh1, *refresh2, *access1, *access2}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    if (text.find("new@b.c") != std::string::npos) {
      EXPECT_EQ(level, base::LogLevel::Debug) << text;
    }
    if (text == "plimo::account: new@b.c(으)로 로그인했어요") signed_in_logged = true;
    if (text == "plimo::account: 로그아웃했어요") {
      EXPECT_EQ(level, base::LogLevel::Info);
      signed_out_logged = true;
    }
  }
  EXPECT_TRUE(signed_in_logged);
  EXPECT_TRUE(signed_out_logged);
}

TEST_F(AccountServiceTest, SignInFlows) {
  // Confirmed through the backend, so the sign-ins below start from a user who needs no code.
  make_user("in@b.c", "password1");
  auto s = service();
  auto wrong = account_sign_in(*s, "in@b.c", "password2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "이메일이나 비밀번호가 맞지 않아요.");
  auto in = account_sign_in(*s, " in@b.c ", "password1");
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->email, "in@b.c");

  // An account whose sign-up was never confirmed gets a fresh code and waits for it.
  ASSERT_FALSE(backend_->auth_sign_up("late@b.c", "password1"));
  // Counted after the sign-up mail, so the difference below is the mail caused by the sign-in.
  const std::size_t mails = peer_.mails().size();
  auto pending = account_sign_in(*s, "late@b.c", "password1");
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(pending->verify_email, "late@b.c");
  EXPECT_EQ(pending->last_email, "late@b.c");
  EXPECT_EQ(pending->email, "in@b.c");  // the signed-in account is untouched
  EXPECT_EQ(peer_.mails().size(), mails + 1);
  auto verified = account_verify_email(*s, peer_.last_code("late@b.c", "signup"));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->email, "late@b.c");
  EXPECT_FALSE(verified->verify_email);

  // When the new code cannot be sent the answer is the same, with a warning.
  ASSERT_FALSE(backend_->auth_sign_up("later@b.c", "password1"));
  // Makes the peer answer 500 to the resend alone. The sign-in itself still reaches its normal
  // handling.
  peer_.set_rules(R"([{"path": "/auth/v1/resend", "status": 500}])");
  LogCapture logs;
  auto still = account_sign_in(*s, "later@b.c", "password1");
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(still->verify_email, "later@b.c");
  bool warned = false;
  for (const auto& [level, text] : logs.records()) {
    // Matches level and whole text, and |= keeps an earlier match when later records differ.
    warned |= level == base::LogLevel::Warn &&
              text ==
                  "plimo::account: 가입 확인 코드를 보내지 못했어요: 서버에 연결하지 못했어요. 인터넷 연결을 확인해 "
                  "주세요. (로그인 서버 500)";
  }
  EXPECT_TRUE(warned);
}

TEST_F(AccountServiceTest, FailedChecksSendNothing) {
  auto s = service();
  // The calls are stored as functions so that they run in list order in the loop. Nothing awaits
  // verification at that point, so a well-formed 123456 is refused for the missing e-mail, not for
  // its digits.
  const std::vector<std::pair<std::function<std::string()>, std::string>> cases = {
      {[&] { return account_sign_up(*s, "no-at-sign", "password1").error(); }, "이메일 형식이 맞지 않아요."},
      {[&] { return account_sign_up(*s, "a@b.c", "1234567").error(); }, "비밀번호는 8자 이상이어야 해요."},
      {[&] { return account_sign_in(*s, "   ", "password1").error(); }, "이메일과 비밀번호를 입력해 주세요."},
      {[&] { return account_sign_in(*s, "a@b.c", "").error(); }, "이메일과 비밀번호를 입력해 주세요."},
      {[&] { return account_verify_email(*s, "123456").error(); }, "가입이나 로그인부터 다시 해 주세요."},
      {[&] { return account_resend_code(*s).error(); }, "가입이나 로그인부터 다시 해 주세요."},
      {[&] { return account_send_reset(*s, " ").error(); }, "이메일 형식이 맞지 않아요."},
      {[&] { return account_reset_password(*s, "a@b.c", "12345", "password1").error(); },
       "메일로 받은 6자리 숫자를 넣어 주세요."},
      {[&] { return account_reset_password(*s, "a@b.c", "123456", "short").error(); },
       "비밀번호는 8자 이상이어야 해요."},
  };
  for (const auto& [run, text] : cases) EXPECT_EQ(run(), text);
  // With an e-mail waiting, verification gets as far as the digit check, which seven digits fail.
  s->await_verification("w@b.c");
  EXPECT_EQ(account_verify_email(*s, "1234567").error(), "메일로 받은 6자리 숫자를 넣어 주세요.");
  // Must stay ahead of the sign-in below, which passes the local checks and does reach the peer.
  EXPECT_EQ(request_count(), 0u);
  // Sign in takes any password that is not empty.
  EXPECT_EQ(account_sign_in(*s, "a@b.c", "x").error(), "이메일이나 비밀번호가 맞지 않아요.");
}

TEST_F(AccountServiceTest, VerificationEdges) {
  auto s = service();
  ASSERT_TRUE(account_sign_up(*s, "v@b.c", "password1"));
  auto wrong = account_verify_email(*s, "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "코드가 맞지 않거나 만료됐어요. 메일의 6자리 코드를 다시 확인하거나 새 코드를 받아 주세요.");
  // A wrong code keeps the e-mail waiting, so the user can try again or ask for a new code.
  EXPECT_EQ(s->verify_email(), "v@b.c");
  ASSERT_TRUE(account_resend_code(*s));
  EXPECT_EQ(peer_.mails().back().email, "v@b.c");

  // Plays a confirmation that succeeds but returns no session. The service can't sign in from
  // that, so it clears the waiting e-mail and answers with the request to sign in, reported as an
  // error.
  peer_.set_rules(R"([{"path": "/auth/v1/verify", "status": 200, "body": "{}"}])");
  auto accepted = account_verify_email(*s, peer_.last_code("v@b.c", "signup"));
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(), "메일을 확인했어요. 로그인해 주세요.");
  EXPECT_FALSE(s->verify_email());
  EXPECT_EQ(account_verify_email(*s, "123456").error(), "가입이나 로그인부터 다시 해 주세요.");

  // Cancelling clears only the waiting e-mail.
  s->await_verification("c@b.c");
  // await_verification had also set last_email, and that survives the cancelling.
  EXPECT_EQ(account_cancel_verification(*s), (AccountView{std::nullopt, "c@b.c", 0, std::nullopt}));
  // After a restart nothing waits, the last e-mail stays.
  s->await_verification("r@b.c");
  // The last e-mail reaches the new service through the file, while the waiting one lives in
  // memory.
  EXPECT_EQ(service()->view(), (AccountView{std::nullopt, "r@b.c", 0, std::nullopt}));
}

TEST_F(AccountServiceTest, PasswordReset) {
  make_user("p@b.c", "password1");
  auto s = service();
  peer_.set_rules(R"([{"path": "/auth/v1/recover", "status": 429, "body": "{}"}])");
  auto limited = account_send_reset(*s, "p@b.c");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "시도가 너무 많아요. 잠시 뒤에 다시 해 주세요.");
  // A refused reset request must not record the address as last used.
  EXPECT_FALSE(fs::exists(paths_.account));
  // An empty rule list returns the peer to its own answers.
  peer_.set_rules("[]");
  ASSERT_TRUE(account_send_reset(*s, " p@b.c "));
  EXPECT_EQ(account_file_read(paths_.account)->last_email, "p@b.c");
  const std::string code = peer_.last_code("p@b.c", "recovery");
  // The new password has exactly eight characters, the shortest length allowed. A successful reset
  // also signs the user in, so a session is expected below.
  auto reset = account_reset_password(*s, "p@b.c", code, "새비밀번호입니다");
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(reset->email, "p@b.c");
  EXPECT_TRUE(store().cred_read());
  EXPECT_FALSE(backend_->auth_sign_in("p@b.c", "password1"));
  EXPECT_TRUE(backend_->auth_sign_in("p@b.c", "새비밀번호입니다"));
}

TEST_F(AccountServiceTest, SignInAnswersWithoutUserOrEmail) {
  auto s = service();
  // The tokens are usable but the user has no id. The answer has to be refused before anything is
  // stored, or a token would remain without a record to match it.
  peer_.set_rules(R"([{"path": "/auth/v1/token?grant_type=password",
                       "json": {"access_token": "a.b.c", "refresh_token": "r1", "user": {"email": "x@b.c"}}}])");
  auto no_user = account_sign_in(*s, "x@b.c", "password1");
  ASSERT_FALSE(no_user);
  EXPECT_EQ(no_user.error(), "로그인 서버 응답을 읽지 못했어요.");
  EXPECT_FALSE(store().cred_read());
  EXPECT_FALSE(fs::exists(paths_.account));
  EXPECT_EQ(s->view(), AccountView{});

  // With an id present, an empty e-mail in the answer is replaced by the one the user typed.
  peer_.set_rules(R"([{"path": "/auth/v1/token?grant_type=password",
                       "json": {"access_token": "a.b.c", "refresh_token": "r1", "user": {"id": "u9", "email": ""}}}])");
  auto typed = account_sign_in(*s, "typed@b.c", "password1");
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->email, "typed@b.c");
  EXPECT_EQ(store().cred_read(), "r1");
  // No expiry in the token: five minutes from the sign-in.
  const std::uint64_t t0 = now_.load();
  // The token "a.b.c" has no readable expiry, so 300 seconds are assumed. After 239 seconds 61
  // remain, just above the one-minute margin, and the token is still used.
  now_ = t0 + 239;
  EXPECT_EQ(s->valid_access_token().value(), "a.b.c");
}

TEST_F(AccountServiceTest, ExpiredSessionsEndOnlyForTheirOwnUser) {
  make_user("a@b.c", "password1");
  make_user("b@b.c", "password1");
  auto s = service();
  ASSERT_TRUE(account_sign_in(*s, "a@b.c", "password1"));
  const std::string user_a = *s->user_id();
  const std::string token_a = *store().cred_read();
  const std::string access_a = s->valid_access_token().value();

  // An expiry reported for someone else changes nothing here.
  EXPECT_EQ(s->error_text("someone-else", AuthError::expired("로그인이 만료됐어요. 다시 로그인해 주세요.")),
            "로그인이 만료됐어요. 다시 로그인해 주세요.");
  EXPECT_EQ(s->view().email, "a@b.c");
  EXPECT_EQ(store().cred_read(), token_a);
  EXPECT_EQ(s->valid_access_token().value(), access_a);

  // A's refresh is refused ...
  peer_.set_rules(R"([{"path": "/auth/v1/token?grant_type=refresh_token", "status": 401}])");
  // Moving the clock to the expiry itself forces a refresh, which the rule above refuses.
  now_ = *jwt_exp(access_a);
  auto refused = s->valid_access_token();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AuthError::Kind::SessionExpired);
  // ... while B signs in on another thread of the program.
  peer_.set_rules("[]");
  // The order of a race is played out on one thread: A's refusal is held in a variable and handed
  // to error_text after B's sign-in has completed.
  ASSERT_TRUE(account_sign_in(*s, "b@b.c", "password1"));
  const std::string token_b = *store().cred_read();
  EXPECT_EQ(s->error_text(user_a, std::move(refused).error()), "로그인이 만료됐어요. 다시 로그인해 주세요.");
  EXPECT_EQ(s->view().email, "b@b.c");
  // B's token and record must both survive, since the late expiry belongs to A.
  EXPECT_EQ(store().cred_read(), token_b);
  EXPECT_EQ(account_file_read(paths_.account)->email, "b@b.c");
}

TEST_F(AccountServiceTest, ExpiredSessionKeepsANewerStoredToken) {
  make_user("a@b.c", "password1");
  auto s = service();
  ASSERT_TRUE(account_sign_in(*s, "a@b.c", "password1"));
  const std::string user_a = *s->user_id();
  // A 400 to a refresh ends the session just as the 401 in the previous test does.
  peer_.set_rules(R"([{"path": "/auth/v1/token?grant_type=refresh_token", "status": 400}])");
  now_ = *jwt_exp(s->valid_access_token().value());
  auto refused = s->valid_access_token();
  ASSERT_FALSE(refused);
  // A sign-in that has stored its token but not yet its record.
  ASSERT_TRUE(store().cred_write("newer-sign-in"));
  (void)s->error_text(user_a, std::move(refused).error());
  // The sign-in ends in the view, but the stored token differs from the refused one and is
  // therefore kept.
  EXPECT_FALSE(s->view().email);
  EXPECT_EQ(s->view().last_email, "a@b.c");
  EXPECT_EQ(store().cred_read(), "newer-sign-in");

  // Without anything newer, the refused token goes with the sign-in.
  now_ = account_system_clock();
  ASSERT_TRUE(account_sign_in(*s, "a@b.c", "password1"));
  now_ = *jwt_exp(s->valid_access_token().value());
  auto again = s->valid_access_token();
  ASSERT_FALSE(again);
  (void)s->error_text(*s->user_id(), std::move(again).error());
  // Here the stored token is the refused one, so it is deleted and the record loses its e-mail as
  // well.
  EXPECT_FALSE(store().cred_read());
  EXPECT_FALSE(account_file_read(paths_.account)->email);
}

TEST_F(AccountServiceTest, RefreshForNobodyStoresNothing) {
  make_user("a@b.c", "password1");
  auto first = service();
  ASSERT_TRUE(account_sign_in(*first, "a@b.c", "password1"));
  const std::string token = *store().cred_read();
  // The record says nobody is signed in, but the token is still in the keyring.
  write("account.json", R"({"last_email":"a@b.c"})");
  auto s = service();
  auto r = s->valid_access_token();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AuthError::Kind::SessionExpired);
  EXPECT_EQ(r.error().text, "다시 로그인해 주세요.");
  // A token without a signed-in user is neither replaced nor deleted by the failed request.
  EXPECT_EQ(store().cred_read(), token);
  store().cred_delete();
  auto none = s->valid_access_token();
  EXPECT_EQ(none.error().text, "다시 로그인해 주세요.");
}

TEST_F(AccountServiceTest, FailedSaveIsLoggedAndMemoryKeepsTheChange) {
  make_user("a@b.c", "password1");
  auto s = service();
  // A directory with content stands at the account file's path, so the file can be neither written
  // there nor moved over it. It is made after the service so that start-up sees a free path.
  fs::create_directories(paths_.account / "in-the-way");
  LogCapture logs;
  auto in = account_sign_in(*s, "a@b.c", "password1");
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->email, "a@b.c");
  int errors = 0;
  for (const auto& [level, text] : logs.records()) {
    if (level == base::LogLevel::Error) {
      ++errors;
      // rfind from position 0 tests for a prefix. The system's own reason follows and is not
      // compared.
      EXPECT_EQ(text.rfind("plimo::account: 계정 정보를 저장하지 못했어요: " + paths_.account.string() + ": ", 0), 0u)
          << text;
    }
  }
  EXPECT_EQ(errors, 1);
  // A failed save must not leave its temporary file behind.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(AccountServiceTest, HeadlessAccountStatus) {
  make_user("h@b.c", "password1");
  // Without a service the answer comes from the data folder, which holds no sign-in yet. With one,
  // below, the live service is used.
  EXPECT_EQ(api_host_headless_account_status(paths_, nullptr), account_view_build(AccountView{}));
  auto s = service();
  ASSERT_TRUE(account_sign_in(*s, "h@b.c", "password1"));
  EXPECT_EQ(base::json::to_compact(api_host_headless_account_status(paths_, s)), R"({"signed_in":true})");
}

TEST_F(AccountServiceTest, TheProgramsOwnServiceUsesTheKeyringEntry) {
  make_user("own@b.c", "password1");
  // The two extra slashes show that the address goes through the same trimming as in the
  // configuration test before /auth/v1 is added.
  testsupport::ScopedEnv url(kAccountUrlEnv, (peer_.url("") + "//").c_str());
  testsupport::ScopedEnv key(kAccountKeyEnv, kKey);
  // This service uses the fixed kAuthTarget entry, not the per-test target_ that TearDown deletes,
  // so the sign-out at the end is also the clean-up.
  auto s = account_service_new(paths_);
  EXPECT_EQ(s->backend().auth_base(), peer_.url("/auth/v1"));
  ASSERT_TRUE(account_sign_in(*s, "own@b.c", "password1"));
  const CredentialStore auth{std::string(kAuthTarget)};
  const auto token = auth.cred_read();
  ASSERT_TRUE(token);
  // Looks at the entry from outside the program when the tool is installed. Otherwise the checks
  // through CredentialStore have to do.
  if (testsupport::find_program("secret-tool")) {
    auto found = testsupport::run_program({"secret-tool", "search", "--all", "target", std::string(kAuthTarget)}, dir_,
                                          testsupport::process_keyring().env());
    // Both output streams are joined so that the checks don't depend on which one carries the
    // attributes and which the secret.
    const std::string both = found.out + found.err;
    EXPECT_NE(both.find("attribute.user = Plimo Dozedide"), std::string::npos) << both;
    EXPECT_NE(both.find("secret = " + *token), std::string::npos) << both;
  }
  // Nothing secret lies in the data folder.
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(slurp(e.path()).find(*token), std::string::npos) << e.path();
    }
  }
  account_sign_out(*s);
  EXPECT_FALSE(auth.cred_read());
}

}  // namespace
