#pragma once
// The glove source: data gloves over OSC on UDP. The glove software sends a performer list
// ("/v1/performer/all"), per-glove status with the battery ("/v1/performer/glove/status") and
// the 21 finger channel values of each hand ("/v1/animation/slider/all"). These become Fingers,
// GloveStatus and, once a second, a Discovered list of the hands heard in the last 5 s. Runs on
// "plimo-src-fingers"; its events go to the glove channel, not to the frames channel.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/sources/events.hpp"
#include "plimo/sources/supervise.hpp"

namespace plimo::sources {

inline constexpr std::string_view kGloveSliderAddress = "/v1/animation/slider/all";
inline constexpr std::string_view kGloveStatusAddress = "/v1/performer/glove/status";
inline constexpr std::string_view kGlovePerformersAddress = "/v1/performer/all";

inline constexpr std::chrono::seconds kGloveListingInterval{1};
inline constexpr std::chrono::seconds kGloveHandTimeout{5};
// Anyone can send to the glove port, and every performer id named is remembered until the run
// ends. The table is capped: a message naming a new performer when it is full is ignored (and
// counted); performers already in it keep working. Names are cut to at most this many bytes.
inline constexpr std::size_t kGloveMaxPerformers = 256;
inline constexpr std::size_t kGloveMaxNameBytes = 256;

struct GlovePerformer {
  std::string name;
  std::array<std::optional<MonoTime>, 2> hands;  // last frame of the left (0) and right (1) hand
  std::array<std::optional<float>, 2> batteries;
  std::optional<bool> active;  // absent counts as active
};

// What one run of the glove source knows; made afresh at every run start.
struct GloveState {
  std::map<std::int32_t, GlovePerformer> performers;
  std::uint64_t malformed = 0;  // datagrams whose walk failed
  std::uint64_t refused = 0;    // messages about a new performer while the table was full
  MonoTime now{};               // arrival time of the datagrams of this pass
};

// Applies every message of one datagram (bundles nested up to 8 deep); gives the first error.
base::Status<osc::OscError> glove_osc_dispatch(osc::ByteView bytes, GloveState& state, EventSink& sink,
                                               std::size_t depth = 0);

// Applies one message; anything it does not understand is ignored.
void fingers_handle_osc(GloveState& state, const osc::OscMessage& message, EventSink& sink);

// The hands heard from in the 5 s before `now`, sorted by performer id then detail.
std::vector<Discovered> glove_listing(const GloveState& state, MonoTime now);

// One run: bind the listen port, then receive until stopped (Finished), a bind failure
// (Finished, the Error stays) or a receive failure (Restart).
RunOutcome fingers_run(SourceContext& ctx, const core::FingerSettings& settings, base::Clock& clock);

SourceHandle spawn_fingers_source(const core::FingerSettings& settings, EventSender events,
                                  base::Clock& clock = base::system_clock());

}  // namespace plimo::sources
