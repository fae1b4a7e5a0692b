#pragma once
// The line protocol between the ChingMu source thread and its cm-host child: one HostConfig line
// from the parent to the child's standard input, then one Wire line on the child's standard
// output for every event of its source. Each line is one compact JSON text and a line feed.
//
// Records are read from an object (keys in any order, unknown keys skipped, a repeated key an
// error) or from an array of the values in declaration order. Numbers that are not finite are
// written as null; in the data of Body, Prop and Raw a null reads back as NaN, so one bad value
// costs only the bone (or prop, or raw value) that holds it, never the rest of the line.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/sources/chingmu/source.hpp"
#include "plimo/sources/events.hpp"
#include "plimo/vmc/bones.hpp"

namespace plimo::sources::chingmu {

// What the parent wants from the child's source.
struct HostConfig {
  core::ChingMuSettings settings;
  std::vector<std::uint32_t> prop_ids;
  std::string data_dir;  // UTF-8 text of the data folder's path
  std::vector<std::uint32_t> raw_humans;
  friend bool operator==(const HostConfig&, const HostConfig&) = default;
};

// ---- Wire messages -----------------------------------------------------------------------------

// One valid bone: its HumanBone index and position x, y, z, rotation x, y, z, w.
using WireBone = std::pair<std::uint8_t, std::array<float, 7>>;

struct WireBody {
  std::uint32_t id = 0;
  std::vector<WireBone> bones;               // ascending bone index
  bool operator==(const WireBody& o) const;  // NaN equals NaN
};

struct WireProp {
  std::uint32_t id = 0;
  std::array<float, 3> p{};
  std::array<float, 4> q{0, 0, 0, 1};
  bool tracked = false;
  bool operator==(const WireProp& o) const;
};

struct WireRaw {
  std::uint32_t human = 0;
  std::int32_t tc = 0;
  std::vector<double> pos;        // 69 when whole
  std::vector<double> quat;       // 92 when whole
  std::vector<std::int32_t> det;  // 23 when whole
  // RigwiseInputFrame's count of frames lost on the way; absent in a line reads as 0.
  std::uint64_t number = 0;
  std::uint32_t skipped = 0;
  float poll_hz = 0.0f;
  float capture_hz = 0.0f;
  bool operator==(const WireRaw& o) const;
};

struct WireDiscovered {
  DiscoveryKind kind;
  std::vector<Discovered> items;
  friend bool operator==(const WireDiscovered&, const WireDiscovered&) = default;
};

struct WireStatus {
  SourceState state;
  std::string detail;
  friend bool operator==(const WireStatus&, const WireStatus&) = default;
};

using Wire = std::variant<WireBody, WireProp, WireRaw, WireDiscovered, WireStatus>;

inline constexpr std::string_view kWireKinds[] = {"Body", "Prop", "Raw", "Discovered", "Status"};

// ---- Writing and reading -----------------------------------------------------------------------

// The HostConfig line's JSON text (without the line feed).
std::string host_config_json(const HostConfig& config);
// Reads one HostConfig from the text of its line (the line feed is trailing white space).
base::Result<HostConfig, base::json::ReadError> host_config_parse(std::string_view line);

// Writes the line (JSON and line feed) whole onto the child's standard input. Fails with the
// system's error on a write error (a closed pipe included: no SIGPIPE).
std::error_code host_config_write(const HostConfig& config, int fd);
// The configuration built from the source's inputs; fails when the data folder's path is not
// valid UTF-8 text.
base::Result<HostConfig, std::string> host_config_from(const core::ChingMuSettings& settings,
                                                       const std::vector<std::uint32_t>& prop_ids,
                                                       const std::filesystem::path& data_dir,
                                                       const std::vector<std::uint32_t>& raw_humans);

// Appends the message's compact JSON (no line feed) to `out`.
void wire_write_json(const Wire& message, std::string& out);
std::string wire_to_json(const Wire& message);
// Reads one message from a line, with or without its line feed.
base::Result<Wire, base::json::ReadError> wire_parse(std::string_view line);

// The message for a source event; none for the events the protocol does not carry (Face,
// Fingers, GloveStatus). Bones with a value that is not finite are left out of a Body.
std::optional<Wire> wire_from_event(const SourceEvent& event);
Wire wire_from_raw(const RigwiseInputFrame& frame);

// The event of a Body, Prop, Discovered or Status message received at `received` (backend and
// source chingmu); none for Raw. A prop with a value that is not finite goes out untracked.
std::optional<SourceEvent> wire_to_event(Wire&& message, base::MonoTime received);

// A Body's pose: every listed bone below 55 set and marked valid (a later pair for the same bone
// wins); bones 55 to 255 and bones with a value that is not finite are left out.
void wire_body_pose(const WireBody& body, vmc::HumanoidPose& pose);

}  // namespace plimo::sources::chingmu
