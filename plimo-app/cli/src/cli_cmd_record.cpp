// `record` and `takes`: take recording on the running instance (status, start, stop) and the
// recorded takes (list, export).
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <variant>

#include "cli_sources_takes_common.hpp"
#include "plimo/app/cli/cli_client.hpp"
#include "plimo/app/cli/cli_format.hpp"
#include "plimo/base/utf8.hpp"

namespace plimo::app {

using namespace cli_detail;

namespace {

constexpr std::uint32_t kTimeoutS = 30;
// The instance waits for the take to be written before it answers a stop.
constexpr std::uint32_t kStopTimeoutS = 65;
constexpr std::uint32_t kExportTimeoutS = 305;

const std::vector<std::string> kTakeHeaders = {"테이크", "종류", "트랙", "길이", "수정"};

CliResult record_status(const ApiClientConfig& config) {
  PLIMO_TRY_ASSIGN(data, cli_call_data(config, "GET", "/v1/recording", {}, std::nullopt, kTimeoutS));
  if (config.json) return ok();
  const json::Value* rec = member(data, "recording");
  if (is_true(member(rec, "active"))) {
    const json::Value* actors = member(rec, "actors");
    const json::Value* per_actor = member(rec, "actor_frames");
    const std::size_t count = actors && actors->is_array() ? actors->if_array()->size() : 0;
    std::cout << "'" << text_or(member(rec, "take")) << "' 녹화 중, " << fixed1(number_or(member(rec, "elapsed_s"), 0))
              << "초, 프레임 " << json_text(member(rec, "frames"));
    if (count > 1) std::cout << " (액터 " << count << "명 합계)";
    std::cout << "\n";
    // Each actor's own count; one that got nothing yet is said so, not counted as recorded.
    if (per_actor && per_actor->is_array() && per_actor->if_array()->size() == count) {
      for (std::size_t i = 0; i < count; ++i) {
        const json::Value& n = per_actor->if_array()->at(i);
        std::cout << "  " << json_text(&actors->if_array()->at(i)) << "번 액터: ";
        if (n.if_uint() && *n.if_uint() > 0) {
          std::cout << "프레임 " << *n.if_uint() << "\n";
        } else {
          std::cout << "받은 데이터가 없어서 녹화하지 못하고 있어요\n";
        }
      }
    }
  } else {
    std::cout << "녹화하고 있지 않아요.\n";
  }
  if (const json::Value* e = member(rec, "last_error"); e && e->is_string()) {
    std::cout << "마지막 오류: " << *e->if_string() << "\n";
  }
  if (const json::Value* last = member(data, "last"); last && last->is_object()) {
    // A take saved with errors is not shown as a plain save here either.
    const json::Value* errors = member(last, "errors");
    const bool clean = !errors || !errors->is_array() || errors->if_array()->empty();
    std::cout << (clean ? "마지막 저장: " : "마지막 녹화 (일부만 저장): ") << text_or(member(last, "folder"))
              << " (파일 " << json_text(member(last, "files")) << "개";
    if (const json::Value* lost = member(last, "lost_frames"); lost && lost->is_number()) {
      std::cout << ", 프레임 " << json_text(lost) << "개가 빠졌어요";
    } else if (!clean) {
      std::cout << ", 오류 " << errors->if_array()->size() << "개";
    }
    std::cout << ")\n";
  }
  std::cout << "녹화 폴더: " << text_or(member(data, "dir")) << std::endl;
  return ok();
}

CliResult record_start(const ApiClientConfig& config, const record_command::Start& c) {
  // Actor ids go out as numbers: the instance reads them as unsigned integers.
  json::Array actors;
  actors.reserve(c.actors.size());
  for (std::uint32_t id : c.actors) actors.emplace_back(id);
  json::Object body;
  body.insert_or_assign("actors", std::move(actors));
  if (c.name) body.insert_or_assign("name", *c.name);
  // The parser refused a rate that is not finite.
  if (c.fps) body.insert_or_assign("fps", json::Value(*c.fps));
  PLIMO_TRY_ASSIGN(data,
                   cli_call_data(config, "POST", "/v1/recording/start", {}, json::Value(std::move(body)), kTimeoutS));
  if (!config.json) {
    std::cout << "'" << text_or(member(member(data, "recording"), "take")) << "' 녹화를 시작했어요." << std::endl;
  }
  return ok();
}

CliResult record_stop(const ApiClientConfig& config) {
  PLIMO_TRY_ASSIGN(answer,
                   cli_call(config, "POST", "/v1/recording/stop", {}, json::Value(json::Object()), kStopTimeoutS));
  if (config.json) std::cout << pretty_json_text(answer) << '\n' << std::flush;
  // A take of which no file could be written comes back refused with the take: said in the
  // program's words, with what went wrong, not as an error code and the raw take.
  if (!config.json) {
    const json::Value shown = printable_texts(answer);
    const json::Value* error = member(shown, "error");
    const json::Value* failed = member(member(error, "details"), "saved");
    if (!is_true(member(shown, "ok")) && failed && failed->is_object()) {
      eprint_line(text_or(member(error, "message")));
      if (const json::Value* errors = member(failed, "errors"); errors && errors->is_array()) {
        // The first is in the line above.
        for (std::size_t i = 1; i < errors->if_array()->size(); ++i) {
          eprint_line("오류: " + text_or(&errors->if_array()->at(i)));
        }
      }
      return fail(1);
    }
  }
  PLIMO_TRY_ASSIGN(data, cli_print_error(config, config.json ? answer : printable_texts(answer)));
  const json::Value* saved = member(data, "saved");
  // A take saved with errors (frames lost, a track missing) is no clean save: scripts see it in
  // the exit status, in JSON mode too.
  const json::Value* errors = member(saved, "errors");
  const bool clean = !errors || !errors->is_array() || errors->if_array()->empty();
  if (config.json) return clean ? ok() : fail(1);
  // A take without a single frame, or one saved with errors, is not reported as saved.
  if (const json::Value* message = member(data, "message"); message && message->is_string()) {
    std::cout << *message->if_string() << std::endl;
  } else if (clean) {
    std::cout << "녹화를 저장했어요: " << text_or(member(saved, "folder")) << " (파일 "
              << json_text(member(saved, "files")) << "개)" << std::endl;
  }
  // Beside files that were saved, the actors that got none (a take without any says so above).
  const json::Value* files = member(saved, "files");
  if (files && files->if_uint() && *files->if_uint() > 0) {
    if (std::string line = without_file_line(saved); !line.empty()) std::cout << line << std::endl;
  }
  if (!clean) {
    std::cout << "폴더: " << text_or(member(saved, "folder")) << " (파일 " << json_text(member(saved, "files")) << "개)"
              << std::endl;
    for (const json::Value& e : *errors->if_array()) eprint_line("오류: " + text_or(&e));
  }
  return clean ? ok() : fail(1);
}

std::string kind_text(const json::Value* kind) {
  const std::string k = text_or(kind);
  if (k == "recovered") return "복구됨";
  if (k == "single") return "단일";
  if (k == "multi") return "멀티트랙";
  return {};
}

std::string joined_texts(const json::Value* list) {
  std::string out;
  if (!list || !list->is_array()) return out;
  for (const std::string& s : value_strs(*list->if_array())) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

std::string seconds3(double ms) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3f초", ms / 1000.0);
  return buf;
}

// "'<take>': 프레임 <n>개가 빠졌어요 (<track> <from>~<to>, ...)" for a take whose stretches hold no
// data; empty for a whole take.
std::string lost_line(const json::Value& take) {
  const json::Value* lost = member(take, "lost");
  if (!lost || !lost->is_array() || lost->if_array()->empty()) return {};
  std::uint64_t frames = 0;
  std::string spans;
  for (const json::Value& l : *lost->if_array()) {
    const json::Value* n = member(l, "frames");
    const std::uint64_t count = n && n->if_uint() ? *n->if_uint() : 0;
    frames += count;
    if (!spans.empty()) spans += ", ";
    spans += text_or(member(l, "track")) + " " + seconds3(number_or(member(l, "from_ms"), 0));
    if (count > 1) spans += "~" + seconds3(number_or(member(l, "to_ms"), 0));
  }
  return "'" + text_or(member(take, "name")) + "': 프레임 " + std::to_string(frames) + "개가 빠졌어요 (" + spans + ")";
}

CliResult takes_list(const ApiClientConfig& config) {
  PLIMO_TRY_ASSIGN(data, cli_call_data(config, "GET", "/v1/takes", {}, std::nullopt, kTimeoutS));
  if (config.json) return ok();
  std::vector<TableRow> rows;
  if (const json::Value* takes = member(data, "takes"); takes && takes->is_array()) {
    for (const json::Value& t : *takes->if_array()) {
      std::string length;
      if (const json::Value* d = member(t, "duration_ms"); d && d->is_number() && d->as_f64() > 0) {
        length = fixed1(d->as_f64() / 1000.0) + "초";
      }
      std::string modified;
      if (const json::Value* m = member(t, "modified"); m && m->if_uint()) {
        // Beyond any real time; the local-time arithmetic takes a signed count.
        if (*m->if_uint() <= static_cast<std::uint64_t>(INT64_MAX)) {
          modified = format_local_time(static_cast<std::int64_t>(*m->if_uint()));
        }
      }
      rows.push_back({text_or(member(t, "name")), kind_text(member(t, "kind")), joined_texts(member(t, "tracks")),
                      std::move(length), std::move(modified)});
    }
  }
  print_list(std::cout, kTakeHeaders, rows);
  // A take with stretches that hold no data says so under the table.
  if (const json::Value* takes = member(data, "takes"); takes && takes->is_array()) {
    for (const json::Value& t : *takes->if_array()) {
      if (std::string line = lost_line(t); !line.empty()) std::cout << line << "\n";
    }
  }
  std::cout << "폴더: " << text_or(member(data, "root")) << std::endl;
  return ok();
}

// The character file as an absolute path (it need not exist yet); unchanged when that fails.
std::string absolute_text(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return path;
  return base::utf8_lossy(abs.native());
}

CliResult takes_export(const ApiClientConfig& config, const takes_command::Export& c) {
  json::Object body;
  body.insert_or_assign("take", local_path_arg(c.take));
  body.insert_or_assign("format", c.format);
  if (c.character) body.insert_or_assign("character", absolute_text(*c.character));
  if (c.mesh_path) body.insert_or_assign("mesh_path", *c.mesh_path);
  PLIMO_TRY_ASSIGN(
      data, cli_call_data(config, "POST", "/v1/takes/export", {}, json::Value(std::move(body)), kExportTimeoutS));
  if (config.json) return ok();
  auto each = [&](std::string_view key, auto&& f) {
    if (const json::Value* list = member(data, key); list && list->is_array()) {
      for (const json::Value& v : *list->if_array()) f(text_or(&v));
    }
  };
  each("files", [](const std::string& s) { std::cout << s << "\n"; });
  each("notes", [](const std::string& s) { std::cout << "  " << s << "\n"; });
  std::cout.flush();
  // A file that failed is told, yet the others were written: still a success.
  each("errors", [](const std::string& s) { eprint_line("오류: " + s); });
  return ok();
}

}  // namespace

CliResult cli_command(const ApiClientConfig& config, const remote_command::Record& c) {
  // `record` alone shows the status.
  if (!c.command) return record_status(config);
  return std::visit(
      [&](const auto& sub) -> CliResult {
        using S = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<S, record_command::Start>) {
          return record_start(config, sub);
        } else if constexpr (std::is_same_v<S, record_command::Stop>) {
          return record_stop(config);
        } else {
          return record_status(config);
        }
      },
      *c.command);
}

CliResult cli_command(const ApiClientConfig& config, const remote_command::Takes& c) {
  // `takes` alone lists them.
  if (const auto* e = c.command ? std::get_if<takes_command::Export>(&*c.command) : nullptr) {
    return takes_export(config, *e);
  }
  return takes_list(config);
}

}  // namespace plimo::app
