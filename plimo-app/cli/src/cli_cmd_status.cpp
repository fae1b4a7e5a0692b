// `status`, `health` and `info`: is an instance running, and what is it doing.
#include <cstdio>
#include <iostream>

#include "plimo/app/cli/cli_client.hpp"
#include "plimo/app/cli/cli_format.hpp"
#include "plimo/app/cli/cli_helpers.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/text_escape.hpp"

namespace plimo::app {

namespace {

// Asks the instance over HTTP how it is doing and prints the answer for the health, status and
// info commands. Status does the most: it checks that the listener is this program, then prints
// either a no-scene line or the full report of print_state. Lookups go through member, which
// returns this shared null value for whatever is absent, so nested lookups need no checks on the
// way and end in a default text.
const json::Value kNull;

// The reference leads into v or to kNull, so v must stay alive while the result is used.
const json::Value& member(const json::Value& v, std::string_view key) {
  if (const json::Object* o = v.if_object()) {
    if (const json::Value* m = o->find(key)) return *m;
  }
  return kNull;
}

std::string text_or(const json::Value& v, std::string_view fallback) {
  const std::string* s = v.if_string();
  return s != nullptr ? *s : std::string(fallback);
}

// Strict: the number 1 and the text "true" both count as false.
bool is_true(const json::Value& v) { return v.if_bool() != nullptr && *v.if_bool(); }

std::string fixed(double v, int digits) {
  char buf[64];
  // snprintf returns the length the whole text needs, without the terminator, even when the buffer
  // is too small. Up to 63 characters fit in buf.
  const int n = std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  // A huge value needs more room: 1e100 with 0 digits takes 101 characters, so 102 bytes are made
  // for the terminator, which the resize then drops.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", digits, v);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

// "{:.0}" of a number; empty for anything else.
std::string whole_or_empty(const json::Value& v) { return v.is_number() ? fixed(v.as_f64(), 0) : std::string(); }

// An absent member shows as the word null, since kNull is written like any other value.
std::string json_text(const json::Value& v) { return json::to_compact(v); }

// The health answer this program's API gives: {"ok": true, "data": {"ok": true, "api_version":
// text, "mode": text, "scene_open": bool, ...}}.
bool is_own_health(const json::Value& answer) {
  if (!is_true(member(answer, "ok"))) return false;
  const json::Value& data = member(answer, "data");
  // The kinds of the fields are checked, not their values, so an instance in any mode, with or
  // without an open scene, passes.
  return is_true(member(data, "ok")) && member(data, "api_version").is_string() && member(data, "mode").is_string() &&
         member(data, "scene_open").is_bool();
}

// An answer marked ok never matches, even if it carries an error object with this code.
bool is_error_code(const json::Value& answer, std::string_view code) {
  const std::string* c = member(member(answer, "error"), "code").if_string();
  return !is_true(member(answer, "ok")) && c != nullptr && *c == code;
}

// Prints the report from the data of /v1/state. The mode comes from the health answer instead, and
// the caller must have escaped it already.
void print_state(const std::string& mode, const json::Value& state) {
  std::ostream& out = std::cout;
  const json::Value& scene = member(state, "scene");
  if (const std::string* name = scene.if_string()) {
    out << "Plimo Dozedide (" << mode << ") · 씬 '" << *name << "'\n";
  } else {
    out << "Plimo Dozedide (" << mode << ") · 이름 없는 빈 씬\n";
  }

  // The rate is printed only when it is a number, rounded to a whole one: 59.7 shows as 60, while
  // a missing rate drops its phrase.
  const json::Value& pps = member(state, "pps");
  out << "출력: " << (is_true(member(state, "output_paused")) ? "멈춤" : "보내는 중") << " · 보낸 패킷 "
      << json_text(member(state, "datagrams")) << "개"
      << (pps.is_number() ? ", 초당 " + fixed(pps.as_f64(), 0) + "개" : "") << " · 송신 오류 "
      << json_text(member(state, "send_errors")) << '\n';
  if (const std::string* last = member(state, "last_send_error").if_string()) {
    out << "  마지막 송신 오류: " << *last << '\n';
  }

  // Without sources the section is left out altogether, unlike actors, recording and playback,
  // which say that there is none.
  if (const json::Object* sources = member(state, "sources").if_object(); sources != nullptr && !sources->empty()) {
    out << "소스:\n";
    std::vector<TableRow> rows;
    for (CliStatusRow& r : cli_status_fields(*sources)) {
      rows.push_back({std::move(r.name), std::move(r.state), std::move(r.message)});
    }
    print_list(out, {"소스", "상태", "내용"}, rows);
  }

  const json::Array* actors = member(state, "actors").if_array();
  if (actors != nullptr && !actors->empty()) {
    out << "액터:\n";
    std::vector<TableRow> rows;
    for (const json::Value& a : *actors) {
      const json::Array* hands = member(a, "hand_hz").if_array();
      // Index 0 is the left hand and 1 the right, as in the heading. A short or missing array
      // leaves a side empty: [59.8] shows as "60/".
      auto hand = [&](std::size_t i) {
        return hands != nullptr && i < hands->size() ? whole_or_empty((*hands)[i]) : std::string();
      };
      std::string targets;
      if (const json::Array* t = member(a, "targets").if_array()) {
        for (const std::string& s : value_strs(*t)) {
          if (!targets.empty()) targets += ", ";
          targets += s;
        }
      }
      // Eight cells in the order of the headings below; a rate that is not a number leaves its
      // cell empty.
      rows.push_back({json_text(member(a, "id")), text_or(member(a, "name"), ""),
                      is_true(member(a, "enabled")) ? "켜짐" : "꺼짐", whole_or_empty(member(a, "body_hz")),
                      whole_or_empty(member(a, "face_hz")), hand(0) + "/" + hand(1),
                      json_text(member(a, "frames_sent")), std::move(targets)});
    }
    print_list(out, {"ID", "이름", "켜짐", "바디Hz", "얼굴Hz", "손Hz L/R", "보낸 프레임", "대상"}, rows);
    print_rigwise_problems(out, *actors);
  } else {
    out << "액터: 없음\n";
  }

  const json::Value& rec = member(state, "recording");
  if (is_true(member(rec, "active"))) {
    // A missing elapsed time is shown as 0.0 seconds, so the line keeps its form.
    const json::Value& elapsed = member(rec, "elapsed_s");
    out << "녹화: '" << text_or(member(rec, "take"), "") << "' 녹화 중, "
        << fixed(elapsed.is_number() ? elapsed.as_f64() : 0.0, 1) << "초, 프레임 " << json_text(member(rec, "frames"))
        << '\n';
  } else {
    out << "녹화: 꺼짐\n";
  }

  const json::Value& player = member(state, "player");
  if (player.is_object()) {
    // Turns milliseconds into seconds with one decimal: 12340 becomes 12.3, and a missing value
    // becomes 0.0.
    auto seconds = [&](std::string_view key) {
      const json::Value& ms = member(player, key);
      return fixed(ms.is_number() ? ms.as_f64() / 1000.0 : 0.0, 1);
    };
    out << "재생: '" << text_or(member(player, "take"), "") << "' "
        << (is_true(member(player, "playing")) ? "재생 중" : "일시정지") << ' ' << seconds("position_ms") << '/'
        << seconds("end_ms") << "초" << (is_true(member(player, "looping")) ? " (반복)" : "") << '\n';
  } else {
    out << "재생: 없음\n";
  }
  out << std::flush;
}

}  // namespace

CliResult cli_command(const ApiClientConfig& config, const remote_command::Health&) {
  PLIMO_TRY_ASSIGN(data, cli_call_data(config, "GET", "/health", {}, std::nullopt, 30));
  if (!config.json) {
    std::cout << "응답해요 (" << text_or(member(data, "mode"), "?") << ", "
              << (is_true(member(data, "scene_open")) ? "열린 씬 있음" : "열린 씬 없음")
              << ", http://127.0.0.1:" << config.port << ")\n"
              << std::flush;
  }
  return base::Ok{};
}

CliResult cli_command(const ApiClientConfig& config, const remote_command::Status&) {
  // Uses cli_call to get the whole answer, because is_own_health needs the outer "ok" as well as
  // the data.
  PLIMO_TRY_ASSIGN(health, cli_call(config, "GET", "/health", {}, std::nullopt, 10));
  // Anything else on the port is no instance of ours, whatever it answers.
  if (!is_own_health(health)) {
    eprint_line("127.0.0.1:" + std::to_string(config.port) +
                "에서 응답한 프로그램은 Plimo Dozedide가 아니에요. 앱이 켜져 있는지, 포트가 맞는지 확인해 주세요.");
    // Exit status 2 sets a foreign program on the port apart from the failures that end with 1.
    return base::unexpected(CliFailure{2});
  }
  const json::Value& data = member(health, "data");
  // This text comes from the raw answer, so control characters are escaped before it reaches the
  // terminal.
  const std::string mode = base::escape_controls(text_or(member(data, "mode"), "?"));
  if (!is_true(member(data, "scene_open"))) {
    // The health route is public: only an answer that needs the token shows that the listener is
    // the instance (a listener of another user gets no token and ends the command here).
    PLIMO_TRY_ASSIGN(state, cli_call(config, "GET", "/v1/state", {}, std::nullopt, 30));
    // NO_SCENE_OPEN agrees with the health answer and leads to the no-scene message below. Any
    // other answer is handled inside: either a state, because a scene was opened between the two
    // requests, or a different error, which ends the command.
    if (!is_error_code(state, "NO_SCENE_OPEN")) {
      // The raw answer is printed before the error check, so JSON mode shows it even when it is an
      // error.
      if (config.json) std::cout << pretty_json_text(state) << '\n' << std::flush;
      // A scene opened meanwhile: its state is the answer.
      PLIMO_TRY_ASSIGN(opened, cli_print_error(config, config.json ? state : printable_texts(state)));
      if (!config.json) print_state(mode, opened);
      return base::Ok{};
    }
    if (config.json) {
      // JSON mode prints the health answer, not the refusal from /v1/state, because having no open
      // scene is a valid status and the command succeeds.
      std::cout << pretty_json_text(health) << '\n' << std::flush;
    } else {
      std::cout << "Plimo Dozedide (" << mode << "): 열린 씬이 없어요. 'plimo scenes open <이름>'으로 열 수 있어요.\n"
                << std::flush;
    }
    return base::Ok{};
  }
  // A scene is open according to the health answer, so a refusal here, even for a scene closed
  // since then, fails the command.
  PLIMO_TRY_ASSIGN(state, cli_call_data(config, "GET", "/v1/state", {}, std::nullopt, 30));
  if (!config.json) print_state(mode, state);
  return base::Ok{};
}

CliResult cli_command(const ApiClientConfig& config, const remote_command::Info&) {
  PLIMO_TRY_ASSIGN(data, cli_call_data(config, "GET", "/v1/system/info", {}, std::nullopt, 30));
  if (!config.json) {
    // Prints whatever fields the answer holds as a tree, so a new one needs no change here.
    print_value_tree(std::cout, data, 0);
    std::cout << std::flush;
  }
  return base::Ok{};
}

}  // namespace plimo::app
