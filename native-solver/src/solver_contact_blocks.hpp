#pragma once
// What an instance keeps of the optional blocks of solver_process: the stored copies, the contact
// states built for them and the model mesh they are built from. The functions are in
// solver_contact.hpp.
#include <cstdint>

#include "plimo_solver.h"

namespace plimo::native_solver {

struct MeshContactSolveState;
struct ContactState;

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
};

}  // namespace plimo::native_solver
