/*
 * Reads, writes and compares the program's settings and turns a file that cannot be read into a
 * start with a warning. Text, owned values and borrowed values go through the same codec, so their
 * readers share one set of field rules. settings_load hands its text reader and a default factory
 * to load_json_file, while settings_save formats first and then passes the finished text to
 * save_json_atomic. settings_load_or_recover builds on settings_load and puts a file that failed
 * to load aside, so that a later save does not overwrite it.
 */
#include "plimo/core/config/settings.hpp"

#include <cstdint>
#include <utility>

#include "plimo/base/unicode.hpp"
#include "plimo/core/config/records/settings.hpp"

namespace plimo::core {

using base::Result;
using json::ReadError;

namespace {

// The settings record as compiled in settings_codec.cpp.
constexpr json::Compiled<records::SettingsDef> kSettingsCodec{};

}  // namespace

namespace records {
bool is_former_feed_url(std::string_view s) { return base::unicode::trim(s) == kFormerFeedUrl; }
}  // namespace records

Settings settings_default() { return Settings{}; }

// The result holds dotted field paths in the fixed order of the checks and is empty when nothing
// differs. The views point at string literals, so they stay valid after both arguments are gone.
std::vector<std::string_view> settings_code_paths_changed(const Settings& before, const Settings& after) {
  std::vector<std::string_view> out;
  if (before.chingmu.dll_path != after.chingmu.dll_path) out.emplace_back("chingmu.dll_path");
  if (before.vicon.dll_dir != after.vicon.dll_dir) out.emplace_back("vicon.dll_dir");
  if (before.face.camera.runtime_manifest != after.face.camera.runtime_manifest) {
    out.emplace_back("face.camera.runtime_manifest");
  }
  if (before.face.camera.runtime_key != after.face.camera.runtime_key) out.emplace_back("face.camera.runtime_key");
  return out;
}

std::vector<std::string_view> settings_secret_destinations_changed(const Settings& before, const Settings& after) {
  std::vector<std::string_view> out;
  if (before.decision.base_url != after.decision.base_url) out.emplace_back("decision.base_url");
  return out;
}
OptiTrackSettings optitrack_settings_default() { return OptiTrackSettings{}; }
FaceDevice face_device_default() { return FaceDevice{}; }
std::string preview_closeup_shading_default() { return "submesh"; }

Result<std::string, ReadError> feed_url_deserialize(const json::Value& v) {
  return json::from_value_ref(v, records::FeedUrlCodec{});
}
Result<std::string, ReadError> feed_url_deserialize_twin(json::Value&& v) {
  return json::from_value(std::move(v), records::FeedUrlCodec{});
}

Result<Settings, ReadError> settings_from_json_text(std::string_view text) {
  return json::from_text(text, kSettingsCodec);
}
Result<Settings, ReadError> settings_from_value(json::Value&& v) {
  return json::from_value(std::move(v), kSettingsCodec);
}
// Differs from settings_from_value only in passing write_options() to the same codec.
Result<Settings, ReadError> settings_from_write(json::Value&& v) {
  return json::from_value(std::move(v), kSettingsCodec, json::write_options());
}
Result<Settings, ReadError> settings_from_value_ref(const json::Value& v) {
  return json::from_value_ref(v, kSettingsCodec);
}

std::string settings_to_json_pretty(const Settings& s) { return json::to_json_pretty(kSettingsCodec, s); }

Result<Settings, ConfigError> settings_load(const std::filesystem::path& path) {
  return load_json_file(
      path, [](std::string_view text) { return settings_from_json_text(text); }, settings_default);
}

base::Status<ConfigError> settings_save(const std::filesystem::path& path, const Settings& s) {
  return save_json_atomic(path, settings_to_json_pretty(s));
}

SettingsStart settings_load_or_recover(const std::filesystem::path& path) {
  SettingsStart start;
  auto loaded = settings_load(path);
  if (loaded) {
    start.settings = std::move(loaded).value();
    return start;
  }
  // The error text is built before the file is moved, because both warnings below begin with it.
  std::string cause = config_error_display(loaded.error());
  auto kept = put_aside_as_backup(path);
  if (kept) {
    start.backup = std::move(kept).value();
    start.warning = cause + ". 기본 설정으로 시작해요 (깨진 파일은 .bak으로 남겨 뒀어요)";
  } else {
    std::error_code ec = kept.error();
    std::error_code probe;
    // The flag stays false only if the move reported a missing file and the path is indeed not
    // there, since then nothing can be lost. Any other error, or a file that exists after all,
    // sets it. The probe overload of exists reports failure through its error code instead of
    // throwing.
    start.file_at_risk = ec != std::errc::no_such_file_or_directory || std::filesystem::exists(path, probe);
    start.warning = cause + ". 기본 설정으로 시작해요 (깨진 파일을 옮기지 못했어요: " + ec.message() + ")";
  }
  return start;
}

}  // namespace plimo::core
