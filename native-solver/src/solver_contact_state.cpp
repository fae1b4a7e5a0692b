/*
 * Builds, resets and frees the long-lived memory of contact tracking, the mesh contact solve and
 * the contact rig. A ContactState holds four track lists: contact_state_begin loads the start list
 * from one of the two previous lists and empties the current one, contact_track_solve fills the
 * current list, and contact_state_copy_hits stores start and current for the following step. The
 * create functions free what they had already obtained when a later step fails, so a caller
 * receives a complete object or none.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "solver_contact.hpp"
#include "solver_math.hpp"

namespace plimo::native_solver {

namespace {

// Every buffer of the states comes from the mesh allocator: zeroed, and failing on the tests'
// command like the mesh copies do.
template <typename T>
T* alloc_array(size_t n) {
  // No constructor runs on these elements, so T must be usable from zeroed bytes alone.
  return static_cast<T*>(mesh_alloc(sizeof(T) * n));
}

void track_list_release(TrackList& l) {
  mesh_release(l.tracks);
  l.tracks = nullptr;
}

// Overwrites the whole list first, so it must not be called on one that already owns a buffer: the
// pointer would be lost.
bool track_list_init(TrackList& l) {
  l = TrackList{};
  l.tracks = alloc_array<ContactTrack>(kTrackCapacity);
  return l.tracks != nullptr;
}

// Counts, ids, valid flags and times, and the tracks in use.
void track_list_copy(TrackList& to, const TrackList& from) {
  // Copied field by field, because assigning the struct would make both lists share one buffer.
  // Tracks past count keep old contents and must not be read.
  to.count = from.count;
  to.next_id = from.next_id;
  to.valid = from.valid;
  to.time = from.time;
  if (from.count != 0) std::memcpy(to.tracks, from.tracks, sizeof(ContactTrack) * from.count);
}

}  // namespace

uint32_t contact_point_spec(const SolverMesh* mesh, uint32_t triangle, const double weights[3], IkPointSpec& out) {
  SurfaceSkinRecord record{};
  const uint32_t status = mesh_surface_skin_record(mesh, triangle, weights, &record);
  // Takes the leading bytes of the skin record as the point spec, so the two types must agree in
  // layout over that length. On failure out keeps its former value.
  if (status == SOLVER_OK) std::memcpy(&out, &record, sizeof out);
  return status;
}

void mesh_contact_state_free(MeshContactSolveState* st) {
  if (st == nullptr) return;
  mesh_free(st->mesh);
  ik_work_state_free(st->work);
  mesh_release(st->pairs);
  mesh_release(st->rows);
  mesh_release(st->row_extras);
  mesh_release(st->new_rows);
  mesh_release(st->new_row_extras);
  mesh_release(st->headers);
  mesh_release(st->new_headers);
  mesh_release(st);
}

// Capacity sets the number of rows and headers, while the pair list has a fixed size of its own.
// The out pointer is written on success alone.
uint32_t mesh_contact_state_build(const SolverMesh* mesh, uint32_t joint_count, uint32_t capacity,
                                  MeshContactSolveState** out) {
  if (mesh == nullptr || out == nullptr || joint_count < 1 || joint_count > 25 || capacity < 16 || capacity > 4096)
    return SOLVER_INVALID;
  auto* st = alloc_array<MeshContactSolveState>(1);
  if (st == nullptr) return SOLVER_INTERNAL;
  st->capacity = capacity;
  st->pairs = alloc_array<SelfContactItem>(kPairCapacity);
  st->rows = alloc_array<ContactRow>(capacity);
  // One block of 32 bytes belongs to each row, so the extras of row i begin at byte 32 times i; a
  // capacity of 4096 takes 131072 bytes.
  st->row_extras = static_cast<unsigned char(*)[32]>(mesh_alloc(32 * static_cast<size_t>(capacity)));
  st->new_rows = alloc_array<ContactRow>(capacity);
  st->new_row_extras = static_cast<unsigned char(*)[32]>(mesh_alloc(32 * static_cast<size_t>(capacity)));
  st->headers = alloc_array<ContactRowHeader>(capacity);
  st->new_headers = alloc_array<ContactRowHeader>(capacity);
  st->work = ik_work_state_new(true, true);
  // All allocations are tried before this single test; those that failed are null in the zeroed
  // state, and the free function releases the rest.
  if (st->pairs == nullptr || st->rows == nullptr || st->row_extras == nullptr || st->new_rows == nullptr ||
      st->new_row_extras == nullptr || st->headers == nullptr || st->new_headers == nullptr || st->work == nullptr) {
    mesh_contact_state_free(st);
    return SOLVER_INTERNAL;
  }
  st->joint_count = joint_count;
  const uint32_t status = mesh_clone_checked(mesh, joint_count, 0, &st->mesh);
  if (status != SOLVER_OK) {
    // Cleared so that the free function cannot act on whatever a failed clone left in the pointer.
    st->mesh = nullptr;
    mesh_contact_state_free(st);
    return status;
  }
  *out = st;
  return SOLVER_OK;
}

uint32_t mesh_contact_state_create(const SolverMesh* mesh, uint32_t joint_count, MeshContactSolveState** out) {
  return mesh_contact_state_build(mesh, joint_count, 4096, out);
}

void contact_state_free(ContactState* st) {
  if (st == nullptr) return;
  mesh_free(st->mesh);
  track_list_release(st->previous_result);
  track_list_release(st->previous_start);
  track_list_release(st->start);
  track_list_release(st->current);
  mesh_release(st->rows);
  mesh_release(st->headers);
  mesh_release(st->pairs);
  mesh_release(st->track_index);
  // The state was made by placement new in memory from the mesh allocator, so its destructor is
  // called by hand before that memory goes back.
  st->~ContactState();
  mesh_release(st);
}

ContactState* contact_state_create(const SolverMesh* mesh, uint32_t joint_count) {
  if (mesh == nullptr || joint_count < 1 || joint_count > 25) return nullptr;
  void* raw = mesh_alloc(sizeof(ContactState));
  if (raw == nullptr) return nullptr;
  auto* st = new (raw) ContactState{};
  bool ok = track_list_init(st->previous_result);
  // The call stands before the ok test on purpose: the other way round, a first failure would skip
  // the remaining lists.
  ok = track_list_init(st->previous_start) && ok;
  ok = track_list_init(st->start) && ok;
  ok = track_list_init(st->current) && ok;
  st->rows = alloc_array<ContactRow>(kTrackCapacity);
  st->headers = alloc_array<ContactRowHeader>(kTrackCapacity);
  st->pairs = alloc_array<SelfContactItem>(kPairCapacity);
  st->track_index = alloc_array<uint32_t>(kTrackIndexSize);
  if (!ok || st->rows == nullptr || st->headers == nullptr || st->pairs == nullptr || st->track_index == nullptr) {
    contact_state_free(st);
    return nullptr;
  }
  st->joint_count = joint_count;
  if (mesh_clone_checked(mesh, joint_count, 0, &st->mesh) != SOLVER_OK) {
    st->mesh = nullptr;
    contact_state_free(st);
    return nullptr;
  }
  return st;
}

// With resolve set, the step is run again from the start it had before, otherwise from the last
// result. Say the last result is from time 10.0 and the step runs at 10.1: the start list keeps
// 10.0, so repeating the step at 10.1 sees the same gap of 0.1.
void contact_state_begin(ContactState* st, bool resolve, bool reset, bool has_time, double time,
                         const ContactTrackSettings* settings) {
  const TrackList& source = resolve ? st->previous_start : st->previous_result;
  track_list_copy(st->start, source);
  const double dt = time - source.time;
  // Old tracks are of use only if the time since them is known, positive and not too long. The
  // negated comparison also catches a NaN gap.
  if (reset || !has_time || source.valid == 0 || !(dt > 1e-6) || dt > settings->thresholds.maxTimeGap) {
    reset = true;
    st->start.count = 0;
  }
  // Ids continue even after a reset, so a new track does not get the id of a dropped one.
  st->current.next_id = st->start.next_id;
  st->current.time = time;
  st->current.count = 0;
  st->current.valid = has_time ? 1 : 0;
  std::memset(&st->track_status, 0, sizeof st->track_status);
  st->track_status.one = 1;
  // Begins as complete; contact_track_solve clears it when a query is inconclusive, an item is
  // skipped or a list overflows.
  st->track_status.complete = 1;
  st->track_status.reset = reset ? 1 : 0;
  st->track_status.has_time = has_time ? 1 : 0;
  st->track_status.time = time;
  std::memset(&st->pin_status, 0, sizeof st->pin_status);
  st->pin_status.one = 1;
  st->row_count = 0;
}

// To be called after contact_track_solve and contact_track_update, since the pins set by the
// update are stored in the current tracks and would otherwise miss the next step.
void contact_state_copy_hits(ContactState* st) {
  track_list_copy(st->previous_start, st->start);
  track_list_copy(st->previous_result, st->current);
}

void contact_rig_free(ContactRig* rig) {
  if (rig == nullptr) return;
  mesh_free(rig->mesh);
  mesh_release(rig);
}

uint32_t contact_rig_create(const SolverMesh* mesh, const ContactRigDesc* desc, ContactRig** out) {
  if (mesh == nullptr || desc == nullptr || out == nullptr) return SOLVER_INVALID;
  const uint32_t n = desc->bone_count;
  // Bone 0 is the root and each other bone must name a parent with a lower index. This rules out
  // cycles and allows a single forward pass over the bones, on which stage_contact_request relies.
  if (n < 1 || n > 64 || desc->parents[0] != -1) return SOLVER_INVALID;
  for (uint32_t i = 1; i < n; ++i) {
    const int32_t p = desc->parents[i];
    if (p < 0 || p > static_cast<int32_t>(i) - 1) return SOLVER_INVALID;
    if (!check_finite_bounded(desc->offsets[i], 3, 1e6)) return SOLVER_INVALID;
  }
  auto* rig = alloc_array<ContactRig>(1);
  if (rig == nullptr) return SOLVER_INTERNAL;
  // The description is copied by value, so the caller may pass a local variable, as cache_build
  // does.
  rig->desc = *desc;
  const uint32_t status = mesh_clone_checked(mesh, n, 0, &rig->mesh);
  if (status != SOLVER_OK) {
    rig->mesh = nullptr;
    contact_rig_free(rig);
    return status;
  }
  *out = rig;
  return SOLVER_OK;
}

}  // namespace plimo::native_solver
