#pragma once
// Values that read well but cannot work: a recording rate the recorder refuses, a port of 0, an
// address that is no address, two listeners on one port, an actor name too long to name a take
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

// Every problem of the settings, in document order, each naming its key.
std::vector<std::string> settings_problems(const Settings& s);
// The first problem that `after` has and `before` had not: what a change brings in. A value
// that was already wrong does not block an unrelated change.
std::optional<std::string> settings_new_problem(const Settings& before, const Settings& after);

// For an import, which refuses nothing: every wrong value put back to its default (a listener
// that cannot work left out), with the problems found, for the user's notes.
std::vector<std::string> settings_repair(Settings& s);

// Trims the actor's name, then says why the actor cannot be stored: a blank name, a name too
// long for its take file ("액터 '…'의 이름이 너무 길어서 녹화 파일을 만들 수 없어요"), an output
// port of 0 or an output host that is no address. With `stored` (the actor as it is now), a
// fault it had already does not block a change of something else.
std::optional<std::string> actor_settle(Actor& actor, const Actor* stored = nullptr);

// For an import: the actor's problem, with the actor made usable (a blank name becomes
// "Actor <id>", a long one is cut to fit its take files, outputs to port 0 are left out, a host
// that is no address becomes the default target).
std::optional<std::string> actor_repair(Actor& actor);

// Trims every actor's name and gives the first problem of an actor that is new or changed
// against `before` (none when nothing changed for the worse).
std::optional<std::string> scene_settle(const Scene& before, Scene& after);

}  // namespace plimo::core
