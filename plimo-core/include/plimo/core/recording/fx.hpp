#pragma once
// Playback filters: what the take player does to a take's frames on their way out, never to the
// take itself. A frame step that holds frames in fixed patterns, a window smoothing over the
// take's neighbouring frames and a One Euro filter (Casiez, Roussel and Vogel's adaptive low-pass
// filter, whose cutoff rises with the signal's speed). The two value filters touch only body
// values; finger bones, props and blendshapes pass unfiltered.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "plimo/core/pose.hpp"
#include "plimo/core/recording/ptk.hpp"

namespace plimo::core {

struct FxStep {
  enum class Kind : std::uint8_t { Off, Every, TwoThree, ThreeFour };
  Kind kind = Kind::Off;
  std::uint8_t every = 0;  // N of Every; 0 acts as 1

  static FxStep off() { return {}; }
  static FxStep every_n(std::uint8_t n) { return {Kind::Every, n}; }
  static FxStep two_three() { return {Kind::TwoThree, 0}; }
  static FxStep three_four() { return {Kind::ThreeFour, 0}; }
  friend bool operator==(const FxStep&, const FxStep&) = default;
};

struct FxSettings {
  FxStep step;
  bool smooth = false;
  std::uint32_t smooth_window = 5;  // frames; half of it (rounded down) on each side
  float smooth_strength = 1.0f;     // 0 the frame itself .. 1 the window mean
  bool denoise = false;
  float denoise_min_cutoff = 1.0f;  // Hz
  float denoise_beta = 0.05f;
  bool denoise_first = false;  // One Euro before the smoothing instead of after it
  friend bool operator==(const FxSettings&, const FxSettings&) = default;
};

// The frame to send in place of frame i under the step pattern (always at or before i).
std::size_t fx_step_frame(std::size_t i, const FxStep& step);

// Smooths the body values of frame t of take in place (7 per bone: position x, y, z, rotation
// x, y, z, w) with the frames around it; nothing when settings.smooth is off. The frame's own
// values come from `values` (they may have been denoised already), the neighbours' from the
// take. Non-finite neighbours do not count; a bone whose own position or rotation is not finite
// keeps it (the player leaves such a bone out). Allocates nothing.
void fx_smooth_window(const FxSettings& settings, std::size_t t, const PtkTake& take, std::span<float> values);

namespace fx {
// One filtered value. (Its own namespace: the face filter has a channel type of that name.)
struct OneEuroChannel {
  bool started = false;
  float x = 0.0f;   // last filtered value
  float dx = 0.0f;  // last filtered rate of change, per second
  float min_cutoff = 1.0f;
  float beta = 0.05f;
  float d_cutoff = 1.0f;
};
}  // namespace fx

// The denoising state of one track: 7 channels per bone, and the last rotation put out per bone
// (the side of the sphere the next one is brought to).
struct OneEuroTrack {
  std::vector<fx::OneEuroChannel> channels;
  std::vector<Quat> rotations;
};

OneEuroTrack one_euro_new(std::size_t bones, float min_cutoff, float beta);

// Every channel starts afresh with its next value; the stored rotations stay.
void one_euro_restart(OneEuroTrack& state);

// Filters the body values in place. te: seconds of take time since the previous call; outside
// (0, 1) one frame at 60 Hz is taken instead. A non-finite input value passes through and
// leaves its channel as it was, so one bad frame cannot spoil the rest of the take; a channel
// whose arithmetic overflows starts again from its value. Allocates nothing.
void one_euro_smooth_track(OneEuroTrack& state, std::span<float> values, float te);

}  // namespace plimo::core
