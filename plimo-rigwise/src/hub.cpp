/*
 * Solves body motion for each scene actor on its own worker thread and sends the results as
 * humanoid poses. A dispatch thread receives input frames, filters repeats and leaves each frame
 * in the one-place slot of every enabled actor that follows that performer; the worker takes it,
 * solves, applies the contact shift and sends a pose. Scene changes create, update and remove
 * actors, and start further threads that load characters and prepare meshes. The actor table has
 * one lock and each actor another: where both are held the table's is taken first, and nothing
 * here takes the table's while holding an actor's.
 */
#include "plimo/rigwise/hub.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#include <unordered_set>
#include <utility>

#include "plimo/base/log.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/core/engine/props.hpp"
#include "plimo/rig/names.hpp"
#include "plimo/rigwise/mesh_setup.hpp"

namespace plimo::rigwise {

namespace ev = core::events::ev;

// ---- Shared tables -----------------------------------------------------------------------------

struct RigwiseHub::Internals {
  core::events::EventSender frames;

  std::mutex apply_mu;  // one scene or lab application at a time
  // Guards the map and the human and enabled copies inside its entries. Routing reads those
  // copies, so it does not need an actor's own lock, which a worker holds for a whole solve.
  std::mutex table_mu;
  std::map<std::uint32_t, RigwiseActorEntry> actors;

  std::mutex cache_mu;
  // Keyed by path alone, so only models loaded without role overrides go in: an override changes
  // the model but not the key.
  std::unordered_map<std::string, std::shared_ptr<CharacterModel>> characters;

  std::mutex newest_mu;
  // The latest frame of each performer, kept even when no actor follows that performer, because
  // other actors measure their distance to it.
  std::unordered_map<std::uint32_t, InputFrame> newest;

  ContactTable contacts;

  std::mutex lab_mu;
  bool lab_contact = false;
  bool lab_uniform = false;

  std::mutex error_mu;
  std::string start_error;

  ControlsReader reader;  // under apply_mu

  std::uint64_t id = 0;  // tells this hub's publication of the uniform scale from another's
};

namespace {

std::atomic<std::size_t> g_threads_alive{0};
std::atomic<bool> g_fail_starts{false};

std::atomic<std::uint64_t> g_hub_ids{0};
// The hub that published the uniform prop scale last: only it may set the scale back to 1 (an
// old hub kept alive by a finishing load must not undo a newer hub's scale).
std::mutex g_uniform_mu;
// Zero means no owner. Hub ids come from a pre-increment and start at 1, so no hub matches it.
std::uint64_t g_uniform_owner = 0;

// Counts a self-retarget thread from its start to its end.
struct ThreadCount {
  ThreadCount() { g_threads_alive.fetch_add(1, std::memory_order_relaxed); }
  // The release pairs with the acquire load in rigwise_threads_alive(): a caller that reads zero
  // also sees what the ended threads wrote.
  ~ThreadCount() { g_threads_alive.fetch_sub(1, std::memory_order_release); }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;
};

// Starts a detached thread whose body never lets an exception out. The counter is raised before
// the thread exists, so a caller that sees zero knows none is on its way.
base::Status<std::string> spawn_detached(std::string name, std::function<void()> body) {
  if (g_fail_starts.load()) return base::unexpected(std::string("thread start refused for a test"));
  // Held both here and by the thread. If the thread cannot be created both copies go and the
  // counter drops back, so a failed start leaves it as it was.
  auto count = std::make_shared<ThreadCount>();
  try {
    std::thread t([name, body = std::move(body), count]() mutable {
      if (!name.empty()) base::set_current_thread_name(name);
      try {
        body();
      } catch (const std::exception& e) {
        base::log_error(hub_text::kLog, std::string("thread failed: ") + e.what(), {{"thread", name}});
      } catch (...) {
        base::log_error(hub_text::kLog, "thread failed", {{"thread", name}});
      }
      body = nullptr;  // what the body holds goes before the thread counts as ended
      count.reset();
    });
    t.detach();
  } catch (const std::system_error& e) {
    return base::unexpected(std::string(e.what()));
  }
  return base::Ok{};
}

// Seconds after the hub's epoch, with anything earlier clamped to 0. instant_of() goes the other
// way and cuts to a whole clock tick, so a clamped time comes back as the epoch itself.
double seconds_since(base::MonoTime epoch, base::MonoTime t) {
  if (t <= epoch) return 0.0;
  return std::chrono::duration<double>(t - epoch).count();
}

base::MonoTime instant_of(base::MonoTime epoch, double seconds) {
  return epoch + std::chrono::duration_cast<base::MonoTime::duration>(std::chrono::duration<double>(seconds));
}

// The sequence is the dispatcher's own count, not the number the source put on the frame.
Body23Input body23_of(const InputFrame& f, std::uint64_t sequence, double time) {
  Body23Input b;
  b.rotations = f.quat;
  b.sequence = sequence;
  b.time = time;
  b.positions = f.pos;
  b.time_code = f.tc;
  b.valid = f.det;
  return b;
}

rig::RoleOverrides overrides_of(const core::RigwiseMapping& m) {
  rig::RoleOverrides o;
  for (const auto& [role, bone] : m) o.emplace(role, bone);
  return o;
}

// Carries a bare pointer to the character, so the result is for use while the actor's lock is
// held.
EffectiveInputs inputs_of(const RigwiseActorState& a) {
  return EffectiveInputs{a.uniform_scale, a.contact_offsets, a.character.get()};
}

// Re-applies the actor's controls to its solve state under revision + 1.
void reapply_settings(RigwiseActorState& a) {
  if (!a.solve) return;
  rig::Controls effective = rigwise_effective_settings(inputs_of(a), a.controls);
  auto r = rigwise_actor_apply_settings(*a.solve, std::move(effective), a.settings_revision + 1);
  if (r) {
    a.settings_revision += 1;
  } else {
    a.character_error = r.error();
  }
}

double quat_length(const double* q) { return std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]); }

void mesh_prepare_spawn(const std::shared_ptr<RigwiseHub>& hub, std::shared_ptr<CharacterModel> character);

// Starts only from None, so a mesh that failed is not tried again on every scene change.
// prepare_mesh() is the way to start it again.
void mesh_prepare_if_needed(const std::shared_ptr<RigwiseHub>& hub, std::shared_ptr<CharacterModel> character) {
  if (character_mesh_state(*character).status != MeshStatus::None) return;
  mesh_prepare_spawn(hub, std::move(character));
}

void mesh_prepare_thread(const std::weak_ptr<RigwiseHub>& weak, const std::filesystem::path& folder,
                         const std::shared_ptr<CharacterModel>& character) {
  auto outcome = surface_cache_load_or_build(*character, folder);
  MeshState state;
  if (outcome) {
    state.status = MeshStatus::Ready;
    state.mesh = *outcome;
  } else {
    state.status = MeshStatus::Failed;
    state.error = outcome.error();
  }
  // Published before the actors are visited. A character load that checks after this finds the
  // mesh ready by itself, and one that checked before has its actor reached by the loop below.
  character_set_mesh_state(*character, state);
  if (!outcome) return;
  auto hub = weak.lock();
  if (!hub) return;
  auto& in = hub->internals();
  std::lock_guard table(in.table_mu);
  for (auto& [id, entry] : in.actors) {
    RigwiseActorState& a = *entry.state;
    std::lock_guard lock(a.mu);
    // Actors that share a cached character all pass this test, so one preparation serves every one
    // of them.
    if (a.character != character) continue;
    if (a.solve) {
      a.solve->prepared_mesh = *outcome;
      a.solve->meshes_installed = false;
      // An existing solver was made without this mesh and is rebuilt. An actor that has no solver
      // just keeps the mesh in its solve state.
      if (a.solve->solver) (void)rigwise_solver_rebuild(*a.solve);
      // The user asked for mesh contact but the settings in force leave it out, so they are
      // derived again now that the mesh is ready.
      if (a.controls.mesh_contact && !a.solve->settings.mesh_contact) reapply_settings(a);
    }
  }
}

void mesh_prepare_spawn(const std::shared_ptr<RigwiseHub>& hub, std::shared_ptr<CharacterModel> character) {
  // Set before the thread starts, so a second request made meanwhile sees Preparing. If the start
  // is refused the state moves to Failed and does not stay at Preparing.
  character_set_mesh_state(*character, MeshState{MeshStatus::Preparing, nullptr, {}});
  // The thread gets a weak reference, so a long mesh build does not keep the hub alive.
  std::weak_ptr<RigwiseHub> weak = hub;
  std::filesystem::path folder = hub->rigwise_dir();
  auto started = spawn_detached({}, [weak, folder, character]() { mesh_prepare_thread(weak, folder, character); });
  if (!started) {
    character_set_mesh_state(*character, MeshState{MeshStatus::Failed, nullptr, started.error()});
  }
}

// ---- Character loading -------------------------------------------------------------------------

void character_load_thread(const std::shared_ptr<RigwiseHub>& hub, const std::shared_ptr<RigwiseActorState>& actor,
                           const std::string& path, const core::RigwiseMapping& mapping) {
  auto& in = hub->internals();
  const rig::RoleOverrides overrides = overrides_of(mapping);
  std::shared_ptr<CharacterModel> cached;
  // With overrides the cache is passed by, since the entry under this path was built with the
  // default roles.
  if (overrides.empty()) {
    std::lock_guard lock(in.cache_mu);
    if (auto it = in.characters.find(path); it != in.characters.end()) cached = it->second;
  }
  base::Result<std::shared_ptr<CharacterModel>, std::string> outcome =
      cached ? base::Result<std::shared_ptr<CharacterModel>, std::string>(cached)
             : character_load(std::filesystem::path(path), overrides);

  std::shared_ptr<CharacterModel> prepare;
  {
    std::lock_guard lock(actor->mu);
    RigwiseActorState& a = *actor;
    if (a.scene.character != path || a.scene.mapping != mapping) return;  // a newer load owns the actor
    a.loading = false;
    if (!outcome) {
      a.character_error = outcome.error();
      return;
    }
    std::shared_ptr<CharacterModel> model = *outcome;
    if (overrides.empty() && !cached) {
      // Taken inside the actor's lock. The other place that takes it, at the top of this function,
      // holds no other lock, so the two cannot block each other.
      std::lock_guard cache(in.cache_mu);
      in.characters[path] = model;
    }
    a.character = model;
    hub->gloves().set_character(a.actor_id, model.get());
    // These belong to the previous rig. If the new model has no setup or no solve state can be
    // made they stay empty, and the worker then takes frames without producing poses.
    a.solve.reset();
    a.joint_map.reset();
    a.arm_bones.reset();
    if (model->setup) {
      rig::Controls effective = rigwise_effective_settings(inputs_of(a), a.controls);
      auto state = rigwise_actor_state_new(model->setup, std::move(effective), a.settings_revision);
      if (!state) {
        a.character_error = state.error();
      } else {
        if (auto mesh = character_mesh_ready(*model)) {
          state->prepared_mesh = mesh;
          state->meshes_installed = false;
        }
        a.joint_map = body23_joint_map(*model->setup);
        // Positions of the six arm roles in the rig, in the order of kArms. They are stored only
        // when all six exist: a rig without "LowerArm.R" leaves arm_bones empty, not partly
        // filled.
        std::array<std::size_t, 6> arms{};
        bool all = true;
        constexpr std::array<std::string_view, 6> kArms = {"Hand.L",     "Hand.R",     "UpperArm.L",
                                                           "UpperArm.R", "LowerArm.L", "LowerArm.R"};
        for (std::size_t i = 0; i < kArms.size(); ++i) {
          auto at = std::find(model->setup->roles.begin(), model->setup->roles.end(), kArms[i]);
          if (at == model->setup->roles.end()) {
            all = false;
            break;
          }
          arms[i] = static_cast<std::size_t>(at - model->setup->roles.begin());
        }
        if (all) a.arm_bones = arms;
        a.solve = std::move(*state);
      }
    }
    if (a.controls.mesh_contact) prepare = model;
  }
  // Started after the actor's lock is released, so starting the thread does not lengthen the time
  // a worker waits for the actor.
  if (prepare) mesh_prepare_if_needed(hub, std::move(prepare));
}

// Drops what belonged to the old character at once, so no pose of it goes out while the new one
// loads. With no character chosen it stops there; a load still running for the old path finds that
// the scene differs and gives up.
void character_load_spawn(const std::shared_ptr<RigwiseHub>& hub, const std::shared_ptr<RigwiseActorState>& actor) {
  std::string path;
  core::RigwiseMapping mapping;
  {
    std::lock_guard lock(actor->mu);
    RigwiseActorState& a = *actor;
    a.solve.reset();
    a.joint_map.reset();
    a.arm_bones.reset();
    a.character.reset();
    a.character_error.reset();
    if (a.scene.character.empty()) {
      a.loading = false;
      return;
    }
    a.loading = true;
    path = a.scene.character;
    mapping = a.scene.mapping;
  }
  auto started =
      spawn_detached({}, [hub, actor, path, mapping]() { character_load_thread(hub, actor, path, mapping); });
  if (!started) {
    std::lock_guard lock(actor->mu);
    actor->loading = false;
    actor->character_error = started.error();
  }
}

// ---- Worker ------------------------------------------------------------------------------------

void feed_partner_distances(RigwiseHub& hub, RigwiseActorState& a, const Body23Input& frame, base::MonoTime instant) {
  const auto& g = a.controls.goldilocks;
  a.prop_points.clear();
  if (!g || !g->enabled) return;
  // Only an enabled relation with id 18 or higher asks for other performers. Without one, props
  // alone are measured.
  const bool partners = std::any_of(g->relations.begin(), g->relations.end(),
                                    [](const rig::Relation& r) { return r.enabled && r.id >= 18; });
  const bool props = g->props;
  if (props) {
    core::prop_registry_for_each([&](const core::PropRegistryEntry& e) {
      // A prop counts only if it was updated less than 500 ms before this frame, so one that
      // stopped reporting drops out.
      if (e.time > instant - std::chrono::milliseconds(500)) {
        // Scales by 1000 and swaps y and z to match the layout of the frame's positions: (1, 2, 3)
        // becomes (1000, 3000, 2000).
        a.prop_points.push_back({1000.0 * e.position.x, 1000.0 * e.position.z, 1000.0 * e.position.y});
      }
    });
  }
  const auto prop_distance = [&](std::size_t joint) {
    double best = std::numeric_limits<double>::quiet_NaN();
    for (const auto& p : a.prop_points) {
      const double dx = frame.positions[joint * 3] - p[0];
      const double dy = frame.positions[joint * 3 + 1] - p[1];
      const double dz = frame.positions[joint * 3 + 2] - p[2];
      const double d = std::sqrt(dx * dx + dy * dy + dz * dz) / 10.0;
      // best starts as NaN and a comparison with NaN is false, so the negated test accepts the
      // first distance. A plain d < best would never take one. With no props the result stays NaN,
      // meaning no distance.
      if (!(d >= best)) best = d;
    }
    return best;
  };
  const double left = prop_distance(10);
  const double right = prop_distance(14);
  SolverHandle* solver = a.solve && a.solve->solver ? &*a.solve->solver : nullptr;
  // Skipped when other performers count too, because the merged distances are set further down.
  if (props && !partners && solver != nullptr) (void)rigwise_solver_set_partner_distances(*solver, left, right);
  if (partners) {
    // The newest frames of the other performers, received at most 0.3 s before this one.
    a.partner_frames.clear();
    {
      auto& in = hub.internals();
      // The frames are copied out under this lock and compared after it is released, which keeps
      // route_frame() from waiting on the distance work.
      std::lock_guard newest(in.newest_mu);
      for (const auto& [human, f] : in.newest) {
        if (human != a.human && f.received > instant - std::chrono::milliseconds(300)) a.partner_frames.push_back(f);
      }
    }
    const std::array<double, 2> near = rigwise_partner_proximity(frame.positions, a.partner_frames);
    double d[2] = {near[0], near[1]};
    if (props) {
      const double p[2] = {left, right};
      // The nearer of the two wins and NaN counts as absent: 42 and 30 give 30, NaN and 30 give
      // 30, and two NaNs stay NaN.
      for (int i = 0; i < 2; ++i) d[i] = std::isnan(d[i]) ? p[i] : (std::isnan(p[i]) ? d[i] : std::min(d[i], p[i]));
    }
    if (solver != nullptr) (void)rigwise_solver_set_partner_distances(*solver, d[0], d[1]);
  }
}

// False for a frame the actor did not take (routed before it was switched off).
bool worker_pass(RigwiseHub& hub, RigwiseActorState& a, const Body23Input& frame, core::events::EventSender& frames,
                 RigwiseLossCounts& counts) {
  const base::MonoTime instant = instant_of(hub.epoch(), frame.time);
  const double now = seconds_since(hub.epoch(), std::chrono::steady_clock::now());
  std::lock_guard lock(a.mu);
  if (!a.enabled) return false;  // a frame routed before it was switched off
  feed_partner_distances(hub, a, frame, instant);
  // Recorded before any check on the solve, so the input rate and age are right even for an actor
  // without a usable character.
  a.input_window.push(now);
  a.last_input_time = now;
  if (!a.solve || !a.joint_map) return true;
  // Any other outcome ends the pass with the frame taken but no pose sent.
  if (rigwise_actor_solve_frame(*a.solve, frame) != SolveOutcome::Solved) return true;

  // Keeps 30 s of solved frames by frame time: with the newest at 100.0, one from 69.5 goes and
  // one from 70.0 stays.
  a.history.push_back(frame);
  while (!a.history.empty() && frame.time - a.history.front().time > 30.0) a.history.pop_front();

  SolverHandle& solver = *a.solve->solver;
  if (a.solve->settings.goldilocks) {
    GoldilocksRelationState g{};
    if (solver_read_goldilocks_state(solver.instance(), &g) == 0) {
      a.goldilocks_readout = std::array<double, 2>{g.arms[0].weight, g.arms[1].weight};
    } else {
      // A failed read clears the value, so an old weight is not shown as current.
      a.goldilocks_readout.reset();
    }
  } else {
    a.goldilocks_readout.reset();
  }

  const ContactVec shift = rigwise_contact_step(a, hub.internals().contacts, frame);
  // The contact step was handed the whole actor, so the solve and its solver are tested again
  // before their output is read.
  if (!a.solve || !a.solve->solver || a.solve->solved_frames == 0) return true;
  // Limited to the solver's fixed array. If the rig has more joints than that, the records come
  // out shorter than the joint map asks for and body23_pose_to_bones() refuses them.
  const std::size_t n = std::min<std::size_t>(a.joint_map->joint_count, SOLVER_MAX_JOINTS);
  const SolverOutput& out = a.solve->solver->output();
  // Converts the contact shift to the units of the joint positions: a shift of 5 becomes 0.05 at a
  // character scale of 1 and 0.025 at a scale of 2.
  const double to_output = 100.0 * a.controls.character_scale;
  a.records.resize(n * kJointRecordValues);
  for (std::size_t j = 0; j < n; ++j) {
    const SolverJointRecord& r = out.jointRecords[j];
    // One record per joint: values 0 to 2 are the position, 3 to 6 the local rotation and 7 to 10
    // the world rotation. The shift is added to every joint alike, so it moves the body without
    // changing a rotation.
    double* d = a.records.data() + j * kJointRecordValues;
    std::copy(r.position, r.position + 3, d);
    if (shift[0] != 0.0 || shift[1] != 0.0 || shift[2] != 0.0) {
      for (std::size_t k = 0; k < 3; ++k) d[k] += shift[k] / to_output;
    }
    std::copy(r.localRotation, r.localRotation + 4, d + 3);
    std::copy(r.worldRotation, r.worldRotation + 4, d + 7);
  }
  if (!body23_pose_to_bones(*a.joint_map, a.records, a.pose)) return true;
  a.output_window.push(now);
  // Written only once the pose was accepted. It takes the position and world rotation and leaves
  // out the local one, which gives the seven floats per joint that append_finger_bones() expects.
  if (a.preview) {
    std::lock_guard p(a.preview->mu);
    a.preview->values.clear();
    for (std::size_t j = 0; j < n; ++j) {
      const double* d = a.records.data() + j * kJointRecordValues;
      for (std::size_t k : {0, 1, 2, 7, 8, 9, 10}) a.preview->values.push_back(static_cast<float>(d[k]));
    }
  }
  ev::Pose pose;
  pose.pose = std::make_unique<vmc::HumanoidPose>(a.pose);
  pose.source = core::PropSourceId{core::SourceBackend::Rigwise, a.actor_id};
  // The time the input arrived, not the time the solve ended, so the delay of the solve stays
  // visible to the receiver.
  pose.received = instant;
  // A pose the channel does not accept is counted as lost, and the worker goes on without trying
  // it again.
  if (!frames.try_send(core::events::SourceEvent(std::move(pose)))) counts.lost.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Rounds to a whole number, so 59.6 is written as "60".
void append_hz(std::string& out, double hz) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", hz);
  out += buf;
}

// After a frame: notes a skipped poll and writes the log lines due about the actor's lost and
// rejected frames (at most one of each a second of frame time) into `lines`, to be logged once
// the actor's lock is released.
void worker_account(RigwiseActorState& a, const RigwiseLossCounts& counts, double time, const RigwisePollNote& note,
                    std::vector<std::string>& lines) {
  RigwiseLossLog& l = a.loss_log;
  if (note.limited) {
    // Stays set over later frames until a loss line is written, because that line can be held back
    // by the time limit. The hint then still appears with the loss.
    l.poll_limited = true;
    l.poll_hz = note.poll_hz;
    l.capture_hz = note.capture_hz;
  }
  const auto due = [time](const std::optional<double>& at) { return !at || !(time - *at < hub_text::kLossLogPeriod); };
  const std::uint64_t lost = counts.total();
  // An actor that cannot solve (switched off, no usable character, a solver that could not be
  // built) loses nothing it could have made a pose of: its status says why, not the log.
  const bool solving = a.enabled && a.solve && a.joint_map && !(a.solve->source_rig && !a.solve->solver);
  if (!solving) {
    // Moves the mark along while the actor cannot solve. If the total goes from 40 to 55 in that
    // time the mark ends at 55, and only later losses are reported.
    l.lost_logged = lost;
    l.poll_limited = false;
  }
  if (lost > l.lost_logged && due(l.lost_at)) {
    // The line gives the new losses and the total: with 7 already logged and a total of 12 it
    // reports 5 and 12.
    std::string line = std::string(hub_text::kActorHead) + std::to_string(a.actor_id) +
                       std::string(hub_text::kLostHead) + std::to_string(lost - l.lost_logged) +
                       std::string(hub_text::kLostTail) + std::to_string(lost) + "개)";
    if (l.poll_limited) {
      line += " · ";
      line += hub_text::kPollHint;
      append_hz(line, l.poll_hz);
      line += hub_text::kPollHintMiddle;
      append_hz(line, l.capture_hz);
      line += hub_text::kPollHintTail;
    }
    lines.push_back(std::move(line));
    l.lost_at = time;
    l.lost_logged = lost;
    l.poll_limited = false;
  }
  const std::uint64_t rejected = a.solve ? a.solve->failed_frames : 0;
  if (rejected < l.rejected_logged) l.rejected_logged = 0;  // a new solve state counts afresh
  if (rejected > l.rejected_logged && due(l.rejected_at)) {
    lines.push_back(std::string(hub_text::kActorHead) + std::to_string(a.actor_id) + std::string(hub_text::kLostHead) +
                    std::to_string(rejected - l.rejected_logged) + std::string(hub_text::kRejectedTail) +
                    a.solve->rejection);
    l.rejected_at = time;
    l.rejected_logged = rejected;
  }
}

// Handles one frame per turn. The slot holds a single frame, so a worker slower than the input
// skips to the newest one and does not fall behind. The slot's lock is released before the solve,
// which lets the next frame be placed meanwhile.
void worker_loop(const std::shared_ptr<RigwiseWorkerSlot>& slot, const std::weak_ptr<RigwiseHub>& weak,
                 const std::shared_ptr<RigwiseActorState>& state, const std::shared_ptr<RigwiseLossCounts>& counts,
                 core::events::EventSender frames) {
  std::vector<std::string> lines;
  RigwisePollNote note;  // taken with the frame
  for (;;) {
    Body23Input frame;
    {
      std::unique_lock lock(slot->mu);
      // The condition covers a frame or a stop that came before the wait began as well as a wakeup
      // without cause. Stop is tested first, so a frame still pending at that point is left
      // unsolved.
      slot->wake.wait(lock, [&] { return slot->stop || slot->pending.has_value(); });
      if (slot->stop) return;
      frame = std::move(*slot->pending);
      slot->pending.reset();
      // Taken and cleared together with the frame, so a note is counted once. route_frame() sets a
      // note but does not clear one, so a note left by an overwritten frame still arrives here.
      note = std::exchange(slot->poll, RigwisePollNote{});
    }
    // Held for this turn only. If it turns out to be the last reference, the hub is destroyed at
    // the end of the turn on this thread, and the stop it sets ends the loop at the next wait.
    auto hub = weak.lock();
    if (!hub) return;
    try {
      const bool taken = worker_pass(*hub, *state, frame, frames, *counts);
      {
        std::lock_guard lock(state->mu);
        worker_account(*state, *counts, frame.time, note, lines);
        // Counted once the frame's losses are accounted for: whoever sees the count sees what
        // the frame brought to the log decided.
        if (taken) state->frames_taken += 1;
      }
      for (const std::string& line : lines) base::log_warn(hub_text::kLog, line);
      lines.clear();
    } catch (const std::exception& e) {
      // A throw costs this frame alone: it is not counted as taken and the loop goes on to the
      // next.
      base::log_error(hub_text::kLog, std::string("worker pass failed: ") + e.what());
    }
  }
}

// Starts the actor's worker; a start that fails shows in the actor's state until one runs.
void worker_start(const std::shared_ptr<RigwiseHub>& hub, const std::shared_ptr<RigwiseWorkerSlot>& slot,
                  const std::shared_ptr<RigwiseActorState>& state, const std::shared_ptr<RigwiseLossCounts>& counts) {
  std::uint32_t id = 0;
  {
    std::lock_guard lock(state->mu);
    id = state->actor_id;
  }
  std::weak_ptr<RigwiseHub> weak = hub;
  auto started = spawn_detached(std::string(hub_text::kWorkerPrefix) + std::to_string(id),
                                [slot, weak, state, counts, frames = hub->internals().frames]() mutable {
                                  worker_loop(slot, weak, state, counts, std::move(frames));
                                });
  std::lock_guard lock(state->mu);
  state->worker_error = started ? std::string() : std::string(hub_text::kWorkerThread) + started.error();
}

// ---- Dispatch ----------------------------------------------------------------------------------

// The frames of a human that went missing before this one: the time codes the source skipped and
// the numbers that never arrived. A frame the source read again keeps its number and loses
// nothing; a number below the last one is a new run of the source.
std::uint64_t frames_lost_before(std::optional<std::uint64_t>& last, const InputFrame& f) {
  if (f.number == 0) return 0;  // not numbered
  std::uint64_t lost = 0;
  // With 10 as the last number, 14 as the new one and 2 skipped time codes, the loss is 14 - 10 -
  // 1 + 2 = 5. The first frame of a performer has nothing to compare with and loses nothing.
  if (last && f.number > *last) lost = f.number - *last - 1 + f.skipped;
  last = f.number;
  return lost;
}

// Ends when the receiver has nothing more to give or the hub is gone. The repeat filter and both
// maps live on this thread alone, so they need no lock.
void dispatch_loop(sources::chingmu::RigwiseReceiver rx, const std::weak_ptr<RigwiseHub>& weak) {
  sources::chingmu::RigwiseRepeatFilter repeats;
  std::unordered_map<std::uint32_t, std::uint64_t> sequence;
  std::unordered_map<std::uint32_t, std::optional<std::uint64_t>> numbers;
  for (;;) {
    auto got = rx.recv();
    if (!got) return;
    const InputFrame& f = *got;
    auto hub = weak.lock();
    if (!hub) return;
    // Before the repeat check: an exact repeat is the same SDK frame (same number), so it never
    // carries a loss.
    const std::uint64_t lost = frames_lost_before(numbers[f.human], f);
    if (repeats.repeat(f)) continue;
    // Counts only frames that passed the repeat filter, so each performer's sequence starts at 1
    // and has no gaps. Losses travel beside it as a number of their own.
    const std::uint64_t seq = ++sequence[f.human];
    hub->route_frame(f, seq, lost);
  }
}

}  // namespace

// ---- Joint map and bones -----------------------------------------------------------------------

Body23JointMap body23_joint_map(const rig::RigSetup& setup) {
  const auto& names = setup.roles;
  // The highest spine role the rig has, Spine3 before Spine2. It stays empty when neither exists
  // and is passed to every role lookup, since the choice of bone depends on it.
  std::optional<std::string_view> upper;
  if (std::find(names.begin(), names.end(), "Spine3") != names.end()) {
    upper = "Spine3";
  } else if (std::find(names.begin(), names.end(), "Spine2") != names.end()) {
    upper = "Spine2";
  }
  const auto bone_of = [&](std::string_view name) { return rig_role_human_bone(name, upper); };
  const auto parent_of = [&](const std::string& name) -> std::optional<std::string> {
    auto it = setup.role_parents.find(name);
    return it == setup.role_parents.end() ? std::nullopt : it->second;
  };
  Body23JointMap map;
  map.joint_count = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const vmc::HumanBone b = bone_of(names[i]);
    if (b == vmc::kNoBone) continue;
    std::optional<std::string> p = parent_of(names[i]);
    // Bounds the climb to names.size() + 1 steps, so a loop in the parent table cannot hang the
    // load.
    std::size_t guard = 0;
    while (p && bone_of(*p) == vmc::kNoBone && guard++ < names.size() + 1) p = parent_of(*p);
    std::optional<std::size_t> parent;
    // Tested again because the climb can end at its bound without reaching a mapped role. A parent
    // that is not among the rig's roles has no record to read, so that joint is treated as a root.
    if (p && bone_of(*p) != vmc::kNoBone) {
      auto at = std::find(names.begin(), names.end(), *p);
      if (at != names.end()) parent = static_cast<std::size_t>(at - names.begin());
    }
    map.entries.push_back({i, b, parent});
  }
  return map;
}

// Turns world rotations and positions into values relative to each joint's mapped parent. Size and
// finiteness are checked before the pose is touched, but a later error leaves it half filled with
// only the finished bones in the mask, so use the pose only after success.
base::Status<std::string_view> body23_pose_to_bones(const Body23JointMap& map, std::span<const double> records,
                                                    vmc::HumanoidPose& pose) {
  if (records.size() < kJointRecordValues * map.joint_count) return base::unexpected(hub_text::kNotFinite);
  for (double v : records) {
    if (!std::isfinite(v)) return base::unexpected(hub_text::kNotFinite);
  }
  pose.mask = 0;
  const auto rotation = [&](std::size_t j, std::array<double, 4>& q) {
    const double* r = records.data() + j * kJointRecordValues + 7;
    const double len = quat_length(r);
    // Allows two percent of drift and then rescales: a length of 0.99 is brought to 1, while 0.95
    // is refused as no rotation.
    if (len < 0.98 || len > 1.02) return false;
    for (int k = 0; k < 4; ++k) q[static_cast<std::size_t>(k)] = r[k] / len;
    return true;
  };
  for (const auto& e : map.entries) {
    // The map carries its own joint numbers, so they are checked before they index the records.
    if (e.joint >= map.joint_count || (e.parent && *e.parent >= map.joint_count)) {
      return base::unexpected(hub_text::kNotFinite);
    }
    std::array<double, 4> q{};
    if (!rotation(e.joint, q)) return base::unexpected(hub_text::kNotUnit);
    const double* p = records.data() + e.joint * kJointRecordValues;
    std::array<double, 4> local = q;
    // A joint without a mapped parent keeps its world rotation and position.
    std::array<double, 3> pos = {p[0], p[1], p[2]};
    if (e.parent) {
      std::array<double, 4> qp{};
      if (!rotation(*e.parent, qp)) return base::unexpected(hub_text::kNotUnit);
      // conjugate(qp) * q
      const double cx = -qp[0], cy = -qp[1], cz = -qp[2], cw = qp[3];
      local = {cw * q[0] + cx * q[3] + cy * q[2] - cz * q[1], cw * q[1] - cx * q[2] + cy * q[3] + cz * q[0],
               cw * q[2] + cx * q[1] - cy * q[0] + cz * q[3], cw * q[3] - cx * q[0] - cy * q[1] - cz * q[2]};
      const double* pp = records.data() + *e.parent * kJointRecordValues;
      const std::array<double, 3> d = {p[0] - pp[0], p[1] - pp[1], p[2] - pp[2]};
      // rotate d by conjugate(qp): v + 2w(u x v) + 2u x (u x v), u = (cx, cy, cz), w = cw
      const std::array<double, 3> t = {2 * (cy * d[2] - cz * d[1]), 2 * (cz * d[0] - cx * d[2]),
                                       2 * (cx * d[1] - cy * d[0])};
      // A child 10 above a parent that is turned 90 degrees about z has d = (0, 10, 0) and comes
      // out as (10, 0, 0) in the parent's frame. The sign change below then makes x -10.
      pos = {d[0] + cw * t[0] + (cy * t[2] - cz * t[1]), d[1] + cw * t[1] + (cz * t[0] - cx * t[2]),
             d[2] + cw * t[2] + (cx * t[1] - cy * t[0])};
    }
    vmc::BonePose& bp = pose.bones[e.bone];
    // Mirrors across the plane x = 0 after the values became relative to the parent, with the same
    // signs as the finger joints.
    bp.rx = static_cast<float>(local[0]);
    bp.ry = static_cast<float>(-local[1]);
    bp.rz = static_cast<float>(-local[2]);
    bp.rw = static_cast<float>(local[3]);
    bp.px = static_cast<float>(-pos[0]);
    bp.py = static_cast<float>(pos[1]);
    bp.pz = static_cast<float>(pos[2]);
    // One bit per bone number, so bone numbers have to stay below 64.
    pose.mask |= std::uint64_t{1} << e.bone;
  }
  return base::Ok{};
}

void RateWindow::push(double now) {
  times_.push_back(now);
  while (!times_.empty() && now - times_.front() > 1.0) times_.pop_front();
}

// Compares each time with now and does not trust the stored length, because push() removes old
// times only when a new one arrives. With 9.2 and 9.9 stored, the count at 10.5 is 1, and it falls
// to 0 once input stops.
std::size_t RateWindow::count_at(double now) const {
  return static_cast<std::size_t>(
      std::count_if(times_.begin(), times_.end(), [&](double t) { return now - t <= 1.0; }));
}

// ---- Gloves, status and preview ----------------------------------------------------------------

void RigwiseHub::push_glove_frame(std::uint32_t performer, std::uint8_t hand, const core::GloveValues& channels,
                                  base::MonoTime received) {
  gloves_->push(performer, hand, channels, received, in_->frames);
}

std::vector<RigwiseActorStatus> RigwiseHub::status() {
  // The entries are copied and the table released before any actor is visited: a worker holds
  // its actor for a whole solve, and routing must not wait for that.
  std::vector<std::pair<std::shared_ptr<RigwiseActorState>, std::shared_ptr<const RigwiseLossCounts>>> entries;
  {
    std::lock_guard table(in_->table_mu);
    for (const auto& [id, entry] : in_->actors) entries.emplace_back(entry.state, entry.dropped);
  }
  std::string start_error;
  {
    std::lock_guard lock(in_->error_mu);
    start_error = in_->start_error;
  }
  std::vector<RigwiseActorStatus> out;
  out.reserve(entries.size());
  for (const auto& [state, dropped] : entries) {
    std::lock_guard lock(state->mu);
    // Read once the actor is held: a worker that stamped its input while this waited stamped it
    // before now, so the input's age is never negative.
    const double now = seconds_since(epoch_, std::chrono::steady_clock::now());
    const RigwiseActorState& a = *state;
    RigwiseActorStatus s;
    s.actor = a.actor_id;
    s.human = a.scene.human;
    s.revision = a.settings_revision;
    s.character = a.character;
    if (a.character) s.mesh = character_mesh_state(*a.character);
    // Each later line overrides the one before. The controls error shows only if the character has
    // none, a worker that did not start covers both, and a dispatch thread that did not start
    // covers everything for every actor.
    s.character_error = a.character_error;
    if (!s.character_error && !a.controls_error.empty()) s.character_error = a.controls_error;
    if (!a.worker_error.empty()) s.character_error = a.worker_error;
    if (!start_error.empty()) s.character_error = start_error;
    s.loading = a.loading;
    if (a.solve) {
      s.state = a.solve->phase;
      s.message = a.solve->message;
      s.target_error = a.solve->build_error;
      s.accepted = a.solve->solved_frames;
      s.rejected = a.solve->failed_frames;
      s.solve_ms = a.solve->solve_time_ms;
      if (a.solve->calibration_pose && a.solve->source_rig) s.source_hip_height_cm = a.solve->source_rig->hip_height;
    } else if (a.scene.character.empty()) {
      s.message = status_text::kChooseCharacter;
    } else if (a.loading) {
      s.message = status_text::kLoading;
    } else {
      s.message = status_text::kUnusable;
    }
    s.dropped = dropped->total();
    s.input_hz = static_cast<double>(a.input_window.count_at(now));
    s.output_hz = static_cast<double>(a.output_window.count_at(now));
    if (a.last_input_time) s.input_age_ms = (now - *a.last_input_time) * 1000.0;
    // A performer that stopped sending (or whose time code stopped) leaves the solve where it
    // was: shown as waiting for it, as before its first frame.
    const bool stale = !a.last_input_time || !(now - *a.last_input_time <= kInputStaleAfter);
    if (a.solve && stale && (s.state == SolvePhase::Calibrating || s.state == SolvePhase::Streaming)) {
      s.state = SolvePhase::Waiting;
    }
    if (a.solve && s.state == SolvePhase::Waiting) {
      s.message = std::string(status_text::kWaitingHead) + std::to_string(a.scene.human) +
                  std::string(status_text::kWaitingTail);
    }
    s.enabled = a.enabled;
    if (!a.enabled && a.solve) s.message = status_text::kSwitchedOff;
    s.goldilocks = a.goldilocks_readout;
    s.controls = a.controls;
    s.effective_scale = a.uniform_scale ? *a.uniform_scale : a.controls.source_scale;
    if (a.contact_blending) {
      const auto length = [](const ContactVec& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
      const ContactBlendState& c = a.contact_state;
      ContactStatus cs;
      if (c.partner) cs.partner = static_cast<std::uint32_t>(*c.partner);
      cs.weight = c.weight;
      const double l = length(c.left_hand), r = length(c.right_hand);
      // Takes the larger of the two hands and treats NaN as absent: 3 and 5 give 5, NaN and 3 give
      // 3, and NaN remains only when neither hand has a value.
      cs.hand_cm = std::isnan(l) ? r : (std::isnan(r) ? l : std::max(l, r));
      cs.lean_cm = length(c.lean);
      cs.drift_cm = length(c.drift);
      s.contact = cs;
    }
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.actor < y.actor; });
  return out;
}

// Returns nothing until the actor's first pose has filled the preview. The values are copied and
// both locks released before the glove routes are locked for the finger bones.
std::optional<std::vector<float>> RigwiseHub::bones(std::uint32_t actor) {
  std::vector<float> copy;
  {
    std::lock_guard table(in_->table_mu);
    auto it = in_->actors.find(actor);
    if (it == in_->actors.end() || !it->second.preview) return std::nullopt;
    std::lock_guard preview(it->second.preview->mu);
    if (it->second.preview->values.empty()) return std::nullopt;
    copy = it->second.preview->values;
  }
  return gloves_->append_finger_bones(actor, std::move(copy));
}

// ---- Hub ---------------------------------------------------------------------------------------

RigwiseHub::RigwiseHub(core::events::EventSender frames, std::filesystem::path rigwise_dir,
                       std::filesystem::path models_dir)
    : in_(std::make_unique<Internals>()),
      size_fits_(size_fit_job_table_new()),
      epoch_(std::chrono::steady_clock::now()),
      rigwise_dir_(std::move(rigwise_dir)),
      models_dir_(std::move(models_dir)) {
  in_->frames = std::move(frames);
  in_->id = ++g_hub_ids;
  // Built from the member, because the parameter of the same purpose was moved from in the list
  // above.
  gloves_ = std::make_shared<GloveRouting>(models_dir_);
}

// The workers are detached and are only told to stop, not waited for. They share ownership of
// their slot and state, so they can finish after the hub is gone.
RigwiseHub::~RigwiseHub() {
  {
    std::lock_guard table(in_->table_mu);
    for (auto& [id, entry] : in_->actors) {
      {
        std::lock_guard lock(entry.slot->mu);
        // Set under the slot's lock, so a worker that has just tested its condition and is about
        // to sleep cannot miss it.
        entry.slot->stop = true;
      }
      entry.slot->wake.notify_all();
    }
  }
  std::lock_guard owner(g_uniform_mu);
  if (g_uniform_owner == in_->id) {
    core::uniform_size_scale_set(1.0);
    g_uniform_owner = 0;
  }
}

void RigwiseHub::set_start_error(std::string text) {
  std::lock_guard lock(in_->error_mu);
  in_->start_error = std::move(text);
}

// Stores the frame for partner distances first and releases that lock before taking the table's,
// so the two are not held together here.
void RigwiseHub::route_frame(const InputFrame& frame, std::uint64_t sequence, std::uint64_t lost) {
  {
    std::lock_guard lock(in_->newest_mu);
    in_->newest[frame.human] = frame;
  }
  const double time = seconds_since(epoch_, frame.received);
  const bool poll_limited = sources::chingmu::rigwise_frame_poll_limited(frame);
  std::lock_guard table(in_->table_mu);
  for (auto& [id, entry] : in_->actors) {
    if (entry.human != frame.human || !entry.enabled) continue;
    if (lost != 0) entry.dropped->lost.fetch_add(lost, std::memory_order_relaxed);
    {
      std::lock_guard lock(entry.slot->mu);
      // A frame still waiting is replaced by the newer one. If two arrive during one solve, the
      // first is counted as overwritten and the second is solved.
      if (entry.slot->pending) entry.dropped->overwritten.fetch_add(1, std::memory_order_relaxed);
      entry.slot->pending = body23_of(frame, sequence, time);
      if (poll_limited) entry.slot->poll = RigwisePollNote{true, frame.poll_hz, frame.capture_hz};
    }
    entry.slot->wake.notify_one();
  }
}

std::vector<std::uint32_t> RigwiseHub::source_humans() {
  std::vector<std::uint32_t> out;
  {
    std::lock_guard table(in_->table_mu);
    for (const auto& [id, entry] : in_->actors) {
      if (entry.enabled) out.push_back(entry.human);
    }
  }
  // Sorted first because std::unique removes only neighbouring repeats: 3, 1, 3 becomes 1, 3.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::shared_ptr<CharacterModel> RigwiseHub::character(std::uint32_t actor) {
  std::lock_guard table(in_->table_mu);
  auto it = in_->actors.find(actor);
  if (it == in_->actors.end()) return nullptr;
  std::lock_guard lock(it->second.state->mu);
  return it->second.state->character;
}

std::vector<std::uint32_t> RigwiseHub::actor_ids() {
  std::vector<std::uint32_t> out;
  std::lock_guard table(in_->table_mu);
  for (const auto& [id, entry] : in_->actors) out.push_back(id);
  return out;
}

std::optional<RigwiseActorView> RigwiseHub::actor_view(std::uint32_t actor) {
  std::shared_ptr<RigwiseActorState> state;
  std::uint64_t overwritten = 0;
  std::uint64_t lost = 0;
  {
    std::lock_guard table(in_->table_mu);
    auto it = in_->actors.find(actor);
    if (it == in_->actors.end()) return std::nullopt;
    state = it->second.state;
    overwritten = it->second.dropped->overwritten.load(std::memory_order_relaxed);
    lost = it->second.dropped->lost.load(std::memory_order_relaxed);
  }
  std::string start_error;
  {
    std::lock_guard lock(in_->error_mu);
    start_error = in_->start_error;
  }
  RigwiseActorView v;
  std::lock_guard lock(state->mu);
  const RigwiseActorState& a = *state;
  if (a.solve) {
    v.phase = a.solve->phase;
    v.message = a.solve->message;
    v.solved_frames = a.solve->solved_frames;
    v.failed_frames = a.solve->failed_frames;
    v.dropped_frames = a.solve->dropped_frames;
  }
  v.character_error = a.character_error;
  if (!v.character_error && !a.controls_error.empty()) v.character_error = a.controls_error;
  if (!a.worker_error.empty()) v.character_error = a.worker_error;
  if (!start_error.empty()) v.character_error = start_error;
  v.slot_dropped = overwritten;
  v.lost_frames = lost;
  v.settings_revision = a.settings_revision;
  v.input_rate = a.input_window.count();
  v.output_rate = a.output_window.count();
  v.last_input_time = a.last_input_time;
  v.frames_taken = a.frames_taken;
  v.uniform_scale = a.uniform_scale;
  v.human = a.human;
  v.loading = a.loading;
  v.has_character = a.character != nullptr;
  v.has_solve_state = a.solve.has_value();
  v.contact_blending = a.contact_blending;
  v.controls = a.controls;
  return v;
}

// For an unknown actor the returned lock owns nothing. While a real one is held the actor's worker
// cannot finish a pass, so later frames gather in the slot until the caller lets go.
std::unique_lock<std::mutex> RigwiseHub::hold_actor_for_tests(std::uint32_t actor) {
  std::shared_ptr<RigwiseActorState> state;
  {
    std::lock_guard table(in_->table_mu);
    auto it = in_->actors.find(actor);
    if (it == in_->actors.end()) return {};
    state = it->second.state;
  }
  return std::unique_lock<std::mutex>(state->mu);  // the entry keeps the state alive meanwhile
}

bool RigwiseHub::slot_pending_for_tests(std::uint32_t actor) {
  std::lock_guard table(in_->table_mu);
  auto it = in_->actors.find(actor);
  if (it == in_->actors.end()) return false;
  std::lock_guard lock(it->second.slot->mu);
  return it->second.slot->pending.has_value();
}

// Counts frames overwritten in the slot, not those lost at the source or on the way out.
std::uint64_t RigwiseHub::slot_dropped(std::uint32_t actor) {
  std::lock_guard table(in_->table_mu);
  auto it = in_->actors.find(actor);
  return it == in_->actors.end() ? 0 : it->second.dropped->overwritten.load(std::memory_order_relaxed);
}

base::Result<std::shared_ptr<const DisplayMesh>, std::string> RigwiseHub::display_mesh(std::uint32_t actor) {
  std::shared_ptr<CharacterModel> model;
  {
    std::lock_guard table(in_->table_mu);
    auto it = in_->actors.find(actor);
    if (it == in_->actors.end()) return base::unexpected(std::string(hub_text::kNoActor));
    std::lock_guard lock(it->second.state->mu);
    model = it->second.state->character;
  }
  if (!model) return base::unexpected(std::string(hub_text::kNoCharacter));
  // Runs after both locks are released; the shared pointer keeps the model alive even if the actor
  // changes character meanwhile.
  return character_display_mesh(*model);
}

base::Status<std::string> RigwiseHub::prepare_mesh(std::uint32_t actor) {
  std::shared_ptr<CharacterModel> character;
  {
    std::lock_guard table(in_->table_mu);
    auto it = in_->actors.find(actor);
    if (it == in_->actors.end()) return base::unexpected(std::string(hub_text::kNoActor));
    std::lock_guard lock(it->second.state->mu);
    character = it->second.state->character;
  }
  if (!character) return base::unexpected(std::string(hub_text::kNoCharacter));
  // Only a preparation in progress is refused. A ready or failed mesh is prepared afresh.
  if (character_mesh_state(*character).status == MeshStatus::Preparing) {
    return base::unexpected(std::string(hub_text::kMeshRunning));
  }
  mesh_prepare_spawn(shared_from_this(), std::move(character));
  return base::Ok{};
}

// Works in a fixed order: removals, updates, new actors, glove routes, then the announcement of
// subjects. One lock is held throughout, so two scenes, or a scene and a lab change, do not mix.
// It needs the hub to be owned by a shared_ptr.
void RigwiseHub::apply_scene(const std::vector<RigwiseSceneActor>& items) {
  auto self = shared_from_this();
  std::lock_guard apply(in_->apply_mu);
  std::unordered_set<std::uint32_t> wanted;
  for (const auto& item : items) wanted.insert(item.id);

  // Removals and the list of actors to update, under the table lock only.
  std::vector<std::pair<const RigwiseSceneActor*, std::shared_ptr<RigwiseActorState>>> updates;
  std::vector<const RigwiseSceneActor*> fresh;
  {
    std::lock_guard table(in_->table_mu);
    for (auto it = in_->actors.begin(); it != in_->actors.end();) {
      if (wanted.count(it->first) != 0) {
        ++it;
        continue;
      }
      {
        std::lock_guard lock(it->second.slot->mu);
        it->second.slot->stop = true;
      }
      it->second.slot->wake.notify_all();
      in_->reader.forget(it->first);
      // Removes the table's share of the actor. The worker has its own and keeps the state alive
      // until it sees the stop.
      it = in_->actors.erase(it);
    }
    std::unordered_set<std::uint32_t> seen;
    for (const auto& item : items) {
      if (!seen.insert(item.id).second) continue;  // a repeated id keeps its first entry
      auto it = in_->actors.find(item.id);
      if (it != in_->actors.end()) {
        updates.emplace_back(&item, it->second.state);
      } else {
        fresh.push_back(&item);
      }
    }
  }

  // Updates: each actor's lock alone, so a solve in progress holds up no routing.
  for (auto& [item, state] : updates) {
    bool character_changed = false;
    std::shared_ptr<CharacterModel> prepare;
    {
      std::lock_guard lock(state->mu);
      RigwiseActorState& a = *state;
      // These comparisons need the old scene and human, so they come before both are overwritten
      // further down.
      character_changed = item->rigwise.character != a.scene.character || item->rigwise.mapping != a.scene.mapping;
      if (item->rigwise.human != a.human && a.solve) rigwise_solver_drop(*a.solve);
      // Switched off: the native solver goes, and calibration starts afresh once it is back on.
      if (!item->enabled && a.solve) rigwise_solver_drop(*a.solve);
      a.enabled = item->enabled;
      auto read = in_->reader.read(item->id, item->rigwise.controls);
      a.controls_error = std::move(read.error);
      if (!(read.controls == a.controls)) {
        if (a.solve) {
          rig::Controls effective = rigwise_effective_settings(inputs_of(a), read.controls);
          // If the settings are refused, the actor keeps its old controls and revision. The
          // controls then still differ on the next scene change, so they are tried again.
          auto r = rigwise_actor_apply_settings(*a.solve, std::move(effective), a.settings_revision + 1);
          if (r) {
            a.controls = std::move(read.controls);
            a.settings_revision += 1;
            a.character_error.reset();
          } else {
            a.character_error = r.error();
          }
        } else {
          a.controls = std::move(read.controls);
          a.settings_revision += 1;
          // With no model loaded the error may say why the load failed, so a change of controls
          // leaves it in place.
          if (!a.loading && a.character) a.character_error.reset();
        }
      }
      a.scene = item->rigwise;
      a.human = item->rigwise.human;
      // When the character changes, its load asks for the mesh itself at the end, so nothing is
      // prepared for the old one.
      if (!character_changed && a.controls.mesh_contact && a.character) prepare = a.character;
    }
    {
      // Updates the copies that routing reads, after the actor's lock is released to keep the lock
      // order. A frame routed in between by the old values is turned away by the enabled test in
      // worker_pass().
      std::lock_guard table(in_->table_mu);
      auto it = in_->actors.find(item->id);
      if (it != in_->actors.end()) {
        it->second.human = item->rigwise.human;
        it->second.enabled = item->enabled;
      }
    }
    // An actor whose worker could not start gets another try.
    bool retry = false;
    {
      std::lock_guard lock(state->mu);
      retry = !state->worker_error.empty();
    }
    std::shared_ptr<RigwiseWorkerSlot> slot;
    std::shared_ptr<RigwiseLossCounts> counts;
    if (retry) {
      std::lock_guard table(in_->table_mu);
      auto it = in_->actors.find(item->id);
      if (it != in_->actors.end()) {
        slot = it->second.slot;
        counts = it->second.dropped;
      }
    }
    if (slot) worker_start(self, slot, state, counts);
    if (character_changed) {
      // Comes after the new scene is stored, because the load takes its path and mapping from
      // there.
      character_load_spawn(self, state);
    } else if (prepare) {
      mesh_prepare_if_needed(self, std::move(prepare));
    }
  }

  // New actors.
  for (const RigwiseSceneActor* item : fresh) {
    auto state = std::make_shared<RigwiseActorState>();
    auto preview = std::make_shared<PreviewBuffer>();
    auto read = in_->reader.read(item->id, item->rigwise.controls);
    state->actor_id = item->id;
    state->human = item->rigwise.human;
    state->scene = item->rigwise;
    state->controls = std::move(read.controls);
    state->controls_error = std::move(read.error);
    state->preview = preview;
    state->enabled = item->enabled;
    RigwiseActorEntry entry;
    entry.state = state;
    entry.slot = std::make_shared<RigwiseWorkerSlot>();
    entry.preview = preview;
    entry.dropped = std::make_shared<RigwiseLossCounts>();
    entry.human = item->rigwise.human;
    entry.enabled = item->enabled;
    // Started before the entry joins the table, so no frame can reach the slot until the actor is
    // filled in. An actor whose worker did not start is still added, which is how the next scene
    // change finds it for another try.
    worker_start(self, entry.slot, state, entry.dropped);
    {
      std::lock_guard table(in_->table_mu);
      in_->actors[item->id] = std::move(entry);
    }
    character_load_spawn(self, state);
  }

  // Glove routes, once the actors' characters are known.
  std::vector<GloveRouteSettings> gloves;
  for (const auto& item : items) {
    gloves.push_back(GloveRouteSettings{item.id, item.finger_model, item.left_glove, item.right_glove, item.finger_gain,
                                        item.thumb_gain});
  }
  // The callback takes the table's and then the actor's lock, so it must run before the routes are
  // locked: character_load_thread() locks the routes while holding an actor. A character still
  // loading gives null here.
  gloves_->apply(gloves, [this](std::uint32_t id) { return std::shared_ptr<const CharacterModel>(character(id)); });

  // Subject announcement.
  ev::Discovered d;
  for (const auto& item : items) {
    d.items.push_back(core::events::Discovered{item.id, item.name,
                                               std::string(hub_text::kSubjectHead) +
                                                   std::to_string(item.rigwise.human) +
                                                   std::string(hub_text::kSubjectTail)});
  }
  d.source = "rigwise";
  d.kind = core::events::DiscoveryKind::subjects(core::SourceBackend::Rigwise);
  (void)in_->frames.try_send(core::events::SourceEvent(std::move(d)));
}

// Sets contact blending and the shared body size for every actor. The mean counts only actors with
// a loaded character, and each actor is locked on its own, first to read its scale and then to
// store the result.
void RigwiseHub::apply_lab(bool contact_blending, bool uniform_size) {
  std::lock_guard apply(in_->apply_mu);
  {
    std::lock_guard lab(in_->lab_mu);
    in_->lab_contact = contact_blending;
    in_->lab_uniform = uniform_size;
  }
  std::vector<std::shared_ptr<RigwiseActorState>> states;
  {
    std::lock_guard table(in_->table_mu);
    for (auto& [id, entry] : in_->actors) states.push_back(entry.state);
  }
  double sum = 0.0;
  std::size_t count = 0;
  for (auto& s : states) {
    std::lock_guard lock(s->mu);
    if (s->character) {
      sum += s->controls.source_scale;
      count += 1;
    }
  }
  std::optional<double> target;
  double published = 1.0;
  if (count != 0 && uniform_size) {
    const double mean = sum / static_cast<double>(count);
    // Rounded to three decimals: scales of 1.0, 1.0 and 1.1 have a mean of 1.0333 and give 1.033.
    const double s = std::round(mean * 1000.0) / 1000.0;
    // A mean that is zero, negative or not finite sets no shared scale: the actors go back to
    // their own and the props get 1.
    if (s > 0.0 && std::isfinite(s)) {
      published = s;
      target = s;
    }
  }
  // Props follow the shared size only while it is in force.
  {
    std::lock_guard owner(g_uniform_mu);
    core::uniform_size_scale_set(published);
    g_uniform_owner = in_->id;
  }
  for (auto& s : states) {
    std::lock_guard lock(s->mu);
    s->contact_blending = contact_blending;
    // Only a real change is applied again, so a repeated call with the same mean does not raise
    // the revision. Going from no shared scale to one counts as a change.
    if (s->uniform_scale != target) {
      s->uniform_scale = target;
      reapply_settings(*s);
    }
  }
  // Done after each actor has had its flag cleared under its lock, so passes that start later see
  // blending off.
  if (!contact_blending) in_->contacts.clear();
}

// ---- Dispatch ----------------------------------------------------------------------------------

RigwiseDispatch rigwise_dispatch_spawn(core::events::EventSender frames, const std::filesystem::path& rigwise_dir,
                                       const std::filesystem::path& models_dir) {
  auto hub = std::make_shared<RigwiseHub>(std::move(frames), rigwise_dir, models_dir);
  auto [tx, rx] = sources::chingmu::rigwise_input_channel(sources::chingmu::kRigwiseInputCapacity);
  std::weak_ptr<RigwiseHub> weak = hub;
  // A std::function must be copyable, so the receiver travels in a shared pointer and is moved out
  // once, inside the thread.
  auto receiver = std::make_shared<sources::chingmu::RigwiseReceiver>(std::move(rx));
  auto started = spawn_detached("rigwise-dispatch", [receiver, weak]() { dispatch_loop(std::move(*receiver), weak); });
  // The hub is returned even when the thread did not start. The stored text then shows as the
  // error of every actor, so the failure is visible outside the log as well.
  if (!started) {
    base::log_error(hub_text::kLog, std::string(hub_text::kDispatchThread) + started.error());
    hub->set_start_error(std::string(hub_text::kDispatchThread) + started.error());
  }
  return RigwiseDispatch{std::move(tx), std::move(hub)};
}

std::size_t rigwise_threads_alive() { return g_threads_alive.load(std::memory_order_acquire); }

// Gives other code the same handling as the threads here: counted from before the start, and with
// exceptions logged at the thread's edge.
base::Status<std::string> rigwise_thread_spawn(std::string name, std::function<void()> body) {
  return spawn_detached(std::move(name), std::move(body));
}

// While set, a start is refused before the counter is raised, so the error paths can be run
// without leaving a thread counted.
void rigwise_fail_thread_starts_for_tests(bool fail) { g_fail_starts.store(fail); }

// Hands out the live state, not a copy, so the caller has to lock its mutex before touching the
// fields a worker uses.
std::shared_ptr<RigwiseActorState> RigwiseHub::actor_state(std::uint32_t actor) {
  std::lock_guard table(in_->table_mu);
  auto it = in_->actors.find(actor);
  return it == in_->actors.end() ? nullptr : it->second.state;
}

}  // namespace plimo::rigwise
