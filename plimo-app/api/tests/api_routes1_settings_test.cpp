// The settings routes over loopback, with and without an open scene: the file on disk, the
// running engine and sources, and the listener of the local API itself.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "api_routes1_support.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/settings_codec.hpp"

namespace plimo::app::api::routes1 {
namespace {

class SettingsRoutesTest : public RoutesTest {
 protected:
  // The settings the tests start from name the listener's own port: a patch applies the api
  // section, and the default port may be another program's (another copy of these tests, a
  // running instance), which would close the listener under the test.
  void SetUp() override {
    RoutesTest::SetUp();
    if (HasFatalFailure()) return;
    api_server_apply(*server, here().api);
    ASSERT_EQ(running(), port);
    put_settings(here());
  }
  core::Settings here() const {
    core::Settings s;
    s.api.port = port;
    return s;
  }
  std::string revision_now() {
    return *data_of(call("GET", "/v1/settings")).if_object()->find("revision")->if_string();
  }
  Response patch(std::string_view body) { return call_text("PATCH", "/v1/settings", body); }
  std::optional<core::Settings> on_disk() {
    auto s = core::settings_load(paths().settings);
    if (!s) return std::nullopt;
    return *s;
  }
  void open_empty_scene() {
    put_scene(core::Scene{1, "show", {}}, "show");
    open("show");
  }
};

// A listener array of this many empty objects fits a request body but gives a settings file far
// past what the settings reader takes.
std::string oversized_patch() {
  std::string listeners = "[";
  for (int i = 0; i < 300000; ++i) listeners += i == 0 ? "{}" : ",{}";
  listeners += "]";
  return R"({"patch":{"vmc_in":{"listeners":)" + listeners + "}}}";
}

TEST_F(SettingsRoutesTest, GetWithoutSceneReadsTheFile) {
  fs::remove(paths().settings);
  Response r = call("GET", "/v1/settings");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(keys_of(&data_of(r)), (std::vector<std::string>{"settings", "revision"}));
  EXPECT_EQ(compact(*data_of(r).if_object()->find("settings")), compact(core::settings_to_value(core::Settings{})));
  EXPECT_EQ(*data_of(r).if_object()->find("revision")->if_string(), core::settings_revision(core::Settings{}));
  EXPECT_FALSE(fs::exists(paths().settings));

  core::Settings s = here();
  s.output.mirror = true;
  put_settings(s);
  r = call("GET", "/v1/settings");
  EXPECT_EQ(*data_of(r).if_object()->find("revision")->if_string(), core::settings_revision(s));

  testsupport::write_file(data, "settings.json", "{\"output\":");
  for (const Response& bad : {call("GET", "/v1/settings"), patch(R"({"patch":{}})")}) {
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(bad.code(), "INTERNAL");
    EXPECT_TRUE(bad.message().starts_with(paths().settings.string() + ": ")) << bad.message();
  }
  // The body is checked before the file is read.
  EXPECT_EQ(patch(R"({"patch":[1]})").message(), "patch는 JSON 객체여야 해요.");
  EXPECT_EQ(testsupport::slurp(paths().settings), "{\"output\":");
}

TEST_F(SettingsRoutesTest, PatchWithoutSceneWritesTheFile) {
  Response r = patch(R"({"patch":{"output":{"mirror":true,"target_host":"10.0.0.5"}}})");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_TRUE(on_disk());
  EXPECT_TRUE(on_disk()->output.mirror);
  EXPECT_EQ(on_disk()->output.target_host, "10.0.0.5");
  EXPECT_EQ(*data_of(r).if_object()->find("revision")->if_string(), core::settings_revision(*on_disk()));
  EXPECT_EQ(host->notes(), std::vector<std::string>{"workspace"});

  // {} rewrites the file (here one with a single section) and still tells the change.
  const std::string partial = R"({"api":{"enabled":true,"port":)" + std::to_string(port) + "}}";
  testsupport::write_file(data, "settings.json", partial);
  host->clear_notes();
  r = patch(R"({"patch":{},"revision":null})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_NE(testsupport::slurp(paths().settings), partial);
  EXPECT_EQ(on_disk(), here());
  EXPECT_EQ(host->notes(), std::vector<std::string>{"workspace"});
  // A null puts a section back to its defaults.
  r = patch(R"({"patch":{"output":null}})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(on_disk()->output, core::Settings{}.output);
}

// The webcam's gains are keyed by face values: the API adds and removes them as the window does,
// while a misspelt key beside them is still refused.
TEST_F(SettingsRoutesTest, PatchAddsAndRemovesFaceGains) {
  Response r = patch(R"({"patch":{"face":{"camera":{"gains":{"jawOpen":1.5,"eyeBlinkLeft":0.5}}}}})");
  ASSERT_EQ(r.status, 200) << r.raw;
  r = patch(R"({"patch":{"face":{"camera":{"gains":{"jawOpen":null,"mouthClose":2}}}}})");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_TRUE(on_disk());
  const std::map<std::string, float> want = {{"eyeBlinkLeft", 0.5f}, {"mouthClose", 2.0f}};
  EXPECT_EQ(on_disk()->face.camera.gains, want);
  r = patch(R"({"patch":{"face":{"camera":{"gain":1}}}})");
  EXPECT_EQ(r.status, 400) << r.raw;
  r = patch(R"({"patch":{"face":{"camera":{"gains":{"jawOpen":"x"}}}}})");
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(on_disk()->face.camera.gains, want);
}

TEST_F(SettingsRoutesTest, PatchRefusals) {
  ASSERT_EQ(patch(R"({"patch":{"output":{"mirror":true}}})").status, 200);
  const std::string current = revision_now();
  const std::string before = testsupport::slurp(paths().settings);
  std::string upper = current;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"patch":{},"extra":1})", 400, "VALIDATION_ERROR", "본문이 맞지 않아요: 'extra' 항목은 없어요."},
      {R"({"revision":"x"})", 400, "VALIDATION_ERROR", "본문이 맞지 않아요: 'patch' 항목이 있어야 해요."},
      {R"({"patch":{},"revision":5})", 400, "VALIDATION_ERROR",
       "본문이 맞지 않아요: revision는 문자열이어야 해요 (받은 값: 5)."},
      {R"({"patch":null})", 400, "VALIDATION_ERROR", "patch는 JSON 객체여야 해요."},
      {R"({"patch":{"output":{"nope":1}}})", 400, "VALIDATION_ERROR", "'output.nope' 항목은 없어요."},
      {R"({"patch":{"nope":null,"nope2":1}})", 400, "VALIDATION_ERROR", "'nope' 항목은 없어요."},
      // The array form of a section is a file's; a write that gives one resets nothing.
      {R"({"patch":{"output":[1]}})", 400, "VALIDATION_ERROR",
       "값이 맞지 않아요: output는 JSON 객체여야 해요 (받은 값: 배열)."},
      {R"({"patch":{"vmc_in":[]}})", 400, "VALIDATION_ERROR",
       "값이 맞지 않아요: vmc_in는 JSON 객체여야 해요 (받은 값: 배열)."},
      {R"({"patch":{"recording":[]}})", 400, "VALIDATION_ERROR",
       "값이 맞지 않아요: recording는 JSON 객체여야 해요 (받은 값: 배열)."},
      {R"({"patch":{"face":{"processing":[]}}})", 400, "VALIDATION_ERROR",
       "값이 맞지 않아요: face.processing는 JSON 객체여야 해요 (받은 값: 배열)."},
      {R"({"patch":{"props":{"outputs":[{"port":9000,"Host":"10.0.0.1"}]}}})", 400, "VALIDATION_ERROR",
       "값이 맞지 않아요: 'props.outputs.0.Host' 항목은 없어요."},
      {R"({"patch":{"api":{"port":70000}}})", 400, "VALIDATION_ERROR",
       "값이 맞지 않아요: api.port는 0에서 65535 사이의 정수여야 해요 (받은 값: 70000)."},
      {R"({"patch":{"output":{"max_face_rate":-1}}})", 400, "VALIDATION_ERROR",
       "'output.max_face_rate' 초당 보내는 횟수는 0 이상의 수여야 해요 (0은 제한 없음)."},
      {R"({"patch":{"output":{"target_host":""}}})", 400, "VALIDATION_ERROR",
       "'output.target_host' 보낼 곳의 주소를 적어 주세요 (예: 127.0.0.1)."},
      {R"({"patch":{"version":2}})", 400, "VALIDATION_ERROR", "'version' 설정 파일 형식 번호는 1이어야 해요."},
      {R"({"patch":{"output":{"max_face_rate":1e39}}})", 400, "VALIDATION_ERROR",
       "값이 맞지 않아요: max_face_rate는 -3.4e38에서 3.4e38 사이여야 해요."},
      {R"({"patch":{"nope":1},"revision":"0000000000000000"})", 409, "REVISION_CONFLICT",
       "그사이 내용이 바뀌었어요. 다시 읽고 고쳐 주세요."},
      {R"({"patch":{},"revision":")" + upper + R"("})", 409, "REVISION_CONFLICT",
       "그사이 내용이 바뀌었어요. 다시 읽고 고쳐 주세요."},
  };
  host->clear_notes();
  for (const Case& c : cases) {
    const Response r = patch(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << "\n" << r.raw;
    EXPECT_EQ(r.code(), c.code) << c.body;
    EXPECT_EQ(r.message(), c.message) << c.body;
    if (c.status == 409) {
      EXPECT_EQ(compact(*r.at({"error", "details"})), R"({"revision":")" + current + R"("})");
    }
  }
  EXPECT_EQ(testsupport::slurp(paths().settings), before);
  EXPECT_TRUE(host->notes().empty());
}

// The settings that name a library to load are the settings file's and the window's alone: a
// patch that would change one is refused whole, in any form, with or without a scene; one that
// sends them back unchanged (the whole settings, as read) goes through.
// The decision model's address gets the stored provider key: a token holder must not choose it.
TEST_F(SettingsRoutesTest, PatchCannotChooseWhereTheDecisionKeyGoes) {
  core::Settings s = here();
  s.decision.base_url = "https://decisions.example";
  put_settings(s);
  const std::string before = testsupport::slurp(paths().settings);
  struct Case {
    const char* body;
    std::string message;
    std::string keys;
  };
  const std::string prefix = "로컬 API로는 바꿀 수 없는 설정이에요: ";
  const std::vector<Case> cases = {
      {R"({"patch":{"decision":{"base_url":"https://127.0.0.1:9"}}})",
       prefix + "decision.base_url. 판단 모델 주소는 앱 화면이나 설정 파일(settings.json)에서 바꿔 주세요.",
       R"(["decision.base_url"])"},
      {R"({"patch":{"decision":{"base_url":null,"model":"m"}}})",
       prefix + "decision.base_url. 판단 모델 주소는 앱 화면이나 설정 파일(settings.json)에서 바꿔 주세요.",
       R"(["decision.base_url"])"},
      {R"({"patch":{"vicon":{"dll_dir":"/x"},"decision":{"base_url":"https://x"}}})",
       prefix + "vicon.dll_dir, decision.base_url. 불러올 라이브러리의 경로와 판단 모델 주소는 앱 화면이나 설정 "
                "파일(settings.json)에서 바꿔 주세요.",
       R"(["vicon.dll_dir","decision.base_url"])"},
  };
  for (bool scene : {false, true}) {
    SCOPED_TRACE(scene ? "scene open" : "no scene");
    if (scene) open_empty_scene();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.body);
      const Response r = patch(c.body);
      EXPECT_EQ(r.status, 400) << r.raw;
      EXPECT_EQ(r.code(), "VALIDATION_ERROR");
      EXPECT_EQ(r.message(), c.message);
      ASSERT_TRUE(r.at({"error", "details"}));
      EXPECT_EQ(compact(*r.at({"error", "details"})), R"({"keys":)" + c.keys + "}");
    }
    EXPECT_EQ(testsupport::slurp(paths().settings), before);
  }
  // The other decision settings stay the API's; the address sent back unchanged passes.
  const Response ok =
      patch(R"({"patch":{"decision":{"provider":"openai","model":"m","base_url":"https://decisions.example"}}})");
  EXPECT_EQ(ok.status, 200) << ok.raw;
  EXPECT_TRUE(with_runtime([](std::unique_ptr<AppRuntime>& rt) {
    return rt->settings.decision.provider == "openai" && rt->settings.decision.base_url == "https://decisions.example";
  }));
}

TEST_F(SettingsRoutesTest, PatchCannotChooseTheLibrariesToLoad) {
  core::Settings s = here();
  s.chingmu.dll_path = "/opt/chingmu/CMVrpn.dll";
  s.vicon.dll_dir = "/opt/vicon";
  put_settings(s);
  auto refusal = [](std::string_view keys) {
    return "로컬 API로는 바꿀 수 없는 설정이에요: " + std::string(keys) +
           ". 불러올 라이브러리의 경로는 앱 화면이나 설정 파일(settings.json)에서 바꿔 주세요.";
  };
  struct Case {
    const char* body;
    std::string keys;  // as listed in the details
  };
  const std::vector<Case> cases = {
      {R"({"patch":{"chingmu":{"enabled":true,"dll_path":"/tmp/x/libm.so"}}})", R"(["chingmu.dll_path"])"},
      {R"({"patch":{"vicon":{"dll_dir":"/tmp/x"}}})", R"(["vicon.dll_dir"])"},
      {R"({"patch":{"chingmu":{"dll_path":null}}})", R"(["chingmu.dll_path"])"},
      {R"({"patch":{"chingmu":{"dll_path":" /opt/chingmu/CMVrpn.dll"}}})", R"(["chingmu.dll_path"])"},
      {R"({"patch":{"output":{"mirror":true},"chingmu":{"dll_path":"a"},"vicon":{"dll_dir":"b"}}})",
       R"(["chingmu.dll_path","vicon.dll_dir"])"},
  };
  const std::string before = testsupport::slurp(paths().settings);
  for (bool scene : {false, true}) {
    SCOPED_TRACE(scene ? "scene open" : "no scene");
    if (scene) open_empty_scene();
    host->clear_notes();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.body);
      const Response r = patch(c.body);
      EXPECT_EQ(r.status, 400) << r.raw;
      EXPECT_EQ(r.code(), "VALIDATION_ERROR");
      std::string named;
      const json::Value keys = parse(c.keys);
      for (const json::Value& key : *keys.if_array()) named += (named.empty() ? "" : ", ") + *key.if_string();
      EXPECT_EQ(r.message(), refusal(named));
      ASSERT_TRUE(r.at({"error", "details"}));
      EXPECT_EQ(compact(*r.at({"error", "details"})), R"({"keys":)" + c.keys + "}");
    }
    // The array form is a file's: a write that gives one is refused before anything is compared.
    const Response r =
        patch(R"({"patch":{"chingmu":[true,"cm_avatar","127.0.0.1",3884,3883,240.0,"/tmp/x/libm.so"]}})");
    EXPECT_EQ(r.message(), "값이 맞지 않아요: chingmu는 JSON 객체여야 해요 (받은 값: 배열).");
    EXPECT_EQ(testsupport::slurp(paths().settings), before);
    EXPECT_TRUE(host->notes().empty());
    if (scene) {
      EXPECT_TRUE(with_runtime([](std::unique_ptr<AppRuntime>& rt) {
        return rt->settings.chingmu.dll_path == "/opt/chingmu/CMVrpn.dll" && !rt->settings.chingmu.enabled &&
               rt->settings.vicon.dll_dir == "/opt/vicon" && !rt->settings.output.mirror;
      }));
    }
  }

  // Unchanged values pass: alone, beside a change, and as the whole settings read back.
  Response r = patch(R"({"patch":{"chingmu":{"dll_path":"/opt/chingmu/CMVrpn.dll"},"output":{"mirror":true}}})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(on_disk()->output.mirror);
  const json::Value whole = *data_of(call("GET", "/v1/settings")).if_object()->find("settings");
  r = patch(R"({"patch":)" + compact(whole) + "}");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(on_disk()->chingmu.dll_path, "/opt/chingmu/CMVrpn.dll");
  EXPECT_EQ(on_disk()->vicon.dll_dir, "/opt/vicon");
}

// Settings whose file the reader would refuse (larger than it takes) are refused and change
// nothing, with or without a scene.
TEST_F(SettingsRoutesTest, PatchThatWouldMakeTheFileUnreadableChangesNothing) {
  fs::remove(paths().settings);
  const std::string body = oversized_patch();
  ASSERT_LT(body.size(), kBodyLimit);
  Response r = patch(body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "값이 맞지 않아요: 파일이 너무 커요");
  EXPECT_FALSE(fs::exists(paths().settings));

  open_empty_scene();
  const std::string revision = revision_now();
  r = patch(body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(revision_now(), revision);
  EXPECT_TRUE(with_runtime([](std::unique_ptr<AppRuntime>& rt) {
    return rt->settings.vmc_in.listeners.empty() && !rt->settings_dirty_since && !rt->vmc_in_source;
  }));
  EXPECT_TRUE(core::settings_load(paths().settings));
}

// A value that reads but cannot work is refused when it is set, naming its key, with and without
// a scene: the file, the runtime and the revision stay as they were.
TEST_F(SettingsRoutesTest, PatchRefusesValuesThatCannotWork) {
  const std::string address =
      "주소 '999.999.1.1'은(는) 쓸 수 없는 주소예요. IP 주소(예: 192.168.0.10)나 컴퓨터 이름을 적어 주세요.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"recording":{"fps":-5}})", "'recording.fps' fps는 1에서 240 사이여야 해요."},
      {R"({"recording":{"fps":100000}})", "'recording.fps' fps는 1에서 240 사이여야 해요."},
      {R"({"vmc_in":{"enabled":true,"listeners":[{"id":1,"name":"a","port":24621},{"id":2,"name":"b","port":24621}]}})",
       "'vmc_in.listeners.1.port' 포트 24621은(는) VMC 입력 'a'도 쓰고 있어요. 입력마다 다른 포트를 골라 주세요."},
      {R"({"vmc_in":{"listeners":[{"id":1,"name":"a","port":24621},{"id":1,"name":"b","port":24622}]}})",
       "'vmc_in.listeners.1.id' 번호 1은(는) 다른 VMC 입력도 쓰고 있어요. 입력마다 다른 번호를 적어 주세요."},
      {R"({"chingmu":{"server_ip":"999.999.1.1"}})", "'chingmu.server_ip' " + address},
      {R"({"face":{"listen_port":0}})", "'face.listen_port' 포트는 1부터 65535 사이로 적어 주세요."},
      {R"({"vmc_in":{"listeners":[{"id":1,"name":"a","port":24621}]},"face":{"listen_port":24621}})",
       "'face.listen_port' 포트 24621은(는) VMC 입력 'a'('vmc_in.listeners.0.port')도 쓰고 있어요. 입력마다 다른 "
       "포트를 "
       "골라 주세요."},
      {R"({"vmc_in":{"listeners":[{"id":1,"name":"a","port":49983}]}})",
       "'face.listen_port' 포트 49983은(는) VMC 입력 'a'('vmc_in.listeners.0.port')도 쓰고 있어요. 입력마다 다른 "
       "포트를 "
       "골라 주세요."},
      {R"({"fingers":{"listen_port":49983}})",
       "'fingers.listen_port' 포트 49983은(는) 휴대폰 얼굴 입력('face.listen_port')도 쓰고 있어요. 입력마다 다른 "
       "포트를 "
       "골라 주세요."},
  };
  for (bool with_scene : {false, true}) {
    if (with_scene) open_empty_scene();
    const std::string file = testsupport::slurp(paths().settings);
    const std::string revision = revision_now();
    for (const auto& [patch_text, message] : cases) {
      const Response r = patch(R"({"patch":)" + patch_text + "}");
      EXPECT_EQ(r.status, 400) << patch_text;
      EXPECT_EQ(r.code(), "VALIDATION_ERROR") << patch_text;
      EXPECT_EQ(r.message(), message) << patch_text;
      EXPECT_EQ(testsupport::slurp(paths().settings), file) << patch_text;
      EXPECT_EQ(revision_now(), revision) << patch_text;
    }
    if (with_scene) {
      EXPECT_TRUE(with_runtime([](std::unique_ptr<AppRuntime>& rt) {
        return rt->settings.recording.fps == 60.0f && !rt->settings_dirty_since && !rt->vmc_in_source;
      }));
    }
  }
  // The edges of the range are rates the recorder takes.
  ASSERT_EQ(patch(R"({"patch":{"recording":{"fps":240}}})").status, 200);
  ASSERT_EQ(patch(R"({"patch":{"recording":{"fps":1}}})").status, 200);
  EXPECT_EQ(on_disk()->recording.fps, 1.0f);
}

// A file an earlier version wrote with a rate and a port that cannot work: a change of anything
// else is taken and keeps them, but a field changed to another value that cannot work is refused,
// whatever it held before.
TEST_F(SettingsRoutesTest, PatchRefusesAFieldChangedToAnotherValueThatCannotWork) {
  core::Settings old = here();
  old.recording.fps = 0.0f;
  old.vmc_in.listeners = {{1, "In1", 24621}, {2, "In2", 24622}};
  old.fingers.listen_port = 24621;
  put_settings(old);
  struct Case {
    std::string patch;
    std::string refusal;  // empty: taken
  };
  const std::string fps = "'recording.fps' fps는 1에서 240 사이여야 해요.";
  const std::vector<Case> cases = {
      {R"({"recording":{"fps":100000}})", fps},
      {R"({"recording":{"fps":-1}})", fps},
      {R"({"fingers":{"listen_port":24622}})",
       "'fingers.listen_port' 포트 24622은(는) VMC 입력 'In2'('vmc_in.listeners.1.port')도 쓰고 있어요. 입력마다 다른 "
       "포트를 골라 주세요."},
      {R"({"face":{"listen_port":24621}})",
       "'face.listen_port' 포트 24621은(는) VMC 입력 'In1'('vmc_in.listeners.0.port')도 쓰고 있어요. 입력마다 다른 "
       "포트를 골라 주세요."},
      {R"({"output":{"mirror":true}})", ""},
      {R"({"vmc_in":{"listeners":[{"id":1,"name":"Body","port":24621},{"id":2,"name":"In2","port":24622}]}})", ""},
  };
  for (bool with_scene : {false, true}) {
    if (with_scene) {
      put_settings(old);
      open_empty_scene();
    }
    for (const Case& c : cases) {
      const std::string file = testsupport::slurp(paths().settings);
      const Response r = patch(R"({"patch":)" + c.patch + "}");
      if (c.refusal.empty()) {
        EXPECT_EQ(r.status, 200) << c.patch << "\n" << r.raw;
        continue;
      }
      EXPECT_EQ(r.status, 400) << c.patch;
      EXPECT_EQ(r.message(), c.refusal) << c.patch;
      EXPECT_EQ(testsupport::slurp(paths().settings), file) << c.patch;
    }
    const std::optional<core::Settings> kept = on_disk();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->recording.fps, 0.0f);
    EXPECT_EQ(kept->fingers.listen_port, 24621);
    EXPECT_TRUE(kept->output.mirror);
    EXPECT_EQ(kept->vmc_in.listeners.at(0).name, "Body");
  }
}

// With a scene open the patch reaches the engine (mirrored output) and the sources (the VMC
// input listener moves) at once, and is on disk when the answer comes.
TEST_F(SettingsRoutesTest, PatchWithSceneChangesEngineSourcesAndFile) {
  const std::uint16_t old_in = testsupport::free_port();
  const std::uint16_t new_in = testsupport::free_port();
  core::Settings s = here();
  s.vmc_in.enabled = true;
  s.vmc_in.listeners = {core::VmcInListener{1, "in", old_in}};
  put_settings(s);
  test::VmcReceiver rx;
  core::Actor a = core::actor_default();
  a.id = 1;
  a.body = core::BodySource{core::SourceBackend::VmcIn, 1, ""};
  a.outputs = {core::OutputTarget{std::string("127.0.0.1"), rx.port}};
  put_scene(core::Scene{1, "show", {a}}, "show");
  open("show");
  test::VmcPoser poser(new_in, 0.25f);
  EXPECT_FALSE(rx.wait_message(test::is_hips, 300ms));

  const std::string revision = revision_now();
  const Response r = patch(R"({"revision":")" + revision +
                           R"(","patch":{"output":{"mirror":true},"vmc_in":{"listeners":[{"id":1,"name":"in","port":)" +
                           std::to_string(new_in) + "}]}}}");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(on_disk()->output.mirror);
  EXPECT_EQ(on_disk()->vmc_in.listeners.at(0).port, new_in);
  EXPECT_TRUE(rx.wait_message(
      [](const test::Message& m) { return test::is_hips(m) && !m.nums.empty() && m.nums[0] == -0.25f; }));
  // The old revision is stale now.
  EXPECT_EQ(patch(R"({"revision":")" + revision + R"(","patch":{}})").code(), "REVISION_CONFLICT");
}

// Of two patches sent with one revision, the second finds the settings changed.
TEST_F(SettingsRoutesTest, ConcurrentPatchesWithOneRevision) {
  open_empty_scene();
  const std::string revision = revision_now();
  std::vector<int> statuses(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      statuses[static_cast<std::size_t>(i)] =
          patch(R"({"revision":")" + revision + R"(","patch":{"output":{"max_body_rate":)" + std::to_string(30 + i) +
                "}}}")
              .status;
    });
  }
  for (std::thread& t : threads) t.join();
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
}

// The listener follows the api section once the answer is out: a new port moves it.
TEST_F(SettingsRoutesTest, ApiPortPatchMovesTheListener) {
  const std::uint16_t before = running();
  const std::uint16_t next = testsupport::free_port();
  const Response r = patch(R"({"patch":{"api":{"port":)" + std::to_string(next) + "}}}");
  ASSERT_EQ(r.status, 200) << r.raw;
  // The answer leaves from the old port: it says where the API went.
  const std::string url = "http://127.0.0.1:" + std::to_string(next);
  EXPECT_EQ(compact(*r.at({"data", "api", "url"})), "\"" + url + "\"") << r.raw;
  EXPECT_EQ(compact(*r.at({"data", "api", "note"})),
            "\"로컬 API가 " + url + "(으)로 옮겨 갔어요. 다음 요청부터는 이 주소로 보내 주세요.\"");
  ASSERT_TRUE(testing::eventually([&] { return running() == next; }));
  EXPECT_EQ(call("GET", "/v1/settings").status, 200);
  EXPECT_FALSE(testing::RawClient(before).connected());
  // The same api values again leave the listener where it is, and the answer has no note.
  const Response same = patch(R"({"patch":{"output":{"mirror":true}}})");
  EXPECT_EQ(same.status, 200);
  EXPECT_FALSE(same.at({"data", "api"}));
  EXPECT_EQ(running(), next);
}

}  // namespace
}  // namespace plimo::app::api::routes1
