#pragma once
// The input schema of every local API route (JSON Schema objects published by the OpenAPI
// document, the capability list and the MCP tools). Each is built anew on every call; the
// handlers check their input themselves and do not apply these.
#include <span>
#include <string_view>

#include "plimo/base/json.hpp"

namespace plimo::app::api {

namespace json = base::json;

// {"type": "object", "properties": properties, "required": [names...], "additionalProperties":
// false}, in this order; "required" is written also when empty.
json::Value input_schema_object(json::Object properties, std::span<const std::string_view> required);

// No properties: the routes without input.
json::Value input_schema_empty();

json::Value input_schema_actor_id();
json::Value input_schema_capture_vmc();
json::Value input_schema_create_scene();
json::Value input_schema_export_take();
json::Value input_schema_get_logs();
json::Value input_schema_get_state();
json::Value input_schema_mute_track();
json::Value input_schema_patch_settings();
json::Value input_schema_put_actor();
json::Value input_schema_put_current_scene();
json::Value input_schema_reconnect_source();
json::Value input_schema_register_facecam();
json::Value input_schema_rename_scene();
json::Value input_schema_rigwise_ai_map();
json::Value input_schema_rigwise_size_fit();
json::Value input_schema_scene_name();
json::Value input_schema_seek_playback();
json::Value input_schema_set_output_paused();
json::Value input_schema_set_playback_fx();
json::Value input_schema_set_playback_loop();
json::Value input_schema_set_playback_speed();
json::Value input_schema_start_face_calibration();
json::Value input_schema_start_playback();
json::Value input_schema_start_recording();
json::Value input_schema_stream_events();
json::Value input_schema_tail_log_file();

}  // namespace plimo::app::api
