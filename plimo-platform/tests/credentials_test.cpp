// The credential store against a real Secret Service: gnome-keyring-daemon on a private session
// bus, and secret-tool reading what we wrote. Locked and missing keyrings run in a child process
// of this test program, since a process keeps its first session bus.
#include "plimo/platform/credentials.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/keyring.hpp"
#include "plimo/testsupport/temp_dir.hpp"

using namespace plimo;
using namespace plimo::platform;
using plimo::testsupport::process_keyring;

namespace {

// The process id keeps parallel runs apart and the counter keeps calls apart, as in
// ".../cycle/4242-0". It is atomic because ManyThreadsAtOnce calls this from several threads.
std::string unique_target(const char* what) {
  static std::atomic<int> n{0};
  return "Plimo Dozedide/test/" + std::string(what) + "/" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// A lookup answers on two levels: the outer result says whether the store could be asked, the
// inner optional whether the entry exists. Absence before the write and after the clear must
// therefore be a success without a value.
TEST(Credentials, WriteReadOverwriteDelete) {
  PLIMO_REQUIRE_KEYRING();
  const std::string target = unique_target("cycle");
  auto missing = secret_lookup(target);
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(secret_store(target, "Plimo Dozedide", target, "first-secret"));
  auto first = secret_lookup(target);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, "first-secret");

  // The same target again must replace the secret, not fail or leave the old one to be found.
  ASSERT_TRUE(secret_store(target, "Plimo Dozedide", target, "second-secret"));
  auto second = secret_lookup(target);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(**second, "second-secret");

  ASSERT_TRUE(secret_clear(target));
  auto gone = secret_lookup(target);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  // Clearing what is not there is no failure.
  EXPECT_TRUE(secret_clear(target));
}

TEST(Credentials, SecretsAreBytesAndTargetsAreSeparate) {
  PLIMO_REQUIRE_KEYRING();
  const std::string a = unique_target("a");
  const std::string b = unique_target("b");
  // The length is given because the third byte is zero: without it the string would end after two
  // bytes. The first two bytes are not valid UTF-8, so a store that treats secrets as text would
  // fail here.
  const std::string bytes("\xff\xfe\x00raw", 6);
  ASSERT_TRUE(secret_store(a, "Plimo Dozedide", a, bytes));
  ASSERT_TRUE(secret_store(b, "Plimo Dozedide", b, ""));
  EXPECT_EQ(secret_lookup(a)->value(), bytes);
  // An empty secret is still an entry and must not read as a missing one.
  auto empty = secret_lookup(b);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");
  ASSERT_TRUE(secret_clear(a));
  // Clearing one target must leave the other in place.
  EXPECT_TRUE(secret_lookup(b)->has_value());
  ASSERT_TRUE(secret_clear(b));
}

TEST(Credentials, OutsideToolsSeeTheAttributes) {
  PLIMO_REQUIRE_KEYRING();
  if (!testsupport::find_program("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
  testsupport::TempDir dir;
  const std::string target = unique_target("tool");
  ASSERT_TRUE(secret_store(target, "Plimo Dozedide", target, "seen-by-secret-tool"));
  auto env = process_keyring().env();
  auto looked = testsupport::run_program({"secret-tool", "lookup", "target", target}, dir.path, env);
  EXPECT_EQ(looked.status, 0) << looked.err;
  EXPECT_EQ(looked.out, "seen-by-secret-tool");
  auto found = testsupport::run_program({"secret-tool", "search", "--all", "target", target}, dir.path, env);
  EXPECT_EQ(found.status, 0) << found.err;
  // The two streams are joined so the checks do not depend on which one the tool prints a line to.
  const std::string both = found.out + found.err;
  EXPECT_NE(both.find("attribute.user = Plimo Dozedide"), std::string::npos) << both;
  EXPECT_NE(both.find("label = " + target), std::string::npos) << both;
  EXPECT_NE(both.find(std::string(kSecretSchemaName)), std::string::npos) << both;

  // An entry another program wrote under the same target is read as ours.
  auto stored = testsupport::run_program(
      {"sh", "-c", "printf other | secret-tool store --label=x target \"$0\" user \"Plimo Dozedide\"", target},
      dir.path, env);
  ASSERT_EQ(stored.status, 0) << stored.err;
  // One clear must leave nothing under the target, whether the tool replaced our entry or put a
  // second one beside it.
  ASSERT_TRUE(secret_clear(target));
  EXPECT_FALSE(secret_lookup(target)->has_value());
}

TEST(Credentials, ManyThreadsAtOnce) {
  PLIMO_REQUIRE_KEYRING();
  std::vector<std::thread> threads;
  // One slot for each thread, set only at its very end, so an early return shows as a 0. The
  // elements are separate ints, which threads may write without a lock; the bits of a vector<bool>
  // would not allow that.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &ok] {
      // No two threads share a target, so each must read back exactly what it wrote last.
      const std::string target = unique_target("thread") + "-" + std::to_string(t);
      for (int i = 0; i < 5; ++i) {
        const std::string secret = "s" + std::to_string(t) + "-" + std::to_string(i);
        if (!secret_store(target, "Plimo Dozedide", target, secret)) return;
        auto got = secret_lookup(target);
        if (!got || !got->has_value() || **got != secret) return;
      }
      if (secret_clear(target)) ok[static_cast<std::size_t>(t)] = 1;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

// Asks for no keyring, so the refusal must come with or without one. The targets are four bytes
// that are not UTF-8 and three bytes with a zero in the middle; the explicit lengths keep that
// zero in the string.
TEST(Credentials, TargetsThatAreNotTextAreRefused) {
  auto r = secret_lookup(std::string("bad\xff", 4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SecretError::Kind::Other);
  EXPECT_FALSE(secret_store(std::string("a\0b", 3), "u", "l", "s"));
}

// --- Child scenarios: run by the tests below in a fresh process of this program.

const char* child_mode() {
  // Unset reads as an empty mode, which the scenario below fails as unknown instead of passing
  // without a check.
  const char* m = std::getenv("PLIMO_CREDENTIALS_CHILD");
  return m != nullptr ? m : "";
}

// The DISABLED_ prefix keeps this out of ordinary runs; the parent tests name it in a filter and
// enable it. The mode from the environment picks the scenario.
TEST(CredentialsChild, DISABLED_Scenario) {
  const std::string mode = child_mode();
  const std::string target = "Plimo Dozedide/test/child";
  if (mode == "locked") {
    PLIMO_REQUIRE_KEYRING();
    // The entry has to exist before the keyring is locked, or a lookup that finds nothing would be
    // right.
    ASSERT_TRUE(secret_store(target, "Plimo Dozedide", target, "kept"));
    ASSERT_TRUE(process_keyring().lock_login_keyring());
    auto read = secret_lookup(target);
    ASSERT_FALSE(read) << "a locked entry must not read as missing";
    EXPECT_EQ(read.error().kind, SecretError::Kind::Locked) << read.error().text;
    EXPECT_NE(read.error().text.find("키링이 잠겨 있어요"), std::string::npos) << read.error().text;
    // Overwriting must report the lock as well, not only reading.
    auto write = secret_store(target, "Plimo Dozedide", target, "new");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind, SecretError::Kind::Locked) << write.error().text;
  } else if (mode == "absent") {
    // The second round checks that a failed first attempt leaves nothing behind that changes the
    // later answers.
    for (int i = 0; i < 2; ++i) {
      auto read = secret_lookup(target);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, SecretError::Kind::Unavailable) << read.error().text;
      auto write = secret_store(target, "Plimo Dozedide", target, "s");
      ASSERT_FALSE(write);
      EXPECT_EQ(write.error().kind, SecretError::Kind::Unavailable) << write.error().text;
      EXPECT_NE(write.error().text.find("키링 서비스(Secret Service)"), std::string::npos) << write.error().text;
      // Clearing an absent entry succeeds, but without a service nobody can tell whether it is
      // absent, so this must fail.
      EXPECT_FALSE(secret_clear(target));
    }
  } else {
    FAIL() << "unknown child mode '" << mode << "'";
  }
}

// The child's own path must be ours, not /proc/self/exe of the child: resolve it first.
std::string self_exe() {
  char buf[4096];
  // readlink() does not end the text with a zero; the string is built from the returned length. A
  // failure gives an empty path.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(Credentials, LockedKeyringIsAnErrorNotAMissingEntry) {
  PLIMO_REQUIRE_KEYRING();
  testsupport::TempDir dir;
  auto r = testsupport::run_program(
      {self_exe(), "--gtest_also_run_disabled_tests", "--gtest_filter=CredentialsChild.DISABLED_Scenario"}, dir.path,
      {{"PLIMO_CREDENTIALS_CHILD", "locked"}}, std::chrono::seconds(180));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The exit status is also 0 when the child skipped its test or the filter matched none. Only
  // this line proves that the scenario ran and passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(Credentials, NoSecretServiceIsAClearError) {
  testsupport::PrivateBus bare(false);
  // Programs that are not installed skip the test; a bus that fails for another reason fails it.
  if (bare.missing_programs()) GTEST_SKIP() << bare.failure();
  ASSERT_TRUE(bare.failure().empty()) << bare.failure();
  testsupport::TempDir dir;
  // A bus without the service, and no bus at all.
  for (const std::string& address : {bare.address(), "unix:path=" + (dir.path / "no-bus").string()}) {
    auto r = testsupport::run_program(
        {self_exe(), "--gtest_also_run_disabled_tests", "--gtest_filter=CredentialsChild.DISABLED_Scenario"}, dir.path,
        {{"PLIMO_CREDENTIALS_CHILD", "absent"}, {"DBUS_SESSION_BUS_ADDRESS", address}, {"DISPLAY", std::nullopt}},
        std::chrono::seconds(180));
    // The address in the message tells which of the two cases failed.
    EXPECT_EQ(r.status, 0) << address << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
}

}  // namespace
