#pragma once
// Values that read well but cannot work: a recording rate the recorder refuses, a port of 0, an
// address that is no address, two receivers on one port, an actor name too long to name a take
// file. Refused where a value is set (the local API, the window's commands, the command line
// through the API, imports); a file that already holds one still loads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"

namespace plimo::core {

// The rates a take can be recorded at, both included.
inline constexpr float kRecordingFpsMin = 1.0f;
inline constexpr float kRecordingFpsMax = 240.0f;

inline constexpr std::string_view kActorNameBlank = "액터 이름을 적어 주세요.";
inline constexpr std::string_view kOutputPortZero = "출력 포트는 1부터 65535 사이로 적어 주세요.";

// Why the text cannot be a host to send to or listen on: an IPv4 address out of range
// ("999.999.1.1"), an IPv6 address that does not read, or characters no host name has. Blank
// texts pass (their callers give them a meaning). Resolves nothing.
std::optional<std::string> host_problem(std::string_view host);

// One of the program's own receivers: a VMC input listener, the phone face input or the glove
// input.
struct ReceiverPort {
  std::string key;          // the settings key of its port: "vmc_in.listeners.1.port", "face.listen_port"
  std::string name;         // as users read it: "VMC 입력 'In2'", "휴대폰 얼굴 입력", "글러브 입력"
  std::string_view source;  // its source key: "vmc_in", "face", "fingers"
  std::optional<std::uint32_t> listener;  // a VMC listener's id
  std::uint16_t port = 0;
};

// Two receivers with one port: only one socket can hold it, so the other receives nothing.
// `second` comes after `first` in the settings; VMC listeners sharing a port among themselves
// are not listed here.
struct ReceiverClash {
  ReceiverPort first;
  ReceiverPort second;
};
// With `running_only`, only the receivers that the settings turn on.
std::vector<ReceiverClash> receiver_port_clashes(const Settings& s, bool running_only);
// The VMC listeners that share a port among themselves (a settings file written by hand): each
// later one as `second`, with the first listener of that port, which is the one that holds it.
// None while the VMC input is off.
std::vector<ReceiverClash> vmc_listener_port_clashes(const Settings& s);

// Every problem of the settings, in document order, each naming its key.
std::vector<std::string> settings_problems(const Settings& s);
// The first problem that `after` has and `before` had not: a field changed to a value that
// cannot work, whatever it held before. A value that was already wrong and stays as it was does
// not block an unrelated change.
std::optional<std::string> settings_new_problem(const Settings& before, const Settings& after);

// For an import, which refuses nothing: every wrong value that `after` brought in over `before`
// put back to before's value (a listener that cannot work left out), with those problems, for the
// user's notes. What was wrong before already stays as the user left it. Receivers sharing a port
// are taken as they are: which one to move is the user's choice.
std::vector<std::string> settings_repair(const Settings& before, Settings& after);

// Trims the actor's name, then says why the actor cannot be stored: a blank name, a name too
// long for its take file ("액터 '…'의 이름이 너무 길어서 녹화 파일을 만들 수 없어요"), an output
// port of 0 or an output host that is no address. With `stored` (the actor as it is now), a
// fault it had already does not block a change of something else.
std::optional<std::string> actor_settle(Actor& actor, const Actor* stored = nullptr);

// Couples the body source of an actor written over `base` (for a new actor: the actor it was
// made from) to its Rigwise block. With a block the body is the actor's own Rigwise slot, and
// the block keeps the body that slot replaced. Without one, a body still on a Rigwise slot goes
// back to the body the block kept or, when it kept none, to the ChingMu human the block named
// (0 without a block). Gives the body it went back to, none when nothing was switched off.
std::optional<BodySource> actor_couple_rigwise(Actor& actor, const Actor& base);

// For an import: the actor's problem, with the actor made usable (a blank name becomes
// "Actor <id>", a long one is cut to fit its take files, outputs to port 0 are left out, a host
// that is no address becomes the default target).
std::optional<std::string> actor_repair(Actor& actor);

// Trims every actor's name and gives the first problem of the scene written: two actors with
// one id (refused whatever `before` held, as the id names a take's file and every actor route
// acts on one actor), a Rigwise actor whose body is not its own Rigwise slot, a Rigwise body
// without its block, and the problems of an actor that is new or changed against `before` (none
// when nothing changed for the worse).
std::optional<std::string> scene_settle(const Scene& before, Scene& after);

// The id a new actor of the scene gets: the next after the largest (0 in an empty scene) or,
// when the largest is 4294967295, the lowest id no actor holds. Never one an actor holds.
std::uint32_t actor_free_id(const Scene& scene);

// For an import: the actors made usable as actor_repair does, and each actor whose id an actor
// before it holds given a free id as actor_free_id picks it. One note per change.
std::vector<std::string> scene_repair(Scene& scene);

// Why an action on actor `id` cannot tell which actor is meant: two or more actors of the scene
// (a file written by hand or by an earlier version) hold it. None when at most one does.
std::optional<std::string> actor_id_ambiguous(const Scene& scene, std::uint32_t id);

// Why a take of these actors (none: every enabled one) cannot start: two actors of the scene
// hold one of their ids, and their tracks would share one file.
std::optional<std::string> take_actors_problem(const Scene& scene, const std::vector<std::uint32_t>& actors);

}  // namespace plimo::core
