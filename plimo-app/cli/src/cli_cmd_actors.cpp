// `plimo actors`: list, get, set and rm against the open scene of a running instance.
#include <cstdio>
#include <iostream>
#include <string>
#include <variant>

#include "plimo/app/cli/cli.hpp"
#include "plimo/app/cli/cli_actors.hpp"
#include "plimo/app/cli/cli_format.hpp"
#include "plimo/app/cli/cli_parser.hpp"
#include "plimo/base/unicode.hpp"

namespace plimo::app {

namespace {

// Turns parsed actor subcommands into HTTP requests under /v1/actors and shows the answers as a
// table, a value tree or a short notice. A command without a subcommand goes straight to the list;
// otherwise std::visit picks the run overload for the subcommand held. Setting an actor builds a
// JSON body from the options given, reading the current actor only if its outputs are to change,
// and sends the PUT once the whole body is accepted. With config.json set, the text for people is
// skipped after a successful call.
constexpr std::uint32_t kActorTimeout = 30;

using DataResult = base::Result<json::Value, CliFailure>;

std::string actor_path(std::uint32_t id) { return "/v1/actors/" + decimal_text(id); }

// Gives nullptr both when v is no object and when the key is missing, so callers test one pointer
// instead of two conditions. The pointer refers into v, so v has to outlive it.
const json::Value* member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.if_object();
  return o == nullptr ? nullptr : o->find(key);
}

bool is_true(const json::Value* v) { return v != nullptr && v->if_bool() != nullptr && *v->if_bool(); }

std::string compact_or_null(const json::Value* v) { return v != nullptr ? json::to_compact(*v) : "null"; }

// A rate without decimals, "-" when it is no number.
std::string hz_cell(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return "-";
  char buf[64];
  // The size limit matters for huge values: a double can need over 300 digits in this form, and
  // snprintf then cuts the text to 63 characters. An ordinary 59.94 is rounded to "60".
  std::snprintf(buf, sizeof buf, "%.0f", v->as_f64());
  return buf;
}

// Builds exactly nine cells in the order of the headings in list, so a column added or moved here
// has to change there too. A missing or mistyped field still pushes a cell, which keeps the later
// ones under their own headings.
TableRow actor_row(const json::Value& actor) {
  TableRow row;
  row.reserve(9);
  row.push_back(compact_or_null(member(actor, "id")));
  const json::Value* name = member(actor, "name");
  row.push_back(name != nullptr && name->is_string() ? *name->if_string() : std::string());
  row.push_back(is_true(member(actor, "enabled")) ? "켜짐" : "꺼짐");
  const json::Value* body = member(actor, "body");
  if (body == nullptr || !body->is_object()) {
    row.push_back("-");
  } else {
    const json::Value* backend = member(*body, "backend");
    // Joins the two parts in the form --body accepts: backend "chingmu" with id 1 gives
    // "chingmu:1".
    row.push_back((backend != nullptr && backend->is_string() ? *backend->if_string() : std::string()) + ":" +
                  compact_or_null(member(*body, "id")));
  }
  const json::Value* face = member(actor, "face");
  // An absent face is formatted as a JSON null, so a missing key and an explicit null look the
  // same in the table.
  row.push_back(cell_text(face != nullptr ? *face : json::Value()));
  const json::Value* fingers = member(actor, "fingers");
  row.push_back(cell_text(fingers != nullptr ? *fingers : json::Value()));
  std::string outputs;
  if (const json::Value* list = member(actor, "outputs"); list != nullptr && list->is_array()) {
    for (const json::Value& out : *list->if_array()) {
      // The separator goes in front of each entry after the first. Port 5000 on host localhost
      // followed by port 5001 without a host gives "localhost:5000, 5001".
      if (!outputs.empty()) outputs += ", ";
      const json::Value* host = member(out, "host");
      if (host != nullptr && host->is_string()) outputs += *host->if_string() + ":";
      outputs += compact_or_null(member(out, "port"));
    }
  }
  row.push_back(std::move(outputs));
  const json::Value* live = member(actor, "live");
  // The rates sit one level down, under "live"; without that member both cells become "-", which
  // stays distinct from a measured 0.
  row.push_back(hz_cell(live != nullptr ? member(*live, "body_hz") : nullptr));
  row.push_back(hz_cell(live != nullptr ? member(*live, "face_hz") : nullptr));
  return row;
}

CliResult list(const ApiClientConfig& config) {
  PLIMO_TRY_ASSIGN(data, cli_call_data(config, "GET", "/v1/actors", {}, std::nullopt, kActorTimeout));
  if (config.json) return base::Ok{};
  std::vector<TableRow> rows;
  const json::Value* actors = member(data, "actors");
  if (actors != nullptr && actors->is_array()) {
    for (const json::Value& actor : *actors->if_array()) rows.push_back(actor_row(actor));
  }
  print_list(std::cout, {"ID", "이름", "켜짐", "바디", "얼굴", "글러브", "출력", "바디Hz", "얼굴Hz"}, rows);
  if (actors != nullptr && actors->is_array()) {
    // Under the table: why an input an actor takes from gets nothing, where a rate of 0 says no more.
    print_not_receiving(std::cout, *actors->if_array());
    print_rigwise_problems(std::cout, *actors->if_array());
  }
  std::cout << std::flush;
  return base::Ok{};
}

CliResult run(const ApiClientConfig& config, const actors_command::List&) { return list(config); }

CliResult run(const ApiClientConfig& config, const actors_command::Get& c) {
  PLIMO_TRY_ASSIGN(data, cli_call_data(config, "GET", actor_path(c.id), {}, std::nullopt, kActorTimeout));
  if (config.json) return base::Ok{};
  print_value_tree(std::cout, data, 0);
  std::cout << std::flush;
  return base::Ok{};
}

CliResult run(const ApiClientConfig& config, const actors_command::Rm& c) {
  // Only success matters here, so the answer's data is dropped and the notice names the id that
  // was asked for.
  PLIMO_TRY(cli_call_data(config, "DELETE", actor_path(c.id), {}, std::nullopt, kActorTimeout));
  if (!config.json) std::cout << c.id << "번 액터를 지웠어요.\n" << std::flush;
  return base::Ok{};
}

// Builds the complete body before the PUT, so a refused option leaves the actor untouched. The
// lookup is handed over as a callable because most option sets never need the extra GET.
CliResult run(const ApiClientConfig& config, const ActorSet& s) {
  const std::string path = actor_path(s.id);
  auto lookup = [&]() -> DataResult {
    // Asks through api_client_request and not cli_call_data because outputs_value reads the outer
    // answer with its "ok" and "data" members. An answer whose "ok" is not true is therefore still
    // a value here, and the output list then starts empty, which lets the same path serve an actor
    // that does not exist yet.
    auto answer = api::api_client_request(config.target(), "GET", path, {}, std::nullopt, kActorTimeout);
    if (!answer) {
      // No answer at all: the instance is gone, whatever kind of failure it was.
      eprint_line(answer.error().message);
      // Status 2 sets a lost connection apart from a refused option, which ends with 1.
      return base::unexpected(CliFailure{2});
    }
    return std::move(*answer);
  };
  PLIMO_TRY_ASSIGN(body, actor_set_body(s, lookup));
  PLIMO_TRY_ASSIGN(data, cli_call_data(config, "PUT", path, {}, std::move(body), kActorTimeout));
  if (config.json) return base::Ok{};
  std::cout << s.id << "번 액터를 " << (is_true(member(data, "created")) ? "만들었어요" : "고쳤어요") << ".\n"
            << std::flush;
  // Warnings and issues do not change the result: the PUT has succeeded by now, so the command
  // still returns Ok after telling them.
  if (const json::Value* warnings = member(data, "warnings"); warnings != nullptr && warnings->is_array()) {
    for (const json::Value& w : *warnings->if_array()) eprint_line(w.is_string() ? *w.if_string() : std::string());
  }
  if (const json::Value* issues = member(data, "issues"); issues != nullptr && issues->is_array()) {
    for (const json::Value& issue : *issues->if_array()) {
      const json::Value* message = member(issue, "message");
      eprint_line("확인할 점: " + (message != nullptr && message->is_string() ? *message->if_string() : std::string()));
    }
  }
  return base::Ok{};
}

// An unsigned 32-bit decimal number: an optional '+', then digits only, no overflow.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  // Only one sign is taken off, so "+7" is 7, while "+" alone is refused as empty and "++7" fails
  // on its second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps n below 2^32 at the start of every round, so the
    // multiplication cannot overflow 64 bits however long the text is. 4294967295 passes and
    // 4294967296 is refused.
    if (n > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// --thumb-amp's number, read as the other amplification options read theirs: what they refuse is
// refused with the same command-line error, against the usage of `actors set`.
base::Result<float, cli::Error> read_thumb_amp(std::string_view text) {
  // The command tree is built once, on the first call, and being static it outlives the subcommand
  // pointers taken from it below.
  static const cli::Command root = [] {
    cli::Command c = cli_command();
    c.build("plimo");
    return c;
  }();
  const cli::Command* actors = root.find_subcommand("actors");
  const cli::Command* set = actors != nullptr ? actors->find_subcommand("set") : nullptr;
  // Should the lookup of the subcommand fail, the root command stands in, so there is still a
  // usage to report an error against. The F32 kind is what makes the std::get<float> below valid.
  auto v = cli::parse_value(cli::ValueKind::F32, text, "--thumb-amp <THUMB_AMP>", set != nullptr ? *set : root, true);
  if (!v) return base::unexpected(std::move(v).error());
  return std::get<float>(*v);
}

// "backend:id" or "backend:id:name"; empty or "none" is null.
std::optional<json::Value> parse_body_source(std::string_view text) {
  const std::string_view trimmed = base::unicode::trim(text);
  // The two empty results differ: a JSON null means the source is to be cleared, while nullopt
  // means the text is malformed and the caller must refuse it.
  if (trimmed.empty() || trimmed == "none") return json::Value();
  const std::size_t first = trimmed.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view backend = trimmed.substr(0, first);
  std::string_view rest = trimmed.substr(first + 1);
  const std::size_t second = rest.find(':');
  std::optional<std::string_view> name;
  // Only the first two colons split the text, so a name may contain more of them:
  // "chingmu:1:left:hand" gives backend "chingmu", id 1 and name "left:hand". Without a second
  // colon, name stays unset and no "name" key is sent.
  if (second != std::string_view::npos) {
    name = rest.substr(second + 1);
    rest = rest.substr(0, second);
  }
  const std::optional<std::uint32_t> id = read_u32(rest);
  if (!id) return std::nullopt;
  json::Object o;
  o.insert_or_assign("backend", json::Value(backend));
  o.insert_or_assign("id", *id);
  if (name) o.insert_or_assign("name", json::Value(*name));
  return json::Value(std::move(o));
}

// Prints the reason and hands back the failure to return, so a caller can refuse in a single
// expression.
CliFailure refused(std::string_view message, int status = 1) {
  eprint_line(message);
  return CliFailure{status};
}

// The output list to send: the actor's current list with the first output's port and host
// changed; a new output when it has none.
base::Result<json::Value, CliFailure> outputs_value(const ActorSet& s, const CurrentActorLookup& current_actor) {
  PLIMO_TRY_ASSIGN(answer, current_actor());
  json::Array outputs;
  const json::Value* ok = member(answer, "ok");
  const json::Value* data = member(answer, "data");
  if (is_true(ok) && data != nullptr) {
    // The whole list is copied, so outputs after the first are sent back just as they were read.
    if (const json::Value* list = member(*data, "outputs"); list != nullptr && list->is_array()) {
      outputs = *list->if_array();
    }
  }
  if (outputs.empty()) {
    // With no output to change, --host alone is not enough to make one. The check runs only after
    // the lookup, since an existing output makes --host alone valid.
    if (!s.port) return base::unexpected(refused("새 출력에는 --port가 필요해요."));
    json::Object fresh;
    fresh.insert_or_assign("port", *s.port);
    outputs.emplace_back(std::move(fresh));
  }
  // An entry that is no object is replaced by an empty one, because the next line dereferences
  // if_object() without a check. The reference taken there points into outputs, so the array must
  // not grow while it is in use.
  if (!outputs.front().is_object()) outputs.front() = json::Object();
  json::Object& first = *outputs.front().if_object();
  if (s.port) first.insert_or_assign("port", *s.port);
  if (s.host) {
    const std::string_view host = base::unicode::trim(*s.host);
    if (host.empty()) {
      // A blank --host removes the key instead of sending an empty string, leaving the output with
      // its port and other members.
      first.erase("host");
    } else {
      first.insert_or_assign("host", json::Value(host));
    }
  }
  return json::Value(std::move(outputs));
}

}  // namespace

// Has three outcomes: a JSON null for empty text or "none", a number for an id, and nullopt for
// anything else. The message is already printed in the last case, so callers return their failure
// without another one.
std::optional<json::Value> parse_optional_id(std::string_view label, std::string_view text) {
  const std::string_view trimmed = base::unicode::trim(text);
  if (trimmed.empty() || trimmed == "none") return json::Value();
  if (auto id = read_u32(trimmed)) return json::Value(*id);
  eprint_line("--" + std::string(label) + "는 숫자나 none이어야 해요.");
  return std::nullopt;
}

// Puts a key in the body only for an option that was given, so an absent key and a null value
// remain different requests. The options that are parsed here come before the outputs on purpose:
// a bad --face or --thumb-amp fails before the lookup sends its request.
base::Result<json::Value, CliFailure> actor_set_body(const ActorSet& s, const CurrentActorLookup& current_actor) {
  json::Object body;
  if (s.name) body.insert_or_assign("name", *s.name);
  if (s.enabled) body.insert_or_assign("enabled", *s.enabled);
  if (s.body) {
    auto source = parse_body_source(*s.body);
    if (!source) return base::unexpected(refused("--body는 chingmu:1 꼴이어야 해요."));
    body.insert_or_assign("body", std::move(*source));
  }
  if (s.face) {
    auto id = parse_optional_id("face", *s.face);
    if (!id) return base::unexpected(CliFailure{1});
    body.insert_or_assign("face", std::move(*id));
  }
  if (s.fingers) {
    auto id = parse_optional_id("fingers", *s.fingers);
    if (!id) return base::unexpected(CliFailure{1});
    body.insert_or_assign("fingers", std::move(*id));
  }
  if (s.model) body.insert_or_assign("finger_model", *s.model);
  // Widened to 64 bits; a value that is not finite is null.
  if (s.finger_amp) body.insert_or_assign("finger_amplify", json::Value(*s.finger_amp));
  // This option arrives as text, unlike the finger and face amplifications, because "none" or a
  // blank value has to be expressible; both become null.
  if (s.thumb_amp) {
    const std::string_view trimmed = base::unicode::trim(*s.thumb_amp);
    if (trimmed.empty() || trimmed == "none") {
      body.insert_or_assign("thumb_amplify", json::Value());
    } else {
      // Sent as null, a value that is not finite would clear the thumb's own amplification. A
      // number the option cannot take is a command-line error, as for the other amplifications.
      auto amp = read_thumb_amp(trimmed);
      if (!amp) {
        std::cerr << amp.error().text() << std::flush;
        // The exit status comes from the parser's own error, so a bad number here ends the program
        // as it would for an option parsed earlier.
        return base::unexpected(CliFailure{amp.error().exit_code()});
      }
      body.insert_or_assign("thumb_amplify", json::Value(*amp));
    }
  }
  if (s.face_amp) body.insert_or_assign("face_amplify", json::Value(*s.face_amp));
  // The only step that calls current_actor; either option alone is enough to need the existing
  // list.
  if (s.port || s.host) {
    PLIMO_TRY_ASSIGN(outputs, outputs_value(s, current_actor));
    body.insert_or_assign("outputs", std::move(outputs));
  }
  if (s.allow_conflict) body.insert_or_assign("allow_conflict", true);
  return json::Value(std::move(body));
}

CliResult cli_actors(const ApiClientConfig& config, const ActorsCommand& command) {
  // The call is resolved for each alternative of the variant, so a new subcommand without a
  // matching run overload does not compile.
  return std::visit([&](const auto& sub) { return run(config, sub); }, command);
}

CliResult cli_command(const ApiClientConfig& config, const remote_command::Actors& c) {
  // `plimo actors` alone lists them.
  if (!c.command) return list(config);
  return cli_actors(config, *c.command);
}

}  // namespace plimo::app
