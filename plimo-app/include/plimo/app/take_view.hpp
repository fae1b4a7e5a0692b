#pragma once
// Views of takes for the user interface and the local API: the curve channel selectors.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "plimo/core/recording/ptk.hpp"

namespace plimo::app {

// One recognised curve channel of a take track.
struct TrackSelector {
  enum class Source : std::uint8_t { Body, Face, Fingers, Props };
  enum class Kind : std::uint8_t { Position, Rotation, Euler, Scalar };
  struct Component {
    Kind kind = Kind::Scalar;
    std::uint8_t index = 0;  // position x..z 0..2, rotation x..w 0..3, Euler x..z 0..2, scalar 0
    bool operator==(const Component&) const = default;
  };

  Component component;
  std::string id;  // the channel text exactly as requested
  Source source = Source::Body;
  std::size_t index = 0;  // position in the source's name list of the take
  bool operator==(const TrackSelector&) const = default;
};

// The selectors of the channel texts that name a channel of the take, in the order of the
// texts: "face:<blendshape>", or "body:", "fingers:" or "props:" followed by a name, a colon
// and one of px py pz qx qy qz qw ex ey ez. Names are matched byte for byte against the lists
// (the first equal entry counts) and may themselves hold colons. Anything else is left out
// without an error.
std::vector<TrackSelector> parse_track_selector(std::span<const std::string> texts, const core::TrackInfo& info);

}  // namespace plimo::app
