#pragma once
// The page's commands: one fixed table of names with their arguments (read by key, in order,
// with exact texts for every refusal), the state each command needs and how it runs. Commands
// that answer at once run in order on one command thread (never the window's main thread, so a
// folder scan or a keyring prompt cannot freeze the window); tasks run on a bounded pool. Every
// invocation is answered exactly once, unless its name is no command at all.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plimo/app/api/server.hpp"
#include "plimo/app/commands/app_state.hpp"
#include "plimo/app/runtime/views/player_cmd.hpp"
#include "plimo/app/services/update/update.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/platform/window_shell.hpp"

namespace plimo::app::commands {

namespace json = base::json;

enum class ArgType : std::uint8_t {
  Text,
  Bool,
  U16,
  U32,
  U64,
  F32,
  F64,
  TextList,
  U32List,
  Scene,
  Settings,
  PlayerCmd,
  Object  // any JSON object, kept as it came
};

struct ArgSpec {
  std::string_view key;  // lower camel case, matched exactly
  ArgType type;
  bool optional = false;
};

// The registered state a command needs: `s` (AppState), `api` (the local API server), `u` (the
// updater).
enum class StateParam : std::uint8_t { S, Api, U };
std::string_view state_param_name(StateParam p);

enum class Runs : std::uint8_t { AtOnce, Task };

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;  // in reading order
  std::vector<StateParam> state;
  Runs runs = Runs::AtOnce;
};

// Every command, by name.
std::span<const CommandSpec> command_table();
// The command of exactly this name (case and every byte counted), or null.
const CommandSpec* find_command(std::string_view name);

// What came with a call: a JSON value, or raw bytes (which no command accepts).
struct Payload {
  bool bytes = false;
  json::Value value = json::Object{};
};

// One argument's value; none (monostate) for an optional argument that was missing or null.
// Unsigned integers are widened to 64 bits, 32-bit floats are held as what they read.
using ArgValue =
    std::variant<std::monostate, std::string, bool, std::uint64_t, float, double, std::vector<std::string>,
                 std::vector<std::uint32_t>, core::Scene, core::Settings, views::PlayerCmdDto, json::Value>;

// "invalid args `{key}` for command `{name}`: {reason}" for the first argument in reading order
// that cannot be read.
base::Result<std::vector<ArgValue>, std::string> read_args(const CommandSpec& spec, const Payload& payload);

// The texts of the shell's refusals.
std::string not_found_text(std::string_view name);
std::string state_error_text(std::string_view key, std::string_view name);

class EventSink;  // gui_host.hpp

// Where the registered state lives; a value is registered once and kept.
class Registry {
 public:
  explicit Registry(AppState& s) : s_(&s) {}
  AppState& s() const { return *s_; }
  void manage_api(std::shared_ptr<api::ApiServer> api);
  void manage_updater(std::shared_ptr<Updater> u);
  std::shared_ptr<api::ApiServer> api() const;
  std::shared_ptr<Updater> updater() const;
  // Where commands send the page's events; none in tests that go without.
  void set_events(std::shared_ptr<EventSink> events);
  std::shared_ptr<EventSink> events() const;
  // How a command ends the window the normal way (as its close button does).
  void set_quit(std::function<void()> quit);
  // False when nothing can end the window.
  bool quit() const;
  // The native file and folder dialogs: `done` gets the chosen path, or none when cancelled.
  // Without one (the browser bridge) a pick answers as cancelled.
  using PickDone = std::function<void(std::optional<std::string> path)>;
  using Picker = std::function<void(platform::PickRequest request, PickDone done)>;
  void set_picker(Picker picker);
  Picker picker() const;

 private:
  AppState* s_;
  mutable std::mutex mu_;
  std::shared_ptr<api::ApiServer> api_;
  std::shared_ptr<Updater> u_;
  std::shared_ptr<EventSink> events_;
  std::function<void()> quit_;
  Picker picker_;
};

// One call: ok with a compact JSON text, or not ok with the error text.
using Reply = std::function<void(bool ok, std::string text)>;

struct Invocation {
  std::string name;
  Payload args;
  Reply reply;
  // Where a byte answer goes; none where the transport has no way for bytes (refused then).
  std::function<void(std::string bytes)> reply_bytes = nullptr;
};

// What a command's body sees.
struct Call {
  const CommandSpec& spec;
  Registry& registry;
  std::vector<ArgValue> args;

  const std::string& text(std::size_t i) const { return std::get<std::string>(args.at(i)); }
  // A Text argument; none for an optional one that was not given.
  std::optional<std::string> optional_text(std::size_t i) const {
    if (const auto* v = std::get_if<std::string>(&args.at(i))) return *v;
    return std::nullopt;
  }
  std::uint32_t u32(std::size_t i) const { return static_cast<std::uint32_t>(std::get<std::uint64_t>(args.at(i))); }
  // An Object argument taken out of the call; none for an optional one that was not given.
  std::optional<json::Value> object(std::size_t i) {
    if (json::Value* v = std::get_if<json::Value>(&args.at(i))) return std::move(*v);
    return std::nullopt;
  }
};

// A command's own answer: the JSON value, or its (Korean) error text.
using CommandResult = base::Result<json::Value, std::string>;

// The command thread and the task pool. Work handed in after stop() is dropped.
class CommandRunner {
 public:
  explicit CommandRunner(std::size_t task_workers = 4);
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  void at_once(std::function<void()> work);
  void task(std::function<void()> work);
  // Takes no more work, drops what waits and joins the threads once the running work ends.
  void stop();

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> work;
    bool stop = false;
  };
  static void serve(Queue& q);
  void push(Queue& q, std::function<void()> work);

  Queue serial_;
  Queue pool_;
  std::vector<base::NamedThread> threads_;
};

class Dispatcher {
 public:
  Dispatcher(Registry& registry, CommandRunner& runner) : registry_(registry), runner_(runner) {}
  // False when no command has the name: the invocation is dropped unanswered and the caller
  // answers with not_found_text. Otherwise the command answers once, later.
  bool dispatch(Invocation invocation);
  // Reads the state and the arguments, runs the command and answers, on the calling thread.
  void run(const CommandSpec& spec, Invocation invocation);

 private:
  void pick(const CommandSpec& spec, std::vector<ArgValue> args, Reply reply);

  Registry& registry_;
  CommandRunner& runner_;
};

}  // namespace plimo::app::commands
