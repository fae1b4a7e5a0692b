#pragma once
// The playback filter settings as the window and the local API send them. Two readers take the
// same shapes with the same defaults: the one behind the player command of the window
// (`fx_settings_from_content`) and the one behind the body of POST /v1/playback/fx
// (`fx_settings_from_value`). They differ in two answers only: the too-long array
// ("8 elements in sequence" against "fewer elements in array") and a step case without data
// given an empty object as its payload (taken by the command, refused by the route).
#include <cstddef>
#include <string>
#include <string_view>

#include "plimo/base/json.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/recording/fx.hpp"

namespace plimo::app::views {

namespace json = base::json;

// Which of the two readers: the player command's or the route body's.
enum class FxForm : std::uint8_t { Command, Route };

// A reader failure is one message without a position.
template <class T>
using FxResult = base::Result<T, std::string>;

FxResult<core::FxSettings> fx_settings_from_content(const json::Value& v);
FxResult<core::FxSettings> fx_settings_from_value(const json::Value& v);

// 0 step .. 7 denoise_first in key order; 8 for any other key (exact, case-sensitive).
std::size_t fx_settings_field_id(std::string_view key);
std::size_t fx_settings_field_id_from_bytes(std::string_view bytes);

FxResult<core::FxStep> fx_step_from_content(const json::Value& v);
FxResult<core::FxStep> fx_step_from_value(const json::Value& v);
// A case by name with its payload (none for the text form), as the route reads it.
FxResult<core::FxStep> fx_step_variant_from_value(std::string_view name, const json::Value* payload);
// 0 off, 1 every, 2 two_three, 3 three_four; else "unknown variant `{}`, expected one of ...".
FxResult<std::size_t> fx_step_variant_id(std::string_view name);
// The same for raw bytes; the message shows them with U+FFFD for what is not UTF-8.
FxResult<std::size_t> fx_step_variant_id_from_bytes(std::string_view bytes);

// The reading of either form inside another reader (the player command, a body record); the
// failure lands in the reader.
bool fx_settings_read(json::ValueReader& r, const json::Value& v, FxForm form, core::FxSettings& out);

// The object form the readers take back: every key in order, the step as its name or
// {"every": n}; 32-bit floats widened in the value, shortest 32-bit text in the compact form.
json::Value fx_settings_to_value(const core::FxSettings& fx);
void fx_settings_to_json(json::Writer& w, const core::FxSettings& fx);

// FxSettings as a field of a body record read from a JSON value (json::field(..., kFxSettings
// Route)): the route's reader and messages.
struct FxSettingsRouteCodec {
  using value_type = core::FxSettings;
  std::string expected() const { return "struct FxSettings"; }
  template <class V>
  bool read(json::ValueReader& r, V& v, core::FxSettings& out) const {
    return fx_settings_read(r, v, FxForm::Route, out);
  }
  void write(json::Writer& w, const core::FxSettings& v) const { fx_settings_to_json(w, v); }
  json::Value to_value(const core::FxSettings& v) const { return fx_settings_to_value(v); }
};
inline constexpr FxSettingsRouteCodec kFxSettingsRoute{};

}  // namespace plimo::app::views
