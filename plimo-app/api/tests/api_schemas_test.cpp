// The routes' input schemas: exact texts, their common shape, and an outside JSON Schema
// validator (python3-jsonschema, draft 2020-12) that must take every schema and judge sample
// bodies as our own readers do.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plimo/app/api/routes/params.hpp"
#include "plimo/app/api/routes/schemas.hpp"
#include "plimo/app/runtime/views/fx.hpp"
#include "plimo/app/runtime/views/player_cmd.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_record.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::api {
namespace {

// Ties the name that samples use to the function that builds the schema. It holds the builder and
// not a finished value, so a test can build the same schema twice and compare the two.
struct Named {
  const char* name;
  json::Value (*build)();
};

// The names become the keys of the "schemas" object handed to the validator, so they must be
// unique: a second row of the same name would replace the first there. The shape test and the
// validator see only what is listed here, so a new schema needs its own row.
const Named kSchemas[] = {
    {"empty", input_schema_empty},
    {"actor_id", input_schema_actor_id},
    {"capture_vmc", input_schema_capture_vmc},
    {"create_scene", input_schema_create_scene},
    {"export_take", input_schema_export_take},
    {"get_logs", input_schema_get_logs},
    {"get_state", input_schema_get_state},
    {"mute_track", input_schema_mute_track},
    {"patch_settings", input_schema_patch_settings},
    {"put_actor", input_schema_put_actor},
    {"put_current_scene", input_schema_put_current_scene},
    {"reconnect_source", input_schema_reconnect_source},
    {"register_facecam", input_schema_register_facecam},
    {"rename_scene", input_schema_rename_scene},
    {"rigwise_ai_map", input_schema_rigwise_ai_map},
    {"rigwise_size_fit", input_schema_rigwise_size_fit},
    {"scene_name", input_schema_scene_name},
    {"seek_playback", input_schema_seek_playback},
    {"set_output_paused", input_schema_set_output_paused},
    {"set_playback_fx", input_schema_set_playback_fx},
    {"set_playback_loop", input_schema_set_playback_loop},
    {"set_playback_speed", input_schema_set_playback_speed},
    {"start_face_calibration", input_schema_start_face_calibration},
    {"start_playback", input_schema_start_playback},
    {"start_recording", input_schema_start_recording},
    {"stream_events", input_schema_stream_events},
    {"tail_log_file", input_schema_tail_log_file},
};

// Text that does not parse fails the test but does not stop it: the caller gets a default Value
// and goes on. The text is printed with the failure.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(v).value() : json::Value();
}

// Comparing the compact text, not the parsed value, also fixes the order of the keys and how each
// number is written.
TEST(ApiSchemas, ExactTexts) {
  EXPECT_EQ(json::to_compact(input_schema_empty()),
            R"({"type":"object","properties":{},"required":[],"additionalProperties":false})");
  // The description is part of the compared text. It tells callers that slots count from 0 and
  // that the face number is slot+1, so slot 2 is face 3.
  EXPECT_EQ(json::to_compact(input_schema_register_facecam()),
            R"({"type":"object","properties":{"track_id":{"type":"integer"},"name":{"type":"string"},)"
            R"("slot":{"type":"integer","description":"0부터. 얼굴 번호는 slot+1"}},)"
            R"("required":["track_id","name","slot"],"additionalProperties":false})");
  EXPECT_EQ(json::to_compact(input_schema_set_playback_fx()),
            R"({"type":"object","properties":{"fx":{"type":"object",)"
            R"("description":"get_playback 화면의 재생 필터 설정과 같은 모양"}},"required":["fx"],)"
            R"("additionalProperties":false})");
  // 0.2 is a float, the other bounds integers.
  EXPECT_EQ(json::to_compact(input_schema_capture_vmc()),
            R"({"type":"object","properties":{"port":{"type":"integer","minimum":1,"maximum":65535},)"
            R"("seconds":{"type":"number","minimum":0.2,"maximum":30}},"required":["port"],)"
            R"("additionalProperties":false})");
  // The bounds mix both number forms as well: 0.1 is a float, while the upper bound has to print
  // as 4 and not as 4.0.
  EXPECT_EQ(json::to_compact(input_schema_set_playback_speed()),
            R"({"type":"object","properties":{"speed":{"type":"number","minimum":0.1,"maximum":4}},)"
            R"("required":["speed"],"additionalProperties":false})");
  // "since" has a lower bound but no upper one, which lets the largest unsigned 64-bit number pass
  // in the samples below. Nothing is required, so {} is a valid query.
  EXPECT_EQ(
      json::to_compact(input_schema_get_logs()),
      R"({"type":"object","properties":{"since":{"type":"integer","minimum":0,"description":"이 seq 다음 줄부터"},)"
      R"("limit":{"type":"integer","minimum":1,"maximum":5000},"level":{"enum":["error","warn","info","debug",)"
      R"("trace"],"description":"이 수준 이상만"}},"required":[],"additionalProperties":false})");
  // This list has no "rigwise", although put_actor takes it as a body backend. A sample below
  // checks that it is refused here.
  EXPECT_EQ(json::to_compact(input_schema_reconnect_source()),
            R"({"type":"object","properties":{"key":{"enum":["chingmu","optitrack","vicon","vmc_in","face",)"
            R"("fingers"]}},"required":["key"],"additionalProperties":false})");
  EXPECT_EQ(json::to_compact(input_schema_start_recording()),
            R"({"type":"object","properties":{"name":{"type":"string","description":)"
            R"("테이크 이름. 비우면 씬 이름과 시각으로 지어요."},"actors":{"type":"array","items":{"type":"integer",)"
            R"("minimum":0}},"fps":{"type":"number","minimum":1,"maximum":240}},"required":[],)"
            R"("additionalProperties":false})");
}

TEST(ApiSchemas, PutActor) {
  // The four fields face, fingers, fingers_left and fingers_right share this piece. In JSON Schema
  // "minimum" judges only numbers, so null passes while -1 does not.
  const std::string source_id = R"({"type":["integer","null"],"minimum":0})";
  // Only the outermost object closes itself with additionalProperties. The nested body, rigwise
  // and output objects do not, so the schema lets unknown keys through inside them. An output
  // needs its port but not its host, and body requires none of its keys.
  EXPECT_EQ(
      json::to_compact(input_schema_put_actor()),
      R"({"type":"object","properties":{"id":{"type":"integer","minimum":0},"name":{"type":"string"},)"
      R"("enabled":{"type":"boolean"},"body":{"type":["object","null"],"description":"바디 소스. 예: )"
      R"({\"backend\":\"chingmu\",\"id\":1}. 자체 리타겟은 rigwise 필드를 쓰면 자동으로 {\"backend\":\"rigwise\",)"
      R"(\"id\":<액터 id>}가 돼요.","properties":{"backend":{"enum":["chingmu","optitrack","vicon","vmc_in",)"
      R"("rigwise"]},"id":{"type":"integer","minimum":0},"name":{"type":"string"}}},"face":)" +
          source_id + R"(,"fingers":)" + source_id + R"(,"fingers_left":)" + source_id + R"(,"fingers_right":)" +
          source_id +
          R"(,"finger_model":{"type":"string","description":"models 폴더의 파일 이름. 비우면 기본 모델"},)"
          R"("finger_amplify":{"type":"number"},"thumb_amplify":{"type":["number","null"]},)"
          R"("face_amplify":{"type":"number"},"outputs":{"type":"array","description":"첫 항목이 주 출력이에요. )"
          R"(host를 빼면 기본 대상 IP로 보내요.","items":{"type":"object","properties":{"host":{"type":"string"},)"
          R"("port":{"type":"integer","minimum":1,"maximum":65535}},"required":["port"]}},"rigwise":{"type":)"
          R"(["object","null"],"description":"자체 리타겟: ChingMu 원본 스켈레톤(3883)을 캐릭터 FBX에 직접 리타겟. )"
          R"(null이면 끄고 켜기 전의 바디 소스로 돌아가요(없으면 CM 경유). controls를 빼면 기본 보정값이에요.",)"
          R"("properties":{"human":{"type":"integer",)"
          R"("minimum":0,"description":"ChingMu Human ID"},"character":{"type":"string","description":)"
          R"("캐릭터 FBX 절대 경로"},"mapping":{"type":"object"},"controls":{"type":["object","null"],)"
          R"("description":"get_rigwise의 controls와 같은 모양"}}},"allow_conflict":{"type":"boolean",)"
          R"("description":"다른 액터와 포트가 겹쳐도 저장"}},"required":["id"],"additionalProperties":false})");
}

// The loop reads the members by position, so their order is part of the shape. A failed ASSERT
// ends the whole test, and the schemas after the failing one are then not looked at; the name in
// the message tells which one it was.
TEST(ApiSchemas, EveryOneHasTheCommonShape) {
  for (const Named& s : kSchemas) {
    const json::Value v = s.build();
    ASSERT_TRUE(v.is_object()) << s.name;
    const json::Object& o = *v.if_object();
    // Must come before the indexing below, which needs four members. It also keeps any further
    // key, such as a description, off the outermost object.
    ASSERT_EQ(o.size(), 4u) << s.name;
    EXPECT_EQ(o[0].key, "type");
    EXPECT_EQ(o[1].key, "properties");
    EXPECT_EQ(o[2].key, "required");
    EXPECT_EQ(o[3].key, "additionalProperties");
    EXPECT_EQ(json::to_compact(o[0].value), R"("object")") << s.name;
    // With this set to false a schema refuses every key it does not list, which is what the
    // samples with an extra "x" rely on.
    EXPECT_EQ(o[3].value, json::Value(false)) << s.name;
    const json::Object* props = o[1].value.if_object();
    ASSERT_NE(props, nullptr) << s.name;
    for (const json::Value& r : *o[2].value.if_array()) {
      ASSERT_TRUE(r.is_string()) << s.name;
      // A required key missing from "properties" would make the schema impossible to meet: without
      // the key the body lacks a required one, and with it the body has a key that
      // additionalProperties refuses.
      EXPECT_TRUE(props->contains(*r.if_string())) << s.name << ": " << *r.if_string();
    }
    // Built anew each time, the same every time.
    EXPECT_EQ(json::to_compact(s.build()), json::to_compact(v)) << s.name;
  }
}

// What our own readers make of a body, where a reader exists beside the handler.
struct FxBody {
  core::FxSettings fx;
};
// Refusing unknown keys is the reader's counterpart of additionalProperties false. Without it
// {"fx":{},"other":true} would read well here while the validator refuses it.
constexpr auto kFxBody =
    json::record<FxBody>("FxBody", json::required("fx", &FxBody::fx, views::kFxSettingsRoute)).refusing_unknown_keys();

// Only success or failure counts; the settings that were read are dropped.
bool fx_body_reads(const json::Value& body) { return json::from_value_ref(body, kFxBody).has_value(); }

// The mute route's body, read as the player command it becomes.
bool mute_body_reads(const json::Value& body) {
  if (!body.is_object()) return false;
  // A copy, because the body is const and the command needs one more key.
  json::Object cmd = *body.if_object();
  for (const json::Member& m : cmd) {
    // This also stops a body that brings its own "cmd", which the insert below would otherwise
    // overwrite unnoticed.
    if (m.key != "track" && m.key != "muted") return false;  // the body record refuses other keys
  }
  // Turns {"track":1,"muted":true} into {"track":1,"muted":true,"cmd":"mute"}. The types and the
  // missing keys are then judged by the command reader, for example "muted":1 or a body without
  // "muted".
  cmd.insert_or_assign("cmd", "mute");
  return views::player_cmd_dto_from_value_ref(json::Value(std::move(cmd))).has_value();
}

// Query parameters come as texts: a number is the text of its JSON form.
bool logs_query_reads(const json::Value& query) {
  QueryMap q;
  for (const json::Member& m : *query.if_object()) {
    // "level" is passed over, so this function cannot judge it. That is why the sample with the
    // level "fatal" has no reader: the answer here would be true.
    if (m.key != "since" && m.key != "limit") continue;
    // Writes -1 as "-1" and 0.5 as "0.5", the texts that query_u64 must then refuse.
    q[m.key] = json::to_compact(m.value);
  }
  // A key that is absent must count as read, since the sample with "since" alone is expected to be
  // valid.
  return query_u64(q, "since").has_value() && query_u64(q, "limit").has_value();
}

// One body and the verdict that both the validator and the reader, if there is one, must reach.
// The schema has to be a name from kSchemas.
struct Sample {
  const char* schema;
  const char* instance;
  bool valid;
  bool (*reader)(const json::Value&);  // nullptr: only the validator judges
};

// The validator's answers are matched to these rows by position. Many rows sit right beside a
// bound: port 65536 is one above the maximum, port 0 one below the minimum, and 30.5 seconds just
// over 30. Others tell null from absent, as with "fx":null, which is refused, and "face":null,
// which is taken.
const Sample kSamples[] = {
    {"empty", "{}", true, nullptr},
    {"empty", R"({"x":1})", false, nullptr},
    {"set_playback_fx", R"({"fx":{}})", true, fx_body_reads},
    {"set_playback_fx", R"({"fx":{"step":{"every":2},"smooth":true,"smooth_window":7}})", true, fx_body_reads},
    {"set_playback_fx", "{}", false, fx_body_reads},
    {"set_playback_fx", R"({"fx":1})", false, fx_body_reads},
    {"set_playback_fx", R"({"fx":null})", false, fx_body_reads},
    {"set_playback_fx", R"({"fx":{},"other":true})", false, fx_body_reads},
    {"mute_track", R"({"track":0,"muted":true})", true, mute_body_reads},
    {"mute_track", R"({"muted":false,"track":12})", true, mute_body_reads},
    {"mute_track", R"({"track":-1,"muted":true})", false, mute_body_reads},
    {"mute_track", R"({"track":1.5,"muted":true})", false, mute_body_reads},
    {"mute_track", R"({"track":"1","muted":true})", false, mute_body_reads},
    {"mute_track", R"({"track":1})", false, mute_body_reads},
    {"mute_track", R"({"track":1,"muted":1})", false, mute_body_reads},
    {"mute_track", R"({"track":1,"muted":true,"x":0})", false, mute_body_reads},
    {"get_logs", R"({"since":0,"limit":100,"level":"warn"})", true, logs_query_reads},
    {"get_logs", R"({"since":18446744073709551615})", true, logs_query_reads},
    {"get_logs", R"({"since":-1})", false, logs_query_reads},
    {"get_logs", R"({"since":0.5})", false, logs_query_reads},
    {"get_logs", R"({"level":"fatal"})", false, nullptr},
    {"register_facecam", R"({"track_id":7,"name":"민지","slot":2})", true, nullptr},
    {"register_facecam", R"({"track_id":7,"name":"A"})", false, nullptr},
    {"register_facecam", R"({"track_id":7.5,"name":"A","slot":0})", false, nullptr},
    {"register_facecam", R"({"track_id":7,"name":3,"slot":0})", false, nullptr},
    {"register_facecam", R"({"track_id":7,"name":"A","slot":0,"x":1})", false, nullptr},
    {"capture_vmc", R"({"port":39539})", true, nullptr},
    {"capture_vmc", R"({"port":39539,"seconds":0.2})", true, nullptr},
    {"capture_vmc", R"({"port":0})", false, nullptr},
    {"capture_vmc", R"({"port":65536})", false, nullptr},
    {"capture_vmc", R"({"port":1,"seconds":30.5})", false, nullptr},
    {"capture_vmc", R"({"seconds":2})", false, nullptr},
    {"put_actor", R"({"id":1,"body":{"backend":"chingmu","id":1},"face":null,"outputs":[{"port":39539}]})", true,
     nullptr},
    {"put_actor", R"({"id":1,"body":{"backend":"unity"}})", false, nullptr},
    {"put_actor", R"({"id":1,"outputs":[{"host":"127.0.0.1"}]})", false, nullptr},
    {"put_actor", R"({"id":1,"rigwise":{"human":0,"character":"/c.fbx","mapping":{},"controls":null}})", true, nullptr},
    {"put_actor", R"({"id":1,"thumb_amplify":null,"fingers_left":3})", true, nullptr},
    {"put_actor", R"({"name":"x"})", false, nullptr},
    {"rename_scene", R"({"name":"a","new_name":""})", false, nullptr},
    {"reconnect_source", R"({"key":"vmc_in"})", true, nullptr},
    {"reconnect_source", R"({"key":"rigwise"})", false, nullptr},
    {"start_recording", R"({"actors":[0,3],"fps":240})", true, nullptr},
    {"start_recording", R"({"actors":[-1]})", false, nullptr},
    {"start_playback", R"({"take":"t","speed":0.05})", false, nullptr},
    {"stream_events", R"({"interval_ms":49})", false, nullptr},
    {"rigwise_ai_map", R"({"id":2,"roles":["Toe.L"],"apply":true})", true, nullptr},
    {"rigwise_ai_map", R"({"id":2,"roles":[1]})", false, nullptr},
};

TEST(ApiSchemas, OutsideValidatorTakesEverySchemaAndAgreesWithOurReaders) {
  // Skips before the readers' loop as well, so without python3 neither half of the test runs.
  if (!testsupport::find_program("python3")) GTEST_SKIP() << "python3 is not installed";
  // Our readers first: each sample's verdict is ours as well as the validator's.
  for (const Sample& s : kSamples) {
    if (s.reader != nullptr) {
      EXPECT_EQ(s.reader(parse(s.instance)), s.valid) << s.schema << " " << s.instance;
    }
  }
  // One document carries everything, so the script runs once for all samples. Schemas are keyed by
  // name, and each case names the one it is judged by.
  json::Object schemas;
  for (const Named& s : kSchemas) schemas.insert_or_assign(s.name, s.build());
  json::Array cases;
  for (const Sample& s : kSamples) {
    // A case is a pair of schema name and body, for example ["empty",{"x":1}].
    json::Array pair;
    pair.emplace_back(s.schema);
    pair.push_back(parse(s.instance));
    cases.emplace_back(std::move(pair));
  }
  json::Object doc;
  doc.insert_or_assign("schemas", std::move(schemas));
  doc.insert_or_assign("cases", std::move(cases));

  testsupport::TempDir dir;
  const auto input = testsupport::write_file(dir.path, "schemas.json", json::to_compact(json::Value(std::move(doc))));
  // The program runs inside the temporary directory, so the script's path is built from the source
  // directory and not from the current one.
  auto run = testsupport::run_program(
      {"python3", std::string(PLIMO_SOURCE_DIR) + "/plimo-app/api/tests/tools/schema_check.py", input.string()},
      dir.path);
  // Has to come before the check for 0, or a machine without the Python module would fail the test
  // instead of skipping it.
  if (run.status == 77) GTEST_SKIP() << "python3-jsonschema is not installed";
  // Shows the script's error output, the only hint at what went wrong inside it.
  ASSERT_EQ(run.status, 0) << run.err;
  const json::Value result = parse(run.out);
  const json::Object& o = *result.if_object();
  // Comparing the text and not just the size prints whatever the script reported when a schema is
  // refused.
  EXPECT_EQ(json::to_compact(*o.find("bad_schemas")), "{}");
  const json::Array& valid = *o.find("valid")->if_array();
  // The loop below uses the same index for both lists. A longer answer would read past kSamples,
  // and a shorter one would leave samples unjudged.
  ASSERT_EQ(valid.size(), std::size(kSamples));
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // The answer must be a JSON boolean equal to the expected verdict; a 1 or a string does not
    // count as true.
    EXPECT_EQ(valid[i], json::Value(kSamples[i].valid)) << kSamples[i].schema << " " << kSamples[i].instance;
  }
}

}  // namespace
}  // namespace plimo::app::api
