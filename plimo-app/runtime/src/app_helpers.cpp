#include "plimo/app/app_helpers.hpp"

#include <filesystem>
#include <system_error>

namespace plimo::app {

std::vector<RigwiseActorEntry> rigwise_actor_entries(std::span<const core::Actor> actors,
                                                     const core::Settings& settings) {
  std::vector<RigwiseActorEntry> out;
  for (const core::Actor& a : actors) {
    if (!a.rigwise) continue;
    RigwiseActorEntry e;
    e.name = a.name;
    e.rigwise = *a.rigwise;
    e.finger_model = a.finger_model.empty() ? settings.fingers.default_model : a.finger_model;
    e.left_glove = a.fingers_left ? a.fingers_left : a.fingers;
    e.right_glove = a.fingers_right ? a.fingers_right : a.fingers;
    e.id = a.id;
    e.finger_amplify = a.finger_amplify;
    e.thumb_amplify = a.thumb_amplify.value_or(a.finger_amplify);
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::string> find_actor_model_path(std::span<const core::Actor> actors, const core::Settings& settings,
                                                 const core::DataPaths& paths) {
  if (!settings.fingers.enabled) return std::nullopt;
  for (const core::Actor& a : actors) {
    if (!a.fingers && !a.fingers_left && !a.fingers_right) continue;
    const std::string& model = a.finger_model.empty() ? settings.fingers.default_model : a.finger_model;
    const bool plain_name = !model.empty() && model != "." && model != ".." && model.find('/') == std::string::npos &&
                            model.find('\0') == std::string::npos;
    std::error_code ec;
    if (!plain_name || !std::filesystem::is_regular_file(paths.models / model, ec)) return model;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> cli_key_values(std::string_view request_path) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t q = request_path.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = request_path.substr(q + 1);
  for (;;) {
    const std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      out.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> cli_items(
    std::span<const std::pair<std::string, std::optional<std::string>>> params) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : params) {
    if (value) out.emplace_back(name, *value);
  }
  return out;
}

std::vector<CliStatusRow> cli_status_fields(const base::json::Object& status) {
  std::vector<CliStatusRow> rows;
  for (const auto& member : status) {
    CliStatusRow row;
    row.name = member.key;
    if (const auto* obj = member.value.if_object()) {
      const auto text = [&](std::string_view key) -> const std::string* {
        const base::json::Value* v = obj->find(key);
        return v ? v->if_string() : nullptr;
      };
      if (const std::string* s = text("state")) row.state = *s;
      if (const std::string* e = text("error")) {
        row.message = *e;
      } else if (const std::string* d = text("detail")) {
        row.message = *d;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace plimo::app
