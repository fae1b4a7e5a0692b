// The runtime manifest's reader and its minisign signature, checked against minisign itself.
#include "plimo/facecam/manifest.hpp"

#include <gtest/gtest.h>

#include "plimo/testsupport/temp_dir.hpp"
#include "support/facecam_test_support.hpp"

namespace plimo::facecam {
namespace {

constexpr const char* kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Manifest, ReadsObjectAndArrayForms) {
  const Manifest want{7, "https://h.example/a.zip", kSha, 1234};
  const std::string cases[] = {
      std::string(R"({"version":7,"url":"https://h.example/a.zip","sha256":")") + kSha + R"(","size":1234})",
      std::string(R"(  {"extra":[1,{"x":2}],"size":1234,"sha256":")") + kSha +
          R"(","url":"https://h.example/a.zip","version":7,"note":"x"}  )",
      std::string(R"([7,"https://h.example/a.zip",")") + kSha + R"(",1234])",
  };
  for (const auto& text : cases) {
    auto m = manifest_from_json(text);
    ASSERT_TRUE(m) << text << ": " << m.error();
    EXPECT_EQ(*m, want) << text;
  }
}

TEST(Manifest, RefusesMalformedDocuments) {
  struct Case {
    std::string text;
    std::string says;
  };
  const std::string sha = kSha;
  const Case cases[] = {
      {R"({"version":7,"url":"https://h/a","sha256":")" + sha + R"("})", "missing field `size`"},
      {R"({"version":7,"version":8,"url":"https://h/a","sha256":")" + sha + R"(","size":1})",
       "duplicate field `version`"},
      {R"([7,"https://h/a",")" + sha + R"("])", "invalid length 3"},
      {R"([7,"https://h/a",")" + sha + R"(",1,5])", "trailing"},
      {R"({"version":-1,"url":"https://h/a","sha256":")" + sha + R"(","size":1})", "invalid value"},
      {R"({"version":4294967296,"url":"https://h/a","sha256":")" + sha + R"(","size":1})", "u32"},
      {R"({"version":7,"url":"https://h/a","sha256":")" + sha + R"(","size":1} x)", "trailing"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    auto m = manifest_from_json(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().find(c.says), std::string::npos) << c.text << " -> " << m.error();
  }
}

TEST(Manifest, ProblemsThatMakeItUnusable) {
  const std::string origin = "https://dl.example:8443/plimo/facecam/runtime.json";
  struct Case {
    Manifest m;
    std::string problem;
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const Case cases[] = {
      {{2, "https://dl.example:8443/r/2.zip", kSha, 1}, ""},
      {{9, "https://dl.example:8443/x.zip", upper, 1}, ""},
      // Versions 0 and 1 never count as installed: each start would download again.
      {{0, "https://dl.example:8443/r/2.zip", kSha, 1}, "목록의 버전이 올바르지 않아요: 0"},
      {{1, "https://dl.example:8443/r/2.zip", kSha, 1}, "목록의 버전이 올바르지 않아요: 1"},
      {{2, "https://other.example:8443/r.zip", kSha, 1}, "목록의 주소가 올바르지 않아요"},
      {{2, "https://dl.example/r.zip", kSha, 1}, "목록의 주소가 올바르지 않아요"},
      {{2, "http://dl.example:8443/r.zip", kSha, 1}, "목록의 주소가 올바르지 않아요"},
      {{2, "https://dl.example:8443@evil.example/r.zip", kSha, 1}, "목록의 주소가 올바르지 않아요"},
      {{2, "https://dl.example:8443", kSha, 1}, "목록의 주소가 올바르지 않아요"},
      {{2, "https://dl.example:8443/r.zip", "abc", 1}, "목록의 sha256이 올바르지 않아요"},
      {{2, "https://dl.example:8443/r.zip", std::string(63, 'a') + "g", 1}, "목록의 sha256이 올바르지 않아요"},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_problem(c.m, origin), c.problem) << c.m.url << " v" << c.m.version;
}

class MinisignTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::string failure;
    auto keys = facecamtest::make_keys(dir_, failure);
    ASSERT_TRUE(keys) << failure;
    keys_ = *keys;
  }
  facecamtest::Keys keys_;
};

TEST_F(MinisignTest, AcceptsWhatMinisignSigned) {
  const std::string message = R"({"version":3,"url":"https://h/x.zip","sha256":"00","size":1})";
  for (bool legacy : {false, true}) {
    const std::string sig = facecamtest::sign(keys_, dir_, message, "timestamp:1 file:runtime.json", legacy);
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(minisign_verify(message, sig, keys_.public_line), "") << (legacy ? "legacy" : "prehashed");
    // The key file as minisign wrote it serves as well.
    EXPECT_EQ(minisign_verify(message, sig, slurp(dir_ / "key.pub")), "");
  }
}

TEST_F(MinisignTest, RefusesAnythingElse) {
  const std::string message = "manifest bytes";
  const std::string sig = facecamtest::sign(keys_, dir_, message);
  ASSERT_FALSE(sig.empty());
  std::string other_failure;
  testsupport::TempDir other_dir;
  auto other = facecamtest::make_keys(other_dir.path, other_failure);
  ASSERT_TRUE(other) << other_failure;

  EXPECT_EQ(minisign_verify("manifest bytez", sig, keys_.public_line), "서명이 내용과 맞지 않아요");
  EXPECT_EQ(minisign_verify(message, sig, other->public_line), "다른 키로 만든 서명이에요");
  // Another key that claims this key's id still fails the signature itself.
  std::string tampered_comment = sig;
  tampered_comment.replace(tampered_comment.find("\ntrusted comment: ") + 18, 5, "XXXXX");
  EXPECT_EQ(minisign_verify(message, tampered_comment, keys_.public_line), "서명의 신뢰 주석이 맞지 않아요");
  EXPECT_EQ(minisign_verify(message, "", keys_.public_line), "minisign 서명이 아니에요");
  EXPECT_EQ(minisign_verify(message, "untrusted comment: x\n!!!\ntrusted comment: y\nzz\n", keys_.public_line),
            "minisign 서명이 아니에요");
  EXPECT_EQ(minisign_verify(message, sig, "not a key"), "공개 키가 minisign Ed25519 키가 아니에요");
  EXPECT_EQ(minisign_verify(message, sig, ""), "공개 키가 minisign Ed25519 키가 아니에요");
}

}  // namespace
}  // namespace plimo::facecam
