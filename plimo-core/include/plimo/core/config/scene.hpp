#pragma once
// A scene file's content: a named list of actors with a version number.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/json_file.hpp"

namespace plimo::base::json {
class Writer;
}

namespace plimo::core {

struct Scene {
  std::uint32_t version = 1;  // carried through unchanged
  std::string name = "Untitled";
  std::vector<Actor> actors;
  friend bool operator==(const Scene&, const Scene&) = default;
};

Scene scene_default();

enum class SceneField : std::uint8_t { Version, Name, Actors, Other };
SceneField scene_field_ident(std::string_view key);

base::Result<Scene, json::ReadError> scene_from_json_text(std::string_view text);
base::Result<Scene, json::ReadError> scene_from_value(json::Value&& v);
base::Result<Scene, json::ReadError> scene_from_value_ref(const json::Value& v);

// A whole scene that a caller writes over the open one (local API, MCP, window), read as a
// caller's write (json::write_options()): it replaces every actor, so it must be an object
// holding its actor list ("missing field `actors`" otherwise; an empty list is a choice). Without
// a name it keeps `open_name`, the name the scene is open under. Scene files keep the lenient
// reading of scene_from_value.
base::Result<Scene, json::ReadError> scene_from_write(const json::Value& written, std::string_view open_name);

// Appends one compact object (the bytes the scene revision is computed over).
void scene_to_json(const Scene& s, json::Writer& w);
std::string scene_to_json(const Scene& s);
std::string scene_to_json_pretty(const Scene& s);
json::Value scene_to_value(const Scene& s);

// A missing file gives scene_default().
base::Result<Scene, ConfigError> scene_load(const std::filesystem::path& path);
base::Status<ConfigError> scene_save(const std::filesystem::path& path, const Scene& s);

}  // namespace plimo::core
