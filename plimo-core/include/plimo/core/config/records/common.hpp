#pragma once
// Codecs shared by the configuration records: always-finite 32-bit floats and the enumerations.
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "plimo/base/json_record.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/config/source_ref.hpp"

namespace plimo::core::records {

namespace json = base::json;

// A 32-bit float field that is always written as a number, so that a file we wrote reads back:
// an infinity as the largest finite float of its sign, NaN as the field's default. Reading is
// that of every 32-bit float field (numbers beyond the 32-bit range are refused).
struct FiniteF32Codec {
  using value_type = float;
  float fallback = 0.0f;

  float finite(float v) const {
    if (std::isnan(v)) return fallback;
    if (std::isinf(v)) return v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    return v;
  }
  std::string expected() const { return "f32"; }
  bool read(json::TextReader& r, float& out) const { return json::F32Codec{}.read(r, out); }
  template <class V>
  bool read(json::ValueReader& r, V& v, float& out) const {
    return json::F32Codec{}.read(r, v, out);
  }
  void write(json::Writer& w, float v) const { w.f32(finite(v)); }
  json::Value to_value(float v) const { return json::Value(finite(v)); }
};
constexpr FiniteF32Codec finite_f32(float fallback) { return FiniteF32Codec{fallback}; }

// ---------------------------------------------------------------------------------------------
// Enumerations

inline constexpr std::string_view kSourceBackendNames[] = {"chingmu", "optitrack", "vicon", "vmc_in", "rigwise"};
inline constexpr std::string_view kChingMuServerNames[] = {"cm_avatar", "cm_tracker"};
inline constexpr std::string_view kGoldilocksModeNames[] = {"auto", "manual"};
inline constexpr std::string_view kViconStreamModeNames[] = {"client_pull", "client_pull_pre_fetch", "server_push"};
inline constexpr std::string_view kFaceSourceNames[] = {"camera", "phone"};
inline constexpr std::string_view kFaceAppNames[] = {"facemotion3d", "ifacialmocap", "passive"};

inline constexpr auto kSourceBackend = json::enumeration<SourceBackend>(kSourceBackendNames);
inline constexpr auto kChingMuServer = json::enumeration<ChingMuServer>(kChingMuServerNames);
inline constexpr auto kGoldilocksMode = json::enumeration<GoldilocksMode>(kGoldilocksModeNames);
inline constexpr auto kViconStreamMode = json::enumeration<ViconStreamMode>(kViconStreamModeNames);
inline constexpr auto kFaceSource = json::enumeration<FaceSource>(kFaceSourceNames);
inline constexpr auto kFaceApp = json::enumeration<FaceApp>(kFaceAppNames);

}  // namespace plimo::core::records
