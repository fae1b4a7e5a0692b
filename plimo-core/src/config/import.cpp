/*
 * Turns a folder of legacy configuration into settings, scenes and warnings. import_legacy_config
 * reads the settings files first, then hands the mapping files one by one to import_mapping_file,
 * which makes at most one scene from each through actor_from_performer. The model pairs of those
 * files gather in one list whose first entry becomes the default finger model, so the order of the
 * files matters. A mapping file that cannot be used is passed over and the rest still count.
 */
#include "plimo/core/config/import.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "legacy_rules.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/core/config/data_paths.hpp"
#include "plimo/core/config/legacy_settings.hpp"

namespace plimo::core {

namespace fs = std::filesystem;
using legacy::member;

namespace {

using ModelPairs = std::vector<std::pair<std::string, std::string>>;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The last component of a Windows path: "\" and "/" separate, a drive ("C:") or share
// ("\\server\share") prefix is no component, "." components vanish; empty when what is left
// ends in ".." or nothing is left.
std::string windows_file_name(std::string_view path) {
  auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  std::size_t pos = 0;
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    // "\\server\share", "\\?\C:" and "\\.\device" prefixes: two components after the pair.
    pos = 2;
    // For "\\srv\share\m\hand.bin" this stops at "m"; for "\\srv\share" it reaches the end, so the
    // result is empty.
    for (int skipped = 0; skipped < 2 && pos < path.size(); ++skipped) {
      while (pos < path.size() && !is_sep(path[pos])) ++pos;
      while (pos < path.size() && is_sep(path[pos])) ++pos;
    }
  } else if (path.size() >= 2 && path[1] == ':' &&
             ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    pos = 2;
  }
  std::string_view last;
  while (pos < path.size()) {
    while (pos < path.size() && is_sep(path[pos])) ++pos;
    std::size_t start = pos;
    while (pos < path.size() && !is_sep(path[pos])) ++pos;
    std::string_view part = path.substr(start, pos - start);
    // Empty and "." parts leave the previous one standing: "m\hand\.\" gives "hand".
    if (!part.empty() && part != ".") last = part;
  }
  if (last.empty() || last == "..") return {};
  return base::unicode::utf8_lossy(last);
}

// An unsigned 32-bit decimal: "+"? then digits only, at most 4294967295.
std::optional<std::uint32_t> parse_performer_id(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so v is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits, however long the text is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Each backend owns a block of a thousand negative codes, counted downwards from its start: -1000
// is Chingmu 0, -1003 is Chingmu 3 and -2999 is Optitrack 999. Codes outside the three blocks give
// nothing.
std::optional<BodySource> body_from_code(std::int64_t v) {
  auto in = [&](std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; };
  if (in(-1999, -1000)) return BodySource{SourceBackend::Chingmu, static_cast<std::uint32_t>(-1000 - v), ""};
  if (in(-2999, -2000)) return BodySource{SourceBackend::Optitrack, static_cast<std::uint32_t>(-2000 - v), ""};
  if (in(-3999, -3000)) return BodySource{SourceBackend::Vicon, static_cast<std::uint32_t>(-3000 - v), ""};
  return std::nullopt;
}

// The first pair with the key wins. The pointer leads into pairs, so it holds only while that
// vector is unchanged.
const std::string* find_model(const ModelPairs& pairs, const std::string& key) {
  for (const auto& [k, model] : pairs) {
    if (k == key) return &model;
  }
  return nullptr;
}

Actor actor_from_performer(std::uint32_t id, const json::Value& v, const std::string& scene_name,
                           const ModelPairs* pairs, std::vector<std::string>& warnings) {
  Actor a = actor_default();
  a.id = id;
  a.name = legacy::text_rule(member(&v, "name")).value_or("Actor " + std::to_string(id));
  a.enabled = legacy::flag_rule(member(&v, "vmcEnabled")).value_or(true);

  // An unsupported code costs the actor its body source and adds a warning, but the actor itself
  // is kept.
  if (auto code = legacy::signed_integer(member(&v, "body"))) {
    a.body = body_from_code(*code);
    if (!a.body) {
      warnings.push_back(scene_name + "/액터 " + std::to_string(id) + ": 몸 입력 " + std::to_string(*code) +
                         "은(는) 지원하지 않아서 건너뛰었어요");
    }
  }
  a.face = legacy::whole_number_rule(member(&v, "face"));
  // The presence of "fingers" decides, not its validity: when it is there but the rule rejects it,
  // the left and right entries are still not read.
  if (const json::Value* both = member(&v, "fingers")) {
    a.fingers = legacy::whole_number_rule(both);
  } else {
    a.fingers_left = legacy::whole_number_rule(member(&v, "fingersLeft"));
    a.fingers_right = legacy::whole_number_rule(member(&v, "fingersRight"));
  }
  a.finger_amplify = legacy::percentage_rule(member(&v, "fingerAmplify")).value_or(1.0f);
  // A missing or unusable flag is an empty optional, which does not equal false. The separate
  // thumb value is therefore read only when the flag explicitly says false.
  if (legacy::flag_rule(member(&v, "fingerAmplifySync")) == false) {
    a.thumb_amplify = legacy::percentage_rule(member(&v, "thumbAmplify"));
  }
  a.face_amplify = legacy::percentage_rule(member(&v, "faceAmplify")).value_or(1.0f);

  // Without a usable port the id picks one: id 2 gives 39541, while id 5 and everything above
  // share 39544.
  std::uint16_t first_port = legacy::port_rule(member(&v, "vmcPort"))
                                 .value_or(static_cast<std::uint16_t>(39539 + std::min<std::uint32_t>(id, 5)));
  a.outputs = {OutputTarget{std::nullopt, first_port}};
  if (const json::Value* extra = member(&v, "vmcPortsExtra"); extra != nullptr && extra->is_array()) {
    for (const json::Value& e : *extra->if_array()) {
      // The limit of five includes the first port, so at most four extra ones are taken. Invalid
      // and repeated ports use up no place.
      if (a.outputs.size() >= 5) break;
      auto port = legacy::port_rule(&e);
      if (!port) continue;
      bool listed = std::any_of(a.outputs.begin(), a.outputs.end(),
                                [&](const OutputTarget& t) { return !t.host && t.port == *port; });
      if (!listed) a.outputs.push_back(OutputTarget{std::nullopt, *port});
    }
  }

  if (pairs != nullptr) {
    // The glove number is looked up first, taken from both hands, then left, then right; the
    // performer's own id is the fallback. Keys are compared as text, so glove 3 finds "3" but not
    // "03". A pair with an empty model still counts as found and stops the fallback.
    std::optional<std::uint32_t> glove = a.fingers ? a.fingers : a.fingers_left ? a.fingers_left : a.fingers_right;
    const std::string* model = glove ? find_model(*pairs, std::to_string(*glove)) : nullptr;
    if (model == nullptr) model = find_model(*pairs, std::to_string(id));
    if (model != nullptr) a.finger_model = *model;
  }
  a.rigwise.reset();
  return a;
}

// Names in folder whose extension is "json", in byte order.
std::vector<std::string> json_entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir.get())) {
    if (has_json_extension(e->d_name)) names.emplace_back(e->d_name);
  }
  // readdir promises no order. Sorting makes the order of the scenes, and with it the choice of
  // the default finger model, the same on every run.
  std::sort(names.begin(), names.end());
  return names;
}

void import_mapping_file(const fs::path& path, LegacyImport& result, ModelPairs& all_pairs) {
  auto bytes = legacy::read_regular_file(path);
  if (!bytes) {
    // Gone since the folder was listed: nothing to tell. A pipe, a folder or a device under a
    // JSON name is no set-up, and the user should know why it was passed over.
    if (bytes.error() != std::errc::no_such_file_or_directory) {
      result.warnings.push_back(legacy::skipped_file_warning(path, bytes.error()));
    }
    return;
  }
  auto root = legacy::parse_document(*bytes);
  if (!root) {
    result.warnings.push_back(legacy::skipped_file_warning(path));
    return;
  }

  std::string file = path.filename().native();
  // Cuts off ".json"; the callers pass only names that end in it, so the size is at least 5.
  std::string name = base::unicode::utf8_lossy(std::string_view(file).substr(0, file.size() - 5));
  if (name == "mappingConfig") name = "Imported";
  Scene scene;
  scene.version = 1;
  scene.name = name;

  std::optional<ModelPairs> pairs;
  if (const json::Value* models = member(&*root, "performerModels"); models != nullptr && models->is_object()) {
    pairs = legacy_performer_model_pairs(*models->if_object());
    // Copied rather than moved, because the actors below still look up their models in this file's
    // own pairs. They count towards the default model even if the file yields no scene.
    all_pairs.insert(all_pairs.end(), pairs->begin(), pairs->end());
  }

  if (const json::Value* performers = member(&*root, "performers"); performers != nullptr && performers->is_object()) {
    std::vector<std::pair<std::uint32_t, const json::Value*>> listed;
    for (const json::Member& m : *performers->if_object()) {
      if (auto id = parse_performer_id(m.key)) listed.emplace_back(*id, &m.value);
    }
    // Sorts by number, so "10" comes after "2". Keys such as "7" and "+7" are the same id: both
    // become actors, in the order of the file. The pointers lead into root, which outlives this
    // loop.
    std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, value] : listed) {
      scene.actors.push_back(actor_from_performer(id, *value, name, pairs ? &*pairs : nullptr, result.warnings));
    }
  }
  if (!scene.actors.empty()) result.scenes.push_back(std::move(scene));
}

}  // namespace

// Keeps the order of the object and drops values that are not strings. A path without a file name
// stays in the list with an empty model.
std::vector<std::pair<std::string, std::string>> legacy_performer_model_pairs(const json::Object& models) {
  ModelPairs pairs;
  for (const json::Member& m : models) {
    if (const std::string* path = m.value.if_string()) pairs.emplace_back(m.key, windows_file_name(*path));
  }
  return pairs;
}

// The imported finger model is set last and so wins over what base or the settings files gave.
Settings legacy_import_settings(const LegacyImport& imported, Settings base) {
  Settings s = legacy_settings_apply(imported.files, std::move(base));
  if (imported.finger_model) s.fingers.default_model = *imported.finger_model;
  return s;
}

LegacyImport import_legacy_config(const fs::path& folder) {
  LegacyImport result;
  result.files = legacy_settings_read(folder, result.warnings);
  result.settings_files = result.files.with_settings;

  std::vector<fs::path> files;
  fs::path scenes = folder / "scenes";
  for (const std::string& name : json_entries(scenes)) files.push_back(scenes / name);
  // Goes in after the sorted scene files, so its model pairs supply the default only when those
  // files had none.
  fs::path mapping = folder / "mappingConfig.json";
  struct stat st {};
  if (::stat(mapping.c_str(), &st) == 0) files.push_back(mapping);

  ModelPairs all_pairs;
  for (const fs::path& file : files) import_mapping_file(file, result, all_pairs);
  if (!all_pairs.empty()) result.finger_model = all_pairs.front().second;
  // Has to come last: it reads the files and finger_model already stored in result.
  result.settings = legacy_import_settings(result, settings_default());
  return result;
}

}  // namespace plimo::core
