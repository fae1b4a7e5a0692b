#include "plimo/app/runtime/runtime_assist.hpp"

#include <fcntl.h>

#include "plimo/app/runtime/take_view.hpp"
#include "plimo/base/float_text.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/core/config/checks.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/import.hpp"
#include "plimo/core/config/json_file.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings_codec.hpp"
#include "plimo/core/fingers.hpp"
#include "plimo/platform/files.hpp"
#include "plimo/platform/process.hpp"
#include "plimo/rigwise/glove_route.hpp"
#include "runtime_internal.hpp"

namespace plimo::app {
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr std::string_view kOwnFingerSuffix = "-Rigwise.json";
// A model file larger than this is no model file.
constexpr std::uint64_t kModelFileMaxBytes = 64u << 20;

bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A copy of the settings file beside it, under the first free "settings.json.bak" or
// "settings.<n>.json.bak"; never over anything. Gives where, or why not.
base::Result<fs::path, std::string> keep_settings_copy(const fs::path& settings) {
  auto text = platform::read_regular_file(settings, core::kSettingsFileMaxBytes);
  if (!text) return base::unexpected(text.error().message());
  for (int n = 0; n < 1000; ++n) {
    const fs::path to =
        settings.parent_path() / (n == 0 ? settings.filename().string() + ".bak"
                                         : settings.stem().string() + "." + std::to_string(n) + ".json.bak");
    auto fd = platform::create_new_file(to, 0600);
    if (!fd) {
      if (fd.error() == std::errc::file_exists) continue;
      return base::unexpected(fd.error().message());
    }
    if (auto ec = platform::write_all(fd->get(), *text); ec || fd->close()) {
      std::error_code gone;
      fs::remove(to, gone);
      return base::unexpected(ec ? ec.message() : std::string("파일을 닫지 못했어요"));
    }
    base::log_info(kRuntimeLogTarget, "가져오기 전 설정 파일을 " + to.string() + "에 남겼어요");
    return to;
  }
  return base::unexpected(std::string("남길 이름이 모두 쓰이고 있어요"));
}

// A value as the report shows it: a text as it is, a list by its length, a number in the shortest
// form of the 32-bit float the settings hold (as `settings get` shows it), anything else as JSON.
std::string shown_value(const json::Value& v) {
  if (const std::string* t = v.if_string()) return t->empty() ? std::string("\"\"") : base::escape_controls(*t);
  if (const json::Array* a = v.if_array()) return std::to_string(a->size()) + "개";
  if (const double* d = v.if_float()) return json::to_compact(json::Value(base::widened_f32_shortest(*d)));
  return base::escape_controls(json::to_compact(v));
}

// The settings as the window's pages name them: each section by its card's title, each field by
// its label there. A key the pages do not show keeps its path.
constexpr std::pair<std::string_view, std::string_view> kSectionTitles[] = {
    {"output", "VMC 출력"},
    {"chingmu", "ChingMu"},
    {"optitrack", "OptiTrack"},
    {"vicon", "Vicon"},
    {"vmc_in", "VMC 입력"},
    {"face", "얼굴"},
    {"fingers", "장갑"},
    {"props", "소품"},
    {"vrchat", "VRChat OSC 트래커"},
    {"recording", "녹화 기본값"},
    {"api", "로컬 API 설정"},
    {"update", "업데이트 설정"},
    {"decision", "판단 모델 설정"},
    {"preview", "미리보기"},
    {"lab", "실험 기능"},
};
constexpr std::pair<std::string_view, std::string_view> kFieldLabels[] = {
    {"output.target_host", "기본 보낼 주소"},
    {"output.max_datagram", "패킷 최대 크기(바이트)"},
    {"output.send_status", "상태 메시지 보내기 (/VMC/Ext/OK, /T)"},
    {"output.send_root", "루트 위치 보내기"},
    {"output.mirror", "좌우 반전"},
    {"output.max_body_rate", "몸 최대 전송 속도(초당)"},
    {"output.max_face_rate", "얼굴 최대 전송 속도(초당)"},
    {"output.hold_last_pose", "입력이 끊기면 마지막 자세 계속 보내기"},
    {"chingmu.enabled", "켜기"},
    {"chingmu.server", "서버 종류"},
    {"chingmu.server_ip", "서버 주소"},
    {"chingmu.port", "포트"},
    {"chingmu.skeleton_port", "스켈레톤 포트"},
    {"chingmu.fps", "받는 속도(fps)"},
    {"chingmu.dll_path", "SDK 파일"},
    {"chingmu.local_scale", "크기 배율"},
    {"chingmu.discover_max_human", "찾을 사람 수"},
    {"chingmu.fingers", "손가락 받기"},
    {"chingmu.isolated", "별도 프로세스로 실행"},
    {"chingmu.dll_log", "SDK 로그 남기기"},
    {"chingmu.goldilocks.enabled", "팔 섞기 (Goldilocks)"},
    {"chingmu.goldilocks.mode", "팔 섞기 방식"},
    {"chingmu.goldilocks.near_cm", "가까운 거리(cm)"},
    {"chingmu.goldilocks.far_cm", "먼 거리(cm)"},
    {"chingmu.goldilocks.hysteresis_cm", "흔들림 여유(cm)"},
    {"chingmu.goldilocks.smooth_speed", "바뀌는 속도"},
    {"chingmu.goldilocks.manual_left", "왼팔 비율(직접)"},
    {"chingmu.goldilocks.manual_right", "오른팔 비율(직접)"},
    {"chingmu.goldilocks.snap_enter_cm", "붙기 시작 거리(cm)"},
    {"chingmu.goldilocks.snap_exit_cm", "떨어지는 거리(cm)"},
    {"chingmu.goldilocks.snap_strength", "붙이는 세기"},
    {"optitrack.enabled", "켜기"},
    {"optitrack.server_ip", "서버 주소"},
    {"optitrack.local_ip", "이 컴퓨터 주소"},
    {"optitrack.command_port", "명령 포트"},
    {"optitrack.data_port", "데이터 포트"},
    {"optitrack.multicast", "멀티캐스트"},
    {"optitrack.multicast_group", "멀티캐스트 주소"},
    {"optitrack.fingers", "손가락 받기"},
    {"vicon.enabled", "켜기"},
    {"vicon.server_ip", "서버 주소"},
    {"vicon.port", "포트"},
    {"vicon.dll_dir", "SDK 폴더"},
    {"vicon.stream_mode", "받는 방식"},
    {"vicon.subject_filter", "대상 이름 거르기"},
    {"vmc_in.enabled", "켜기"},
    {"vmc_in.listeners", "받는 포트"},
    {"face.enabled", "켜기"},
    {"face.source", "얼굴을 받는 곳"},
    {"face.camera.camera", "카메라"},
    {"face.camera.file", "동영상 파일"},
    {"face.camera.height", "카메라 세로 크기"},
    {"face.camera.preview", "미리보기 방식"},
    {"face.camera.refine", "개인 보정 모델 쓰기"},
    {"face.camera.gains", "표정별 배율"},
    {"face.listen_port", "휴대폰 앱 받는 포트"},
    {"face.devices", "휴대폰"},
    {"face.processing.clamp01", "값을 0–1로 자르기"},
    {"face.processing.smoothing", "부드럽게"},
    {"face.processing.smoothing_factor", "부드럽게 하는 정도"},
    {"face.processing.spike_clamp", "튀는 값 막기"},
    {"face.processing.max_delta_per_frame", "프레임당 최대 변화"},
    {"face.processing.deadzone", "무시할 작은 값"},
    {"face.processing.mouth_deadzone", "입: 무시할 작은 값"},
    {"face.processing.brow_deadzone", "눈썹: 무시할 작은 값"},
    {"face.processing.eye_deadzone", "눈: 무시할 작은 값"},
    {"face.processing.send_all", "52개 값 모두 보내기"},
    {"fingers.enabled", "켜기"},
    {"fingers.listen_port", "받는 포트"},
    {"fingers.default_model", "기본 손가락 모델"},
    {"props.enabled", "소품 보내기"},
    {"props.outputs", "출력"},
    {"props.props", "소품"},
    {"vrchat.enabled", "켜기"},
    {"vrchat.host", "VRChat 주소"},
    {"vrchat.port", "VRChat OSC 포트"},
    {"vrchat.actor", "트래커를 움직일 액터 번호"},
    {"recording.fps", "기본 프레임 수(fps)"},
    {"recording.dir", "녹화 폴더"},
    {"api.enabled", "로컬 API 켜기"},
    {"api.port", "포트 (127.0.0.1)"},
    {"update.feed_url", "업데이트 주소"},
    {"decision.provider", "제공자"},
    {"decision.model", "모델 이름"},
    {"decision.base_url", "서비스 주소"},
    {"decision.auto_apply", "바로 적용할 확신도"},
    {"preview.overview_closeups", "개요에 가까이 보기 표시"},
    {"preview.closeup_shading", "가까이 보기 음영"},
    {"lab.contact_blend", "접촉 섞기"},
    {"lab.uniform_size", "같은 크기로 맞추기"},
};

// "기본 보낼 주소(VMC 출력)" for "output.target_host".
std::string setting_name(const std::string& path) {
  const std::string_view section = std::string_view(path).substr(0, path.find('.'));
  std::string_view title;
  for (const auto& [key, t] : kSectionTitles) {
    if (key == section) title = t;
  }
  for (const auto& [key, label] : kFieldLabels) {
    if (key == path && !title.empty()) return std::string(label) + "(" + std::string(title) + ")";
  }
  return path;
}

// "key = value" for each value of `after` that differs from `before`, by its key path.
void changed_values(const json::Value& before, const json::Value& after, const std::string& at,
                    std::vector<std::string>& out) {
  const json::Object* a = after.if_object();
  const json::Object* b = before.if_object();
  if (a != nullptr && b != nullptr) {
    for (const json::Member& m : *a) {
      const json::Value* was = b->find(m.key);
      const std::string key = at.empty() ? m.key : at + "." + m.key;
      if (was == nullptr) {
        out.push_back(setting_name(key) + " = " + shown_value(m.value));
      } else {
        changed_values(*was, m.value, key, out);
      }
    }
    return;
  }
  if (!(before == after)) out.push_back(setting_name(at) + " = " + shown_value(after));
}

// Copies a regular file (not a link) to a name nothing holds yet; never replaces anything.
void copy_model(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(from, ec)) || something_at(to)) return;
  auto text = platform::read_regular_file(from, kModelFileMaxBytes);
  if (!text) return;
  auto fd = platform::create_new_file(to, 0600);
  if (!fd) return;
  if (platform::write_all(fd->get(), *text) || fd->close()) fs::remove(to, ec);
}

bool plain_json_name(std::string_view name) {
  return name.size() > 5 && name.ends_with(".json") && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

// Whether the file is a finger model that either reader of the models folder loads, with at least
// one finger joint: "{}" reads as a model that moves nothing, which is no model.
bool finger_model_file(const fs::path& file) {
  auto text = platform::read_regular_file(file, kModelFileMaxBytes);
  if (!text) return false;
  if (auto model = core::finger_model_parse(file.filename().string(), *text)) {
    if (!model->left.empty() || !model->right.empty()) return true;
  }
  auto glove = rigwise::glove_model_load(*text);
  return glove && (!glove->left.empty() || !glove->right.empty());
}

// The finger model files (regular files, not links) of the folder's two model folders, in the
// order they are copied; anything else there is passed over with a note.
std::vector<fs::path> legacy_model_files(const fs::path& folder, std::vector<std::string>& notes) {
  std::vector<fs::path> out;
  for (const fs::path& dir : {folder / "retargetModels", folder / "resources" / "retargetModels"}) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!fs::is_regular_file(fs::symlink_status(it->path(), ec))) continue;
      if (finger_model_file(it->path())) {
        out.push_back(it->path());
      } else {
        notes.push_back(base::unicode::utf8_lossy(it->path().native()) +
                        ": 손가락 모델 파일이 아니라서 가져오지 않았어요");
      }
    }
  }
  return out;
}

// Why a path cannot be imported from, before anything of it is read.
std::optional<std::string> not_a_folder(const fs::path& folder) {
  const std::string shown = base::escape_controls(folder.string());
  constexpr std::string_view kChoose = " 이전 버전의 데이터 폴더를 골라 주세요.";
  std::error_code ec;
  const fs::file_status st = fs::status(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return shown + "을(를) 열지 못했어요: " + ec.message();
  }
  if (!fs::exists(st)) return shown + " 폴더가 없어요." + std::string(kChoose);
  if (!fs::is_directory(st)) return shown + "은(는) 폴더가 아니에요." + std::string(kChoose);
  return std::nullopt;
}

// A library path is loaded by the sources as it stands; one that came from another folder is
// not ours to load. Ours stays, and the note names theirs.
void keep_own_library_path(std::string& imported, const std::string& ours, std::string_view what,
                           std::vector<std::string>& notes) {
  const std::string_view theirs = base::unicode::trim(imported);
  if (!theirs.empty() && imported != ours) {
    notes.push_back(std::string(what) + "(" + base::escape_controls(theirs) +
                    ")는 가져오지 않았어요. 그것을 쓰려면 설정에서 직접 지정해 주세요.");
  }
  imported = ours;
}

}  // namespace

base::Result<LegacyFolder, std::string> legacy_folder_read(const fs::path& folder) {
  if (auto refused = not_a_folder(folder)) return base::unexpected(std::move(*refused));
  LegacyFolder read;
  read.folder = folder;
  read.imported = core::import_legacy_config(folder);
  read.notes = std::move(read.imported.warnings);
  read.models = legacy_model_files(folder, read.notes);
  if (read.imported.settings_files == 0 && read.imported.scenes.empty() && read.models.empty()) {
    // Nothing of a previous version: nothing here changes.
    std::string text = base::escape_controls(folder.string()) +
                       "에 가져올 설정이나 씬이 없어요. 이전 버전의 데이터 폴더를 골라 주세요.";
    for (const std::string& w : read.notes) text += "\n참고: " + base::escape_controls(w);
    return base::unexpected(std::move(text));
  }
  return read;
}

base::Result<LegacyImportReport, std::string> legacy_folder_import(const core::DataPaths& paths, AppRuntime* rt,
                                                                   LegacyFolder read, bool open_first) {
  // Without a runtime the settings file holds ours; one that cannot be read leaves the library
  // paths to keep unknown, so nothing is imported.
  core::Settings ours;
  if (rt != nullptr) {
    ours = rt->settings;
  } else if (auto loaded = core::settings_load(paths.settings)) {
    ours = std::move(*loaded);
  } else {
    return base::unexpected(loaded.error().text());
  }
  core::LegacyImport& imported = read.imported;
  LegacyImportReport report;
  report.notes = std::move(read.notes);
  std::vector<std::string>& notes = report.notes;

  if (imported.settings_files > 0) {
    // The folder's values over ours: what the old version does not hold stays as the user has it.
    core::Settings s = core::legacy_import_settings(imported, ours);
    // Values that cannot work are not taken over: ours stand in, and the notes say which.
    for (const std::string& problem : core::settings_repair(ours, s)) {
      notes.push_back("가져온 설정의 이 값은 쓸 수 없어서 지금 값을 그대로 두었어요: " + problem);
    }
    keep_own_library_path(s.chingmu.dll_path, ours.chingmu.dll_path, "ChingMu 라이브러리 경로", notes);
    keep_own_library_path(s.vicon.dll_dir, ours.vicon.dll_dir, "Vicon SDK 폴더", notes);
    // The sources that load native code stay off until the person here turns them on.
    auto where = [](const std::string& path) {
      const std::string_view trimmed = base::unicode::trim(path);
      return trimmed.empty() ? std::string("기본 위치") : base::escape_controls(trimmed);
    };
    if (s.chingmu.enabled && !ours.chingmu.enabled) {
      s.chingmu.enabled = false;
      notes.push_back("ChingMu 소스는 꺼 둔 채로 가져왔어요. 불러올 라이브러리(" + where(s.chingmu.dll_path) +
                      ")를 확인한 뒤 설정에서 켜 주세요.");
    }
    if (s.vicon.enabled && !ours.vicon.enabled) {
      s.vicon.enabled = false;
      notes.push_back("Vicon 소스는 꺼 둔 채로 가져왔어요. 불러올 SDK(" + where(s.vicon.dll_dir) +
                      ")를 확인한 뒤 설정에서 켜 주세요.");
    }
    // Inputs sharing a port are taken as they are (which to move is the user's choice); say so.
    if (auto clash = core::settings_new_problem(ours, s)) notes.push_back("가져온 설정을 확인해 주세요: " + *clash);
    changed_values(core::settings_to_value(ours), core::settings_to_value(s), "", report.changed);

    std::optional<std::string> not_kept;
    if (!report.changed.empty() && rt != nullptr && rt->settings_dirty_since) {
      // A change still waiting for its save belongs in the copy: the file gets it first.
      runtime_save_settings(*rt);
      if (rt->settings_dirty_since) {
        not_kept = rt->settings_save_failed ? rt->settings_save_failed->error : std::string("설정을 저장하지 못했어요");
      }
    }
    std::error_code ec;
    if (!not_kept && !report.changed.empty() && fs::is_regular_file(fs::symlink_status(paths.settings, ec))) {
      if (auto kept = keep_settings_copy(paths.settings)) {
        report.kept = std::move(*kept);
      } else {
        not_kept = std::move(kept.error());
      }
    }
    if (not_kept) {
      // Without the copy the values replaced would be gone: ours stay.
      notes.push_back("가져오기 전 설정 파일을 남기지 못해서 설정은 가져오지 않았어요: " + *not_kept);
      report.changed.clear();
    } else if (report.changed.empty()) {
      report.settings = true;
    } else if (rt != nullptr) {
      // As a settings change: the engine and the sources take them, and the file at once.
      runtime_apply_settings(*rt, s);
      runtime_save_settings(*rt);
      report.settings = true;
      report.api = rt->settings.api;
    } else if (auto saved = core::settings_save(paths.settings, s); !saved) {
      notes.push_back("설정을 저장하지 못했어요: " + saved.error().text());
      report.changed.clear();
    } else {
      report.settings = true;
      report.api = s.api;
    }
  } else if (imported.files.found == 0) {
    notes.push_back("설정 파일이 없어서 지금 설정을 그대로 두었어요.");
  } else {
    notes.push_back("설정 파일에 가져올 설정이 없어서 지금 설정을 그대로 두었어요.");
  }
  for (core::Scene& scene : imported.scenes) {
    for (std::string& note : core::scene_repair(scene)) notes.push_back(std::move(note));
  }

  for (core::Scene& scene : imported.scenes) {
    std::string name = scene.name;
    if (something_at(core::scene_file_path(paths.scenes, name))) {
      // The name it is listed, opened and reported under is its file's: the brackets of the
      // suffix do not go into a file name, so the scene is named as its file is.
      name = core::safe_file_stem(scene.name + " (imported)");
      for (int n = 2; something_at(core::scene_file_path(paths.scenes, name)); ++n) {
        name = core::safe_file_stem(scene.name + " (imported " + std::to_string(n) + ")");
      }
    }
    scene.name = name;
    if (auto saved = core::scene_save(core::scene_file_path(paths.scenes, name), scene); !saved) {
      notes.push_back(saved.error().text());
    } else {
      ++report.scenes;
      report.scene_names.push_back(name);
    }
  }

  if (!read.models.empty()) {
    if (auto made = core::create_private_dirs(paths.models)) {
      notes.push_back("모델 폴더를 만들지 못했어요: " + made.message());
    }
  }
  for (const fs::path& model : read.models) copy_model(model, paths.models / model.filename());

  if (rt != nullptr) {
    if (open_first) {
      legacy_import_open(*rt, report);
    } else {
      runtime_push_workspace(*rt);
    }
  }
  return report;
}

void legacy_import_open(AppRuntime& rt, LegacyImportReport& report) {
  // Only a scene that was written can be opened.
  if (!report.scene_names.empty()) {
    const std::string& first = report.scene_names.front();
    if (auto opened = runtime_open_scene(rt, first); !opened) {
      report.notes.push_back(opened.error());
    } else {
      if (*opened) report.ended_take = std::move(**opened);
      report.opened = rt.scene_name.value_or(first);
    }
  }
  runtime_push_workspace(rt);
}

base::Result<LegacyImportReport, std::string> runtime_import_legacy(AppRuntime& rt, const fs::path& folder) {
  auto read = legacy_folder_read(folder);
  if (!read) return base::unexpected(std::move(read.error()));
  return legacy_folder_import(rt.paths, &rt, std::move(*read));
}

std::string legacy_import_summary(const fs::path& folder, const LegacyImportReport& report) {
  // The folder is outside text.
  return base::escape_controls(folder.string()) + (report.settings ? "에서 설정과 씬 " : "에서 씬 ") +
         std::to_string(report.scenes) + "개를 가져왔어요";
}

std::vector<std::string> legacy_import_details(const LegacyImportReport& report) {
  std::vector<std::string> out;
  if (report.settings) {
    if (report.changed.empty()) {
      out.emplace_back("가져온 설정이 지금 설정과 같아서 바뀐 설정은 없어요.");
    } else {
      std::string line = "바뀐 설정: ";
      for (std::size_t i = 0; i < report.changed.size(); ++i) line += (i > 0 ? ", " : "") + report.changed[i];
      out.push_back(std::move(line));
    }
  }
  if (report.kept) {
    out.push_back("가져오기 전 설정 파일은 " + base::escape_controls(report.kept->string()) + "에 남겨 두었어요.");
  }
  if (!report.scene_names.empty()) {
    std::string line = "추가한 씬: ";
    for (std::size_t i = 0; i < report.scene_names.size(); ++i) {
      line += (i > 0 ? ", " : "") + base::escape_controls(report.scene_names[i]);
    }
    out.push_back(std::move(line));
  }
  if (report.ended_take) {
    const std::string folder = base::escape_controls(base::utf8_lossy(report.ended_take->folder.native()));
    if (auto problem = saved_take_problem(*report.ended_take)) {
      out.push_back("진행 중이던 녹화를 멈췄어요. " + base::escape_controls(*problem));
    } else {
      out.push_back("진행 중이던 녹화를 멈추고 저장했어요: " + folder);
    }
  }
  if (report.opened) {
    out.push_back("열린 씬이 바뀌었어요: 이제 '" + base::escape_controls(*report.opened) + "' 씬이 열려 있어요.");
  }
  return out;
}

base::Result<AiMapRequest, std::string> runtime_ai_bone_map_request(
    const AppRuntime& rt, std::uint32_t actor, const std::optional<std::vector<std::string>>& roles) {
  if (!rt.rigwise) return base::unexpected(std::string("자체 리타겟 액터가 없어요"));
  auto character = rt.rigwise->hub->character(actor);
  if (!character) return base::unexpected(std::string("캐릭터를 먼저 불러오세요"));
  AiMapRequest out;
  out.bones = character->bones;
  if (roles && !roles->empty()) {
    out.roles = *roles;
  } else {
    for (const CharacterRole& r : character->roles) {
      const bool extra_spine = r.role == "Spine2" || r.role == "Spine3";
      if (r.kind == RoleMatchKind::Ambiguous || (r.kind == RoleMatchKind::Missing && !extra_spine)) {
        out.roles.push_back(r.role);
      }
    }
  }
  out.provider = rt.settings.decision.provider;
  out.model = rt.settings.decision.model;
  out.base_url = rt.settings.decision.base_url;
  out.auto_apply = rt.settings.decision.auto_apply;
  return out;
}

base::Result<std::string, std::string> runtime_save_finger_model(AppRuntime& rt, std::uint32_t actor) {
  if (!rt.rigwise) return base::unexpected(std::string("Rigwise 액터가 없어요"));
  std::string base_model;
  for (const core::Actor& a : rt.scene.actors) {
    if (a.id == actor) {
      base_model = a.finger_model;
      break;
    }
  }
  const bool from_settings = base_model.empty();
  if (from_settings) base_model = rt.settings.fingers.default_model;
  // A model this operation wrote is no base for the next one.
  if (base_model.ends_with(kOwnFingerSuffix)) base_model.clear();
  // A fresh data folder lacks the settings' default model: the built-in model stands in for it, as
  // it does for glove routing. A model the actor names must be there.
  if (from_settings && rigwise::glove_model_name_plain(base_model) && !something_at(rt.paths.models / base_model)) {
    base_model.clear();
  }

  auto built = rt.rigwise->hub->save_finger_model(actor, base_model);
  if (!built) return base::unexpected(std::move(built.error()));
  if (!plain_json_name(built->name)) {
    return base::unexpected("손가락 모델 파일 이름이 맞지 않아요: " + base::escape_controls(built->name));
  }
  if (auto made = core::create_private_dirs(rt.paths.models)) return base::unexpected(made.message());
  if (auto saved = core::save_json_atomic(rt.paths.models / built->name, built->bytes); !saved) {
    return base::unexpected(saved.error().io ? saved.error().io.message() : saved.error().text());
  }
  base::log_info(kRuntimeLogTarget, "손가락 리타겟 모델을 만들었어요: " + built->name + " (기준 " +
                                        (base_model.empty() ? std::string("기본 모델") : base_model) + ")");
  return built->name;
}

}  // namespace plimo::app
