#pragma once
// What an instance keeps of the optional blocks of solver_process: the stored copies, the contact
// states built for them and the model mesh they are built from. The functions are in
// solver_contact.hpp.
#include <cstdint>

#include "plimo_solver.h"
#include "solver_ik.hpp"
#include "solver_mesh.hpp"

namespace plimo::native_solver {

struct MeshContactSolveState;
struct ContactState;

// What the IK contact-target feature keeps of one target of its block.
struct ContactTargetEntry {
  uint32_t gate;            // the sample's gate
  uint32_t mode;            // the classification mode, 0..2
  uint32_t reference;       // 1: the sample's direction check against the reference vector
  int32_t reference_joint;  // -1: the vector is in world space
  double reference_vector[3];
};

// The IK contact-target feature: a target block whose targets count in the IK stage's solve only
// while the classification of their two points finds them in contact. It needs the model mesh, and
// nothing but the tests' hook installs it.
struct ContactTargetFeature {
  uint32_t mode = 0;      // 1: active; also the samples' valid word
  uint64_t sequence = 0;  // the samples' time, as its bytes
  IkTargetBlock block{};
  IkTargetBlock working{};  // the block of the frame, weights kept only for targets in contact
  uint8_t settings_present = 0;
  uint8_t settings_enabled = 0;
  ContactThresholds settings{};
  uint32_t target_count = 0;
  ContactTargetEntry entries[kIkBlockTargets]{};
  unsigned char states[kIkBlockTargets][80] = {};    // each target's previous sample
  unsigned char results[kIkBlockTargets][112] = {};  // each target's latest classification
  uint32_t changed_mask = 0;                         // targets in contact in the latest filter
};

// One entry's outcome in the contact-request report.
struct ContactEntryReport {
  uint64_t entry_id;
  uint32_t side;
  uint32_t evaluated;
  uint32_t met;
  uint32_t code;  // the request solve's status code
  uint32_t passes;
  uint32_t attempts;
  uint32_t changed;
  uint32_t reserved;
  double first_shortfall;
  double first_offset_error;
  double latest_shortfall;
  double latest_offset_error;
  double final_shortfall;
  double final_offset_error;
};

// What the contact-request stage reports every frame (status 0..15; 16 after a cache reset).
struct ContactRequestReport {
  uint32_t two;
  uint32_t one;
  uint32_t status;
  uint32_t entry_count;
  uint64_t request_id;
  uint64_t sequence;
  uint64_t frame_id;
  uint64_t params_id;
  uint64_t model_sequence;
  uint64_t mesh_id;
  uint64_t token_a;
  uint64_t token_b;
  uint32_t committed;
  uint32_t all_met;
  uint32_t second_list;
  uint32_t inner_status;
  uint32_t first_intersecting;
  uint32_t second_intersecting;
  uint32_t new_contacts;
  uint32_t update_ran;
  uint32_t update_unchanged;
  uint32_t update_changed;
  SelfContactStats first_stats;
  SelfContactStats second_stats;
  ContactEntryReport entries[2];
};

struct OptionalBlocks {
  MeshContactBlock mesh_contact{};
  MeshContactOptions mesh_contact_options{};
  uint8_t mesh_contact_stored = 0;
  ContactTrackBlock contact_track{};
  MeshContactBlock contact_track_mesh_contact{};  // the mesh-contact block accepted with it
  uint8_t contact_track_stored = 0;
  ContactTrackOptions contact_track_options{};
  uint8_t contact_track_options_stored = 0;
  ReferenceStateBlock reference{};
  uint8_t reference_stored = 0;
  MeshContactSolveState* mesh_state = nullptr;
  uint64_t mesh_state_revision = 0;
  ContactState* contact_state = nullptr;
  uint64_t contact_state_revision = 0;
  MeshContactSolveState* reference_state = nullptr;
  uint64_t reference_state_revision = 0;
  // Owned; only the tests' hook installs one. Revision 0 means none.
  SolverMesh* model_mesh = nullptr;
  uint64_t model_mesh_revision = 0;
  // The contact-track feature ran in the last committed frame (its tracks may continue).
  uint8_t track_ran_last = 0;
  uint8_t track_ran = 0;
  // The frame being solved: its time, for the age of the previous pose.
  uint8_t frame_has_time = 0;
  double frame_time = 0;
  // The IK stage's records of the features, as the contact code lays them out: the mesh-contact
  // result and summary, the track status and the pin status of the frame.
  unsigned char mesh_contact_report[2128] = {};
  unsigned char mesh_contact_summary[32] = {};
  unsigned char track_status[3040] = {};
  unsigned char pin_status[1200] = {};
  // The contact-request stage: the request of the frame being solved (only the tests' hook gives
  // one) and its report, in progress and committed.
  const void* pending_request = nullptr;
  ContactRequestReport request_report{};
  ContactRequestReport request_report_last{};
  ContactTargetFeature contact_targets{};
};

}  // namespace plimo::native_solver
