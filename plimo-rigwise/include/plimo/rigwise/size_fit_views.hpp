#pragma once
// The size fit's status and result as JSON, in two forms with the same keys, order, types and
// null rules: compact text for the window's command and a value for the local API. Written out
// by the JSON writer, the value gives the same text as the compact writers.
#include <cstdint>
#include <optional>
#include <string>

#include "plimo/base/json.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/rigwise/size_fit.hpp"

namespace plimo::rigwise {

// One actor's size-fit job as status requests see it.
struct SizeFitStatus {
  std::string state;  // "running", "complete", "cancelled" or "error"
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  double seconds = 0.0;
  std::uint64_t frames = 0;
  std::optional<std::string> error;
  std::optional<SizeFitResult> result;
  bool is_auto = false;
  std::optional<std::string> auto_note;
};

// ---- Compact text -------------------------------------------------------------------------------

void size_fit_candidate_to_json(std::string& out, const SizeFitCandidate& c);
// "curve" and "perLimb" as the next members of the writer's open object.
void size_fit_curve_to_json(base::json::Writer& w, const std::vector<SizeFitCandidate>& curve);
void limb_fits_to_json(base::json::Writer& w, const std::array<LimbFit, 4>& fits);
void size_fit_result_to_json(std::string& out, const SizeFitResult& r);
// The status object: state, completed, total, seconds, frames, error, result, auto, autoNote.
std::string size_fit_status_to_json(const SizeFitStatus& s);

// ---- Values -------------------------------------------------------------------------------------

base::json::Value size_fit_candidate_to_value(const SizeFitCandidate& c);
void size_fit_candidate_entry_to_value(base::json::Object& into, std::string key, const SizeFitCandidate& c);
void size_fit_curve_to_value(base::json::Object& into, const std::vector<SizeFitCandidate>& curve);
void limb_fits_to_value(base::json::Object& into, const std::array<LimbFit, 4>& fits);
// "result": the result object, or null without one.
void size_fit_result_to_value(base::json::Object& into, const std::optional<SizeFitResult>& result);
base::json::Value size_fit_status_to_value(const SizeFitStatus& s);

}  // namespace plimo::rigwise
