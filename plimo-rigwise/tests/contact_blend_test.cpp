// Contact between actors: the blend step's cases and a numpy copy of it run on a recorded
// stream of two performers walking up to each other, touching hands and parting (with a gap of
// 2 s and a partner record holding NaN), and the partner proximity against numpy on random bodies.
#include "plimo/rigwise/contact_blend.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "plimo/base/json.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::rigwise {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;
using sources::chingmu::RigwiseInputFrame;

const std::string kTests = std::string(PLIMO_SOURCE_DIR) + "/plimo-rigwise/tests/";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A standing body (contact space, cm) at x offset `at`, hands at the given points.
ContactJoints body(double at, ContactVec left, ContactVec right) {
  // The array is flat with three numbers a joint, so joint i starts at i * 3. First all 23 joints
  // are put on one point, (at, 100, 0).
  ContactJoints j{};
  for (std::size_t i = 0; i < 23; ++i) j[i * 3] = at, j[i * 3 + 1] = 100.0, j[i * 3 + 2] = 0.0;
  // The hands are joints 10 and 14, so other code here reads them back at 30..32 and 42..44. This
  // loop has to come after the one above, which would overwrite the hands with the body's point.
  for (std::size_t k = 0; k < 3; ++k) j[10 * 3 + k] = left[k], j[14 * 3 + k] = right[k];
  return j;
}

// All three stages of each hand (raw, clamped, solved) start out equal to the hand's joint, so the
// input by itself holds no miss to correct. A test that wants one overwrites a single stage
// afterwards, as the partner test does with solved_left.
ContactInput input_at(double time, const ContactJoints& joints) {
  ContactInput p;
  p.time = time;
  p.joints = joints;
  p.raw_left = p.clamped_left = p.solved_left = {joints[30], joints[31], joints[32]};
  p.raw_right = p.clamped_right = p.solved_right = {joints[42], joints[43], joints[44]};
  return p;
}

double len(const ContactVec& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The weight is 1 up to the near end, 0 from the far end and 0.5 in the exact middle: (80 - 40) /
// (120 - 40) = 0.5. A distance below the near end, even a negative one, stays at 1. NaN has to
// give 0, so that an unknown distance adds no contact.
TEST(ContactBlend, FallIsSmoothBetweenItsEnds) {
  EXPECT_EQ(contact_fall(40, 40, 120), 1.0);
  EXPECT_EQ(contact_fall(80, 40, 120), 0.5);
  EXPECT_EQ(contact_fall(120, 40, 120), 0.0);
  EXPECT_EQ(contact_fall(20, 20, 60), 1.0);
  EXPECT_EQ(contact_fall(40, 20, 60), 0.5);
  EXPECT_EQ(contact_fall(-5, 20, 60), 1.0);
  EXPECT_EQ(contact_fall(kNaN, 20, 60), 0.0);
}

// The state is seeded by hand with a lean, a hand correction and a drift, then stepped three times
// without a partner. The order matters, since each step measures its time and movement against the
// one before.
TEST(ContactBlend, AloneTheCorrectionsDecayAndTheFeetTakeMinusLean) {
  ContactBlendState s;
  s.lean = {10, 0, 0};
  s.left_hand = {4, 0, 0};
  s.drift = {5, 0, 0};
  const ContactJoints j = body(0, {-50, 100, 0}, {50, 100, 0});
  auto first = rigwise_contact_blend_step(s, input_at(1.0, j), 0, nullptr);
  // The first frame after a reset has dt = 0: nothing moves.
  EXPECT_EQ(first.left_hand, (ContactVec{4, 0, 0}));
  EXPECT_EQ(s.lean, (ContactVec{10, 0, 0}));
  // The feet get the lean with its sign turned, which gives -0.0 for the two zero components. -0.0
  // and 0.0 compare equal, so the sign of the zeros is not checked.
  EXPECT_EQ(first.left_foot, (ContactVec{-10, -0.0, -0.0}));
  EXPECT_FALSE(s.partner);
  // 2 s later counts as 0.05 s: half way for the hands, the lean shrinks by 30 %; standing still,
  // the drift stays.
  auto later = rigwise_contact_blend_step(s, input_at(3.0, j), 0, nullptr);
  // The correction falls from 4 to 2 and the lean from 10 to 10 * 0.7 = 7. Without the cap on dt,
  // a gap of 2 s would wipe out nearly all of both.
  EXPECT_DOUBLE_EQ(later.left_hand[0], 2.0);
  EXPECT_NEAR(s.lean[0], 7.0, 1e-12);
  EXPECT_EQ(s.drift, (ContactVec{5, 0, 0}));
  EXPECT_EQ(later.right_foot, later.left_foot);
  // The total is drift plus lean, 5 + 7 = 12. The hand correction of 2 is not part of it.
  EXPECT_NEAR(later.total[0], 12.0, 1e-12);
  // Moving, the drift decays toward zero.
  auto moved = input_at(3.05, body(2, {-48, 100, 0}, {52, 100, 0}));
  // The body went 2 cm in 0.05 s, so the measured speed rises above 0, and with it the drift may
  // change.
  rigwise_contact_blend_step(s, moved, 0, nullptr);
  EXPECT_GT(s.speed, 0.0);
  EXPECT_LT(s.drift[0], 5.0);
  EXPECT_EQ(s.weight, 0.0);
}

TEST(ContactBlend, APartnerLeansAndCorrectsButNeverDriftsWhileStandingStill) {
  ContactBlendState s;
  // The two left hands are 2 cm apart, at x = 30 and x = 32, while the bodies stand 60 cm apart.
  // The contact therefore has to come from the hands.
  ContactInput p = input_at(1.0, body(0, {30, 100, 0}, {-30, 100, 0}));
  p.body_scale = 2.0;
  p.solved_left = {34, 100, 0};  // the character's hand misses by 4 cm
  ContactRecord q;
  q.joints = body(60, {32, 100, 0}, {90, 100, 0});
  q.clamped_left = q.solved_left = {32, 100, 0};
  q.clamped_right = q.solved_right = {90, 100, 0};
  q.time = 1.0;
  // With dt = 0 this step cannot move anything, so the checks look at the second one, 0.02 s
  // later. The body is the same in both, which makes the speed 0.
  rigwise_contact_blend_step(s, p, 7, &q);
  p.time = 1.02;
  auto out = rigwise_contact_blend_step(s, p, 7, &q);
  EXPECT_EQ(s.partner, 7);
  EXPECT_EQ(s.drift, (ContactVec{0, 0, 0}));  // speed 0
  // The character's solved hand is at 34 and the partner's at 32, so closing the distance means
  // going toward negative x.
  EXPECT_LT(s.lean[0], 0.0);                  // toward the partner's hand
  EXPECT_EQ(s.lean[1], 0.0);
  EXPECT_GT(len(out.left_hand), 0.0);
  EXPECT_EQ(s.weight, 1.0);
  // A partner record holding NaN is no partner.
  ContactRecord bad = q;
  // One bad component is enough to drop the whole record, even in a field other than the joints.
  bad.total[1] = kNaN;
  p.time = 1.04;
  out = rigwise_contact_blend_step(s, p, 7, &bad);
  EXPECT_FALSE(s.partner);
  // The state is carried from step to step, so a NaN let in once would spoil later frames as well.
  // That is why the outputs must be finite in the very step that got the bad record.
  for (const ContactVec* v : {&out.left_hand, &out.right_hand, &out.left_foot, &out.total}) {
    for (double x : *v) EXPECT_TRUE(std::isfinite(x));
  }
}

// Each record is set up to fail or win by one rule: 1 is closest (1 cm) but of the same human, 2
// is valid at 20 cm, 3 is at 10 cm and first out of time, and 9 is the asking actor itself.
TEST(ContactTable, PicksTheClosestActorOfAnotherHumanWithinATime) {
  ContactTable table;
  const ContactJoints me = body(0, {0, 100, 0}, {10, 100, 0});
  ContactRecord same_human;
  same_human.joints = body(0, {0, 100, 1}, {0, 100, 1});
  same_human.human = 3;
  same_human.time = 5.0;
  table.publish(1, same_human);
  ContactRecord near = same_human;
  near.human = 4;
  near.joints = body(0, {0, 100, 20}, {0, 100, 20});
  table.publish(2, near);
  ContactRecord nearer = near;
  nearer.joints = body(0, {0, 100, 10}, {0, 100, 10});
  nearer.time = 5.4;  // too far in time
  table.publish(3, nearer);
  // This record lies at distance 0 and belongs to human 4, while the query is made for human 3.
  // Only its actor id can rule it out.
  ContactRecord own = near;
  own.joints = me;
  table.publish(9, own);
  auto p = table.partner_for(9, 3, 5.1, me);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, 2u);
  // Both time differences are nominally 0.3 s and rounding alone tells them apart: 5.4 - 5.1 comes
  // out just above 0.3, 5.3 - 5.0 just below. Changing these times, even by the same amount, can
  // turn the result round.
  nearer.time = 5.3;
  table.publish(3, nearer);
  EXPECT_EQ(table.partner_for(9, 3, 5.0, me)->first, 3u);
  // A NaN in the drift takes record 3 out although its joints are still the closest, so the choice
  // falls back to record 2.
  nearer.drift[0] = kNaN;
  table.publish(3, nearer);
  EXPECT_EQ(table.partner_for(9, 3, 5.0, me)->first, 2u);
  // Only actors of its own human left: no partner, nor itself.
  table.remove(1);
  // Records 2, 3 and 9 are left, all of human 4, and the query is now made as human 4.
  EXPECT_FALSE(table.partner_for(9, 4, 5.0, me));
  table.clear();
  EXPECT_FALSE(table.partner_for(9, 3, 5.0, me));
}

// ---- Against numpy -------------------------------------------------------------------------------------

json::Value vec_json(const ContactVec& v) { return json::Value(json::Array{v[0], v[1], v[2]}); }
json::Value joints_json(std::span<const double> j) {
  json::Array a;
  for (double v : j) a.push_back(v);
  return json::Value(std::move(a));
}

// The comparison is made by the script, which answers through its exit status; callers expect 0
// and print its output otherwise. The directory must stay alive until this returns, as the child
// reads its input there.
testsupport::RunResult run_check(std::string_view mode, const json::Value& data, const fs::path& dir) {
  {
    // The inner block closes the stream, and so flushes the file, before the child opens it.
    std::ofstream f(dir / "data.json", std::ios::binary);
    f << json::to_compact(data);
  }
  return testsupport::run_program(
      {"/usr/bin/python3", kTests + "contact_check.py", std::string(mode), (dir / "data.json").string()}, dir, {},
      std::chrono::seconds(300));
}

// One state runs through all 600 steps, so an early difference from the numpy copy would be
// carried on. Every step is stored with its input, the partner record, the output and the state
// after it.
TEST(ContactNumpy, TheBlendStepMatchesACopyOnARecordedStream) {
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "Debian's python3 is needed (scripts/setup)";
  // The seed is fixed, but the values also depend on the order of the draws, so one more
  // noise(rng) call shifts all that follow. The script gets the drawn values themselves and need
  // not repeat them.
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0.0, 0.8);
  ContactBlendState s;
  json::Array steps;
  double time = 0.0;
  double most_drift = 0.0, most_lean = 0.0, most_hand = 0.0;
  for (int i = 0; i < 600; ++i) {
    // The gap falls at frame 300, in the middle of the touching phase, so the cap on dt is met
    // while corrections are active.
    time += i == 300 ? 2.0 : 1.0 / 120.0;  // one gap of 2 s
    // Two performers approach (0..200), touch hands (200..400), part (400..600).
    const double gap = i < 200 ? 200.0 - 0.8 * i : (i < 400 ? 40.0 : 40.0 + 0.8 * (i - 400));
    // The gap goes from 200 down to 40.8 at frame 199, stays at 40, and is back at 199.2 at frame
    // 599. Meanwhile the performer walks on by 0.2 cm a frame, so the speed does not rest at 0.
    const double x = 0.2 * i + noise(rng);
    ContactInput p = input_at(time, body(x, {x + gap / 2 + noise(rng), 120 + noise(rng), noise(rng)},
                                         {x - 30 + noise(rng), 110, noise(rng)}));
    // The scale swings between 0.6 and 1.4, so that a mistake in its use shows; at a constant 1 it
    // would not.
    p.body_scale = 1.0 + 0.4 * std::sin(i * 0.01);
    p.solved_left = {p.raw_left[0] + noise(rng), p.raw_left[1] + noise(rng), p.raw_left[2]};
    p.clamped_left = {p.raw_left[0] - 0.5, p.raw_left[1], p.raw_left[2] + 0.3};
    ContactRecord q;
    const double qx = x + gap;
    q.joints = body(qx, {qx - gap / 2 + noise(rng), 118, noise(rng)}, {qx + 30, 110, noise(rng)});
    q.clamped_left = {q.joints[30], q.joints[31], q.joints[32]};
    q.clamped_right = {q.joints[42], q.joints[43], q.joints[44]};
    q.solved_left = {q.clamped_left[0] + 1.0, q.clamped_left[1], q.clamped_left[2]};
    q.solved_right = q.clamped_right;
    q.drift = {noise(rng), 0.0, noise(rng)};
    q.total = {q.drift[0] + 1.0, 0.0, q.drift[2]};
    q.time = time - 0.01;
    q.body_scale = 1.2;
    // Index 5 is the z of joint 1. The record of this one frame must be refused by the copy too.
    if (i == 250) q.joints[5] = kNaN;
    // The partner is missing in seven frames (5, 102, 199 and so on up to 587), so the stream also
    // covers losing and regaining one.
    const bool with_partner = i % 97 != 5;
    const ContactBlendOutput out = rigwise_contact_blend_step(s, p, 2, with_partner ? &q : nullptr);
    most_drift = std::max(most_drift, len(s.drift));
    most_lean = std::max(most_lean, len(s.lean));
    most_hand = std::max(most_hand, len(s.left_hand));
    json::Object step;
    json::Object in;
    for (auto [k, v] : {std::pair{"raw_left", &p.raw_left}, std::pair{"raw_right", &p.raw_right},
                        std::pair{"clamped_left", &p.clamped_left}, std::pair{"clamped_right", &p.clamped_right},
                        std::pair{"solved_left", &p.solved_left}, std::pair{"solved_right", &p.solved_right}}) {
      in.insert_or_assign(k, vec_json(*v));
    }
    in.insert_or_assign("time", p.time);
    in.insert_or_assign("body_scale", p.body_scale);
    in.insert_or_assign("joints", joints_json(p.joints));
    step.insert_or_assign("input", std::move(in));
    // The id is written even when the record is null, because the step above was also given 2
    // together with a null record.
    step.insert_or_assign("partner", 2);
    if (with_partner) {
      json::Object r;
      for (auto [k, v] : {std::pair{"clamped_left", &q.clamped_left}, std::pair{"clamped_right", &q.clamped_right},
                          std::pair{"solved_left", &q.solved_left}, std::pair{"solved_right", &q.solved_right},
                          std::pair{"drift", &q.drift}, std::pair{"total", &q.total}}) {
        r.insert_or_assign(k, vec_json(*v));
      }
      r.insert_or_assign("time", q.time);
      r.insert_or_assign("body_scale", q.body_scale);
      r.insert_or_assign("joints", joints_json(q.joints));
      step.insert_or_assign("record", std::move(r));
    } else {
      step.insert_or_assign("record", nullptr);
    }
    json::Object o;
    for (auto [k, v] : {std::pair{"left_hand", &out.left_hand}, std::pair{"right_hand", &out.right_hand},
                        std::pair{"left_foot", &out.left_foot}, std::pair{"right_foot", &out.right_foot},
                        std::pair{"total", &out.total}}) {
      o.insert_or_assign(k, vec_json(*v));
    }
    step.insert_or_assign("out", std::move(o));
    json::Object st;
    for (auto [k, v] : {std::pair{"drift", &s.drift}, std::pair{"lean", &s.lean}, std::pair{"left_hand", &s.left_hand},
                        std::pair{"right_hand", &s.right_hand}}) {
      st.insert_or_assign(k, vec_json(*v));
    }
    st.insert_or_assign("speed", s.speed);
    st.insert_or_assign("weight", s.weight);
    st.insert_or_assign("partner", s.partner ? json::Value(*s.partner) : json::Value());
    step.insert_or_assign("state", std::move(st));
    steps.push_back(json::Value(std::move(step)));
  }
  // The stream came near enough for every mechanism to act.
  EXPECT_GT(most_drift, 0.5);
  EXPECT_GT(most_lean, 0.5);
  EXPECT_GT(most_hand, 0.5);
  json::Object data;
  data.insert_or_assign("steps", std::move(steps));
  testsupport::TempDir dir;
  const auto run = run_check("blend", json::Value(std::move(data)), dir.path);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

RigwiseInputFrame random_frame(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1500.0, 1500.0);
  RigwiseInputFrame f{};
  for (double& v : f.pos) v = u(rng);
  f.det.fill(1);
  return f;
}

// The number of other bodies cycles through 0 to 3, and the divisors 5, 7 and 11 spread the
// special inputs over these counts: an invalid joint, a NaN and a segment without length. Some
// cases, such as 55, get more than one of them.
TEST(ContactNumpy, PartnerProximityMatchesNumpy) {
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "Debian's python3 is needed (scripts/setup)";
  std::mt19937 rng(9);
  json::Array cases;
  for (int i = 0; i < 300; ++i) {
    std::vector<RigwiseInputFrame> others;
    const int n = i % 4;
    for (int k = 0; k < n; ++k) others.push_back(random_frame(rng));
    if (n > 0 && i % 5 == 0) others[0].det[7] = 0;
    if (n > 1 && i % 7 == 0) others[1].pos[30] = kNaN;
    if (n > 0 && i % 11 == 0) {
      // Joint 9 is put on joint 8. The nearest point on such a segment cannot be found by dividing
      // by its squared length, which is 0.
      for (std::size_t c = 0; c < 3; ++c) others[0].pos[27 + c] = others[0].pos[24 + c];  // zero-length segment
    }
    const RigwiseInputFrame me = random_frame(rng);
    const auto out = rigwise_partner_proximity(me.pos, others);
    json::Object c;
    c.insert_or_assign("hand_joints", joints_json(me.pos));
    json::Array os;
    for (const auto& f : others) {
      json::Object o;
      o.insert_or_assign("pos", joints_json(f.pos));
      json::Array det;
      for (auto d : f.det) det.push_back(d);
      o.insert_or_assign("det", std::move(det));
      os.push_back(json::Value(std::move(o)));
    }
    c.insert_or_assign("others", std::move(os));
    c.insert_or_assign("out", json::Array{out[0], out[1]});
    cases.push_back(json::Value(std::move(c)));
    // With nobody else there is no distance, and the answer is NaN for both hands, not 0 or a
    // large number.
    if (n == 0) {
      EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
    }
  }
  testsupport::TempDir dir;
  const auto run = run_check("proximity", json::Value(std::move(cases)), dir.path);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST(ContactProximity, AFrameWithAnInvalidJointIsIgnored) {
  std::mt19937 rng(3);
  RigwiseInputFrame me = random_frame(rng);
  RigwiseInputFrame other = random_frame(rng);
  // One invalid joint, here the last of the 23, discards the whole body, so nothing is left to
  // measure against.
  other.det[22] = 0;
  const auto out = rigwise_partner_proximity(me.pos, std::vector<RigwiseInputFrame>{other});
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
  // Hand on the other's head: 0 cm.
  other.det[22] = 1;
  // The left hand (joint 10, from 30) is copied onto joint 6 (from 18). The coordinates are
  // identical, so the distance is exactly 0 and can be compared without a tolerance.
  for (std::size_t c = 0; c < 3; ++c) me.pos[30 + c] = other.pos[18 + c];
  EXPECT_EQ(rigwise_partner_proximity(me.pos, std::vector<RigwiseInputFrame>{other})[0], 0.0);
}

}  // namespace
}  // namespace plimo::rigwise
