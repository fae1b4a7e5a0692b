// `plimo scenes`: the scene files of a running instance, listed, opened, closed, made, renamed,
// copied and deleted through its local API.
#include <iostream>
#include <string>
#include <variant>

#include "cli_sources_takes_common.hpp"
#include "plimo/app/cli/cli_client.hpp"
#include "plimo/app/cli/cli_format.hpp"

namespace plimo::app {

namespace {

// Turns a scenes subcommand into one HTTP request to the instance's local API and, outside JSON
// mode, prints the answer as a sentence, a table or a tree. cli_command picks the run overload by
// the subcommand's type, and run sends its request through call. A failed call returns from run at
// once through PLIMO_TRY_ASSIGN, so the lines after it see only data that arrived. Opening and
// closing share say_with_ended_take, because either may end a running recording, whose outcome
// then decides the exit status.
constexpr std::uint32_t kSceneTimeout = 30;
// Opening builds a runtime and closing may save a running take.
constexpr std::uint32_t kOpenCloseTimeout = 60;

using DataResult = base::Result<json::Value, CliFailure>;

// "/v1/scenes/<name>/<action>" with the name as one path segment.
std::string scene_path(std::string_view name, std::string_view action = {}) {
  std::string path = "/v1/scenes/" + api::percent_encode_component(name);
  // Delete passes no action, so its path stops at the name; an added slash there would make
  // another path.
  if (!action.empty()) {
    path += '/';
    path += action;
  }
  return path;
}

// The pointer leads into v, so v must outlive it; null means that v is no object or lacks the key.
const json::Value* member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.if_object();
  return o == nullptr ? nullptr : o->find(key);
}

// Null for a missing key and for a value that is not text, so a caller can tell both from an empty
// text.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m == nullptr ? nullptr : m->if_string();
}

// A text that is present wins even when it is empty; the fallback covers only a missing or
// non-text value.
std::string text_or(const json::Value& v, std::string_view key, std::string_view fallback) {
  const std::string* t = text_member(v, key);
  return t != nullptr ? *t : std::string(fallback);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Silent in JSON mode, so no sentence mixes with the JSON on standard output. The flush puts the
// line out before any error lines that say_with_ended_take prints next.
void say(const ApiClientConfig& config, const std::string& line) {
  if (!config.json) std::cout << line << '\n' << std::flush;
}

DataResult call(const ApiClientConfig& config, std::string_view method, const std::string& path,
                std::optional<json::Value> body, std::uint32_t timeout_s) {
  return cli_call_data(config, method, path, {}, body, timeout_s);
}

// The key differs by route: create sends the text as "name", rename as "new_name".
json::Value name_body(std::string_view key, std::string_view value) {
  json::Object o;
  o.insert_or_assign(std::string(key), json::Value(value));
  return o;
}

CliResult list(const ApiClientConfig& config) {
  PLIMO_TRY_ASSIGN(data, call(config, "GET", "/v1/scenes", std::nullopt, kSceneTimeout));
  if (config.json) return base::Ok{};
  // Null when the answer names no current scene; then no row gets the star.
  const std::string* current = text_member(data, "current");
  std::vector<TableRow> rows;
  if (const json::Value* scenes = member(data, "scenes"); scenes != nullptr && scenes->is_array()) {
    for (const json::Value& scene : *scenes->if_array()) {
      const std::string* name = text_member(scene, "name");
      TableRow row;
      row.reserve(5);
      // Both names must be present before they are compared, so a scene without a name is never
      // marked as the current one.
      row.push_back(current != nullptr && name != nullptr && *current == *name ? "*" : "");
      row.push_back(name != nullptr ? *name : std::string());
      const json::Value* actors = member(scene, "actors");
      // Every branch pushes a cell, if only an empty one, because a skipped cell would shift the
      // later ones under the wrong heading.
      row.push_back(actors != nullptr && actors->is_array() ? joined(value_strs(*actors->if_array())) : std::string());
      std::vector<std::string> ports;
      if (const json::Value* p = member(scene, "ports"); p != nullptr && p->is_array()) {
        // Ports are written as compact JSON, so numbers need no conversion: [7001, 7002] becomes
        // "7001, 7002".
        for (const json::Value& port : *p->if_array()) ports.push_back(json::to_compact(port));
      }
      row.push_back(joined(ports));
      row.push_back(text_or(scene, "error", ""));
      rows.push_back(std::move(row));
    }
  }
  print_list(std::cout, {"", "씬", "액터", "포트", "오류"}, rows);
  std::cout << std::flush;
  return base::Ok{};
}

CliResult run(const ApiClientConfig& config, const scenes_command::List&) { return list(config); }

CliResult run(const ApiClientConfig& config, const scenes_command::Current&) {
  PLIMO_TRY_ASSIGN(data, call(config, "GET", "/v1/scenes/current", std::nullopt, kSceneTimeout));
  if (config.json) return base::Ok{};
  print_value_tree(std::cout, data, 0);
  std::cout << std::flush;
  return base::Ok{};
}

CliResult run(const ApiClientConfig& config, const scenes_command::Create& c) {
  PLIMO_TRY_ASSIGN(data, call(config, "POST", "/v1/scenes", name_body("name", c.name), kSceneTimeout));
  // The name in the answer is preferred to the one asked for, which serves only when the answer
  // has none.
  say(config, "'" + text_or(data, "name", c.name) + "' 씬을 만들었어요.");
  return base::Ok{};
}

// `head` ("씬을 닫았어요.") and the take that opening or closing the scene ended: saved, saved in
// part, not saved at all, or without a frame. A take that is not whole fails the command.
CliResult say_with_ended_take(const ApiClientConfig& config, const std::string& head, const json::Value& data) {
  const json::Value* saved = member(data, "saved");
  // Without a "saved" object no take was ended, so the head alone is the message and the command
  // succeeds.
  if (saved == nullptr || !saved->is_object()) {
    say(config, head);
    return base::Ok{};
  }
  const json::Value* errors = member(*saved, "errors");
  const bool failed = errors != nullptr && errors->is_array() && !errors->if_array()->empty();
  const json::Value* files = member(*saved, "files");
  // A missing count, or one that is not an unsigned integer, is taken as zero files.
  const bool none_written = files == nullptr || files->if_uint() == nullptr || *files->if_uint() == 0;
  // The two flags give four outcomes. No errors and 0 files is a take with nothing to save, which
  // succeeds; no errors and 3 files is a full save. With errors, 0 files means that nothing was
  // saved and 2 files that a part was, and both of these fail.
  if (!failed && none_written) {
    say(config, head + " " + text_or(data, "message", "저장한 테이크가 없어요."));
    return base::Ok{};
  }
  if (!failed) {
    say(config, head + " 진행 중이던 녹화를 저장했어요: " + text_or(*saved, "folder", ""));
    if (std::string line = cli_detail::without_file_line(saved); !line.empty()) say(config, line);
    return base::Ok{};
  }
  if (none_written) {
    say(config, head + " 진행 중이던 녹화는 저장하지 못했어요.");
  } else {
    say(config, head + " 진행 중이던 녹화는 일부만 저장했어요: " + text_or(*saved, "folder", ""));
  }
  if (!config.json) {
    // errors cannot be null here: failed is true only for a non-empty array. An entry that is not
    // text still gets its line, with nothing after the prefix.
    for (const json::Value& e : *errors->if_array()) eprint_line("오류: " + (e.is_string() ? *e.if_string() : ""));
  }
  // Reached in JSON mode too, so a script learns of the incomplete take from the exit status
  // although no sentence was printed.
  return base::unexpected(CliFailure{1});
}

CliResult run(const ApiClientConfig& config, const scenes_command::Open& c) {
  PLIMO_TRY_ASSIGN(data, call(config, "POST", scene_path(c.name, "open"), json::Object(), kOpenCloseTimeout));
  return say_with_ended_take(config, "'" + text_or(data, "name", c.name) + "' 씬을 열었어요.", data);
}

CliResult run(const ApiClientConfig& config, const scenes_command::Close&) {
  PLIMO_TRY_ASSIGN(data, call(config, "POST", "/v1/scenes/current/close", json::Object(), kOpenCloseTimeout));
  const json::Value* closed = member(data, "closed");
  // Only a boolean true counts as closed; a missing or other value is reported as no open scene,
  // and still succeeds.
  const bool was_open = closed != nullptr && closed->if_bool() != nullptr && *closed->if_bool();
  if (!was_open) {
    say(config, "열린 씬이 없어요.");
    return base::Ok{};
  }
  return say_with_ended_take(config, "씬을 닫았어요.", data);
}

CliResult run(const ApiClientConfig& config, const scenes_command::Rename& c) {
  PLIMO_TRY_ASSIGN(
      data, call(config, "POST", scene_path(c.name, "rename"), name_body("new_name", c.new_name), kSceneTimeout));
  say(config, "이름을 '" + text_or(data, "name", c.new_name) + "'(으)로 바꿨어요.");
  return base::Ok{};
}

CliResult run(const ApiClientConfig& config, const scenes_command::Duplicate& c) {
  PLIMO_TRY_ASSIGN(data, call(config, "POST", scene_path(c.name, "duplicate"), json::Object(), kSceneTimeout));
  // The request carries only the source's name, so the copy's name can come from the answer alone
  // and there is no fallback for it.
  say(config, "'" + text_or(data, "name", "") + "'(으)로 복사했어요.");
  return base::Ok{};
}

CliResult run(const ApiClientConfig& config, const scenes_command::Delete& c) {
  PLIMO_TRY_ASSIGN(data, call(config, "DELETE", scene_path(c.name), std::nullopt, kSceneTimeout));
  say(config, "'" + text_or(data, "deleted", c.name) + "' 씬을 지웠어요.");
  return base::Ok{};
}

}  // namespace

CliResult cli_command(const ApiClientConfig& config, const remote_command::Scenes& c) {
  // `plimo scenes` alone lists them.
  if (!c.command) return list(config);
  // Each subcommand type needs a run overload that returns CliResult; a new type without one does
  // not compile.
  return std::visit([&](const auto& sub) { return run(config, sub); }, *c.command);
}

}  // namespace plimo::app
