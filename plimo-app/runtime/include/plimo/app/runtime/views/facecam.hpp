#pragma once
// The webcam face tracker's status as the local API and the window see it: the whole status
// object, and its people list and stage times in both forms.
#include <array>
#include <span>

#include "plimo/base/json.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/facecam/live.hpp"
#include "plimo/facecam/runtime_install.hpp"

namespace plimo::app {

namespace json = base::json;

// "people": one object per person (track_id, person_id, name, slot, tracked, registered, bbox).
void facecam_people_to_value(json::Object& map, std::span<const facecam::FacecamPerson> people);
void facecam_people_to_json(json::Writer& w, std::span<const facecam::FacecamPerson> people);
// "stage_ms": four numbers, null where not finite.
void facecam_stage_ms_to_value(json::Object& map, const std::array<double, 4>& stage_ms);
void facecam_stage_ms_to_json(json::Writer& w, const std::array<double, 4>& stage_ms);

// The whole status: running, error, source, provider, fps, width, height, max_people, people,
// stage_ms, refine, refine_error.
json::Value facecam_status_to_value(const facecam::FacecamStatus& status);
void facecam_status_to_json(json::Writer& w, const facecam::FacecamStatus& status);

// The face-tracking runtime: phase, done, total, error, retry_in (seconds until the next download
// attempt, or null) and text (one sentence for the user; null once ready).
json::Value facecam_runtime_status_to_value(const facecam::RuntimeStatus& status);

}  // namespace plimo::app
