/*
 * Keeps the hands of two actors together when their solved bodies no longer match the captured
 * distances. ContactTable holds the latest record of each actor, and partner_for picks the one
 * whose hands are nearest. rigwise_contact_blend_step compares such a record with the actor's own
 * input and returns offsets for body, hands and feet. Its state carries drift, lean and hand
 * offsets between calls, so each actor needs its own state, stepped in time order. Within a step,
 * drift comes before lean and both before the hands, as each later stage corrects what the earlier
 * ones leave.
 */
#include "plimo/rigwise/contact_blend.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plimo::rigwise {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Joint indexes in the 23-joint layout. Times three they give the offset of x, so the left hand
// starts at 30 and the right at 42.
constexpr std::size_t kLeftHand = 10;
constexpr std::size_t kRightHand = 14;

ContactVec joint(const ContactJoints& j, std::size_t i) { return {j[i * 3], j[i * 3 + 1], j[i * 3 + 2]}; }
ContactVec add(const ContactVec& a, const ContactVec& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
ContactVec sub(const ContactVec& a, const ContactVec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
ContactVec scale(const ContactVec& a, double k) { return {a[0] * k, a[1] * k, a[2] * k}; }
double length(const ContactVec& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }
double distance(const ContactVec& a, const ContactVec& b) { return length(sub(a, b)); }

// The smaller of two, a NaN giving way to the other.
double min_skip_nan(double best, double v) {
  if (std::isnan(best)) return v;
  if (std::isnan(v)) return best;
  return std::min(best, v);
}

// Time running backwards gives 0, and a two-second pause counts as 0.05, so one step after a gap
// cannot jump far.
double clamp_time(double dt) { return dt > 0.0 ? std::min(dt, 0.05) : 0.0; }  // NaN gives 0

bool finite(const ContactVec& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Distance from p to the segment a-b (all millimetres).
double segment_distance(const double* p, const double* a, const double* b) {
  const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const double len2 = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2];
  double t = 0.0;
  // A segment of zero length keeps t at 0 and measures to a, avoiding a division by zero.
  if (len2 != 0.0) {
    t = ((p[0] - a[0]) * ab[0] + (p[1] - a[1]) * ab[1] + (p[2] - a[2]) * ab[2]) / len2;
    // Clamping holds the nearest point on the segment: from (0,0,0) to (10,0,0) with p at
    // (15,0,0), t goes from 1.5 to 1 and the distance is 5.
    t = std::clamp(t, 0.0, 1.0);
  }
  const double d[3] = {a[0] + t * ab[0] - p[0], a[1] + t * ab[1] - p[1], a[2] + t * ab[2] - p[2]};
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// Takes the minimum over seven joints and the two segment chains that end at the hands, 8-9-10 and
// 12-13-14. best starts as NaN, so NaN comes back only when nothing could be measured.
double body_distance(const double* hand, const std::array<double, 69>& other) {
  double best = kNaN;
  for (std::size_t j : {0, 3, 6, 10, 14, 16, 20}) {
    const double* q = &other[j * 3];
    const double d[3] = {q[0] - hand[0], q[1] - hand[1], q[2] - hand[2]};
    best = min_skip_nan(best, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
  }
  for (auto [a, b] : {std::pair{8, 9}, std::pair{9, 10}, std::pair{12, 13}, std::pair{13, 14}}) {
    best = min_skip_nan(
        best, segment_distance(hand, &other[static_cast<std::size_t>(a) * 3], &other[static_cast<std::size_t>(b) * 3]));
  }
  return best;
}

}  // namespace

// Smooth weight: 1 up to a, 0 from b on, with a below b. For a = 40 and b = 120, x = 60 gives t =
// 0.25 and 0.84375, and x = 80 gives 0.5. NaN is caught first because clamp would let it through.
double contact_fall(double x, double a, double b) {
  if (std::isnan(x)) return 0.0;
  const double t = std::clamp((x - a) / (b - a), 0.0, 1.0);
  return 1.0 - (3.0 - 2.0 * t) * t * t;
}

bool contact_record_finite(const ContactRecord& r) {
  for (const ContactVec* v : {&r.clamped_left, &r.clamped_right, &r.solved_left, &r.solved_right, &r.drift, &r.total}) {
    if (!finite(*v)) return false;
  }
  if (!std::isfinite(r.time) || !std::isfinite(r.body_scale)) return false;
  return std::all_of(r.joints.begin(), r.joints.end(), [](double v) { return std::isfinite(v); });
}

// Millimetres become centimetres, x is negated, and y and z swap, so the second output is the
// height: (100, 200, 1500) becomes (-10, 150, 20). Negating one axis and swapping two keeps the
// handedness.
ContactJoints contact_space_joints(std::span<const double, 69> mm) {
  ContactJoints out{};
  for (std::size_t i = 0; i < 23; ++i) {
    out[i * 3] = -mm[i * 3] / 10.0;
    out[i * 3 + 1] = mm[i * 3 + 2] / 10.0;
    out[i * 3 + 2] = mm[i * 3 + 1] / 10.0;
  }
  return out;
}

ContactBlendOutput rigwise_contact_blend_step(ContactBlendState& s, const ContactInput& p, std::int32_t partner_id,
                                              const ContactRecord* q) {
  // A record with a NaN or infinity counts as no partner, since its values would enter the drift
  // and lean and stay there for later frames.
  if (q != nullptr && !contact_record_finite(*q)) q = nullptr;
  const ContactVec hips = joint(p.joints, 0);
  // 1. Time and speed.
  double dt = 0.0;
  // The first call has no earlier time, so dt stays 0 and the call mainly stores the time and hips
  // for the next one.
  if (s.has_time) {
    dt = clamp_time(p.time - s.previous_time);
    if (dt > 0.0 && s.has_previous) {
      const double dx = hips[0] - s.previous_hips[0];
      const double dz = hips[2] - s.previous_hips[2];
      const double sample = std::sqrt(dx * dx + dz * dz) * p.body_scale / dt;
      // Smooths the horizontal hip speed over about 0.1 s: dt = 0.02 moves it a fifth of the way
      // to the sample. As dt is at most 0.05, one step covers at most half.
      s.speed = s.speed + (sample - s.speed) * std::min(dt / 0.1, 1.0);
    }
  }
  s.previous_time = p.time;
  s.previous_hips = hips;
  s.has_time = true;
  s.has_previous = true;

  // 2. Partner.
  s.partner.reset();
  if (q != nullptr) s.partner = partner_id;
  const double v = q != nullptr ? p.body_scale - q->body_scale : 0.0;

  const std::array<ContactVec, 2> own = {joint(p.joints, kLeftHand), joint(p.joints, kRightHand)};
  std::array<ContactVec, 2> theirs{};
  if (q != nullptr) theirs = {joint(q->joints, kLeftHand), joint(q->joints, kRightHand)};

  // 3. Drift.
  ContactVec d = scale(s.drift, -1.0);
  double rate = dt;
  double w = 0.0;
  if (q != nullptr) {
    // The closest pair, earlier pairs winning ties; NaN distances never win.
    double dmin = std::numeric_limits<double>::infinity();
    std::size_t best_h = 0, best_k = 0;
    for (std::size_t h = 0; h < 2; ++h) {
      for (std::size_t k = 0; k < 2; ++k) {
        const double dist = distance(own[h], theirs[k]);
        if (dist < dmin) {
          dmin = dist;
          best_h = h;
          best_k = k;
        }
      }
    }
    // dmin is still infinity if all distances were NaN, which gives weight 0.
    w = contact_fall(dmin, 40.0, 120.0);
    if (w > 0.0) {
      const ContactVec m = scale(add(own[best_h], theirs[best_k]), 0.5);
      // On x and z the target makes body_scale * m + drift equal for both actors at the midpoint
      // m. With scales 1.1 and 1.0 and m[0] = 50, the target is 5 below the partner's drift.
      // Height just follows the partner's drift.
      d = {q->drift[0] - v * m[0] - s.drift[0], q->drift[1] - s.drift[1], q->drift[2] - v * m[2] - s.drift[2]};
      rate = 4.0 * w * dt;
    }
  }
  const double dlen = length(d);
  if (dlen > 0.000001) {
    // Drift may move by only a share of the hip speed, so it hardly changes while the actor stands
    // still. At speed 100 and dt = 0.02 the limit is 0.3, or 0.6 when the scales differ by more
    // than 0.3.
    const double limit = s.speed * (std::abs(v) > 0.3 ? 0.3 : 0.15) * dt;
    double step = std::min(rate, 1.0) * dlen;
    if (limit < step) step = limit;  // a NaN limit never compares below
    s.drift = add(s.drift, scale(d, step / dlen));
  }

  // 4. Lean.
  ContactVec e_sum{};
  double sum_w = 0.0, max_w = 0.0;
  if (q != nullptr) {
    const std::array<const ContactVec*, 2> solved = {&p.solved_left, &p.solved_right};
    const std::array<const ContactVec*, 2> their_solved = {&q->solved_left, &q->solved_right};
    for (std::size_t h = 0; h < 2; ++h) {
      for (std::size_t k = 0; k < 2; ++k) {
        const double c = contact_fall(distance(own[h], theirs[k]), 20.0, 60.0);
        if (!(c > 0.0)) continue;
        // The error is the present offset between the solved hands, with both actors' shifts
        // added, minus the captured offset. Zero means the solved hands stand to each other as
        // captured.
        ContactVec e =
            sub(sub(add(add(*solved[h], s.drift), s.lean), add(*their_solved[k], q->total)), sub(own[h], theirs[k]));
        // Lean stays horizontal; gaps in height are left to the hand stage.
        e[1] = 0.0;
        e_sum = add(e_sum, scale(e, c * c));
        sum_w += c;
        max_w = std::max(max_w, c);
      }
    }
  }
  // The fade weakens as contact grows: none at max_w = 1, and 12% per step at max_w = 0 and dt =
  // 0.02.
  ContactVec lean = scale(s.lean, 1.0 - std::min((1.0 - max_w) * 6.0 * dt, 1.0));
  // Weights are squared in the sum but divided once, so a faint contact also pulls less: one pair
  // with c = 0.5 and error 4 gives 1 / 0.5 = 2. Taking half of that keeps two actors stepping
  // towards each other from both closing the whole gap.
  if (sum_w > 0.0) lean = sub(lean, scale(e_sum, 0.5 * std::min(12.0 * dt, 1.0) / sum_w));
  const double lean_len = length(lean);
  if (lean_len > 12.0) lean = scale(lean, 12.0 / lean_len);
  // The fade alone would only approach zero, so a tiny lean without contact is set to exactly
  // zero.
  if (sum_w == 0.0 && length(lean) < 0.05) lean = {0.0, 0.0, 0.0};
  s.lean = lean;
  // Must use the drift and lean just updated, because the hand gaps below are measured after this
  // shift.
  const ContactVec total = add(s.drift, s.lean);

  // 5. Hands.
  double max_c = 0.0;
  const double a = std::min(10.0 * dt, 1.0);
  const std::array<const ContactVec*, 2> clamped = {&p.clamped_left, &p.clamped_right};
  const std::array<const ContactVec*, 2> raw = {&p.raw_left, &p.raw_right};
  const std::array<ContactVec*, 2> state = {&s.left_hand, &s.right_hand};
  for (std::size_t h = 0; h < 2; ++h) {
    ContactVec corr{};
    double sum = 0.0;
    if (q != nullptr) {
      const std::array<const ContactVec*, 2> their_clamped = {&q->clamped_left, &q->clamped_right};
      for (std::size_t k = 0; k < 2; ++k) {
        const double c = contact_fall(distance(own[h], theirs[k]), 20.0, 60.0);
        if (!(c > 0.0)) continue;
        const ContactVec gap =
            sub(sub(add(total, *clamped[h]), add(*their_clamped[k], q->total)), sub(own[h], theirs[k]));
        // The correction is relative to the raw hand. At c = 1, raw plus correction is the clamped
        // hand less half the remaining gap.
        corr = add(corr, sub(scale(sub(*clamped[h], *raw[h]), c * c), scale(gap, 0.5 * c * c)));
        sum += c;
        max_c = std::max(max_c, c);
      }
    }
    if (sum > 0.0) {
      corr = scale(corr, 1.0 / sum);
      const double len = length(corr);
      if (len > 40.0) corr = scale(corr, 40.0 / len);
    }
    ContactVec& hand = *state[h];
    // Eases towards the correction, covering a fifth of the way at dt = 0.02. Without contact corr
    // is zero, so the hand offset fades out.
    hand = add(hand, scale(sub(corr, hand), a));
    if (length(hand) < 0.05 && corr[0] == 0.0 && corr[1] == 0.0 && corr[2] == 0.0) hand = {0.0, 0.0, 0.0};
  }

  // 6. Weight.
  double weight = 0.0;
  // Takes the strongest of the three influences; a NaN never compares greater and is passed over.
  for (double x : {w, max_w, max_c}) {
    if (x > weight) weight = x;
  }
  s.weight = weight;

  ContactBlendOutput out;
  out.left_hand = s.left_hand;
  out.right_hand = s.right_hand;
  // Cancels the lean at the feet: total plus this offset leaves just the drift.
  out.left_foot = scale(s.lean, -1.0);
  out.right_foot = out.left_foot;
  out.total = total;
  return out;
}

// Returns left then right, in centimetres from millimetre input. A side is NaN when no other frame
// gave a usable distance.
std::array<double, 2> rigwise_partner_proximity(std::span<const double, 69> joints_mm,
                                                std::span<const sources::chingmu::RigwiseInputFrame> others) {
  std::array<double, 2> out = {kNaN, kNaN};
  for (std::size_t side = 0; side < 2; ++side) {
    const double* hand = &joints_mm[(side == 0 ? kLeftHand : kRightHand) * 3];
    double best = kNaN;
    for (const auto& f : others) {
      // A frame counts only if all of its det values are 1.
      if (!std::all_of(f.det.begin(), f.det.end(), [](std::int32_t v) { return v == 1; })) continue;
      best = min_skip_nan(best, body_distance(hand, f.pos));
    }
    out[side] = best / 10.0;
  }
  return out;
}

// ---- Contact table ------------------------------------------------------------------------------

std::optional<std::pair<std::uint32_t, ContactRecord>> ContactTable::partner_for(std::uint32_t actor,
                                                                                 std::int32_t human, double time,
                                                                                 const ContactJoints& joints) const {
  const std::array<ContactVec, 2> own = {joint(joints, kLeftHand), joint(joints, kRightHand)};
  std::lock_guard lock(mu_);
  const std::pair<const std::uint32_t, ContactRecord>* best = nullptr;
  double best_distance = 0.0;
  for (const auto& entry : entries_) {
    const ContactRecord& r = entry.second;
    // Written as a negated <= so that a NaN time is rejected too. Records of the same human under
    // another actor number are skipped, so nobody partners with themselves.
    if (entry.first == actor || r.human == human || !(std::abs(r.time - time) <= 0.3)) continue;
    // The blend step would treat such a record as no partner, so skipping it here lets a usable
    // one further away be chosen.
    if (!contact_record_finite(r)) continue;
    double d = std::numeric_limits<double>::infinity();
    for (const ContactVec& h : own) {
      for (std::size_t k : {kLeftHand, kRightHand}) d = min_skip_nan(d, distance(h, joint(r.joints, k)));
    }
    if (best == nullptr || d < best_distance) {
      best = &entry;
      best_distance = d;
    }
  }
  if (best == nullptr) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released and the entry is replaced or
  // removed.
  return std::make_pair(best->first, best->second);
}

// Keeps one record per actor, the newest replacing the last. Stale ones stay stored until removed,
// but partner_for passes over them by time.
void ContactTable::publish(std::uint32_t actor, const ContactRecord& r) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(actor, r);
}

void ContactTable::remove(std::uint32_t actor) {
  std::lock_guard lock(mu_);
  entries_.erase(actor);
}

void ContactTable::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::size_t ContactTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace plimo::rigwise
