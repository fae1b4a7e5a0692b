#pragma once
// A small table-driven command-line parser: a tree of commands with options, positional
// arguments and subcommands, typed values, global options, help and version output and usage
// errors in the familiar "error: ... / Usage: ... / For more information, try '--help'." form.
//
// Parsing never exits and never throws for any argument vector: help, version and every usage
// error come back as an `Error` value that says what to print, where, and with which exit status.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::app::cli {

// What an argument's text is read as.
enum class ValueKind : std::uint8_t {
  Text,  // any UTF-8 text, the empty text included
  Path,  // any non-empty UTF-8 text
  U8,    // decimal, read as a signed 64-bit number, then range-checked
  U16,
  U32,
  U64,  // decimal digits with an optional leading '+'
  F32,  // decimal floating point, inf, infinity, nan
  F64,
  SocketAddr,  // a.b.c.d:port or [v6%zone]:port
  Switch,      // on/off words: 1 on yes true / 0 off no false, ASCII case-insensitive
  Bool,        // a flag's own value
};

using Value = std::variant<std::string, std::filesystem::path, std::uint8_t, std::uint16_t, std::uint32_t,
                           std::uint64_t, float, double, platform::SocketAddr, bool>;

enum class ArgAction : std::uint8_t {
  Set,      // one value, the option may be given once
  Append,   // one value per occurrence, given any number of times
  SetTrue,  // a flag: no value, true when given
  Help,     // prints help
  Version,  // prints the version
};

inline constexpr std::size_t kNoDisplayOrder = 999;

class Arg {
 public:
  // An argument with neither a long nor a short name is positional.
  static Arg positional(std::string id, ValueKind kind);
  static Arg option(std::string id, std::string long_name, ValueKind kind);
  static Arg flag(std::string id, std::string long_name);

  Arg& short_name(char c);
  Arg& value_name(std::string name);
  Arg& help(std::string text);
  Arg& long_help(std::string text);
  // Stored as text and read through the argument's value type like typed input.
  Arg& default_value(std::string text);
  Arg& required(bool on = true);
  // Accepted after any subcommand below the command that defines it; listed in their help too.
  Arg& global(bool on = true);
  Arg& hide(bool on = true);
  // A float value that is not finite is refused: JSON has no such number to send it as.
  Arg& finite(bool on = true);
  Arg& help_heading(std::string heading);
  // Action append; each value is split at `delimiter` (none when 0).
  Arg& append(char delimiter = 0);
  Arg& action(ArgAction a);

  const std::string& id() const { return id_; }
  char get_short() const { return short_; }
  const std::string& get_long() const { return long_; }
  const std::string& get_value_name() const { return value_name_; }
  ValueKind kind() const { return kind_; }
  ArgAction get_action() const { return action_; }
  const std::string& get_help() const { return help_; }
  const std::string& get_long_help() const { return long_help_; }
  const std::optional<std::string>& get_default() const { return default_; }
  bool is_required() const { return required_; }
  bool is_global() const { return global_; }
  bool is_hidden() const { return hidden_; }
  bool is_finite() const { return finite_; }
  const std::string& get_heading() const { return heading_; }
  char get_delimiter() const { return delimiter_; }
  bool is_positional() const { return long_.empty() && short_ == 0; }
  bool takes_value() const { return action_ == ArgAction::Set || action_ == ArgAction::Append; }
  std::size_t index() const { return index_; }
  std::size_t display_order() const { return display_order_; }

 private:
  friend class Command;
  friend class Parser;
  explicit Arg(std::string id) : id_(std::move(id)) {}

  std::string id_;
  char short_ = 0;
  std::string long_;
  std::string value_name_;
  ValueKind kind_ = ValueKind::Text;
  ArgAction action_ = ArgAction::Set;
  std::string help_;
  std::string long_help_;
  std::optional<std::string> default_;
  bool required_ = false;
  bool global_ = false;
  bool hidden_ = false;
  bool finite_ = false;
  bool many_positional_ = false;  // the help subcommand's list of names
  std::string heading_;
  char delimiter_ = 0;
  std::size_t index_ = 0;  // 1-based place of a positional argument
  std::size_t display_order_ = kNoDisplayOrder;
  // Depth of the command that defines it; copies of a global option below keep it.
  std::size_t owner_depth_ = static_cast<std::size_t>(-1);
};

// Ties a type's arguments together. Never required and always allowing several members, so it
// changes nothing that is accepted or shown; kept so the definition mirrors the typed values.
struct ArgGroup {
  std::string id;
  std::vector<std::string> members;
};

class Command {
 public:
  explicit Command(std::string name);

  Command& about(std::string text);
  Command& long_about(std::string text);
  Command& version(std::string text);
  // Options (not positionals) and subcommands take the command's next display position.
  Command& arg(Arg a);
  Command& group(ArgGroup g);
  Command& subcommand(Command c);
  Command& hide(bool on = true);
  Command& subcommand_required(bool on = true);
  // Given no argument at all (and no subcommand), the command answers with its help as an error.
  Command& arg_required_else_help(bool on = true);

  const std::string& name() const { return name_; }
  const std::string& get_about() const { return about_; }
  const std::string& get_version() const { return version_; }
  bool is_hidden() const { return hidden_; }
  bool is_subcommand_required() const { return subcommand_required_; }
  bool is_arg_required_else_help() const { return arg_required_else_help_; }
  const std::vector<Arg>& args() const { return args_; }
  const std::vector<ArgGroup>& groups() const { return groups_; }
  const std::vector<Command>& subcommands() const { return subcommands_; }
  const Command* find_subcommand(std::string_view name) const;
  const Arg* find_arg(std::string_view id) const;
  std::size_t display_order() const { return display_order_; }

  // Completes the tree for matching and output: adds the help (and at the root the version)
  // option, the `help` subcommand where there are subcommands, copies global options down and
  // names every command for usage lines. `bin_name` is the name the root's usage shows.
  void build(std::string_view bin_name);
  bool is_built() const { return built_; }
  // "plimo vr scale" once built.
  const std::string& usage_name() const { return usage_name_; }

  // Help text as printed (ends with a line end). `use_long` is the --help form, which differs
  // only where long texts exist. Needs a built command.
  std::string render_help(bool use_long = false) const;
  // "plimo [OPTIONS] [COMMAND]", without the "Usage: " title.
  std::string render_usage() const;
  // "plimo 1.2.6\n"
  std::string render_version() const;

 private:
  friend class Parser;
  void build_at(std::size_t depth, const std::string& usage_name);
  void write_usage(std::string& out, const std::vector<std::string>& used) const;

  std::string name_;
  std::string about_;
  std::string long_about_;
  std::string version_;
  std::vector<Arg> args_;
  std::vector<ArgGroup> groups_;
  std::vector<Command> subcommands_;
  bool hidden_ = false;
  bool subcommand_required_ = false;
  bool arg_required_else_help_ = false;
  bool is_help_command_ = false;
  bool built_ = false;
  std::size_t next_display_order_ = 0;
  std::size_t display_order_ = kNoDisplayOrder;
  std::string usage_name_;
};

enum class ErrorKind : std::uint8_t {
  InvalidValue,  // a value is required but none was supplied
  UnknownArgument,
  InvalidSubcommand,
  ValueValidation,
  TooManyValues,
  ArgumentConflict,  // given more than once
  MissingRequiredArgument,
  MissingSubcommand,
  InvalidUtf8,
  DisplayHelp,
  DisplayHelpOnMissingArgumentOrSubcommand,
  DisplayVersion,
};

// The outcome of a parse that does not give matches: help, version or a usage error, fully
// rendered. Readers of the matches return errors built with `raw`, to which `format` adds the
// usage of a command description.
class Error {
 public:
  static Error raw(ErrorKind kind, std::string message);
  static Error rendered(ErrorKind kind, std::string text);

  ErrorKind kind() const { return kind_; }
  // The bare message of a raw error ("a subcommand is required but one was not provided").
  const std::string& message() const { return message_; }
  // What is printed, ending with a line end.
  const std::string& text() const { return text_; }
  // Help and version go to standard output with status 0; everything else to standard error
  // with status 2.
  bool use_stderr() const;
  int exit_code() const;
  // Adds the usage of `cmd` (built here if it is not) to a raw error.
  Error& format(Command& cmd);

 private:
  ErrorKind kind_ = ErrorKind::InvalidValue;
  std::string message_;
  std::string text_;
};

enum class ValueSource : std::uint8_t { Default, CommandLine };

struct MatchedArg {
  std::vector<Value> values;
  ValueSource source = ValueSource::Default;
};

[[noreturn]] void type_mismatch(std::string_view id, const char* wanted, const char* stored);

// The parser's matches of one command: values by argument id and at most one subcommand with
// its own matches. Values are taken out with exactly the type their value kind produces.
class ArgMatches {
 public:
  ArgMatches() = default;
  ArgMatches(ArgMatches&&) noexcept = default;
  ArgMatches& operator=(ArgMatches&&) noexcept = default;

  bool contains(std::string_view id) const { return find(id) != nullptr; }
  // How the value of `id` came in; absent when it has none.
  std::optional<ValueSource> source(std::string_view id) const;

  // Takes the first value of `id` out; absent when there is none. A stored value of another
  // type is a fault of the definition and stops the program.
  template <class T>
  std::optional<T> remove_one(std::string_view id) {
    MatchedArg* m = find_mut(id);
    if (m == nullptr || m->values.empty()) return std::nullopt;
    Value v = std::move(m->values.front());
    erase(id);
    T* typed = std::get_if<T>(&v);
    if (typed == nullptr) type_mismatch(id, typeid(T).name(), stored_type_name(v));
    return std::move(*typed);
  }

  // Takes all values of `id` out, in the order given.
  template <class T>
  std::optional<std::vector<T>> remove_many(std::string_view id) {
    MatchedArg* m = find_mut(id);
    if (m == nullptr) return std::nullopt;
    std::vector<Value> values = std::move(m->values);
    erase(id);
    std::vector<T> out;
    out.reserve(values.size());
    for (auto& v : values) {
      T* typed = std::get_if<T>(&v);
      if (typed == nullptr) type_mismatch(id, typeid(T).name(), stored_type_name(v));
      out.push_back(std::move(*typed));
    }
    return out;
  }

  // The subcommand's name, or null when none was given.
  const std::string* subcommand_name() const { return sub_ ? &sub_->first : nullptr; }
  ArgMatches* subcommand_matches() { return sub_ ? sub_->second.get() : nullptr; }
  // Takes the subcommand and its matches out.
  std::optional<std::pair<std::string, ArgMatches>> remove_subcommand();

  // Ids in the order they were first matched (defaults last).
  std::vector<std::string> ids() const;

 private:
  friend class Parser;
  const MatchedArg* find(std::string_view id) const;
  MatchedArg* find_mut(std::string_view id);
  void erase(std::string_view id);
  static const char* stored_type_name(const Value& v);

  std::vector<std::pair<std::string, MatchedArg>> args_;
  std::unique_ptr<std::pair<std::string, std::unique_ptr<ArgMatches>>> sub_;
};

// The three reader failures, as raw errors (`Error::format` adds the usage).
Error missing_required_argument(std::string_view id);
Error missing_subcommand_error();
Error unrecognized_subcommand_error(std::string_view name);

// Takes a value that the definition guarantees; its absence is a reader failure.
template <class T>
base::Result<T, Error> take_required(ArgMatches& m, std::string_view id) {
  std::optional<T> v = m.remove_one<T>(id);
  if (!v) return base::unexpected(missing_required_argument(id));
  return std::move(*v);
}

// Builds `cmd` (with the file name of args[0] as the usage name) and matches args[1..] against
// it. args may be empty.
base::Result<ArgMatches, Error> parse(Command& cmd, std::span<const std::string> args);

// Reads one value as `kind` would: for tests and for the definition's own defaults.
// `arg_display` names the argument in the error ("--fps <FPS>"); `cmd` supplies the usage of an
// invalid-UTF-8 error. With `finite`, a float that is not finite (nan, inf) is refused.
base::Result<Value, Error> parse_value(ValueKind kind, std::string_view text, std::string_view arg_display,
                                       const Command& cmd, bool finite = false);

// Text helpers shared with the definition and tests.
double jaro_similarity(std::string_view a, std::string_view b);

}  // namespace plimo::app::cli
