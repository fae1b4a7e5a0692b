/*
 * Measures how often something arrives: RateMeter::update averages frame counts over windows of at
 * least 500 ms, rate_meter_hz reads the result, and engine_age_ms turns a time stamp into whole
 * milliseconds of age.
 */
#include <chrono>

#include "engine/state.hpp"

namespace plimo::core {

namespace {

constexpr Nanos kOneSecond = std::chrono::seconds(1);
constexpr Nanos kRateWindow = std::chrono::milliseconds(500);

float seconds_f32(Nanos d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = (d - whole).count();
  return static_cast<float>(whole.count()) + static_cast<float>(static_cast<double>(nanos) / 1e9);
}

}  // namespace

void RateMeter::update(MonoTime t) {
  if (!last_at) {
    last_at = t;
    window_at = t;
    hz = 0.0f;
    count = 0;
    return;
  }
  const std::optional<Nanos> gap = t >= *last_at ? std::optional<Nanos>(t - *last_at) : std::nullopt;
  last_at = t;
  // After a gap of a second or more, measuring restarts from 0 so the silence does not drag the
  // average down.
  if ((gap && *gap >= kOneSecond) || !window_at) {
    window_at = t;
    hz = 0.0f;
    count = 0;
    return;
  }
  count += 1;
  const Nanos elapsed = t > *window_at ? t - *window_at : Nanos::zero();
  if (elapsed >= kRateWindow) {
    // The frame that opened the window is not counted, so 30 more frames over 500 ms give 30 / 0.5
    // = 60 Hz.
    hz = static_cast<float>(count) / seconds_f32(elapsed);
    window_at = t;
    count = 0;
  }
}

float rate_meter_hz(const RateMeter& m, MonoTime now) {
  if (!m.last_at) return 0.0f;
  if (*m.last_at > now || now - *m.last_at < kOneSecond) return m.hz;
  return 0.0f;
}

std::uint64_t engine_age_ms(MonoTime now, MonoTime t) {
  if (t >= now) return 0;
  const Nanos d = now - t;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = (d - whole).count();
  return static_cast<std::uint64_t>(whole.count()) * 1000u + static_cast<std::uint64_t>(nanos) / 1'000'000u;
}

}  // namespace plimo::core
