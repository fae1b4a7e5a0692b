/*
 * Scenes are converted to and from JSON text and values through a single record description, and
 * loaded from or saved to files on top of that. Loading hands over the default scene as a fallback
 * and a size limit; saving writes the pretty form atomically.
 */
#include "plimo/core/config/scene.hpp"

#include <utility>

#include "plimo/core/config/records.hpp"

namespace plimo::core {

using base::Result;
using json::ReadError;

Scene scene_default() { return Scene{}; }

SceneField scene_field_ident(std::string_view key) { return static_cast<SceneField>(records::kScene.field_id(key)); }

Result<Scene, ReadError> scene_from_json_text(std::string_view text) { return json::from_text(text, records::kScene); }
Result<Scene, ReadError> scene_from_value(json::Value&& v) { return json::from_value(std::move(v), records::kScene); }
Result<Scene, ReadError> scene_from_value_ref(const json::Value& v) { return json::from_value_ref(v, records::kScene); }

// Stricter than the plain readers: actors must be present in the written document, while a missing
// name is filled with the name the scene is open under.
Result<Scene, ReadError> scene_from_write(const json::Value& written, std::string_view open_name) {
  auto scene = json::from_value_ref(written, records::kScene, json::write_options());
  if (!scene) return scene;
  // The dereference relies on the read above having failed for anything but an object.
  const json::Object& members = *written.if_object();
  if (members.find("actors") == nullptr) return base::unexpected(ReadError{json::missing_field("actors")});
  if (members.find("name") == nullptr) scene->name = std::string(open_name);
  return scene;
}

void scene_to_json(const Scene& s, json::Writer& w) { records::kScene.write(w, s); }
std::string scene_to_json(const Scene& s) { return json::to_json(records::kScene, s); }
std::string scene_to_json_pretty(const Scene& s) { return json::to_json_pretty(records::kScene, s); }
json::Value scene_to_value(const Scene& s) { return json::to_value(records::kScene, s); }

Result<Scene, ConfigError> scene_load(const std::filesystem::path& path) {
  return load_json_file(path, scene_from_json_text, scene_default, kSceneFileMaxBytes);
}

base::Status<ConfigError> scene_save(const std::filesystem::path& path, const Scene& s) {
  return save_json_atomic(path, scene_to_json_pretty(s));
}

}  // namespace plimo::core
