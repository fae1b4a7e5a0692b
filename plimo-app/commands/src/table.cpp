// The table of the page's commands: names, arguments in reading order, state, how they run.
#include <algorithm>

#include "plimo/app/commands/dispatch.hpp"

namespace plimo::app::commands {
namespace {

using enum ArgType;
// Describes the commands the page can call, one row each, and finds a row by name. A row gives the
// name, the arguments in reading order, the state parameters and whether the command runs at once
// or as a task. The list is built and sorted on first use, then shared unchanged by command_table
// and find_command. The lookup is a binary search, so it depends on the sort using exactly the
// same order.
constexpr StateParam S = StateParam::S;
constexpr StateParam Api = StateParam::Api;
constexpr StateParam U = StateParam::U;
// Commands that may wait for long belong under Task: rigwise_ai_map, for one, waits for a model's
// answer that can take a minute or more.
constexpr Runs Now = Runs::AtOnce;
constexpr Runs Task = Runs::Task;

// The last field marks the argument as one the caller may leave out; rows written with plain
// braces leave that field at its default. The key is a view, so it has to point at text that
// outlives the table, as the literals here do.
ArgSpec opt(std::string_view key, ArgType type) { return ArgSpec{key, type, true}; }

// Rows may be written in any order because the sort below arranges them, but names must be unique,
// since a lookup returns only one row. The order of arguments within a row matters: handlers such
// as rigwise_command read them by index, some counting from the end, so adding or moving an
// argument means changing the handler too.
std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> t = {
      {"account_cancel_verify", {}, {S}, Now},
      {"actor_add", {opt("fields", Object), opt("scene", Text), opt("sceneId", Text)}, {S}, Now},
      {"actor_remove", {{"id", U32}, opt("scene", Text), opt("sceneId", Text)}, {S}, Now},
      {"actor_update",
       {{"id", U32}, {"patch", Object}, opt("base", Object), opt("scene", Text), opt("sceneId", Text)},
       {S},
       Now},
      {"account_get", {}, {S}, Now},
      {"account_reset_password", {{"email", Text}, {"code", Text}, {"password", Text}}, {}, Task},
      {"account_resend_code", {}, {}, Task},
      {"account_send_reset", {{"email", Text}}, {}, Task},
      {"account_sign_in", {{"email", Text}, {"password", Text}}, {}, Task},
      {"account_sign_out", {}, {S}, Now},
      {"account_sign_up", {{"email", Text}, {"password", Text}}, {}, Task},
      {"account_verify_email", {{"code", Text}}, {}, Task},
      {"agent_connect", {{"id", Text}}, {}, Task},
      {"agent_disconnect", {{"id", Text}}, {}, Task},
      {"agents_list", {}, {S}, Now},
      {"api_status", {}, {Api}, Now},
      {"api_token", {}, {Api}, Now},
      {"api_token_rotate", {}, {Api}, Now},
      {"app_info", {}, {S}, Now},
      {"cli_path_set", {{"on", Bool}}, {}, Now},
      {"cli_path_status", {}, {}, Now},
      {"decision_key_status", {{"provider", Text}}, {}, Now},
      {"decision_set_key", {{"provider", Text}, {"key", Text}}, {}, Now},
      {"export_anim", {{"path", Text}, opt("meshPath", Text)}, {}, Task},
      {"export_bvh", {{"path", Text}}, {}, Task},
      {"export_fbx", {{"path", Text}, opt("character", Text)}, {}, Task},
      {"facecal_cancel", {}, {}, Now},
      {"facecal_start", {{"seconds", F32}}, {S}, Task},
      {"facecal_status", {}, {S}, Now},
      {"facecam_cameras", {}, {}, Task},
      {"facecam_preview", {{"since", U64}}, {}, Now},
      {"facecam_register", {{"trackId", U32}, {"name", Text}, {"slot", U64}}, {}, Task},
      {"facecam_runtime_status", {}, {}, Now},
      {"facecam_status", {}, {}, Now},
      {"facecam_unregister", {{"personId", Text}}, {}, Task},
      {"facecam_update", {{"personId", Text}, {"name", Text}, {"slot", U64}}, {}, Task},
      {"import_legacy", {{"dir", Text}}, {S}, Task},
      {"list_models", {}, {S}, Now},
      {"local_ips", {}, {}, Now},
      {"logs_clear", {}, {S}, Now},
      {"logs_since", {{"seq", U64}}, {S}, Now},
      {"monitor_reset", {}, {S}, Now},
      {"monitor_start", {{"port", U16}}, {S}, Now},
      {"monitor_stats", {}, {S}, Now},
      {"monitor_stop", {}, {S}, Now},
      {"open_path", {{"path", Text}}, {}, Now},
      {"output_set_paused", {{"paused", Bool}}, {S}, Now},
      {"page_unsaved", {{"on", Bool}}, {S}, Now},
      {"pick_file", {{"name", Text}, {"extensions", TextList}, opt("title", Text)}, {}, Task},
      {"pick_folder", {opt("title", Text)}, {}, Task},
      {"playback_stop", {}, {S}, Now},
      {"player_cmd", {{"cmd", PlayerCmd}}, {S}, Now},
      {"recording_start", {{"name", Text}, {"actors", U32List}, {"fps", F32}}, {S}, Now},
      {"recording_stop", {}, {S}, Task},
      {"rigwise_ai_map", {{"actor", U32}, opt("roles", TextList), opt("scene", Text), opt("sceneId", Text)}, {S}, Task},
      {"rigwise_bones", {{"actor", U32}}, {S}, Now},
      {"rigwise_defaults", {}, {}, Now},
      {"rigwise_display_mesh", {{"actor", U32}}, {}, Task},
      {"rigwise_prepare_mesh", {{"actor", U32}, opt("scene", Text), opt("sceneId", Text)}, {S}, Now},
      {"rigwise_save_finger_model", {{"actor", U32}, opt("scene", Text), opt("sceneId", Text)}, {S}, Now},
      {"rigwise_size_fit_cancel", {{"actor", U32}, opt("scene", Text), opt("sceneId", Text)}, {S}, Now},
      {"rigwise_size_fit_start",
       {{"actor", U32}, opt("seconds", F64), opt("apply", Bool), opt("scene", Text), opt("sceneId", Text)},
       {S},
       Now},
      {"rigwise_size_fit_status", {{"actor", U32}}, {S}, Now},
      {"rigwise_status", {}, {S}, Now},
      {"scene_close", {}, {S}, Task},
      {"scene_create", {{"name", Text}}, {S}, Now},
      {"scene_delete", {{"name", Text}}, {S}, Now},
      {"scene_duplicate", {{"name", Text}}, {S}, Now},
      {"scene_last", {}, {S}, Now},
      {"scene_named", {{"id", Text}}, {S}, Now},
      {"scene_open", {{"name", Text}}, {S}, Task},
      {"scene_rename", {{"old", Text}, {"new", Text}}, {S}, Now},
      {"scene_set", {{"scene", Scene}}, {S}, Now},
      {"scene_switch", {{"name", Text}}, {S}, Task},
      {"scenes_list", {}, {S}, Now},
      {"settings_get", {}, {S}, Now},
      {"settings_set", {{"settings", Settings}}, {S, Api}, Now},
      {"settings_update", {{"patch", Object}, opt("base", Object)}, {S, Api}, Now},
      {"source_reconnect", {{"key", Text}}, {S}, Now},
      {"take_curves", {{"path", Text}, {"track", U64}, {"channels", TextList}, {"maxPoints", U64}}, {}, Task},
      {"take_actors", {}, {S}, Now},
      {"take_actors_set", {{"actors", U32List}}, {S}, Now},
      {"take_play", {{"path", Text}}, {S}, Task},
      {"takes_list", {}, {S}, Now},
      {"test_signal_running", {}, {S}, Now},
      {"test_signal_start", {{"to", Text}}, {S}, Now},
      {"test_signal_stop", {}, {S}, Now},
      {"update_check", {}, {}, Task},
      {"update_install", {}, {}, Task},
      {"update_skip", {opt("version", Text)}, {}, Now},
      {"update_status", {}, {U}, Now},
      {"viewer_live", {{"on", Bool}}, {S}, Now},
      {"workspace_get", {}, {S}, Now},
  };
  // Length decides first and bytes only break ties. "app_info" with 8 characters comes before
  // "api_token" with 9, although plain text order would reverse them, while "scene_last" and
  // "scene_open", both 10 long, are ordered by their letters.
  std::sort(t.begin(), t.end(), [](const CommandSpec& a, const CommandSpec& b) {
    return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
  });
  return t;
}

}  // namespace

// The static local is built once, on the first call, even when several threads arrive together. It
// is not changed afterwards, so the span and pointers into it stay valid until the program's
// static objects are destroyed.
std::span<const CommandSpec> command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

// Returns a pointer into the shared table, which the caller does not own, or null for an unknown
// name.
const CommandSpec* find_command(std::string_view name) {
  // Sorted by length, then bytes: a name of a length no command has costs one search.
  const std::span<const CommandSpec> t = command_table();
  // This comparison must stay the same as the one in build_table, or the search can miss rows that
  // exist. It yields the first row not ordered before the name, which need not be a match:
  // "scene_opem" lands on "scene_open" and is turned down by the equality test below.
  auto it = std::lower_bound(t.begin(), t.end(), name, [](const CommandSpec& c, std::string_view n) {
    return c.name.size() != n.size() ? c.name.size() < n.size() : c.name < n;
  });
  // The end test has to come first, because a name ordered after the last row leaves no row to
  // read.
  if (it == t.end() || it->name != name) return nullptr;
  return &*it;
}

std::string_view state_param_name(StateParam p) {
  // There is no default case, so a compiler can warn when a new enumerator is not handled. The
  // return after the switch covers a value outside the listed ones.
  switch (p) {
    case StateParam::S:
      return "s";
    case StateParam::Api:
      return "api";
    case StateParam::U:
      return "u";
  }
  return "s";
}

}  // namespace plimo::app::commands
