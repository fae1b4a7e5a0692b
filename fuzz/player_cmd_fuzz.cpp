// The player command and playback filter readers, and the query and patch helpers of the
// routes, on arbitrary JSON: never a crash; every failure is a non-empty UTF-8 text; settings
// that read back are written so that both readers take them back the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plimo/app/api/routes/helpers.hpp"
#include "plimo/app/api/routes/params.hpp"
#include "plimo/app/runtime/views/fx.hpp"
#include "plimo/app/runtime/views/player_cmd.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/utf8.hpp"

namespace {

using namespace plimo;
namespace json = base::json;

template <class R>
void check_failure(const R& r) {
  if (r) return;
  const std::string& message = r.error();
  if (message.empty() || !base::utf8_valid(message)) std::abort();
}

bool finite(const core::FxSettings& s) {
  return std::isfinite(s.smooth_strength) && std::isfinite(s.denoise_min_cutoff) && std::isfinite(s.denoise_beta);
}

void check_fx(const json::Value& v) {
  auto command = app::views::fx_settings_from_content(v);
  auto route = app::views::fx_settings_from_value(v);
  check_failure(command);
  check_failure(route);
  // The route refuses what the command takes only for an empty-object payload or a long array.
  if (route && !command) std::abort();
  if (route && command && !(*route == *command)) std::abort();
  if (route && finite(*route)) {
    const json::Value written = app::views::fx_settings_to_value(*route);
    auto again = app::views::fx_settings_from_value(written);
    if (!again || !(*again == *route)) std::abort();
    std::string text;
    json::Writer w(text);
    app::views::fx_settings_to_json(w, *route);
    auto parsed = json::parse(text);
    if (!parsed) std::abort();
    auto from_text = app::views::fx_settings_from_content(*parsed);
    if (!from_text || !(*from_text == *route)) std::abort();
  }
  check_failure(app::views::fx_step_from_content(v));
  check_failure(app::views::fx_step_from_value(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The raw bytes as a field selection and as query values.
  if (base::utf8_valid(text)) {
    auto fields = app::api::check_fields(text);
    if (!fields && fields.error().message.empty()) std::abort();
    app::api::QueryMap q{{"n", std::string(text)}};
    (void)app::api::query_u64(q, "n");
    (void)app::api::query_bool(q, "n");
    (void)app::api::parse_actor_id({{"id", std::string(text)}});
  }

  auto parsed = json::parse(text);
  if (!parsed) return 0;
  const json::Value& v = *parsed;

  auto cmd = app::views::player_cmd_dto_from_value_ref(v);
  check_failure(cmd);
  if (cmd) (void)app::views::player_command_from_dto(*cmd);
  check_fx(v);
  if (const json::Object* o = v.if_object()) {
    for (const json::Member& m : *o) check_fx(m.value);
  }

  // The value as a state object cut by a selection, and as a patch of itself.
  (void)app::api::select_fields(v, "actors, scene,player");
  (void)app::api::patch_check_keys(v, v, "");
  json::Value target = v;
  app::api::json_merge_patch(target, v);
  return 0;
}
