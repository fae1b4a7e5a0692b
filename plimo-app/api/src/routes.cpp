/*
 * Holds the constant table of API operations and finds the entry for a request. match_route splits
 * each path template into pieces, compares them with the request's segments and returns the first
 * row that fits both path and method, together with the path values it picked up;
 * ApiRequest::param reads such values by name. The same table feeds the MCP tool list, so a row
 * added here can become a tool as well as an HTTP route. Nothing here changes after start-up, and
 * lookups share no other state.
 */
#include "plimo/app/api/routes.hpp"

#include <array>

#include "plimo/app/api/openapi.hpp"
#include "plimo/app/api/routes/actors.hpp"
#include "plimo/app/api/routes/diag.hpp"
#include "plimo/app/api/routes/events_route.hpp"
#include "plimo/app/api/routes/face_calibration.hpp"
#include "plimo/app/api/routes/facecam.hpp"
#include "plimo/app/api/routes/logs.hpp"
#include "plimo/app/api/routes/output.hpp"
#include "plimo/app/api/routes/playback.hpp"
#include "plimo/app/api/routes/recording.hpp"
#include "plimo/app/api/routes/rigwise.hpp"
#include "plimo/app/api/routes/rigwise_status.hpp"
#include "plimo/app/api/routes/scenes.hpp"
#include "plimo/app/api/routes/schemas.hpp"
#include "plimo/app/api/routes/settings.hpp"
#include "plimo/app/api/routes/state.hpp"
#include "plimo/app/api/routes/system.hpp"
#include "plimo/app/api/routes/takes.hpp"

namespace plimo::app::api {

namespace {

// The operations, in table order: request matching walks it from the top, so literal paths stand
// before the parameter paths they would otherwise fall under (/v1/scenes/current before
// /v1/scenes/{name}). A route joins the table together with its handler.
using enum RouteHint;

// Builds one table row. The summary is text for readers and also serves as the MCP tool
// description; schema is a function, called whenever a description of the input is needed.
// timeout_s is in seconds, and the MCP client waits a few seconds longer than that. is_public
// leaves the bearer requirement out of the OpenAPI document. It comes after timeout_s, so a public
// row has to spell out the usual 30 first.
constexpr Route row(std::string_view name, std::string_view method, std::string_view path, std::string_view summary,
                    RouteHandler handler, json::Value (*schema)(), RouteHint hint, std::uint64_t timeout_s = 30,
                    bool is_public = false) {
  // Route takes timeout_s and is_public before hint, while row takes hint first so that the two
  // arguments with defaults can stand last. The values are placed by position, so a change to the
  // order of Route's fields has to be followed here.
  return Route{name, method, path, summary, handler, schema, timeout_s, is_public, hint};
}

// Each name identifies its operation in three places: as the OpenAPI operationId, as the MCP tool
// name and in route_by_name. It must be unique, because lookups by name stop at the first hit, and
// renaming one changes what clients call. A name in braces in the path must match the argument
// name the client sends, since mcp_tools_call looks the value up under it. Rows that may run long
// carry their own timeout: export_take has 300 seconds, while start_playback, run_self_test and
// capture_vmc have 60. stop_recording takes its from kStopRecordingWait, so the two stay in step.
const std::array kRoutes{
    row("get_health", "GET", "/health", "앱이 떠 있는지 확인해요. 토큰이 필요 없어요.", RouteHandler::of(&get_health),
        &input_schema_empty, ReadOnly, 30, true),
    row("get_openapi", "GET", "/openapi.json", "OpenAPI 3.1 문서예요. 토큰이 필요 없어요.",
        RouteHandler::of(&get_openapi), &input_schema_empty, ReadOnly, 30, true),
    row("get_info", "GET", "/v1/system/info", "앱 버전, 데이터 폴더, 열린 씬, 계정, API 정보를 보여줘요.",
        RouteHandler::of(&get_info), &input_schema_empty, ReadOnly),
    row("get_local_ips", "GET", "/v1/system/local-ips", "이 PC의 IPv4 주소 목록이에요.",
        RouteHandler::of(&get_local_ips), &input_schema_empty, ReadOnly),
    row("get_capabilities", "GET", "/v1/capabilities", "모든 작업의 입력 스키마와 동작 힌트예요.",
        RouteHandler::of(&get_capabilities), &input_schema_empty, ReadOnly),
    row("list_models", "GET", "/v1/models", "손가락 리타겟 모델 파일 목록이에요.", RouteHandler::of(&list_models),
        &input_schema_empty, ReadOnly),
    row("get_state", "GET", "/v1/state", "소스 연결, 액터 수신률, 출력, 녹화, 재생 같은 실시간 상태예요.",
        RouteHandler::of(&get_state), &input_schema_get_state, ReadOnly),
    row("get_metrics", "GET", "/v1/metrics", "송출 카운터와 액터별 수신률만 간단히 보여줘요.",
        RouteHandler::of(&get_metrics), &input_schema_empty, ReadOnly),
    row("get_settings", "GET", "/v1/settings", "전체 설정과 revision을 보여줘요.", RouteHandler::of(&get_settings),
        &input_schema_empty, ReadOnly),
    row("patch_settings", "PATCH", "/v1/settings",
        "설정 일부를 바꾸고 바로 적용해요. patch는 JSON merge patch예요. 예: "
        "{\"patch\":{\"output\":{\"mirror\":true}}}",
        RouteHandler::of(&patch_settings), &input_schema_patch_settings, Idempotent),
    row("set_output_paused", "POST", "/v1/output/pause", "VMC 출력을 멈추거나 다시 보내요.",
        RouteHandler::of(&set_output_paused), &input_schema_set_output_paused, Idempotent),
    row("get_facecam", "GET", "/v1/facecam", "카메라 얼굴 트래킹 상태와 보이는/등록된 사람이에요.",
        RouteHandler::of(&get_facecam), &input_schema_empty, ReadOnly),
    row("register_facecam", "POST", "/v1/facecam/register",
        "보이는 얼굴(track_id)을 이름과 얼굴 번호(slot+1)로 등록해요.", RouteHandler::of(&register_facecam),
        &input_schema_register_facecam, Change),
    row("list_scenes", "GET", "/v1/scenes", "씬 파일 목록과 지금 열린 씬이에요.", RouteHandler::of(&list_scenes),
        &input_schema_empty, ReadOnly),
    row("create_scene", "POST", "/v1/scenes", "빈 씬 파일을 만들어요. 열지는 않아요.", RouteHandler::of(&create_scene),
        &input_schema_create_scene, Change),
    row("get_current_scene", "GET", "/v1/scenes/current", "열린 씬의 내용, 문제 목록, revision이에요.",
        RouteHandler::of(&get_current_scene), &input_schema_empty, ReadOnly),
    row("put_current_scene", "PUT", "/v1/scenes/current",
        "열린 씬 내용을 통째로 바꾸고 저장해요. 보통은 put_actor가 더 편해요.", RouteHandler::of(&put_current_scene),
        &input_schema_put_current_scene, Idempotent),
    row("close_scene", "POST", "/v1/scenes/current/close",
        "열린 씬을 닫고 엔진과 소스를 멈춰요. GUI는 허브로 돌아가요.", RouteHandler::of(&close_scene),
        &input_schema_empty, Change),
    row("get_scene", "GET", "/v1/scenes/{name}", "씬 파일 내용을 보여줘요.", RouteHandler::of(&get_scene),
        &input_schema_scene_name, ReadOnly),
    row("delete_scene", "DELETE", "/v1/scenes/{name}", "씬 파일을 지워요. 열린 씬은 지울 수 없어요.",
        RouteHandler::of(&delete_scene), &input_schema_scene_name, Destructive),
    row("open_scene", "POST", "/v1/scenes/{name}/open", "씬을 열어요. 이미 열린 씬이 있으면 그 자리에서 바꿔요.",
        RouteHandler::of(&open_scene), &input_schema_scene_name, Idempotent),
    row("rename_scene", "POST", "/v1/scenes/{name}/rename", "씬 이름을 바꿔요. 열린 씬은 바꿀 수 없어요.",
        RouteHandler::of(&rename_scene), &input_schema_rename_scene, Change),
    row("duplicate_scene", "POST", "/v1/scenes/{name}/duplicate", "씬을 복사해요.", RouteHandler::of(&duplicate_scene),
        &input_schema_scene_name, Change),
    row("list_actors", "GET", "/v1/actors", "열린 씬의 액터와 실시간 수신률이에요.", RouteHandler::of(&list_actors),
        &input_schema_empty, ReadOnly),
    row("get_actor", "GET", "/v1/actors/{id}", "액터 하나를 보여줘요.", RouteHandler::of(&get_actor),
        &input_schema_actor_id, ReadOnly),
    row("put_actor", "PUT", "/v1/actors/{id}",
        "액터를 만들거나 일부 필드만 바꿔요. 다른 액터와 출력 포트가 겹치면 allow_conflict 없이는 거절해요.",
        RouteHandler::of(&put_actor), &input_schema_put_actor, Idempotent),
    row("delete_actor", "DELETE", "/v1/actors/{id}", "액터를 씬에서 지워요.", RouteHandler::of(&delete_actor),
        &input_schema_actor_id, Destructive),
    row("get_rigwise", "GET", "/v1/rigwise",
        "자체 리타겟 액터마다 캐릭터, 상태(입력/출력 Hz, 풀이 시간), 메쉬 준비, 보정 단계예요. ChingMu 원본 스켈레톤만 "
        "있으면 돼요 (CM 리타겟 불필요).",
        RouteHandler::of(&get_rigwise), &input_schema_empty, ReadOnly),
    row("rigwise_prepare_mesh", "POST", "/v1/actors/{id}/rigwise/prepare-mesh",
        "자체 리타겟 액터 캐릭터의 메쉬 컨택트용 메쉬를 준비해요 (처음 10초 내외, 이후 캐시). 끝나면 get_rigwise의 "
        "mesh가 ready예요.",
        RouteHandler::of(&rigwise_prepare_mesh), &input_schema_actor_id, Change),
    row("rigwise_finger_model", "POST", "/v1/actors/{id}/rigwise/finger-model",
        "자체 리타겟 액터의 캐릭터 FBX로 손가락 리타겟 모델 JSON(<캐릭터>-Rigwise.json)을 models 폴더에 만들어요. "
        "레거시(CM 리타겟) 액터나 다른 VMC 도구에서 같은 손가락이 나와요.",
        RouteHandler::of(&rigwise_finger_model), &input_schema_actor_id, Change),
    row("rigwise_size_fit", "POST", "/v1/actors/{id}/rigwise/size-fit",
        "자체 리타겟 액터의 최적 원본 크기를 찾아요 (최근 seconds초 입력을 CM 기본만 켜고 크기별로 다시 풀어 팔다리 "
        "방향 오차가 가장 작은 크기). 백그라운드로 돌고 get_rigwise_size_fit로 결과를 봐요. 적용은 put_actor의 "
        "controls.sourceScale.",
        RouteHandler::of(&rigwise_size_fit), &input_schema_rigwise_size_fit, Change),
    row("get_rigwise_size_fit", "GET", "/v1/actors/{id}/rigwise/size-fit",
        "최적 크기 찾기의 진행 상황과 결과예요. result.best.physical이 추천 sourceScale, cmUnits가 CM 기준 크기예요.",
        RouteHandler::of(&get_rigwise_size_fit), &input_schema_actor_id, ReadOnly),
    row("rigwise_ai_map", "POST", "/v1/actors/{id}/rigwise/ai-map",
        "판단 모델(설정의 decision: Jev 또는 GPT Decisions)에게 자체 리타겟 캐릭터의 본 매핑을 물어요. roles를 비우면 "
        "자동 매핑이 못 정한 역할만 물어요. 모든 역할을 묻고 체인 구조로 다시 고른 뒤, 확신이 낮은 답은 예/아니오로 "
        "한 번 더 확인해요. apply가 true면 proposals[].apply가 true인 답을 액터 매핑에 넣어요.",
        RouteHandler::of(&rigwise_ai_map), &input_schema_rigwise_ai_map, Change),
    row("list_sources", "GET", "/v1/sources", "트래킹 소스의 켜짐, 연결 상태, 발견한 대상이에요.",
        RouteHandler::of(&list_sources), &input_schema_empty, ReadOnly),
    row("reconnect_source", "POST", "/v1/sources/{key}/reconnect", "소스를 다시 연결해요.",
        RouteHandler::of(&reconnect_source), &input_schema_reconnect_source, Idempotent),
    row("get_face_calibration", "GET", "/v1/face/calibration",
        "얼굴 카메라 iPhone 보정의 진행 상황과 결과예요. sessions는 학습용으로 남은 기록 수예요.",
        RouteHandler::of(&get_face_calibration), &input_schema_empty, ReadOnly),
    row("start_face_calibration", "POST", "/v1/face/calibration/start",
        "얼굴 카메라와 iPhone을 seconds초 동안 같이 기록해 보정해요. 얼굴 카메라가 켜져 있고 얼굴 설정에 iPhone이 "
        "하나 있어야 해요. 결과는 적용하지 않아요.",
        RouteHandler::of(&start_face_calibration), &input_schema_start_face_calibration, Change),
    row("cancel_face_calibration", "POST", "/v1/face/calibration/cancel", "진행 중인 iPhone 보정을 멈춰요.",
        RouteHandler::of(&cancel_face_calibration), &input_schema_empty, Idempotent),
    row("get_recording", "GET", "/v1/recording", "녹화 상태와 마지막으로 저장한 결과예요.",
        RouteHandler::of(&get_recording), &input_schema_empty, ReadOnly),
    row("start_recording", "POST", "/v1/recording/start", "녹화를 시작해요. actors를 비우면 켜진 액터 전부예요.",
        RouteHandler::of(&start_recording), &input_schema_start_recording, Change),
    row("stop_recording", "POST", "/v1/recording/stop", "녹화를 멈추고 저장해요.", RouteHandler::of(&stop_recording),
        &input_schema_empty, Change, kStopRecordingWait.count()),
    row("list_takes", "GET", "/v1/takes", "녹화 폴더의 테이크 목록이에요.", RouteHandler::of(&list_takes),
        &input_schema_empty, ReadOnly),
    row("export_take", "POST", "/v1/takes/export",
        "테이크를 BVH, FBX, Unity .anim(얼굴)으로 내보내요. 파일은 테이크 옆에 생겨요.", RouteHandler::of(&export_take),
        &input_schema_export_take, Change, 300),
    row("get_playback", "GET", "/v1/playback", "재생 상태예요.", RouteHandler::of(&get_playback), &input_schema_empty,
        ReadOnly),
    row("start_playback", "POST", "/v1/playback/start", "테이크를 재생해요. 이름이나 녹화 폴더 안의 경로를 받아요.",
        RouteHandler::of(&start_playback), &input_schema_start_playback, Change, 60),
    row("stop_playback", "POST", "/v1/playback/stop", "재생을 멈춰요.", RouteHandler::of(&stop_playback),
        &input_schema_empty, Idempotent),
    row("pause_playback", "POST", "/v1/playback/pause", "재생을 일시정지해요.", RouteHandler::of(&pause_playback),
        &input_schema_empty, Idempotent),
    row("resume_playback", "POST", "/v1/playback/resume", "일시정지한 재생을 이어가요.",
        RouteHandler::of(&resume_playback), &input_schema_empty, Idempotent),
    row("seek_playback", "POST", "/v1/playback/seek", "재생 위치를 옮겨요(ms).", RouteHandler::of(&seek_playback),
        &input_schema_seek_playback, Idempotent),
    row("set_playback_speed", "POST", "/v1/playback/speed", "재생 속도를 바꿔요(0.1~4).",
        RouteHandler::of(&set_playback_speed), &input_schema_set_playback_speed, Idempotent),
    row("set_playback_loop", "POST", "/v1/playback/loop", "반복 재생을 켜고 끄거나 구간을 정해요.",
        RouteHandler::of(&set_playback_loop), &input_schema_set_playback_loop, Idempotent),
    row("mute_track", "POST", "/v1/playback/mute", "멀티트랙 재생에서 트랙 하나를 끄거나 켜요.",
        RouteHandler::of(&mute_track), &input_schema_mute_track, Idempotent),
    row("set_playback_fx", "POST", "/v1/playback/fx", "재생 필터(스무딩, 노이즈 제거, 스텝)를 바꿔요.",
        RouteHandler::of(&set_playback_fx), &input_schema_set_playback_fx, Idempotent),
    row("get_logs", "GET", "/v1/logs", "앱 로그예요. since로 이어서 받을 수 있어요.", RouteHandler::of(&get_logs),
        &input_schema_get_logs, ReadOnly),
    row("clear_logs", "DELETE", "/v1/logs", "화면 로그를 비워요. 로그 파일은 그대로예요.",
        RouteHandler::of(&clear_logs), &input_schema_empty, Destructive),
    row("tail_log_file", "GET", "/v1/diag/logs", "로그 파일(plimo.log) 끝부분이에요.", RouteHandler::of(&tail_log_file),
        &input_schema_tail_log_file, ReadOnly),
    row("get_diag_summary", "GET", "/v1/diag/summary", "버전, 씬, 소스, 출력, 녹화, API, 최근 경고를 한 번에 보여줘요.",
        RouteHandler::of(&get_diag_summary), &input_schema_empty, ReadOnly),
    row("run_self_test", "POST", "/v1/diag/self-test",
        "설정 파일, 씬 파일, 모델, 대상 주소, 토큰, VMC 루프백을 점검해요.", RouteHandler::of(&run_self_test),
        &input_schema_empty, Idempotent, 60),
    row("capture_vmc", "POST", "/v1/diag/vmc-capture", "UDP 포트에 들어오는 VMC를 잠시 받아 분석해요.",
        RouteHandler::of(&capture_vmc), &input_schema_capture_vmc, Idempotent, 60),
    row("stream_events", "GET", "/v1/events", "SSE로 state, log, sources 이벤트를 계속 보내요.",
        RouteHandler::of(&stream_events), &input_schema_stream_events, ReadOnly),
};

// The pieces of a path template or request path between "/" characters, without empty ones.
std::vector<std::string_view> template_pieces(std::string_view path) {
  // The views point into the given path, so they are good only as long as its text; for a table
  // row that is the whole run. /v1/scenes/{name} gives v1, scenes and {name}.
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    // Without a further slash the length is npos, and substr then takes all that is left.
    const std::string_view piece = path.substr(0, slash);
    // After the last piece the path becomes empty, which ends the loop.
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    // The leading slash would otherwise give an empty first piece and throw off the count that
    // match_route compares.
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// The braces must enclose the whole piece. Something like take-{id} would be a literal and match
// just that text.
bool is_parameter(std::string_view piece) { return piece.size() >= 2 && piece.front() == '{' && piece.back() == '}'; }

}  // namespace

// A missing name and an empty value both come back as an empty view, so a handler cannot tell them
// apart here. The view borrows from the request and must not be kept beyond it.
std::string_view ApiRequest::param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return {};
}

// The table has static storage, so the span and pointers to its rows stay valid while the program
// runs.
std::span<const Route> api_routes() { return kRoutes; }

// Searches the routes it is given, not the table itself, and takes a handler of any kind, unlike
// the lookup in tools/call. Gives nullptr when no route has the name; otherwise the pointer lives
// as long as the caller's routes.
const Route* route_by_name(std::span<const Route> routes, std::string_view name) {
  for (const Route& r : routes) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Walks the routes from the top and has three outcomes. A fit of path and method sets route and
// params. A path that fits only under other methods leaves route unset and lists those methods in
// allowed. A path that fits nowhere leaves both empty. The segments must come without empty
// entries, as the template pieces have none, and the method must be in the same case as in the
// table.
RouteMatch match_route(std::span<const Route> routes, std::string_view method,
                       const std::vector<std::string>& segments) {
  RouteMatch out;
  for (const Route& r : routes) {
    const std::vector<std::string_view> pieces = template_pieces(r.path);
    // A parameter stands for exactly one segment, so a different count can never fit:
    // /v1/scenes/{name} does not cover /v1/scenes/a/open.
    if (pieces.size() != segments.size()) continue;
    // Collected per route and handed over only on a full fit, so values from a row that fails at a
    // later piece do not reach the result.
    std::vector<std::pair<std::string, std::string>> params;
    bool matches = true;
    // Stops at the first literal that differs, since no later piece could make up for it.
    for (std::size_t i = 0; i < pieces.size() && matches; ++i) {
      if (is_parameter(pieces[i])) {
        // The name is stored without its braces, the form in which ApiRequest::param is asked for
        // it. Both texts are copied, so the result does not depend on the caller's segments.
        params.emplace_back(std::string(pieces[i].substr(1, pieces[i].size() - 2)), segments[i]);
      } else if (pieces[i] != segments[i]) {
        // Literals are compared byte for byte, so upper and lower case differ.
        matches = false;
      }
    }
    if (!matches) continue;
    // The path is compared before the method, so the walk goes on when just the method differs.
    // DELETE /v1/scenes/current passes the two literal rows for GET and PUT, then the GET row with
    // {name}, and ends at delete_scene with name set to current. GET on the same path stops at
    // get_current_scene, because that row stands higher.
    if (r.method == method) {
      out.route = &r;
      out.params = std::move(params);
      // Methods noted from earlier rows mean nothing once a route is found; in the DELETE example
      // GET, PUT and GET are thrown away here.
      out.allowed.clear();
      return out;
    }
    // Notes that the path exists under another method. A method can appear twice when a literal
    // and a parameter row both fit: POST /v1/scenes/current collects GET, PUT, GET and DELETE.
    out.allowed.push_back(r.method);
  }
  // No route was found. Whether allowed is empty tells the caller an unknown path from a known one
  // asked for with the wrong method.
  return out;
}

}  // namespace plimo::app::api
