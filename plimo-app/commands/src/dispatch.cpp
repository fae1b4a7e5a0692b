// Reading a command's state and arguments, running it and answering it.
#include "plimo/app/commands/dispatch.hpp"

#include <exception>
#include <limits>
#include <utility>

#include "plimo/app/api/error.hpp"
#include "plimo/app/commands/connect_commands.hpp"
#include "plimo/app/commands/edit_commands.hpp"
#include "plimo/app/commands/face_commands.hpp"
#include "plimo/app/commands/gui_host.hpp"
#include "plimo/app/commands/rigwise_commands.hpp"
#include "plimo/app/commands/scene_commands.hpp"
#include "plimo/app/commands/take_commands.hpp"
#include "plimo/app/commands/tool_commands.hpp"
#include "plimo/base/json_record.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/core/config/records/scene.hpp"
#include "plimo/core/config/records/settings.hpp"
#include "plimo/core/config/scene.hpp"

namespace plimo::app::commands {
namespace {

// Takes a command by name from a page, runs it on a worker thread and answers it once.
// Dispatcher::dispatch finds the spec and queues the work on CommandRunner, which has one serial
// queue and one queue shared by several threads. Dispatcher::run then checks the needed state,
// reads the arguments by the spec, and hands a Call to run_body, which tries the command groups in
// turn. The mesh bytes and the file dialogs take their own paths, since their answers don't come
// from a JSON result. Registry holds what the commands share and gives out copies under its mutex,
// so that no caller works while holding it.
constexpr std::string_view kLogTarget = "plimo::commands";
constexpr std::string_view kNoBytesWay = "이 연결로는 메시를 받을 수 없어요.";

// The expected half of a type error. The return after the switch serves a value outside the listed
// types.
std::string_view expected_name(ArgType t) {
  switch (t) {
    case ArgType::Text:
      return "a string";
    case ArgType::Bool:
      return "a boolean";
    case ArgType::U16:
      return "u16";
    case ArgType::U32:
      return "u32";
    case ArgType::U64:
      return "u64";
    case ArgType::F32:
      return "f32";
    case ArgType::F64:
      return "f64";
    case ArgType::TextList:
    case ArgType::U32List:
      return "a sequence";
    case ArgType::Scene:
      return "struct Scene";
    case ArgType::Settings:
      return "struct Settings";
    case ArgType::PlayerCmd:
      return "internally tagged enum PlayerCmdDto";
    case ArgType::Object:
      return "a map";
  }
  return "a value";
}

// Reads a whole number from 0 to max. For u16, 65535 passes and 65536 is an invalid value; -1 is
// held as a signed number and refused as an invalid value too; a text or a fraction is an invalid
// type.
base::Result<std::uint64_t, std::string> read_unsigned(const json::Value& v, std::uint64_t max,
                                                       std::string_view expected) {
  if (const std::uint64_t* u = v.if_uint()) {
    if (*u > max) return base::unexpected(json::invalid_value(json::describe_uint(*u), expected));
    return *u;
  }
  if (const std::int64_t* i = v.if_int()) {
    return base::unexpected(json::invalid_value(json::describe_int(*i), expected));
  }
  return base::unexpected(json::invalid_type(json::describe(v), expected));
}

// What the reader found wrong, in the words the local API uses for it, named from the argument's
// key down (a number by its nearest key, the argument's own when it is the argument itself).
std::string read_problem(json::ReadError error, std::string_view key) {
  if (error.number && !error.number->key) error.number->key = std::string(key);
  error.under(key);
  return api::api_read_problem(error);
}

// Turns one JSON value into the argument type the spec names. A case that breaks out has met the
// wrong kind of value and ends in the shared type error at the bottom; the others return their own
// value or error.
base::Result<ArgValue, std::string> read_value(ArgType type, std::string_view key, const json::Value& v) {
  switch (type) {
    case ArgType::Text:
      if (const std::string* s = v.if_string()) return ArgValue(*s);
      break;
    case ArgType::Bool:
      if (const bool* b = v.if_bool()) return ArgValue(*b);
      break;
    case ArgType::U16:
    case ArgType::U32:
    case ArgType::U64: {
      // All three widths are stored as 64 bits, so a command narrows the value itself. This limit
      // is what makes that cast lossless.
      const std::uint64_t max = type == ArgType::U16   ? std::numeric_limits<std::uint16_t>::max()
                                : type == ArgType::U32 ? std::numeric_limits<std::uint32_t>::max()
                                                       : std::numeric_limits<std::uint64_t>::max();
      auto n = read_unsigned(v, max, expected_name(type));
      if (!n) return base::unexpected(std::move(n.error()));
      return ArgValue(*n);
    }
    case ArgType::F32: {
      auto f = json::from_value_ref(v, json::F32Codec{});
      if (!f) return base::unexpected(read_problem(std::move(f.error()), key));
      return ArgValue(*f);
    }
    case ArgType::F64: {
      auto f = json::from_value_ref(v, json::F64Codec{});
      if (!f) return base::unexpected(read_problem(std::move(f.error()), key));
      return ArgValue(*f);
    }
    case ArgType::TextList: {
      const json::Array* a = v.if_array();
      if (a == nullptr) break;
      // One wrong element refuses the whole list, so a command can't act on part of it. An empty
      // array is accepted as an empty list.
      std::vector<std::string> out;
      out.reserve(a->size());
      for (const json::Value& e : *a) {
        const std::string* s = e.if_string();
        if (s == nullptr) return base::unexpected(json::invalid_type(json::describe(e), "a string"));
        out.push_back(*s);
      }
      return ArgValue(std::move(out));
    }
    case ArgType::U32List: {
      const json::Array* a = v.if_array();
      if (a == nullptr) break;
      std::vector<std::uint32_t> out;
      out.reserve(a->size());
      for (const json::Value& e : *a) {
        auto n = read_unsigned(e, std::numeric_limits<std::uint32_t>::max(), "u32");
        if (!n) return base::unexpected(std::move(n.error()));
        out.push_back(static_cast<std::uint32_t>(*n));
      }
      return ArgValue(std::move(out));
    }
    case ArgType::Scene: {
      // Kept as written: the name it falls back to is the open scene's, known to the command.
      auto scene = core::scene_from_write(v, "");
      if (!scene) return base::unexpected(read_problem(std::move(scene.error()), key));
      return ArgValue(v);
    }
    case ArgType::Settings: {
      auto settings = json::from_value_ref(v, core::records::kSettings, json::write_options());
      if (!settings) return base::unexpected(read_problem(std::move(settings.error()), key));
      return ArgValue(std::move(*settings));
    }
    case ArgType::PlayerCmd: {
      // This reader gives its error as plain text, so it passes unchanged here and is worded by
      // read_args.
      auto cmd = views::player_cmd_dto_from_value_ref(v);
      if (!cmd) return base::unexpected(std::move(cmd.error()));
      return ArgValue(std::move(*cmd));
    }
    case ArgType::Object:
      if (v.is_object()) return ArgValue(v);
      break;
  }
  return base::unexpected(json::invalid_type(json::describe(v), expected_name(type)));
}

// What a page's command changed that other pages show (every window and browser tab follows
// it as it follows the local API's changes), or none.
std::optional<api::RemoteChange> change_of(std::string_view command) {
  using enum api::RemoteChange;
  // Asked only after a command has succeeded. A new command that alters something other pages show
  // needs a line here, or those pages keep showing the old state.
  if (command == "scene_create" || command == "scene_rename" || command == "scene_duplicate" ||
      command == "scene_delete" || command == "import_legacy") {
    return Scenes;
  }
  if (command == "scene_open" || command == "scene_switch") return Opened;
  if (command == "scene_close") return Closed;
  if (command == "scene_set" || command == "actor_add" || command == "actor_update" || command == "actor_remove" ||
      command == "settings_update" || command == "settings_set" || command == "take_actors_set") {
    return Workspace;
  }
  return std::nullopt;
}

std::string args_error(const CommandSpec& spec, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(spec.name) + "`: " + std::string(reason);
}

// Commands this build answers. The rest of the table reads its arguments and then answers
// that it is not available yet.
CommandResult run_body(Call& c) {
  // The scene commands are matched here, the rest by the groups below. Each group gives none for a
  // name it doesn't know, so the order matters only if two groups claim one name.
  const std::string_view n = c.spec.name;
  AppState& s = c.registry.s();
  if (n == "scenes_list") return scenes_list(s);
  if (n == "scene_last") return scene_last(s);
  if (n == "scene_named") return scene_named(s, c.text(0));
  if (n == "scene_create") return scene_create(s, c.text(0));
  if (n == "scene_open") return scene_open(s, c.text(0));
  if (n == "scene_switch") return scene_switch(s, c.text(0));
  if (n == "scene_set") return scene_set(s, std::get<json::Value>(c.args.at(0)));
  if (n == "scene_rename") return scene_rename(s, c.text(0), c.text(1));
  if (n == "scene_duplicate") return scene_duplicate(s, c.text(0));
  if (n == "scene_delete") return scene_delete(s, c.text(0));
  if (n == "scene_close") return scene_close(s);
  if (n == "workspace_get") return workspace_get(s);
  // This tests the optional, not the result inside it: a group that recognised the command but
  // failed also ends the search, and its error is the answer.
  if (auto edit = edit_command(c)) return std::move(*edit);
  if (auto connect = connect_command(c)) return std::move(*connect);
  if (auto take = take_command(c)) return std::move(*take);
  if (auto tool = tool_command(c)) return std::move(*tool);
  if (auto face = face_command(c)) return std::move(*face);
  if (auto rigwise = rigwise_command(c)) return std::move(*rigwise);
  return base::unexpected("'" + std::string(n) + "' 명령은 이 버전에서 아직 쓸 수 없어요.");
}

}  // namespace

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string state_error_text(std::string_view key, std::string_view name) {
  return "state not managed for field `" + std::string(key) + "` on command `" + std::string(name) +
         "`. You must call `.manage()` before using this command";
}

// Gives exactly one value per argument of the spec, in the spec's order, which is what lets
// commands read them by index. The first bad argument ends the reading with its error.
base::Result<std::vector<ArgValue>, std::string> read_args(const CommandSpec& spec, const Payload& payload) {
  std::vector<ArgValue> out;
  out.reserve(spec.args.size());
  // A bytes payload, or a value that is not an object, leaves this null. Each key then counts as
  // missing: optional arguments still pass, and a required one is refused below.
  const json::Object* object = payload.bytes ? nullptr : payload.value.if_object();
  for (const ArgSpec& a : spec.args) {
    const json::Value* v = object != nullptr ? object->find(a.key) : nullptr;
    // Missing and null mean the same for an optional argument. A placeholder is still pushed, so
    // later arguments keep their index. A required argument given as null goes on to read_value
    // instead.
    if (a.optional && (v == nullptr || v->is_null())) {
      out.emplace_back(std::monostate{});
      continue;
    }
    if (v == nullptr) {
      if (payload.bytes) {
        return base::unexpected(args_error(spec, a.key,
                                           "command " + std::string(spec.name) + " expected a value for key " +
                                               std::string(a.key) + " but the IPC call used a bytes payload"));
      }
      return base::unexpected(
          args_error(spec, a.key, "command " + std::string(spec.name) + " missing required key " + std::string(a.key)));
    }
    auto value = read_value(a.type, a.key, *v);
    // The readers of plain arguments say it in the reader's words: said as the API says it.
    if (!value) return base::unexpected(args_error(spec, a.key, read_problem(json::ReadError{value.error()}, a.key)));
    out.push_back(std::move(*value));
  }
  return out;
}

// The first server stays; a later call is ignored, so a command that passed the state check can't
// find the API swapped or gone. manage_updater does the same.
void Registry::manage_api(std::shared_ptr<api::ApiServer> api) {
  std::lock_guard lock(mu_);
  if (!api_) api_ = std::move(api);
}

void Registry::manage_updater(std::shared_ptr<Updater> u) {
  std::lock_guard lock(mu_);
  if (!u_) u_ = std::move(u);
}

// Returns a shared copy, so the server outlives the lock and the caller can use it without
// blocking the registry.
std::shared_ptr<api::ApiServer> Registry::api() const {
  std::lock_guard lock(mu_);
  return api_;
}

std::shared_ptr<Updater> Registry::updater() const {
  std::lock_guard lock(mu_);
  return u_;
}

// Unlike the managed states, the sink can be replaced at any time, also by null, so users must
// test what events() gives them.
void Registry::set_events(std::shared_ptr<EventSink> events) {
  std::lock_guard lock(mu_);
  events_ = std::move(events);
}

std::shared_ptr<EventSink> Registry::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void Registry::set_quit(std::function<void()> quit) {
  std::lock_guard lock(mu_);
  quit_ = std::move(quit);
}

// True means that the quit function was called, not that the window has closed. The function is
// copied out and called without the lock, so it may use the registry itself without a deadlock on
// mu_.
bool Registry::quit() const {
  std::function<void()> quit;
  {
    std::lock_guard lock(mu_);
    quit = quit_;
  }
  if (!quit) return false;
  quit();
  return true;
}

void Registry::set_picker(Picker picker) {
  std::lock_guard lock(mu_);
  picker_ = std::move(picker);
}

Registry::Picker Registry::picker() const {
  std::lock_guard lock(mu_);
  return picker_;
}

// Starts one thread for the serial queue, so that its work runs one at a time in the order it
// came, and task_workers threads for the pool, whose work may overlap. With task_workers at 0,
// work given to task() would wait until stop() drops it.
CommandRunner::CommandRunner(std::size_t task_workers) {
  auto add = [this](std::string name, Queue& q) {
    auto t = base::NamedThread::spawn(std::move(name), [&q] { serve(q); });
    if (t) {
      threads_.push_back(std::move(*t));
    } else {
      base::log_error(kLogTarget, "command thread not started: " + t.error());
    }
  };
  add("plimo-ui-cmd", serial_);
  for (std::size_t i = 0; i < task_workers; ++i) add("plimo-ui-task", pool_);
}

// The threads hold references to the queues, so they must be joined before the members go away.
CommandRunner::~CommandRunner() { stop(); }

void CommandRunner::serve(Queue& q) {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(q.mu);
      // The condition is checked under the lock before and after each wait, so work pushed before
      // the thread sleeps isn't missed and a spurious wake-up does nothing.
      q.cv.wait(lock, [&] { return q.stop || !q.work.empty(); });
      // Stop comes before work: anything still queued is left unrun.
      if (q.stop) return;
      work = std::move(q.work.front());
      q.work.pop_front();
    }
    // Runs without the lock, so others can push meanwhile. An exception leaving a thread's
    // function would end the whole program, so it is caught and logged, and the thread takes the
    // next work.
    try {
      work();
    } catch (const std::exception& e) {
      base::log_error(kLogTarget, "command failed", {{"error", e.what()}});
    } catch (...) {
      base::log_error(kLogTarget, "command failed");
    }
  }
}

void CommandRunner::push(Queue& q, std::function<void()> work) {
  {
    std::lock_guard lock(q.mu);
    // After stop() new work is dropped silently, and the reply it carries is not called.
    if (q.stop) return;
    q.work.push_back(std::move(work));
  }
  q.cv.notify_one();
}

void CommandRunner::at_once(std::function<void()> work) { push(serial_, std::move(work)); }
void CommandRunner::task(std::function<void()> work) { push(pool_, std::move(work)); }

// Ends both queues, waits for work already running and drops the rest. A second call finds no
// threads and does nothing. It must not be called from a command, since a worker would then wait
// for itself.
void CommandRunner::stop() {
  // Queued work is moved here so that it is destroyed after the locks are released and the threads
  // joined; destroying what it captured then can't run under a queue's mutex.
  std::deque<std::function<void()>> dropped;
  for (Queue* q : {&serial_, &pool_}) {
    {
      std::lock_guard lock(q->mu);
      q->stop = true;
      for (auto& w : q->work) dropped.push_back(std::move(w));
      q->work.clear();
    }
    // Several workers may be asleep on the pool, and each has to wake to see the stop.
    q->cv.notify_all();
  }
  for (base::NamedThread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

// False means an unknown name: nothing is queued and the reply is not called, so telling the page
// is left to the caller. True means only that the command was passed to the runner.
bool Dispatcher::dispatch(Invocation invocation) {
  const CommandSpec* spec = find_command(invocation.name);
  if (spec == nullptr) return false;
  // std::function needs a copyable callable, so the invocation sits behind a shared_ptr. The work
  // moves it out and can therefore run only once. It also keeps this, so the dispatcher must
  // outlive the running work.
  auto work = [this, spec, inv = std::make_shared<Invocation>(std::move(invocation))]() mutable {
    run(*spec, std::move(*inv));
  };
  if (spec->runs == Runs::Task) {
    runner_.task(std::move(work));
  } else {
    runner_.at_once(std::move(work));
  }
  return true;
}

void Dispatcher::run(const CommandSpec& spec, Invocation invocation) {
  Reply reply = std::move(invocation.reply);
  // State comes before arguments, so a command lacking both reports the state. The command bodies
  // rely on this check when they dereference the API or the updater.
  for (StateParam p : spec.state) {
    const bool present = p == StateParam::S     ? true
                         : p == StateParam::Api ? registry_.api() != nullptr
                                                : registry_.updater() != nullptr;
    if (!present) {
      reply(false, state_error_text(state_param_name(p), spec.name));
      return;
    }
  }
  auto args = read_args(spec, invocation.args);
  if (!args) {
    reply(false, std::move(args.error()));
    return;
  }
  // Answered apart from run_body because the mesh is raw bytes. A failure still goes through the
  // text reply, while success uses reply_bytes, which a connection may not have.
  if (spec.name == "rigwise_display_mesh") {
    // Starts as an empty error only because a result must hold something; the call or the catch
    // below replaces it.
    base::Result<std::shared_ptr<const std::vector<std::uint8_t>>, std::string> mesh = base::unexpected(std::string());
    try {
      mesh = rigwise_display_mesh(registry_.s(), static_cast<std::uint32_t>(std::get<std::uint64_t>(args->at(0))));
    } catch (const std::exception& e) {
      mesh = base::unexpected(std::string(e.what()));
    }
    if (!mesh) {
      reply(false, std::move(mesh.error()));
    } else if (!invocation.reply_bytes) {
      reply(false, std::string(kNoBytesWay));
    } else {
      const std::vector<std::uint8_t>& bytes = **mesh;
      invocation.reply_bytes(std::string(bytes.begin(), bytes.end()));
    }
    return;
  }
  // The reply goes along with the arguments, because the dialog answers it later, after this work
  // has ended.
  if (spec.name == "pick_file" || spec.name == "pick_folder") {
    pick(spec, std::move(*args), std::move(reply));
    return;
  }
  Call call{spec, registry_, std::move(*args)};
  CommandResult result = base::unexpected(std::string());
  try {
    result = run_body(call);
  } catch (const std::exception& e) {
    base::log_error(kLogTarget, "command failed", {{"command", std::string(spec.name)}, {"error", e.what()}});
    result = base::unexpected(std::string(e.what()));
  }
  if (result) {
    // Sent only on success and before the reply, so other pages aren't told of a change that was
    // refused.
    if (auto change = change_of(spec.name)) {
      if (std::shared_ptr<EventSink> events = registry_.events()) send_remote(*events, *change);
    }
    reply(true, json::to_compact(*result));
  } else {
    reply(false, std::move(result.error()));
  }
}

// The dialog answers from the window's loop; no task waits for it.
void Dispatcher::pick(const CommandSpec& spec, std::vector<ArgValue> args, Reply reply) {
  // With no picker set the answer is a successful null, the same as when the user picks nothing,
  // so a page needs no separate case.
  Registry::Picker picker = registry_.picker();
  if (!picker) {
    reply(true, "null");
    return;
  }
  platform::PickRequest request;
  request.folder = spec.name == "pick_folder";
  // Where the title stands: pick_file has filter name, extensions and title at 0, 1 and 2, while
  // pick_folder has only its title, at 0.
  std::size_t at = 0;
  if (!request.folder) {
    request.filter_name = std::get<std::string>(std::move(args.at(0)));
    request.extensions = std::get<std::vector<std::string>>(std::move(args.at(1)));
    at = 2;
  }
  // The dialog's title says what is picked: the page's words, else the filter's name.
  if (std::string* title = std::get_if<std::string>(&args.at(at))) request.title = std::move(*title);
  // A blank title counts as none. For a file, the filter name "BVH" gives "BVH 파일 고르기" and a blank
  // one "파일 고르기"; a folder has its own fixed title.
  if (base::unicode::trim(request.title).empty()) {
    const std::string_view what = base::unicode::trim(request.filter_name);
    request.title = request.folder ? "폴더 고르기" : what.empty() ? "파일 고르기" : std::string(what) + " 파일 고르기";
  }
  // The callback owns the reply and refers to nothing local, so it may run after this method
  // returns. The path is written as a JSON string, which escapes the backslashes of a Windows
  // path.
  picker(std::move(request), [reply = std::move(reply)](std::optional<std::string> path) {
    reply(true, path ? json::to_compact(json::Value(std::move(*path))) : std::string("null"));
  });
}

}  // namespace plimo::app::commands
