// Input schemas of the routes.
#include "plimo/app/api/routes/schemas.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace plimo::app::api {

namespace {

using Entry = std::pair<std::string_view, json::Value>;

// An object with the given members in this order.
json::Object obj(std::initializer_list<Entry> members) {
  json::Object o;
  o.reserve(members.size());
  // The elements of an initializer list are const, so each value is copied, not moved. If a key is
  // given twice, the later value replaces the earlier one.
  for (const Entry& m : members) o.insert_or_assign(std::string(m.first), m.second);
  return o;
}

// Used for enum lists, for lists of required names and for unions of types such as integer or
// null.
json::Array texts(std::initializer_list<std::string_view> list) {
  json::Array a;
  a.reserve(list.size());
  for (std::string_view s : list) a.emplace_back(s);
  return a;
}

// The span points into the caller's initializer list, which lives until the call ends. A required
// name is not compared with the properties, and a misspelt one would give a schema that no object
// meets, as the name would be both demanded and refused.
json::Value schema(std::initializer_list<Entry> properties, std::initializer_list<std::string_view> required) {
  return input_schema_object(obj(properties), std::span<const std::string_view>(required.begin(), required.size()));
}

json::Value typed(std::string_view type) { return obj({{"type", type}}); }
json::Value typed_described(std::string_view type, std::string_view description) {
  return obj({{"type", type}, {"description", description}});
}
// The minimum is inclusive: min_int(0) accepts 0 and refuses -1. No upper end is set.
json::Value min_int(std::int64_t minimum) { return obj({{"type", "integer"}, {"minimum", minimum}}); }

// Shared by the export and playback schemas, so both describe a take in the same words.
json::Value take_property() { return typed_described("string", "테이크 이름, 또는 녹화 폴더 안의 .ptks/.ptk 경로"); }

// Shared by starting playback and changing its speed, so a speed accepted by one is accepted by
// the other. Both ends are inclusive.
json::Value speed_property() { return obj({{"type", "number"}, {"minimum", 0.1}, {"maximum", 4}}); }

}  // namespace

// The schemas here are all built through this function, which is what makes them refuse unknown
// keys. That holds for the top level only: a nested object lets further keys through unless it
// says otherwise itself. The required list is written even when it is empty.
json::Value input_schema_object(json::Object properties, std::span<const std::string_view> required) {
  json::Array names;
  names.reserve(required.size());
  for (std::string_view n : required) names.emplace_back(n);
  json::Object o;
  o.reserve(4);
  o.insert_or_assign("type", "object");
  o.insert_or_assign("properties", std::move(properties));
  o.insert_or_assign("required", std::move(names));
  o.insert_or_assign("additionalProperties", false);
  return o;
}

// Accepts {} and refuses an object with any key in it.
json::Value input_schema_empty() { return input_schema_object(json::Object(), {}); }

json::Value input_schema_actor_id() { return schema({{"id", min_int(0)}}, {"id"}); }

// The port range is that of a 16-bit port without 0. The seconds may be left out and may be a
// fraction, from 0.2 up.
json::Value input_schema_capture_vmc() {
  return schema({{"port", obj({{"type", "integer"}, {"minimum", 1}, {"maximum", 65535}})},
                 {"seconds", obj({{"type", "number"}, {"minimum", 0.2}, {"maximum", 30}})}},
                {"port"});
}

// A minLength of 1 refuses "" but not a string of spaces; create_scene_impl trims the name for its
// own check.
json::Value input_schema_create_scene() {
  return schema({{"name", obj({{"type", "string"}, {"minLength", 1}})}}, {"name"});
}

// Only the take is required. The descriptions tie character to fbx and mesh_path to anim, but the
// schema accepts either with any format.
json::Value input_schema_export_take() {
  return schema({{"take", take_property()},
                 {"format", obj({{"enum", texts({"bvh", "fbx", "anim"})},
                                 {"description", "기본 bvh. anim은 Unity 얼굴 애니메이션"}})},
                 {"character", typed_described("string", "fbx: 이 캐릭터 FBX에 애니메이션을 입혀요. 비우면 본만")},
                 {"mesh_path", typed_described("string", "anim: Animator 기준 얼굴 메시 경로. 예: Body/Face")}},
                {"take"});
}

// By its description since is exclusive: 10 asks for the lines after number 10. With nothing
// required, {} is a valid request.
json::Value input_schema_get_logs() {
  return schema({{"since", obj({{"type", "integer"}, {"minimum", 0}, {"description", "이 seq 다음 줄부터"}})},
                 {"limit", obj({{"type", "integer"}, {"minimum", 1}, {"maximum", 5000}})},
                 {"level", obj({{"enum", texts({"error", "warn", "info", "debug", "trace"})},
                                {"description", "이 수준 이상만"}})}},
                {});
}

// The fields are one comma-separated string, not an array.
json::Value input_schema_get_state() {
  return schema({{"fields", typed_described("string", "쉼표로 구분한 최상위 키만 받아요. 예: actors,recording")},
                 {"skeleton", typed_described("boolean", "액터 뼈대 좌표까지 받아요(기본 false)")}},
                {});
}

// The wanted state is sent, not a toggle, so repeating a request asks for the same thing. Track
// numbers start at 0.
json::Value input_schema_mute_track() {
  return schema({{"track", min_int(0)}, {"muted", typed("boolean")}}, {"track", "muted"});
}

// The patch is described only as an object, so keys inside it are not judged by this schema.
// Within it null has a meaning of its own, a return to the default, which differs from leaving the
// key out.
json::Value input_schema_patch_settings() {
  return schema({{"patch", typed_described("object", "바꿀 부분만 담은 설정 객체. null은 기본값으로 되돌려요.")},
                 {"revision", typed_described("string", "get_settings의 revision. 주면 그사이 바뀐 경우 거절해요.")}},
                {"patch"});
}

json::Value input_schema_put_actor() {
  // One definition for the face and the three finger members. The minimum bears on numbers only,
  // so null passes beside 0 and above.
  const json::Value source_id = obj({{"type", texts({"integer", "null"})}, {"minimum", 0}});
  // No member is listed as required in this nested object, so {"backend":"vicon"} alone passes the
  // schema.
  const json::Value body = obj({
      {"type", texts({"object", "null"})},
      {"description",
       "바디 소스. 예: {\"backend\":\"chingmu\",\"id\":1}. 자체 리타겟은 rigwise 필드를 쓰면 자동으로 "
       "{\"backend\":\"rigwise\",\"id\":<액터 id>}가 돼요."},
      {"properties", obj({{"backend", obj({{"enum", texts({"chingmu", "optitrack", "vicon", "vmc_in", "rigwise"})}})},
                          {"id", min_int(0)},
                          {"name", typed("string")}})},
  });
  // Only the port is required: {"port":39539} is a complete output, and the description says where
  // it goes without a host.
  const json::Value output_item = obj({
      {"type", "object"},
      {"properties",
       obj({{"host", typed("string")}, {"port", obj({{"type", "integer"}, {"minimum", 1}, {"maximum", 65535}})}})},
      {"required", texts({"port"})},
  });
  // Null and a missing member are different requests: null switches the retargeting off, while
  // leaving rigwise out says nothing about it.
  const json::Value rigwise = obj({
      {"type", texts({"object", "null"})},
      {"description",
       "자체 리타겟: ChingMu 원본 스켈레톤(3883)을 캐릭터 FBX에 직접 리타겟. null이면 끄고 켜기 전의 바디 소스로 "
       "돌아가요(없으면 CM 경유). controls를 빼면 기본 보정값이에요."},
      {"properties", obj({{"human", obj({{"type", "integer"}, {"minimum", 0}, {"description", "ChingMu Human ID"}})},
                          {"character", typed_described("string", "캐릭터 FBX 절대 경로")},
                          {"mapping", typed("object")},
                          {"controls", obj({{"type", texts({"object", "null"})},
                                            {"description", "get_rigwise의 controls와 같은 모양"}})}})},
  });
  // Only the id is required, so a request can carry just the members it wants to set.
  return schema(
      {
          {"id", min_int(0)},
          {"name", typed("string")},
          {"enabled", typed("boolean")},
          {"body", body},
          {"face", source_id},
          {"fingers", source_id},
          {"fingers_left", source_id},
          {"fingers_right", source_id},
          {"finger_model", typed_described("string", "models 폴더의 파일 이름. 비우면 기본 모델")},
          {"finger_amplify", typed("number")},
          {"thumb_amplify", obj({{"type", texts({"number", "null"})}})},
          {"face_amplify", typed("number")},
          {"outputs", obj({{"type", "array"},
                           {"description", "첫 항목이 주 출력이에요. host를 빼면 기본 대상 IP로 보내요."},
                           {"items", output_item}})},
          {"rigwise", rigwise},
          {"allow_conflict", typed_described("boolean", "다른 액터와 포트가 겹쳐도 저장")},
      },
      {"id"});
}

// Mirrors the body that kScenePut reads in the scene routes: the same two keys, with only scene
// required. A key added in one place has to be added in the other, since both refuse unknown keys.
json::Value input_schema_put_current_scene() {
  return schema(
      {{"scene", typed_described("object", "get_current_scene의 scene과 같은 모양")}, {"revision", typed("string")}},
      {"scene"});
}

// The first four keys are also body backends of an actor. The fifth backend, rigwise, is not
// accepted here.
json::Value input_schema_reconnect_source() {
  return schema({{"key", obj({{"enum", texts({"chingmu", "optitrack", "vicon", "vmc_in", "face", "fingers"})}})}},
                {"key"});
}

// Slots count from 0 while face numbers count from 1: slot 0 is face 1 and slot 2 is face 3.
json::Value input_schema_register_facecam() {
  return schema({{"track_id", typed("integer")},
                 {"name", typed("string")},
                 {"slot", typed_described("integer", "0부터. 얼굴 번호는 slot+1")}},
                {"track_id", "name", "slot"});
}

// Combines the two inputs of rename_scene_impl: name, which it takes as a request parameter, and
// new_name, which it reads from the body.
json::Value input_schema_rename_scene() {
  return schema({{"name", obj({{"type", "string"}, {"minLength", 1}, {"description", "지금 씬 이름"}})},
                 {"new_name", obj({{"type", "string"}, {"minLength", 1}})}},
                {"name", "new_name"});
}

// Without apply the request only asks for answers, as the described default is false. Leaving
// roles out asks about every role that is still undecided.
json::Value input_schema_rigwise_ai_map() {
  return schema({{"id", min_int(0)},
                 {"roles", obj({{"type", "array"},
                                {"items", typed("string")},
                                {"description", "물어볼 역할 (예: Toe.L). 비우면 못 정한 역할 전부"}})},
                 {"apply", typed_described("boolean", "확신도가 기준 이상인 답을 매핑에 넣기 (기본 false)")}},
                {"id"});
}

// The seconds look back over past input, from 5 to 30. The default of 20 stands in the description
// only, so the schema itself does not fill it in.
json::Value input_schema_rigwise_size_fit() {
  return schema(
      {{"id", min_int(0)},
       {"seconds", obj({{"type", "number"},
                        {"minimum", 5},
                        {"maximum", 30},
                        {"description", "최근 몇 초의 입력으로 분석할지 (기본 20)"}})},
       {"apply", typed_described("boolean", "true면 최적 크기 자동처럼 결과를 바로 적용해요 (같은 검사를 거쳐요)")}},
      {"id"});
}

json::Value input_schema_scene_name() {
  return schema({{"name", obj({{"type", "string"}, {"minLength", 1}, {"description", "씬 이름"}})}}, {"name"});
}

// A number, not an integer, so fractions of a millisecond pass. The schema sets no upper end.
json::Value input_schema_seek_playback() { return schema({{"ms", obj({{"type", "number"}, {"minimum", 0}})}}, {"ms"}); }

json::Value input_schema_set_output_paused() { return schema({{"paused", typed("boolean")}}, {"paused"}); }

json::Value input_schema_set_playback_fx() {
  return schema({{"fx", typed_described("object", "get_playback 화면의 재생 필터 설정과 같은 모양")}}, {"fx"});
}

// Each end is bounded by itself; the schema states no order between start_ms and end_ms. Only on
// is required, so a loop can be switched without naming a range.
json::Value input_schema_set_playback_loop() {
  return schema({{"on", typed("boolean")},
                 {"start_ms", obj({{"type", "number"}, {"minimum", 0}})},
                 {"end_ms", obj({{"type", "number"}, {"minimum", 0}})}},
                {"on"});
}

json::Value input_schema_set_playback_speed() { return schema({{"speed", speed_property()}}, {"speed"}); }

// The length may be left out; if given, it lies between 16 and 300 seconds, both included.
json::Value input_schema_start_face_calibration() {
  return schema({{"seconds", obj({{"type", "number"}, {"minimum", 16}, {"maximum", 300}})}}, {});
}

json::Value input_schema_start_playback() {
  return schema({{"take", take_property()}, {"loop", typed("boolean")}, {"speed", speed_property()}}, {"take"});
}

// The rate is a number, so 59.94 is accepted as well as 60. The actors are given by id, counted
// from 0.
json::Value input_schema_start_recording() {
  return schema({{"name", typed_described("string", "테이크 이름. 비우면 씬 이름과 시각으로 지어요.")},
                 {"actors", obj({{"type", "array"}, {"items", min_int(0)}})},
                 {"fps", obj({{"type", "number"}, {"minimum", 1}, {"maximum", 240}})}},
                {});
}

// The interval bears on the state topic; the described default of 250 ms means four states a
// second, and the lower limit of 50 ms allows twenty.
json::Value input_schema_stream_events() {
  return schema(
      {{"topics", typed_described("string", "쉼표로 구분: state,log,sources (기본 전부)")},
       {"interval_ms",
        obj({{"type", "integer"}, {"minimum", 50}, {"maximum", 10000}, {"description", "state 주기 (기본 250)"}})},
       {"fields", typed_described("string", "state에서 받을 최상위 키")},
       {"skeleton", typed("boolean")}},
      {});
}

// The tail has the same limits as the limit of input_schema_get_logs, 1 to 5000 lines.
json::Value input_schema_tail_log_file() {
  return schema({{"tail", obj({{"type", "integer"}, {"minimum", 1}, {"maximum", 5000}})},
                 {"grep", typed_described("string", "이 글자가 들어간 줄만 (대소문자 무시)")},
                 {"previous", typed_described("boolean", "이전 로그 파일(plimo.log.1)")}},
                {});
}

}  // namespace plimo::app::api
