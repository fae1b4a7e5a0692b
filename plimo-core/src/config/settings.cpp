#include "plimo/core/config/settings.hpp"

#include <cstdint>
#include <utility>

#include "plimo/core/config/records.hpp"

namespace plimo::core {

using base::Result;
using json::ReadError;

namespace {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point of s that starts at i; its length in bytes, 0 when not valid UTF-8.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  std::size_t len = c0 < 0x80 ? 1 : (c0 >> 5) == 0x6 ? 2 : (c0 >> 4) == 0xE ? 3 : (c0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? c0 : len == 2 ? (c0 & 0x1F) : len == 3 ? (c0 & 0x0F) : (c0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return len;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    std::size_t len = decode_at(s, begin, cp);
    if (len == 0 || !is_unicode_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp = 0;
    std::size_t len = decode_at(s, start, cp);
    if (len != end - start || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

namespace records {
bool is_former_feed_url(std::string_view s) { return trim_unicode_white_space(s) == kFormerFeedUrl; }
}  // namespace records

Settings settings_default() { return Settings{}; }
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
  return json::from_text(text, records::kSettings);
}
Result<Settings, ReadError> settings_from_value(json::Value&& v) {
  return json::from_value(std::move(v), records::kSettings);
}
Result<Settings, ReadError> settings_from_value_ref(const json::Value& v) {
  return json::from_value_ref(v, records::kSettings);
}

std::string settings_to_json_pretty(const Settings& s) { return json::to_json_pretty(records::kSettings, s); }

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
  std::string cause = config_error_display(loaded.error());
  auto kept = put_aside_as_backup(path);
  if (kept) {
    start.backup = std::move(kept).value();
    start.warning = cause + ". 기본 설정으로 시작해요 (깨진 파일은 .bak으로 남겨 뒀어요)";
  } else {
    std::error_code ec = kept.error();
    std::error_code probe;
    start.file_at_risk = ec != std::errc::no_such_file_or_directory || std::filesystem::exists(path, probe);
    start.warning = cause + ". 기본 설정으로 시작해요 (깨진 파일을 옮기지 못했어요: " + ec.message() + ")";
  }
  return start;
}

}  // namespace plimo::core
