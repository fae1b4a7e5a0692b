// The Rigwise actor routes through the real server on a real runtime whose self-retarget hub is
// the runtime tests' stand-in: the id and scene checks of all five, the lenient size-fit body,
// the answers the hub's texts make, the finger model written past a planted link, and the bone
// roles asked of the decision model played by a loopback peer (https_peer.py over plain HTTP,
// PLIMO_SOURCE_DIR names it) with the key in a private keyring: applied proposals, a slow model
// that holds no runtime lock, a model that is down, and an actor removed while it is asked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "api_routes3_support.hpp"
#include "plimo/app/api/routes/rigwise.hpp"
#include "plimo/app/services/account/credential_store.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/testsupport/keyring.hpp"
#include "plimo/testsupport/loopback.hpp"

namespace plimo::app::api::routes3 {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Builds an actor with default controls for the self-retarget hub. Its character path names no
// real file; a test that needs a loaded character puts one into the fake hub's characters instead.
core::Actor rigwise_actor(std::uint32_t id) {
  core::Actor a = test::actor_on(id, core::SourceBackend::Rigwise, id, {});
  core::RigwiseActor r;
  r.human = 1;
  r.character = "/nonexistent/char.fbx";
  r.controls = rig::controls_to_value(rig::controls_default());
  a.rigwise = r;
  return a;
}

// The name "rw" matters: the bone role test finds the saved scene file by it.
core::Scene scene_of(std::vector<core::Actor> actors) {
  core::Scene s = core::scene_default();
  s.name = "rw";
  s.actors = std::move(actors);
  return s;
}

// Adds two helpers to the shared route fixture. error_of joins the status and the error object
// into one text, so a single comparison covers the status, the code, the message and the absence
// of other members.
class RigwiseRoutes : public Routes3Test {
 protected:
  std::string error_of(const Response& r) const { return std::to_string(r.status) + " " + text_at(r, {"error"}); }
  // The runtime starts its hub in its own time, so this waits up to 30 seconds for the first and
  // returns the latest one. The tests call it after open() and start().
  std::shared_ptr<test::FakeHub> hub() {
    EXPECT_TRUE(testsupport::wait_until([&] { return rigwise->spawned() > 0; }, 30s));
    return rigwise->hub(rigwise->spawned() - 1);
  }
};

// Each entry is a method and the part of the path that follows the actor id. size-fit is listed
// twice because POST starts an analysis and GET reads its status.
const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"POST", "/rigwise/prepare-mesh"}, {"POST", "/rigwise/finger-model"}, {"POST", "/rigwise/size-fit"},
    {"GET", "/rigwise/size-fit"},      {"POST", "/rigwise/ai-map"},
};

// No scene is opened here, so the answers show the order of the checks: a bad id gives 400
// although there is no scene either, and only a well-formed id gets as far as the 409.
TEST_F(RigwiseRoutes, IdsAreReadBeforeTheRuntimeAndEveryRouteNeedsAScene) {
  start();
  for (const auto& [method, tail] : kRoutes) {
    SCOPED_TRACE(method + tail);
    EXPECT_EQ(error_of(call(method, "/v1/actors/abc" + tail)),
              R"(400 {"code":"VALIDATION_ERROR","message":"액터 id는 0 이상의 정수여야 해요."})");
    EXPECT_EQ(error_of(call(method, "/v1/actors/4294967296" + tail)),
              R"(400 {"code":"VALIDATION_ERROR","message":"액터 id는 0 이상의 정수여야 해요."})");
    // A sign is no digit: "+3" is refused before anything else, like "-3".
    for (const char* signed_id : {"+3", "-3", "%2B3"}) {
      // %2B3 is the URL-encoded form of +3 and has to be refused like the plain one.
      // parse_actor_id on its own accepts a plus, so the refusal of signs belongs to these routes.
      EXPECT_EQ(error_of(call(method, "/v1/actors/" + std::string(signed_id) + tail)),
                R"(400 {"code":"VALIDATION_ERROR","message":"액터 id는 0 이상의 정수여야 해요."})")
          << signed_id;
    }
    EXPECT_EQ(error_of(call(method, "/v1/actors/3" + tail)),
              R"(409 {"code":"NO_SCENE_OPEN","message":"열린 씬이 없어요. 먼저 씬을 열어 주세요."})");
  }
}

// The scene's only actor uses another backend, so there is no hub to ask. Requests that start or
// write something are refused.
TEST_F(RigwiseRoutes, ASceneWithoutRigwiseActors) {
  open(scene_of({test::actor_on(1, core::SourceBackend::Optitrack, 1, {})}));
  start();
  const std::string no_hub = R"(400 {"code":"VALIDATION_ERROR","message":"자체 리타겟 액터가 없어요."})";
  EXPECT_EQ(error_of(call("POST", "/v1/actors/1/rigwise/size-fit")), no_hub);
  EXPECT_EQ(error_of(call("POST", "/v1/actors/1/rigwise/prepare-mesh")), no_hub);
  // Reading the status is not an error without a hub: the answer is 200 with null, the same as for
  // an actor without a job.
  const Response fit = call("GET", "/v1/actors/1/rigwise/size-fit");
  EXPECT_EQ(fit.status, 200);
  EXPECT_EQ(data_text(fit), "null");
  // The last two texts differ from no_hub, one in its wording and one only in the missing full
  // stop, so each is compared in full.
  EXPECT_EQ(error_of(call("POST", "/v1/actors/1/rigwise/finger-model")),
            R"(400 {"code":"VALIDATION_ERROR","message":"Rigwise 액터가 없어요"})");
  EXPECT_EQ(error_of(call("POST", "/v1/actors/1/rigwise/ai-map")),
            R"(400 {"code":"VALIDATION_ERROR","message":"자체 리타겟 액터가 없어요"})");
}

TEST_F(RigwiseRoutes, SizeFitReadsItsBodyStrictlyAndAnswersWithTheHubsTexts) {
  open(scene_of({rigwise_actor(3)}));
  start();
  auto h = hub();
  struct Case {
    std::string body;
    double seconds;
    bool apply;
  };
  // Without a value, seconds is 20 and apply is false, and a null member counts as absent. 5 and
  // 30 are both allowed, which makes the range inclusive at each end.
  const std::vector<Case> cases = {
      {"", 20, false},
      {"null", 20, false},
      {R"({"seconds": null, "apply": null})", 20, false},
      {R"({"seconds": 12, "apply": true})", 12, true},
      {R"({"seconds": 5})", 5, false},
      {R"({"seconds": 30.0, "apply": false})", 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Response r = call("POST", "/v1/actors/3/rigwise/size-fit", c.body);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data_text(r), R"({"started":true})");
    // The hub's records change while the server handles requests, so they are read under its
    // mutex. The guard ends with the loop body, before the next request is sent.
    std::lock_guard lock(h->mu_);
    ASSERT_FALSE(h->size_fit_starts.empty());
    EXPECT_EQ(h->size_fit_starts.back().actor, 3u);
    EXPECT_EQ(h->size_fit_starts.back().seconds, c.seconds);
    EXPECT_EQ(h->size_fit_starts.back().apply, c.apply);
  }
  // A member of another type, an unknown key, seconds out of range or a body that is no object is
  // refused and starts nothing.
  std::size_t starts = 0;
  {
    // Remembers the number of starts made by the good bodies, so that the refused ones can be
    // shown to add none.
    std::lock_guard lock(h->mu_);
    starts = h->size_fit_starts.size();
  }
  // 4.99 and 30.01 lie just outside the range. The body with 60 breaks two rules at once, while
  // the one with 12 and "other" is wrong only in its unknown key. A number written as a string is
  // not converted.
  for (const char* bad : {R"({"seconds": "x"})", R"({"seconds": "10"})", R"({"apply": "yes"})", R"({"apply": 1})",
                          R"({"seconds": 12, "apply": "true"})", R"([1, 2])", R"("x")", R"({"seconds": 2.5})",
                          R"({"seconds": 60, "other": 1})", R"({"seconds": 12, "other": 1})", R"({"seconds": 4.99})",
                          R"({"seconds": 30.01})", R"({"seconds": -20})"}) {
    SCOPED_TRACE(bad);
    const Response r = call("POST", "/v1/actors/3/rigwise/size-fit", bad);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(text_at(r, {"error", "code"}), R"("VALIDATION_ERROR")");
    const std::string message = text_at(r, {"error", "message"});
    // The refusals have three texts: a member that does not fit, a body that is no object, and
    // seconds out of range.
    EXPECT_TRUE(message.starts_with(R"("본문이 맞지 않아요: )") || message == R"("본문은 JSON 객체여야 해요.")" ||
                message == R"("seconds는 5에서 30 사이여야 해요.")")
        << r.raw;
  }
  {
    std::lock_guard lock(h->mu_);
    EXPECT_EQ(h->size_fit_starts.size(), starts);
    // From here on the fake hub refuses each start with this text, which the route must pass on
    // word for word as a validation error.
    h->size_fit_refusal = "이 액터의 최적 크기 분석이 이미 진행 중이에요";
  }
  EXPECT_EQ(error_of(call("POST", "/v1/actors/3/rigwise/size-fit")),
            R"(400 {"code":"VALIDATION_ERROR","message":"이 액터의 최적 크기 분석이 이미 진행 중이에요"})");

  // The status: null without a job, else the hub's object as it is.
  EXPECT_EQ(data_text(call("GET", "/v1/actors/3/rigwise/size-fit")), "null");
  const std::string status =
      R"({"state":"running","completed":10,"total":40,"seconds":20.0,"frames":2400,"error":null,"result":null,)"
      R"("auto":false,"autoNote":null})";
  {
    std::lock_guard lock(h->mu_);
    // Plants a status for actor 3 only. The answer is compared as text, so the order of the
    // members and the form of 20.0 must survive too, and actor 4 still reads null.
    h->size_fit_statuses[3] = *json::parse(status);
  }
  EXPECT_EQ(data_text(call("GET", "/v1/actors/3/rigwise/size-fit")), status);
  EXPECT_EQ(data_text(call("GET", "/v1/actors/4/rigwise/size-fit")), "null");
}

// Every route that changes something reads its whole body before anything else: a body it
// cannot use is refused and nothing is started, prepared, written or asked.
TEST_F(RigwiseRoutes, ABodyARouteCannotUseIsRefusedAndStartsNothing) {
  open(scene_of({rigwise_actor(3)}));
  start();
  auto h = hub();
  {
    std::lock_guard lock(h->mu_);
    h->finger_names[3] = "Char-Rigwise.json";  // the finger model would be written
  }
  // These five bodies are valid JSON but no objects, and they are sent to all four routes.
  const std::vector<std::string> not_objects = {R"([1, 2])", R"("x")", "5", "true", "[]"};
  struct Case {
    std::string tail;
    std::vector<std::string> bodies;  // besides the ones that are no object
  };
  // Each list holds bodies wrong for that route alone. "second" and "role" are near misses of real
  // keys: if unknown keys were ignored, these requests would run with the defaults and the caller
  // would not learn of the slip.
  const std::vector<Case> cases = {
      {"prepare-mesh", {R"({"x": 1})", R"({"apply": true})", R"({"id": 3})"}},
      {"finger-model", {R"({"x": 1})", R"({"file": "a.json"})"}},
      {"size-fit", {R"({"second": 10})", R"({"seconds": 4})", R"({"seconds": 31})", R"({"apply": 1})"}},
      {"ai-map", {R"({"role": ["Toe.L"]})", R"({"roles": "Toe.L"})", R"({"roles": [1]})", R"({"apply": "yes"})"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> bodies = not_objects;
    bodies.insert(bodies.end(), c.bodies.begin(), c.bodies.end());
    for (const std::string& body : bodies) {
      SCOPED_TRACE(c.tail + " " + body);
      const Response r = call("POST", "/v1/actors/3/rigwise/" + c.tail, body);
      EXPECT_EQ(r.status, 400) << r.raw;
      EXPECT_EQ(text_at(r, {"error", "code"}), R"("VALIDATION_ERROR")");
      const std::string message = text_at(r, {"error", "message"});
      EXPECT_TRUE(message.starts_with(R"("본문이 맞지 않아요: )") || message == R"("본문은 JSON 객체여야 해요.")" ||
                  message == R"("seconds는 5에서 30 사이여야 해요.")")
          << r.raw;
    }
  }
  {
    std::lock_guard lock(h->mu_);
    // The hub's lists show that no mesh or size-fit work was started, and the missing file below
    // shows the same for the finger model, whose name was planted above so that a write could have
    // succeeded.
    EXPECT_TRUE(h->mesh_preparations.empty());
    EXPECT_TRUE(h->size_fit_starts.empty());
  }
  EXPECT_FALSE(fs::exists(paths.models / "Char-Rigwise.json"));

  // No body, null and an empty object (what an MCP client sends) are no request for more.
  for (const char* body : {"", "null", "{}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call("POST", "/v1/actors/3/rigwise/prepare-mesh", body).status, 200);
    EXPECT_EQ(call("POST", "/v1/actors/3/rigwise/finger-model", body).status, 200);
    EXPECT_EQ(call("POST", "/v1/actors/3/rigwise/size-fit", body).status, 200);
  }
  std::lock_guard lock(h->mu_);
  // Three accepted bodies give three entries. The lists were empty before that loop, so nothing
  // from the refused requests arrived late.
  EXPECT_EQ(h->mesh_preparations.size(), 3u);
  EXPECT_EQ(h->size_fit_starts.size(), 3u);
}

TEST_F(RigwiseRoutes, PrepareMeshAnswersTheIdOrTheHubsText) {
  open(scene_of({rigwise_actor(3)}));
  start();
  auto h = hub();
  const Response r = call("POST", "/v1/actors/3/rigwise/prepare-mesh");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(data_text(r), R"({"preparing":3})");
  {
    std::lock_guard lock(h->mu_);
    // The braces make a list with the one element 3, so this expects a single preparation, for
    // actor 3.
    EXPECT_EQ(h->mesh_preparations, std::vector<std::uint32_t>{3});
    // With a refusal planted, the same request turns into a 400 that carries the hub's own text.
    h->mesh_refusal = "메시를 이미 준비하고 있어요";
  }
  EXPECT_EQ(error_of(call("POST", "/v1/actors/3/rigwise/prepare-mesh")),
            R"(400 {"code":"VALIDATION_ERROR","message":"메시를 이미 준비하고 있어요"})");
}

TEST_F(RigwiseRoutes, FingerModelIsSavedAtomicallyAndNeverThroughALink) {
  open(scene_of({rigwise_actor(3)}));
  start();
  auto h = hub();
  // The hub has no finger model for the actor yet, so the route refuses and the test then plants a
  // name for one.
  EXPECT_EQ(error_of(call("POST", "/v1/actors/3/rigwise/finger-model")),
            R"(400 {"code":"VALIDATION_ERROR","message":"손가락 모델을 만들 수 없어요"})");
  {
    std::lock_guard lock(h->mu_);
    h->finger_names[3] = "Char-Rigwise.json";
  }
  // A link planted at the file's name, pointing out of the models folder.
  const fs::path outside = dir_ / "outside.json";
  testsupport::write_file(dir_, "outside.json", "keep");
  // The name the model will be saved under now leads to a file outside the folder. Writing through
  // it would overwrite "keep".
  fs::create_symlink(outside, paths.models / "Char-Rigwise.json");
  const Response r = call("POST", "/v1/actors/3/rigwise/finger-model");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(data_text(r), R"({"file":"Char-Rigwise.json"})");
  // The outside file is unchanged and the name is now a regular file, so the link itself was
  // replaced and not followed.
  EXPECT_EQ(testsupport::slurp(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(paths.models / "Char-Rigwise.json"));
  EXPECT_TRUE(fs::is_regular_file(paths.models / "Char-Rigwise.json"));
  EXPECT_NE(testsupport::slurp(paths.models / "Char-Rigwise.json").find("\"base\""), std::string::npos);
  // No temporary file may stay behind in the models folder after a successful save.
  for (const auto& e : fs::directory_iterator(paths.models)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

// Bone ids are signed, so a minus is accepted here, unlike in actor ids. Needs no fixture, as
// bone_id_from_text is called directly without a server.
TEST(RigwiseRouteText, BoneIdsReadAsSigned64BitDecimals) {
  // The limits are not symmetric: 9223372036854775808 is refused, yet the same digits after a
  // minus are INT64_MIN. Reading the digits as a positive number first and negating them
  // afterwards would lose that value.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(bone_id_from_text(text), want) << text;
}

// ---- Bone roles from the decision model --------------------------------------------------------

// The decision service on loopback (plain HTTP): https_peer.py answering from a ground truth.
class DecisionPeer {
 public:
  // Writes an empty rule list first, so that the file named on the command line exists when the
  // child starts. It then waits for the port file; if none comes, port_ stays 0 and SetUp stops
  // there with the peer's error output.
  explicit DecisionPeer(const fs::path& dir) : dir_(dir) {
    rules("[]");
    testsupport::ChildOptions o;
    o.err = dir_ / "peer.err";
    child_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3",
                                 std::string(PLIMO_SOURCE_DIR) + "/plimo-app/services/tests/tools/https_peer.py",
                                 "--port-file", (dir_ / "port").string(), "--log", (dir_ / "requests.log").string(),
                                 "--rules", (dir_ / "rules.json").string()},
        o);
    // The file can exist before its text has been written, so its size is checked too; std::stoi
    // throws on an empty text.
    if (testsupport::wait_until([&] { return fs::exists(dir_ / "port") && fs::file_size(dir_ / "port") > 0; }, 30s)) {
      port_ = static_cast<std::uint16_t>(std::stoi(testsupport::slurp(dir_ / "port")));
    }
  }
  // Writes beside the real file and renames over it. A rename within one folder replaces the file
  // in one step, so the running peer sees the old rules or the new ones, not half of them.
  void rules(std::string_view text) const {
    testsupport::write_file(dir_, "rules.json.tmp", text);
    fs::rename(dir_ / "rules.json.tmp", dir_ / "rules.json");
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // Ends the peer by destroying the child's owner. port_ is kept, so the settings still point to
  // the same address afterwards.
  void stop() { child_.reset(); }

 private:
  fs::path dir_;
  std::unique_ptr<testsupport::ChildProcess> child_;
  std::uint16_t port_ = 0;
};

class RigwiseAiMap : public RigwiseRoutes {
 protected:
  void SetUp() override {
    PLIMO_REQUIRE_KEYRING();
    RigwiseRoutes::SetUp();
    // Clears a key that an earlier run may have left. The result is not checked, since there may
    // be none.
    CredentialStore(decision_key_target("typesafe")).cred_delete();
    ASSERT_TRUE(CredentialStore(decision_key_target("typesafe")).cred_write("sk-test"));
    fs::create_directories(dir_ / "peer");
    peer = std::make_unique<DecisionPeer>(dir_ / "peer");
    ASSERT_NE(peer->port(), 0) << testsupport::slurp(dir_ / "peer" / "peer.err");
    core::Settings settings = core::settings_default();
    // The port is known only once the peer runs, so the order is fixed: start the peer, put its
    // address in the settings, then open the scene and start the server.
    settings.decision.base_url = peer->url();
    open(scene_of({rigwise_actor(3)}), settings);
    start();
    auto h = hub();
    // A character whose automatic mapping left Toe.L open (ambiguous) and Spine2 missing.
    auto model = std::make_shared<CharacterModel>();
    // Each pair is a bone and its parent. A parent has to stand before its children, because its
    // id is looked up with at(), which throws for a name not seen yet. An empty parent marks the
    // root.
    const std::vector<std::pair<std::string, std::string>> shape = {
        {"Hips", ""},          {"Spine", "Hips"},      {"Chest", "Spine"},    {"Neck", "Chest"},
        {"Head", "Neck"},      {"ShoulderL", "Chest"}, {"ArmL", "ShoulderL"}, {"ForeArmL", "ArmL"},
        {"HandL", "ForeArmL"}, {"ShoulderR", "Chest"}, {"ArmR", "ShoulderR"}, {"ForeArmR", "ArmR"},
        {"HandR", "ForeArmR"}, {"ThighL", "Hips"},     {"ShinL", "ThighL"},   {"FootL", "ShinL"},
        {"ToeL", "FootL"},     {"ThighR", "Hips"},     {"ShinR", "ThighR"},   {"FootR", "ShinR"},
        {"ToeR", "FootR"}};
    std::map<std::string, std::int64_t> ids;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      // Ids are 100 plus the position in the list, so ToeL at position 16 becomes 116.
      const std::int64_t id = 100 + static_cast<std::int64_t>(i);
      ids[shape[i].first] = id;
      std::optional<std::int64_t> parent;
      if (!shape[i].second.empty()) parent = ids.at(shape[i].second);
      model->bones.push_back({id, shape[i].first, parent});
    }
    toe_id = ids.at("ToeL");
    using K = RoleMatchKind;
    // Hips has an exact match and is not open. The other three are open, but only Toe.L and Foot.R
    // are expected among the proposals.
    model->roles = {{"Hips", K::Exact}, {"Toe.L", K::Ambiguous}, {"Spine2", K::Missing}, {"Foot.R", K::Missing}};
    std::lock_guard lock(h->mu_);
    h->characters[3] = model;
  }
  // Takes things down before the base fixture does: first the peer, then the key, so that no key
  // is left in the keyring for the next test.
  void TearDown() override {
    peer.reset();
    CredentialStore(decision_key_target("typesafe")).cred_delete();
    RigwiseRoutes::TearDown();
  }
  // The peer's rule: truth for Toe.L and Foot.R, Toe.L sure (both with `all_sure`, so no second
  // request comes); `delay` seconds before answering.
  void truth(double delay = 0, bool all_sure = false) const {
    json::Object decision;
    json::Object t;
    t.insert_or_assign("Toe.L", "ToeL");
    t.insert_or_assign("Foot.R", "FootR");
    decision.insert_or_assign("truth", std::move(t));
    decision.insert_or_assign("sure", all_sure ? json::Array{"Toe.L", "Foot.R"} : json::Array{"Toe.L"});
    json::Object rule;
    rule.insert_or_assign("method", "POST");
    rule.insert_or_assign("path", "/v1/systemone");
    rule.insert_or_assign("decision", std::move(decision));
    if (delay > 0) rule.insert_or_assign("delay", delay);
    // The rules file holds a list, here with a single rule; each call to truth() replaces the
    // earlier one completely.
    peer->rules(json::to_compact(json::Value(json::Array{json::Value(std::move(rule))})));
  }
  // Reads the live scene under the runtime lock and lets go of it on return. It gives nullopt both
  // when actor 3 is gone and when the role has no mapping.
  std::optional<std::int64_t> stored_mapping(const std::string& role) {
    RuntimeGuard slot = host->lock_runtime();
    for (const core::Actor& a : (*slot)->scene.actors) {
      if (a.id == 3 && a.rigwise) {
        auto it = a.rigwise->mapping.find(role);
        if (it != a.rigwise->mapping.end()) return it->second;
      }
    }
    return std::nullopt;
  }

  std::unique_ptr<DecisionPeer> peer;
  std::int64_t toe_id = 0;
};

// The rows of an answer's proposals.
std::vector<json::Object> proposals_of(const Response& r) {
  std::vector<json::Object> out;
  const json::Value* p = r.at({"data", "proposals"});
  if (p == nullptr || !p->is_array()) return out;
  // An entry that is no object becomes an empty one, so the number of rows still matches the
  // answer.
  for (const json::Value& v : *p->if_array()) out.push_back(v.if_object() ? *v.if_object() : json::Object());
  return out;
}

// Goes through the route in three steps on one character: refused bodies, proposals without apply,
// then apply with given roles.
TEST_F(RigwiseAiMap, OpenRolesAreAskedAndConfidentAnswersApplied) {
  truth();
  // Members of another type are refused before the model is asked.
  for (const char* bad : {R"({"roles": [1, 2]})", R"({"roles": "Toe.L"})", R"({"roles": ["Toe.L", null]})",
                          R"({"apply": "true"})", R"({"apply": 1})", R"([])", R"("x")"}) {
    SCOPED_TRACE(bad);
    const Response refused = call("POST", "/v1/actors/3/rigwise/ai-map", bad);
    EXPECT_EQ(refused.status, 400) << refused.raw;
    EXPECT_EQ(text_at(refused, {"error", "code"}), R"("VALIDATION_ERROR")");
    const std::string message = text_at(refused, {"error", "message"});
    EXPECT_TRUE(message.starts_with(R"("본문이 맞지 않아요: )") || message == R"("본문은 JSON 객체여야 해요.")")
        << refused.raw;
  }
  // The peer logs its requests, so a missing or empty log shows that the refused bodies did not
  // reach the model.
  EXPECT_FALSE(fs::exists(dir_ / "peer" / "requests.log") && fs::file_size(dir_ / "peer" / "requests.log") > 0);

  // The open roles but the missing Spine2 (no roles, or an empty list); without apply nothing
  // is written.
  Response r = call("POST", "/v1/actors/3/rigwise/ai-map", R"({"roles": [], "apply": false})");
  ASSERT_EQ(r.status, 200) << r.raw;
  auto rows = proposals_of(r);
  ASSERT_EQ(rows.size(), 2u) << r.raw;  // role-table order: Toe.L before Foot.R
  std::vector<std::string> keys;
  for (const auto& m : rows[0]) keys.push_back(m.key);
  // The keys are collected in the order of the answer, so this checks their order too.
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "bone", "bone_name", "confidence", "verified", "apply"}));
  EXPECT_EQ(json::to_compact(*rows[0].find("role")), R"("Toe.L")");
  // The bone id is sent as text in quotes. A reader that keeps JSON numbers as doubles would lose
  // digits of a 64-bit id above 2^53.
  EXPECT_EQ(json::to_compact(*rows[0].find("bone")), "\"" + std::to_string(toe_id) + "\"");
  EXPECT_EQ(json::to_compact(*rows[0].find("bone_name")), R"("ToeL")");
  EXPECT_GE(rows[0].find("confidence")->as_f64(), 0.9);
  // Toe.L was sure at the first answer, so no second question was asked and verified is null.
  EXPECT_TRUE(rows[0].find("verified")->is_null());
  EXPECT_EQ(json::to_compact(*rows[0].find("apply")), "true");
  // Foot.R was not sure enough: its yes-or-no check (0.95) lets it apply.
  EXPECT_EQ(json::to_compact(*rows[1].find("role")), R"("Foot.R")");
  EXPECT_EQ(json::to_compact(*rows[1].find("bone_name")), R"("FootR")");
  EXPECT_EQ(json::to_compact(*rows[1].find("verified")), "0.95");
  EXPECT_EQ(json::to_compact(*rows[1].find("apply")), "true");
  EXPECT_EQ(text_at(r, {"data", "applied"}), "[]");
  // This is the float 0.9 widened to a double, which is why the digits are not 0.9. The 0.95 of
  // Foot.R's second check lies above it.
  EXPECT_EQ(text_at(r, {"data", "auto_apply"}), "0.8999999761581421");
  // Both rows say apply, but the request had apply false: the flag in a row is advice, and nothing
  // has been stored.
  EXPECT_FALSE(stored_mapping("Toe.L"));

  // Given roles (repeats and a name that is no role give one row); apply writes the mapping.
  r = call("POST", "/v1/actors/3/rigwise/ai-map", R"({"apply": true, "roles": ["Toe.L", "Toe.L", "Nope"]})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(proposals_of(r).size(), 1u);
  EXPECT_EQ(text_at(r, {"data", "applied"}), R"(["Toe.L"])");
  // The mapping now holds ToeL's id. Foot.R would have been applied as well, but it was not among
  // the roles given.
  EXPECT_EQ(stored_mapping("Toe.L"), toe_id);
  EXPECT_FALSE(stored_mapping("Foot.R"));
  // Applying also saves the scene: the id must be found in the file on disk, not just in the
  // running scene.
  const std::string file = testsupport::slurp(core::scene_file_path(paths.scenes, "rw"));
  EXPECT_NE(file.find(std::to_string(toe_id)), std::string::npos);
}

TEST_F(RigwiseAiMap, ASlowModelHoldsNoRuntimeLockAndARemovedActorChangesNothing) {
  // The three seconds leave time to remove the actor while the model is asked. With both roles
  // sure there is no second request, so the delay happens once.
  truth(3.0, true);
  std::optional<Response> answer;
  // Read while the other thread still runs, so it has to be atomic. answer is no atomic and is
  // read only after the join.
  std::atomic<bool> answered{false};
  std::thread asking([&] {
    answer = call("POST", "/v1/actors/3/rigwise/ai-map", R"({"apply": true})");
    answered = true;
  });
  // While the model thinks (its request is in the peer's log), the runtime serves others and the
  // actor goes.
  const fs::path log = dir_ / "peer" / "requests.log";
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(log) && fs::file_size(log) > 0; }, 60s));
  // Removing the actor needs the runtime. If the asking route held the lock while it waits, this
  // call would be stuck until the model had answered.
  const Response removed = call("DELETE", "/v1/actors/3");
  EXPECT_EQ(removed.status, 200) << removed.raw;
  // The other request must still be open here, which shows that the removal did not wait for it.
  EXPECT_FALSE(answered.load());
  asking.join();
  ASSERT_TRUE(answer);
  // The route looks for the actor again once the model has answered, finds it gone, and refuses
  // instead of applying the proposals.
  EXPECT_EQ(error_of(*answer), R"(400 {"code":"VALIDATION_ERROR","message":"자체 리타겟 액터가 아니에요."})");
  RuntimeGuard slot = host->lock_runtime();
  EXPECT_TRUE((*slot)->scene.actors.empty());
}

TEST_F(RigwiseAiMap, AModelThatIsDownOrWithoutAKeyIsAValidationError) {
  // The key is still stored at this point, so the first failure comes from the unreachable peer
  // alone.
  peer->stop();
  Response r = call("POST", "/v1/actors/3/rigwise/ai-map", R"({"apply": true})");
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(text_at(r, {"error", "code"}), R"("VALIDATION_ERROR")");
  EXPECT_FALSE(stored_mapping("Toe.L"));
  // The peer is still down, yet the answer speaks of the key, so the key is looked up before any
  // connection is tried. The last request has no key either and is told to load a character, so
  // that check comes earlier still.
  CredentialStore(decision_key_target("typesafe")).cred_delete();
  r = call("POST", "/v1/actors/3/rigwise/ai-map");
  EXPECT_EQ(error_of(r), R"(400 {"code":"VALIDATION_ERROR","message":"판단 모델 API 키가 없어요. 설정 > AI 에이전트 > )"
                         R"(AI 판단 모델에서 넣어주세요."})");
  // No loaded character for another id.
  EXPECT_EQ(error_of(call("POST", "/v1/actors/9/rigwise/ai-map")),
            R"(400 {"code":"VALIDATION_ERROR","message":"캐릭터를 먼저 불러오세요"})");
}

}  // namespace
}  // namespace plimo::app::api::routes3
