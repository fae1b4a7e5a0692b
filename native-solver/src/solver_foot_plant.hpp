#pragma once
// The foot plant detector of the chain-pass feature: for each leg of the performer it decides from
// frame to frame whether the foot stands on the floor (height of the lowest sole point, vertical and
// horizontal speed, hysteresis and timing) and turns that into smooth weights, with which it scales
// the foot channels' weights for the leg stage that follows.
#include <cstdint>

#include "plimo_solver.h"

struct NativeSolver;

namespace plimo::native_solver {

struct FootPlantSettings {
  double floor;
  double h_low, h_high;
  double v_low, v_high;
  double hold_time, blend_time, max_step;
  double r_low, r_high;
  double scale_a, scale_b;
  uint8_t anticipate;
  double rate;
  double ahead;
};

struct FootPlantInput {
  double time;
  double leg_length;
  double hip[3];
  double foot[3];
  double sole[3];
  double toe[3];
  double hips_axis[3];
  uint8_t continuity;
};

struct FootPlantState {
  uint8_t valid;
  uint8_t planted;
  double filtered_ratio;
  double anticipation;
  double time;
  double hold;
  double compression_stance;
  double stance_blend;
  double vertical_speed;
  double horizontal_speed;
  double sole[3];
  double toe[3];
  uint8_t latch;
  double latch_blend;
  double plant_weight;
};

struct FootPlantOutput {
  FootPlantState state;
  double extension;
  double height;
  double vertical_speed;
  double horizontal_speed;
  double heel_toe;
  double contact[3];
  double stance;
  double slide;
  double compression_stance;
  double scaled_plant;
  uint8_t step_valid;
  uint8_t computed;
  uint8_t anticipation_off;
  double anticipation_target;
  double smoothed_anticipation;
  double anticipation_stance;
  double scale[3];
};

struct FootPlantLegReport {
  uint32_t planted;
  uint32_t status;  // 1 no timestamp; the leg stage writes 2, 3 or 4
  double extension;
  double stance;
  double value1;
  double value2;
  double height;
  double clearance_before;
  double clearance_after;
  double vertical_displacement;
  double horizontal_displacement;
  double contact_height;
  double vertical_speed;
  double horizontal_speed;
  double pull;
  uint32_t computed;
  uint32_t anticipation_off;
  double anticipation_target;
  double anticipation_stance;
  double scale1;
  double scale2;
};

struct FootPlantReport {
  uint32_t version;  // 2
  uint32_t active;
  uint32_t has_timestamp;
  FootPlantLegReport legs[2];
};

// The detector's records in the instance.
struct FootPlantRecords {
  FootPlantState current[2]{};
  FootPlantState last[2]{};
  FootPlantState before_last[2]{};
  FootPlantOutput outputs[2]{};
  FootPlantReport report{};
  double values[99]{};
};

void foot_plant_output_init(FootPlantOutput& out);
bool foot_plant_settings_check(const FootPlantSettings& s);
bool foot_plant_state_check(const FootPlantState& s);
FootPlantSettings foot_plant_settings(const ChainPassBlock& block, double floor);
bool foot_plant_update(const FootPlantSettings& s, const FootPlantInput& x, const FootPlantState& y,
                       FootPlantOutput& z);

// 0, or 1 when the IK model is in mode, a state fails its check or a leg refuses its input.
uint32_t stage_block136(NativeSolver& s, uint32_t frame_type, bool has_timestamp, double timestamp);
// Keeps the legs' new states for the next frame.
void foot_plant_commit(NativeSolver& s, uint32_t frame_type);

}  // namespace plimo::native_solver
