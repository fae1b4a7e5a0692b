// The decision-model client: both body forms, the reply rules and the answer readers, against a
// loopback HTTPS peer that records what it was sent.
#include <gtest/gtest.h>

#include "plimo/app/services/decision/client.hpp"
#include "plimo/app/services/net/http.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "support/https_peer.hpp"

using namespace plimo;
using namespace plimo::app;
namespace json = base::json;

namespace {

// Value b0 appears twice on purpose: the list form has to keep both entries, while the keyed form
// has room for one. The b1 text carries a non-ASCII letter, quotes and a newline to exercise the
// JSON escaping.
const std::vector<DecisionChoice> kChoices = {
    {"b0", "Hips (parent: -; children: Spine)"}, {"b1", "腰 \"q\"\n"}, {"b0", "again"}};

TEST(DecisionBody, ListAndKeyedForms) {
  // The optional decides the question type. A span, even an empty one as in the third entry, makes
  // a choice question; nullopt makes a yes/no question, written as "predicate" in the list form
  // and "noul" in the keyed one. Hips is repeated to show what each form does with a duplicate
  // name.
  const std::vector<DecisionQuestion> qs = {
      {"Hips", "Which?", std::span<const DecisionChoice>(kChoices)},
      {"v0", "Is it?", std::nullopt},
      {"Hips", "Later", std::span<const DecisionChoice>()},
  };
  // The raw strings need the j delimiter because the expected text itself contains )" after
  // "Spine". Inside them \t, \" and \n are the two-character JSON escapes, whereas 頭 and 腰 go out
  // unescaped.
  EXPECT_EQ(
      decision_request_body(true, "m", "頭\tx", qs),
      R"j({"mode":"m","input":"頭\tx","questions":[)j"
      R"j({"type":"choice","name":"Hips","instructions":"Which?","choices":[{"value":"b0","description":"Hips (parent: -; children: Spine)"},{"value":"b1","description":"腰 \"q\"\n"},{"value":"b0","description":"again"}]},)j"
      R"j({"type":"predicate","name":"v0","instructions":"Is it?"},)j"
      R"j({"type":"choice","name":"Hips","instructions":"Later","choices":[]}]})j");
  // A repeated key keeps its first place and takes the last content.
  EXPECT_EQ(decision_request_body(false, "m", "s", qs),
            R"j({"mode":"m","state":"s","questions":{"Hips":{"type":"choice","instructions":"Later","criteria":{}},)j"
            R"j("v0":{"type":"noul","instructions":"Is it?"}}})j");
  // A single question is needed to see duplicate choices in the keyed form, since above the later
  // Hips question replaced the one that had them. b0 stays ahead of b1 but ends with the
  // description "again".
  const std::vector<DecisionQuestion> one = {{"Hips", "Which?", std::span<const DecisionChoice>(kChoices)}};
  EXPECT_EQ(decision_request_body(false, "m", "s", one),
            R"j({"mode":"m","state":"s","questions":{"Hips":{"type":"choice","instructions":"Which?","criteria":)j"
            R"j({"b0":"again","b1":"腰 \"q\"\n"}}}})j");
  // With no questions the container is still written, as [] or {}, and an empty input text stays
  // as an empty string.
  EXPECT_EQ(decision_request_body(true, "m", "", {}), R"j({"mode":"m","input":"","questions":[]})j");
  EXPECT_EQ(decision_request_body(false, "m", "", {}), R"j({"mode":"m","state":"","questions":{}})j");
}

TEST(DecisionAnswers, Picks) {
  // The picks are an ordered list of pairs, so the comparison also fixes the order in which they
  // are returned.
  struct Case {
    const char* answer;
    std::vector<std::pair<std::string, double>> picks;
  };
  // In a list, an entry counts only if it is an object with a numeric probability, so b2, b3 and
  // the bare 7 drop out. The value is turned into text: 3 becomes "3" and a missing value becomes
  // "null". Probabilities are not clamped, as the 2 for "none" shows.
  const Case cases[] = {
      {R"({"probabilities":[{"value":"b1","probability":0.5},{"value":3,"probability":1},{"probability":0.2},)"
       R"({"value":"b2"},{"value":"b3","probability":"0.4"},7]})",
       {{"b1", 0.5}, {"3", 1.0}, {"null", 0.2}}},
      {R"({"probabilities":{"b0":0.25,"b1":"x","none":2}})", {{"b0", 0.25}, {"none", 2.0}}},
      {R"({"choice":"none"})", {{"none", 0.0}}},
      {R"({"choice":"b4","confidence":0.75})", {{"b4", 0.75}}},
      {R"({"probabilities":[],"choice":"b1","confidence":1})", {}},
      {R"({"probabilities":null,"choice":"b1","confidence":"1"})", {{"b1", 0.0}}},
      {R"({"choice":3})", {}},
      {R"("b1")", {}},
  };
  // A probabilities list wins even when it is empty, so the choice beside it is ignored; null
  // falls back to the choice. A confidence that is missing or not a number counts as 0, and a
  // choice that is not a string gives no pick.
  for (const Case& c : cases) {
    auto v = json::parse(c.answer);
    ASSERT_TRUE(v) << c.answer;
    EXPECT_EQ(decision_answer_picks(*v), c.picks) << c.answer;
  }
  // A numeric noul comes first, then a numeric probability. Text such as "0.7" is not converted,
  // so that case falls through to 0.1, and a reply that is not an object gives no value.
  const std::vector<std::pair<const char*, std::optional<double>>> yes_no = {
      {R"({"noul":0.7,"probability":0.1})", 0.7},
      {R"({"noul":"0.7","probability":0.1})", 0.1},
      {R"({"noul":1})", 1.0},
      {R"({"probability":null})", std::nullopt},
      {"[0.5]", std::nullopt},
  };
  for (const auto& [text, want] : yes_no) EXPECT_EQ(decision_answer_probability(*json::parse(text)), want) << text;
}

TEST(DecisionAnswers, ReplyShapes) {
  // In the list form the name inside each entry becomes the key. Entries with a non-string name
  // and entries that are not objects are skipped without failing the reply, and the later of two
  // equal names wins.
  auto map = decision_answers_read(
      R"({"answers":[{"name":"Hips","choice":"b0"},{"name":7},"x",{"name":"Hips","choice":"b1"}]})");
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(json::to_compact(map->at("Hips")), R"({"name":"Hips","choice":"b1"})");
  // In the keyed form each value is passed on as it is, even a bare 3, so the answer readers must
  // cope with values that are not objects.
  map = decision_answers_read(R"({"answers":{"Hips":3,"v0":{"noul":1}}})");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(json::to_compact(map->at("Hips")), "3");
  // An empty answers list is a successful reply with no answers, unlike a missing or null one.
  ASSERT_TRUE(decision_answers_read(R"({"answers":[]})"));
  EXPECT_TRUE(decision_answers_read(R"({"answers":[]})")->empty());
  // These four are valid JSON, so they get past the parser and fail on the missing or wrongly
  // typed answers member.
  for (const char* bad : {R"({"answers":null})", R"({"answer":[]})", R"([{"answers":[]}])", R"({"answers":"x"})"}) {
    auto r = decision_answers_read(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "판단 모델 응답에 answers가 없어요") << bad;
  }
  auto r = decision_answers_read("{nope");
  ASSERT_FALSE(r);
  // Only the start is compared, because the parser's own message follows it. A result of 0 from
  // rfind with position 0 means "starts with".
  EXPECT_EQ(r.error().rfind("판단 모델 응답을 읽지 못했어요: ", 0), 0u) << r.error();
}

class DecisionPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { PLIMO_REQUIRE_PEER(peer_); }
  DecisionRequest request(std::string_view path, bool list_form, std::string key = "sk-test") const {
    return DecisionRequest{peer_.url(path), "model-x", std::move(key), list_form};
  }

  // Members are built in this order and destroyed in reverse, so the CA variable is set before the
  // peer is constructed.
  testsupport::LoopbackOnly loopback_;
  testsupport::ScopedEnv ca_{kHttpCaFileEnv, apptest::test_ca().ca.c_str()};
  apptest::HttpsPeer peer_;
};

TEST_F(DecisionPeerTest, BothFormsSentAndAnswered) {
  // The peer is given the true bone for Hips only. Neck is left out so that its answer has to be
  // "none".
  peer_.set_rules(R"([{"path":"/v1/decisions","decision":{"truth":{"Hips":"Pelvis"},"sure":["Hips"]}}])");
  const std::vector<DecisionChoice> choices = {
      {"b0", "Root (parent: -; children: Pelvis)"}, {"b1", "Pelvis (parent: Root; children: -)"}, {"none", "no bone"}};
  const std::vector<DecisionQuestion> qs = {{"Hips", "Which bone is the hips?", std::span(choices)},
                                            {"Neck", "Which bone is the neck?", std::span(choices)},
                                            {"v0", "Is the bone \"Pelvis\" the hips?", std::nullopt}};
  // Both forms go to the same path here, which shows that the flag alone selects the body form.
  for (bool list_form : {true, false}) {
    SCOPED_TRACE(list_form);
    auto answers = decision_request(request("/v1/decisions", list_form), "input text 頭", qs);
    ASSERT_TRUE(answers) << answers.error();
    ASSERT_EQ(answers->size(), 3u);
    EXPECT_EQ(decision_answer_picks(answers->at("Hips")),
              (std::vector<std::pair<std::string, double>>{{"b1", 0.95}, {"none", 0.01}}));
    EXPECT_EQ(decision_answer_picks(answers->at("Neck")), (std::vector<std::pair<std::string, double>>{{"none", 0.9}}));
    EXPECT_EQ(decision_answer_probability(answers->at("v0")), 0.95);

    // The peer's record grows with each pass of the loop, so the last entry is the request just
    // made.
    const auto sent = peer_.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/v1/decisions");
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(sent.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(sent.header("User-Agent"), http_user_agent());
    // The expected body comes from the builder tested above; this line shows that sending leaves
    // its bytes unchanged.
    EXPECT_EQ(sent.body, decision_request_body(list_form, "model-x", "input text 頭", qs));
  }
}

TEST_F(DecisionPeerTest, EmptyKeyStillSendsTheHeader) {
  peer_.set_rules(R"([{"path":"/d","json":{"answers":{}}}])");
  auto answers = decision_request(request("/d", false, ""), "x", {});
  ASSERT_TRUE(answers) << answers.error();
  EXPECT_EQ(peer_.requests().back().header("Authorization"), "Bearer ");
}

TEST_F(DecisionPeerTest, KeysThatWouldBreakTheHeaderAreRefusedUnsent) {
  peer_.set_rules(R"([{"path":"/d","json":{"answers":{}}}])");
  // The explicit length 4 keeps the NUL and the x after it, which a plain literal would lose. The
  // last key holds 0x7f, a control character that a test for codes below 0x20 alone would miss.
  for (const std::string& key :
       std::vector<std::string>{"sk\r\nX-Evil: 1", "sk\nx", "sk\rx", std::string("sk\0x", 4), "sk\x1b[0m", "sk\x7f"}) {
    auto r = decision_request(request("/d", true, key), "x", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "판단 모델 API 키에 줄바꿈이나 제어 문자가 있어요. 키를 다시 넣어 주세요.");
  }
  // The peer would have answered these requests with a valid reply, so the empty record shows that
  // the key is checked before anything is sent.
  EXPECT_TRUE(peer_.requests().empty());
  // Blanks and non-ASCII text are sent as stored.
  ASSERT_TRUE(decision_request(request("/d", true, " sk é "), "x", {}));
  EXPECT_EQ(peer_.requests().size(), 1u);
}

TEST_F(DecisionPeerTest, ReplyFailures) {
  // Three-byte and one-byte characters alternate so that a cut by bytes shows. The expected 300
  // characters take 150 * 3 + 150 = 600 bytes, and a cut at 300 bytes would leave only 150
  // characters.
  std::string long_body;
  for (int i = 0; i < 1000; ++i) long_body += (i % 2 == 0) ? "가" : "a";
  std::string first300;
  for (int i = 0; i < 300; ++i) first300 += (i % 2 == 0) ? "가" : "a";
  json::Object rule;
  struct Case {
    std::string rules;
    std::string error;
  };
  // A 201 fails even with a usable answers list in its body, and a 204 leaves the text after the
  // colon empty. The last case has no status entry and gets as far as the reply reader.
  const Case cases[] = {
      {R"([{"path":"/d","status":201,"json":{"answers":[]}}])", "판단 모델 요청 실패 (HTTP 201): {\"answers\": []}"},
      {R"([{"path":"/d","status":204}])", "판단 모델 요청 실패 (HTTP 204): "},
      {R"([{"path":"/d","status":500,"body":")" + long_body + R"("}])", "판단 모델 요청 실패 (HTTP 500): " + first300},
      {R"([{"path":"/d","json":{"answers":null}}])", "판단 모델 응답에 answers가 없어요"},
  };
  for (const Case& c : cases) {
    peer_.set_rules(c.rules);
    auto r = decision_request(request("/d", true), "x", {});
    ASSERT_FALSE(r) << c.rules;
    EXPECT_EQ(r.error(), c.error);
  }
  peer_.set_rules(R"([{"path":"/d","body":"not json"}])");
  auto r = decision_request(request("/d", true), "x", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("판단 모델 응답을 읽지 못했어요: ", 0), 0u);
  peer_.set_rules(R"([{"path":"/d","close":true}])");
  r = decision_request(request("/d", true), "x", {});
  ASSERT_FALSE(r);
  // When the connection is closed without a reply, the error is handed on without the client's own
  // prefix.
  EXPECT_EQ(r.error().find("판단 모델"), std::string::npos) << "the transport's own text: " << r.error();
}

}  // namespace
