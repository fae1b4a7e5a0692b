#pragma once
// Contact between self-retargeted actors: each actor publishes its hands and body in the hub's
// contact table, picks the closest actor of another performer as its partner and, while their
// hands are close, corrects its hands, leans its body toward the partner with its feet in place
// and, while it moves, slowly drifts, so that the characters' hands meet where the performers'
// hands meet. Also the hand-to-other-performer distances the native solver's prop relations use.
//
// Contact space: centimetres, Y up; a source point (x, y, z) in millimetres becomes
// (-x/10, z/10, y/10).
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "plimo/sources/chingmu/source.hpp"

namespace plimo::rigwise {

using ContactVec = std::array<double, 3>;
using ContactJoints = std::array<double, 69>;  // 23 joints, contact space

struct ContactBlendState {
  bool has_previous = false;
  ContactVec previous_hips{};
  bool has_time = false;
  double previous_time = 0.0;
  std::optional<std::int32_t> partner;
  ContactVec drift{};
  double speed = 0.0;  // character cm/s, horizontal speed of the hips
  ContactVec lean{};
  ContactVec left_hand{};
  ContactVec right_hand{};
  double weight = 0.0;
};

struct ContactInput {
  ContactVec raw_left{}, raw_right{};
  ContactVec clamped_left{}, clamped_right{};
  ContactVec solved_left{}, solved_right{};
  double time = 0.0;
  double body_scale = 1.0;
  ContactJoints joints{};
};

struct ContactRecord {
  ContactVec clamped_left{}, clamped_right{};
  ContactVec solved_left{}, solved_right{};
  double time = 0.0;
  double body_scale = 1.0;
  ContactJoints joints{};
  ContactVec drift{};
  ContactVec total{};
  std::int32_t human = 0;
};

struct ContactBlendOutput {
  ContactVec left_hand{}, right_hand{}, left_foot{}, right_foot{}, total{};
};

// 1 at x <= a, 0 at x >= b, smooth in between; 0 for NaN (as if far away).
double contact_fall(double x, double a, double b);

// A record holding a value that is not finite is taken as no partner: one bad frame of another
// actor must not spread into this actor's pose.
bool contact_record_finite(const ContactRecord& r);

ContactBlendOutput rigwise_contact_blend_step(ContactBlendState& s, const ContactInput& p, std::int32_t partner_id,
                                              const ContactRecord* q);

// Centimetres from this frame's left and right hand (joints 10 and 14, millimetres) to the
// nearest body part of any of the other frames whose 23 joints are all valid; NaN for a side
// when no frame qualifies.
std::array<double, 2> rigwise_partner_proximity(std::span<const double, 69> joints_mm,
                                                std::span<const sources::chingmu::RigwiseInputFrame> others);

ContactJoints contact_space_joints(std::span<const double, 69> joints_mm);

// The hub's table of what every actor published; each worker writes only its own entry.
class ContactTable {
 public:
  // The partner for an actor: another actor of another human whose entry is at most 0.3 s
  // from `time`, with the smallest distance between the hands (first met wins ties).
  std::optional<std::pair<std::uint32_t, ContactRecord>> partner_for(std::uint32_t actor, std::int32_t human,
                                                                     double time, const ContactJoints& joints) const;
  void publish(std::uint32_t actor, const ContactRecord& r);
  void remove(std::uint32_t actor);
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, ContactRecord> entries_;
};

}  // namespace plimo::rigwise
