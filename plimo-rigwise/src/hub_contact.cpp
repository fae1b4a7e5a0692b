// The hub's contact step and finger-model files: what runs on a worker after a new solver output
// to make actors touch where their performers touch, and the model fitted to a character.
#include <algorithm>
#include <cmath>
#include <limits>

#include "plimo/rigwise/hub.hpp"

namespace plimo::rigwise {

namespace {

// Every component is multiplied by k, which is how the contact step turns solver positions into
// its own lengths.
ContactVec vec_of(const double* p, double k) { return {p[0] * k, p[1] * k, p[2] * k}; }
double length(const ContactVec& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
ContactVec sub(const ContactVec& a, const ContactVec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
ContactVec add(const ContactVec& a, const ContactVec& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
ContactVec scale(const ContactVec& a, double k) { return {a[0] * k, a[1] * k, a[2] * k}; }
// R v and R^T v of a row-major 3x3.
ContactVec apply(const double* r, const ContactVec& v) {
  return {r[0] * v[0] + r[1] * v[1] + r[2] * v[2], r[3] * v[0] + r[4] * v[1] + r[5] * v[2],
          r[6] * v[0] + r[7] * v[1] + r[8] * v[2]};
}
// For a pure rotation the transpose is the inverse, so apply_t takes a vector back into the frame
// that apply took it out of.
ContactVec apply_t(const double* r, const ContactVec& v) {
  return {r[0] * v[0] + r[3] * v[1] + r[6] * v[2], r[1] * v[0] + r[4] * v[1] + r[7] * v[2],
          r[2] * v[0] + r[5] * v[1] + r[8] * v[2]};
}

// Stores new offsets and applies the settings again under the next revision.
void store_offsets(RigwiseActorState& a, const std::array<double, 12>& offsets) {
  // The offsets are kept even when there is no solve to apply them to, or when applying them fails
  // below.
  a.contact_offsets = offsets;
  if (!a.solve) return;
  // The effective settings are built afresh from a.controls, which stays untouched, so repeated
  // calls do not pile one set of offsets on another.
  rig::Controls effective =
      rigwise_effective_settings(EffectiveInputs{a.uniform_scale, a.contact_offsets, a.character.get()}, a.controls);
  auto r = rigwise_actor_apply_settings(*a.solve, std::move(effective), a.settings_revision + 1);
  if (r) {
    // The revision advances only when the solve accepted the settings; on failure the number stays
    // and the error is left in character_error.
    a.settings_revision += 1;
  } else {
    a.character_error = r.error();
  }
}

}  // namespace

// Takes the last correction out of the solver's targets, works out a new one from props and the
// partner, and feeds it back as offsets in each effector's frame. Returns the blend step's total,
// or zero when contact blending is off or there is nothing solved to work on.
ContactVec rigwise_contact_step(RigwiseActorState& a, ContactTable& table, const Body23Input& frame) {
  const ContactVec zero{0.0, 0.0, 0.0};
  const auto& g = a.controls.goldilocks;
  const bool props = g && g->enabled && g->props;
  const bool lab = a.contact_blending;
  // Clearing the time as well makes the first frame after props come back start with a blend
  // factor of 0, not with a step over the whole pause.
  if (!props) {
    a.prop_blend = {};
    a.last_contact_blend_time.reset();
  }
  if (!lab) {
    a.contact_state = ContactBlendState{};
    // With blending off the actor must leave the table, or others could still be matched with its
    // last record.
    table.remove(a.actor_id);
    if (!props) {
      // Offsets are cleared only if one is non-zero, so an idle actor does not get a new settings
      // revision each frame.
      if (std::any_of(a.contact_offsets.begin(), a.contact_offsets.end(), [](double v) { return v != 0.0; })) {
        store_offsets(a, {});
      }
      return zero;
    }
  }
  // This comes after the resets above, so switching a feature off takes effect even without a
  // solver.
  if (!a.arm_bones || !a.solve || !a.solve->solver) return zero;
  const double cs = a.controls.character_scale;
  const SolverOutput& out = a.solve->solver->output();
  // The joint positions in centimetres (the joint records hold metres).
  const auto joint_cm = [&](std::size_t j) {
    return j < SOLVER_MAX_JOINTS ? vec_of(out.jointPositions[j], cs) : ContactVec{};
  };
  const auto& arms = *a.arm_bones;  // Hand.L, Hand.R, UpperArm.L, UpperArm.R, LowerArm.L, LowerArm.R

  // Hand targets.
  ContactInput input;
  std::array<ContactVec, 2> raw{}, clamped{}, solved{};
  for (std::size_t h = 0; h < 2; ++h) {
    const SolverLimbTarget& e = out.limbEndTargets[h];
    // Stored offsets become lengths through the factor 100 * cs; with cs = 1 an offset of 0.05
    // counts as 5. The division further down undoes the same factor.
    const ContactVec o =
        scale({a.contact_offsets[h * 3], a.contact_offsets[h * 3 + 1], a.contact_offsets[h * 3 + 2]}, 100.0 * cs);
    // Subtracting the current offset gives the target as it stands without correction. Otherwise
    // each frame would measure its own earlier correction and build on it.
    raw[h] = sub(vec_of(e.position, cs), apply(e.rotation, o));
    const ContactVec u = joint_cm(arms[2 + h]), l = joint_cm(arms[4 + h]), hand = joint_cm(arms[h]);
    // The arm's length comes from the solved joints, less a thousandth so that the arm never
    // counts as fully straight. Segments of 30 and 25 give a reach of 54.945.
    const double reach = 0.999 * (length(sub(l, u)) + length(sub(hand, l)));
    const ContactVec d = sub(raw[h], u);
    const double dl = length(d);
    // A target beyond reach is pulled in along the line from the upper arm joint; the test for dl
    // > 0 keeps the division valid.
    clamped[h] = dl > 0.0 && dl > reach ? add(u, scale(d, reach / dl)) : raw[h];
    solved[h] = hand;
  }
  input.raw_left = raw[0];
  input.raw_right = raw[1];
  input.clamped_left = clamped[0];
  input.clamped_right = clamped[1];
  input.solved_left = solved[0];
  input.solved_right = solved[1];
  input.time = frame.time;
  input.body_scale = a.solve->settings.source_scale * cs;
  input.joints = contact_space_joints(frame.positions);

  // Prop blend.
  if (props) {
    // The first frame gives 0. After that the step is held to 0.05 s, so the factor is at most
    // 0.5, and time running backwards gives 0. A step of 0.02 s gives 0.2.
    const double alpha = a.last_contact_blend_time
                             ? std::min(10.0 * std::clamp(frame.time - *a.last_contact_blend_time, 0.0, 0.05), 1.0)
                             : 0.0;
    a.last_contact_blend_time = frame.time;
    for (std::size_t h = 0; h < 2; ++h) {
      const std::size_t j = h == 0 ? 10 : 14;
      // The distance stays infinite when there are no prop points. The division by 10 below brings
      // it to the centimetres of the near and far limits.
      double dist = std::numeric_limits<double>::infinity();
      for (const auto& p : a.prop_points) {
        const double dx = frame.positions[j * 3] - p[0], dy = frame.positions[j * 3 + 1] - p[1],
                     dz = frame.positions[j * 3 + 2] - p[2];
        dist = std::min(dist, std::sqrt(dx * dx + dy * dy + dz * dz) / 10.0);
      }
      const double w = contact_fall(dist, g->prop_near_cm, g->prop_far_cm);
      // The target is the weighted gap between the performer's scaled joint and the uncorrected
      // hand target.
      const ContactVec target = scale(
          sub(scale({input.joints[j * 3], input.joints[j * 3 + 1], input.joints[j * 3 + 2]}, input.body_scale), raw[h]),
          w);
      // Moves a share alpha of the way to the target: from 0 towards 8 with alpha 0.5 gives 4,
      // then 6.
      a.prop_blend[h] = add(a.prop_blend[h], scale(sub(target, a.prop_blend[h]), alpha));
    }
  }
  const std::array<ContactVec, 2> blend = props ? a.prop_blend : std::array<ContactVec, 2>{};

  // Corrections.
  std::array<ContactVec, 4> correction = {blend[0], blend[1], zero, zero};
  ContactBlendOutput result;
  if (lab) {
    const auto partner = table.partner_for(a.actor_id, static_cast<std::int32_t>(a.human), frame.time, input.joints);
    result = rigwise_contact_blend_step(a.contact_state, input, partner ? static_cast<std::int32_t>(partner->first) : 0,
                                        partner ? &partner->second : nullptr);
    correction = {add(blend[0], result.left_hand), add(blend[1], result.right_hand), result.left_foot,
                  result.right_foot};
  }

  // New offsets, in each effector's frame.
  std::array<double, 12> offsets{};
  bool changed = false;
  for (std::size_t e = 0; e < 4; ++e) {
    // Turns the correction into the effector's own frame and back into offset units, the reverse
    // of the step that removed the old offset.
    const ContactVec o = scale(apply_t(out.limbEndTargets[e].rotation, correction[e]), 1.0 / (100.0 * cs));
    for (std::size_t k = 0; k < 3; ++k) {
      offsets[e * 3 + k] = std::clamp(o[k], -0.9, 0.9);
      // The comparison is negated so that a NaN counts as a change. Small changes are measured
      // against the stored offsets, so a slow drift is still applied once it adds up to more than
      // 0.0001.
      if (!(std::abs(offsets[e * 3 + k] - a.contact_offsets[e * 3 + k]) <= 0.0001)) changed = true;
    }
  }
  if (changed) store_offsets(a, offsets);

  if (!lab) return zero;
  // Applying the offsets may have changed the solver's output, so the hands are read again;
  // without a solver the earlier positions stand.
  if (a.solve && a.solve->solver) {
    const SolverOutput& again = a.solve->solver->output();
    solved[0] = vec_of(again.jointPositions[arms[0]], cs);
    solved[1] = vec_of(again.jointPositions[arms[1]], cs);
  }
  ContactRecord record;
  record.clamped_left = clamped[0];
  record.clamped_right = clamped[1];
  record.solved_left = solved[0];
  record.solved_right = solved[1];
  record.time = frame.time;
  record.body_scale = input.body_scale;
  record.joints = input.joints;
  record.drift = a.contact_state.drift;
  record.total = result.total;
  record.human = static_cast<std::int32_t>(a.human);
  // Published last, so a partner's lookup finds this frame's record complete.
  table.publish(a.actor_id, record);
  return result.total;
}

base::Result<FingerModelText, std::string> RigwiseHub::save_finger_model(std::uint32_t actor,
                                                                         std::string_view source_name) {
  if (actor_view(actor) == std::nullopt) return base::unexpected(std::string(hub_text::kNoActor));
  // Holding the shared pointer here keeps the model alive while its finger model is made.
  const std::shared_ptr<CharacterModel> model = character(actor);
  if (!model) return base::unexpected(std::string(hub_text::kNoCharacter));
  return glove_finger_model_for(*model, models_dir(), source_name);
}

}  // namespace plimo::rigwise
