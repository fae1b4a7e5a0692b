/*
 * Builds synthetic solver test input: a configuration, a frame block and capture frames for five
 * scripted motions. The performer and the character both start from one table of 23 slots, scaled
 * by their hip heights. The configuration has to exist first, because the capture functions read
 * bone offsets, hip height and scale back out of it; a motion then yields joint rotations in
 * solver axes, which are turned into quaternions and positions in capture axes. Pose arrays are
 * indexed by slot, but the configuration's joint arrays follow the layout, whose indices shift
 * when optional joints are left out. No state is kept between calls.
 */
#include "plimo/testsupport/solver_motion.hpp"

#include <cmath>
#include <cstring>
#include <numbers>

namespace plimo::testsupport {

namespace {

constexpr double kPi = std::numbers::pi;

struct Slot {
  int32_t id;
  // An index into kSlots, not an id; -1 marks the root. Each parent stands before its children in
  // the table, and the single forward passes over the slots depend on that order.
  int parent;
  double offset[3];  // cm, y up, z forward, for a performer of hip height 100 cm
};

constexpr Slot kSlots[23] = {
    {0, -1, {0, 0, 0}},    {1, 0, {0, 8, 0}},      {2, 1, {0, 10, 0}},     {3, 2, {0, 10, 0}},    {4, 3, {0, 10, 0}},
    {11, 4, {0, 12, 0}},   {21, 5, {0, 10, 1}},    {22, 4, {3, 8, 0}},     {24, 7, {13, 0, 0}},   {25, 8, {28, 0, 0}},
    {26, 9, {25, 0, 0}},   {27, 4, {-3, 8, 0}},    {29, 11, {-13, 0, 0}},  {30, 12, {-28, 0, 0}}, {31, 13, {-25, 0, 0}},
    {32, 0, {9, -6, 0}},   {33, 15, {0, -43, 1}},  {34, 16, {0, -43, -1}}, {35, 17, {0, -8, 13}}, {36, 0, {-9, -6, 0}},
    {37, 19, {0, -43, 1}}, {38, 20, {0, -43, -1}}, {39, 21, {0, -8, 13}},
};
constexpr double kToeEnd[3] = {0, 0, 7};

void identity(double* m) {
  for (int i = 0; i < 9; ++i) m[i] = i % 4 == 0 ? 1.0 : 0.0;
}

// The product is built in r first, so out may be the same array as a or b.
void mul(double* out, const double* a, const double* b) {
  double r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  std::memcpy(out, r, sizeof r);
}

void mul_vec(double* out, const double* m, const double* v) {
  double r[3];
  for (int i = 0; i < 3; ++i) r[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
  std::memcpy(out, r, sizeof r);
}

// Unit quaternion (x, y, z, w) to a row-major matrix.
void quat_matrix(double* m, const double* q) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  m[0] = 1 - 2 * (y * y + z * z);
  m[1] = 2 * (x * y - w * z);
  m[2] = 2 * (x * z + w * y);
  m[3] = 2 * (x * y + w * z);
  m[4] = 1 - 2 * (x * x + z * z);
  m[5] = 2 * (y * z - w * x);
  m[6] = 2 * (x * z - w * y);
  m[7] = 2 * (y * z + w * x);
  m[8] = 1 - 2 * (x * x + y * y);
}

// Each branch divides by a square root taken from the largest suitable diagonal term, which keeps
// s away from zero. A half turn about x has the diagonal 1, -1, -1 and trace -1, so the second
// branch gives s = 4 and the quaternion (1, 0, 0, 0).
void matrix_quat(double* q, const double* m) {
  const double tr = m[0] + m[4] + m[8];
  if (tr > 0) {
    const double s = std::sqrt(tr + 1) * 2;
    q[3] = s / 4;
    q[0] = (m[7] - m[5]) / s;
    q[1] = (m[2] - m[6]) / s;
    q[2] = (m[3] - m[1]) / s;
  } else if (m[0] > m[4] && m[0] > m[8]) {
    const double s = std::sqrt(1 + m[0] - m[4] - m[8]) * 2;
    q[3] = (m[7] - m[5]) / s;
    q[0] = s / 4;
    q[1] = (m[1] + m[3]) / s;
    q[2] = (m[2] + m[6]) / s;
  } else if (m[4] > m[8]) {
    const double s = std::sqrt(1 + m[4] - m[0] - m[8]) * 2;
    q[3] = (m[2] - m[6]) / s;
    q[0] = (m[1] + m[3]) / s;
    q[1] = s / 4;
    q[2] = (m[5] + m[7]) / s;
  } else {
    const double s = std::sqrt(1 + m[8] - m[0] - m[4]) * 2;
    q[3] = (m[3] - m[1]) / s;
    q[0] = (m[2] + m[6]) / s;
    q[1] = (m[5] + m[7]) / s;
    q[2] = s / 4;
  }
  // Takes out the rounding error, because quat_matrix gives a pure rotation only for a unit
  // quaternion.
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (int i = 0; i < 4; ++i) q[i] /= n;
}

// The axis may have any length except zero, since it is divided by its own norm; the angle is in
// radians.
void axis_angle(double* m, double x, double y, double z, double angle) {
  const double n = std::sqrt(x * x + y * y + z * z);
  const double s = std::sin(angle / 2) / n;
  const double q[4] = {x * s, y * s, z * s, std::cos(angle / 2)};
  quat_matrix(m, q);
}

// A fixed rotation per (joint, record) pair for the turned records.
void turned(double* m, int joint, int record) {
  // The z part of the axis is at least 0.4, so the axis cannot be zero. Joint 3 with record 5
  // gives 8 % 7 = 1 and an angle of 0.67 radians.
  const double a = joint * 1.7 + record * 0.61;
  axis_angle(m, std::sin(a), std::cos(1.3 * a), 0.4 + 0.1 * record, 0.3 + 0.37 * ((joint + record) % 7));
}

// Gives -1 for the toe ends 40 and 41, which have no slot; solver_config handles them before it
// looks up a slot.
int slot_of(int32_t id) {
  for (int k = 0; k < 23; ++k)
    if (kSlots[k].id == id) return k;
  return -1;
}

// Rest positions of the 23 slots for the base figure, with the arms and spine of the character's
// own proportions.
void rest_positions(double pos[23][3], double arms, double spine) {
  // Each position is the parent's finished position plus the scaled offset, so a change of length
  // carries on down the chain. Ids 22 and 27 and the legs keep their length; with arms at 1.1, the
  // 13 cm offset of id 24 becomes 14.3 cm.
  for (int k = 0; k < 23; ++k) {
    const Slot& s = kSlots[k];
    double f = 1.0;
    if (s.id >= 1 && s.id <= 21) f = spine;
    if (s.id >= 24 && s.id <= 31 && s.id != 27) f = arms;
    for (int i = 0; i < 3; ++i) pos[k][i] = (s.parent < 0 ? 0.0 : pos[s.parent][i]) + s.offset[i] * f;
  }
}

void rx(double* m, double a) { axis_angle(m, 1, 0, 0, a); }
void ry(double* m, double a) { axis_angle(m, 0, 1, 0, a); }
void rz(double* m, double a) { axis_angle(m, 0, 0, 1, a); }

// Vectors are multiplied on the right of a matrix, so the second rotation acts first and the first
// one turns its result.
void set2(double* out, void (*f1)(double*, double), double a1, void (*f2)(double*, double), double a2) {
  double m1[9], m2[9];
  f1(m1, a1);
  f2(m2, a2);
  mul(out, m1, m2);
}

}  // namespace

// Bits 1 and 2 keep slots 3 and 4, and bits 4 and 8 append the toe ends 40 and 41. The count
// returned runs from 21 with none of them set to 25 with all four, and parents holds layout
// indices that are smaller than the joint's own.
uint32_t solver_layout(uint32_t flags, int32_t ids[SOLVER_MAX_JOINTS], int32_t parents[SOLVER_MAX_JOINTS]) {
  int index_of_slot[23];
  uint32_t n = 0;
  for (int k = 0; k < 23; ++k) {
    index_of_slot[k] = -1;
    if (k == 3 && !(flags & 1u)) continue;
    if (k == 4 && !(flags & 2u)) continue;
    // Climbs past slots that were left out. With flags 0, slot 5 goes from slot 4 through 3 to
    // slot 2, so it gets parent 2 and becomes joint 3 itself.
    int p = kSlots[k].parent;
    while (p >= 0 && index_of_slot[p] < 0) p = kSlots[p].parent;
    ids[n] = kSlots[k].id;
    parents[n] = p < 0 ? -1 : index_of_slot[p];
    index_of_slot[k] = static_cast<int>(n++);
  }
  if (flags & 4u) {
    ids[n] = 40;
    parents[n++] = index_of_slot[18];
  }
  if (flags & 8u) {
    ids[n] = 41;
    parents[n++] = index_of_slot[22];
  }
  return n;
}

SolverConfig solver_config(uint32_t flags, const SolverFigure& f) {
  SolverConfig c{};
  c.version = 1;
  c.size = sizeof c;
  c.layoutFlags = flags;
  int32_t ids[SOLVER_MAX_JOINTS], parents[SOLVER_MAX_JOINTS];
  const uint32_t n = solver_layout(flags, ids, parents);
  c.jointCount = n;
  const double kp = f.performer_hip_cm / 100.0;  // performer
  const double kc = f.character_hip_cm / 100.0;  // character
  c.sourceHipHeight = f.performer_hip_cm * f.scale;
  c.characterHipHeight = f.character_hip_cm;
  c.scale = f.scale;
  // The performer's offsets as the solver keeps them: scaled by the configuration's scale.
  for (int k = 0; k < 23; ++k)
    for (int i = 0; i < 3; ++i) c.slotVectors[3 * k + i] = kSlots[k].offset[i] * kp * f.scale;
  // Either toe bit fills both sides. Entries 69 to 74 come straight after the 23 slot vectors of
  // three values each.
  if (flags & 12u) {
    for (int side = 0; side < 2; ++side)
      for (int i = 0; i < 3; ++i) c.slotVectors[69 + 3 * side + i] = kToeEnd[i] * kp * f.scale;
  }
  // The character: the same figure with longer arms and a shorter spine.
  double rest[23][3];
  rest_positions(rest, 1.1, 0.9);
  // Offsets are differences of rest positions between a joint and its layout parent, so the length
  // of a skipped joint goes into its child. With flags 0 and a 100 cm character, id 11 sits (10 +
  // 10 + 12) * 0.9 = 28.8 cm above id 2.
  for (uint32_t j = 0; j < n; ++j) {
    double off[3] = {0, 0, 0};
    if (ids[j] >= 40) {
      for (int i = 0; i < 3; ++i) off[i] = kToeEnd[i];
    } else if (parents[j] >= 0) {
      const int k = slot_of(ids[j]), p = slot_of(ids[parents[j]]);
      for (int i = 0; i < 3; ++i) off[i] = rest[k][i] - rest[p][i];
    }
    for (int i = 0; i < 3; ++i) {
      c.jointOffsets[3 * j + i] = off[i] * kc;
      c.modelOffsets[3 * j + i] = off[i] * kc;
      c.jointModel[j].bindOffset[i] = off[i] * kc;
    }
    // The toe ends aim a little below their own offset.
    if (ids[j] >= 40) c.modelOffsets[3 * j + 1] = -0.5 * kc;
    JointBasisRecord& b = c.jointFrames[j];
    JointBindRecord& r = c.jointModel[j];
    // These point into the configuration itself, so filling them writes the joint's records. The
    // index m also seeds the turned rotation, so reordering the list changes the generated data.
    double* mats[8] = {b.inBasis,        b.preRotation,   b.axisBasis,    r.outBasis,
                       r.rootWorldBasis, r.rootBindBasis, r.bindRotation, r.parentBindRotation};
    for (int m = 0; m < 8; ++m) {
      if (f.turned)
        turned(mats[m], static_cast<int>(j), m);
      else
        identity(mats[m]);
    }
  }
  // Four 3x3 matrices take entries 0 to 35 and the foot targets 36 to 47. Entries not written
  // below stay zero from the initialisation of c.
  double* cal = c.calibrationValues;
  for (int k = 0; k < 4; ++k) identity(&cal[9 * k]);
  // Foot targets a little in front of and below the ankle, scaled then unscaled.
  const double foot[3] = {0, -3, 4};
  for (int side = 0; side < 2; ++side)
    for (int i = 0; i < 3; ++i) {
      cal[36 + 3 * side + i] = foot[i] * kp * f.scale;
      cal[42 + 3 * side + i] = foot[i] * kp;
    }
  cal[49] = 3 * kp * f.scale;  // scaled neck offset (y)
  cal[52] = 3 * kp;            // unscaled
  cal[55] = f.character_hip_cm - f.performer_hip_cm;
  for (int side = 0; side < 2; ++side)
    for (int i = 0; i < 3; ++i) {
      c.toeEndCalibration[3 * side + i] = (i == 2 ? 2.0 : 0.0) * kp * f.scale;
      c.toeEndCalibration[6 + 3 * side + i] = (i == 2 ? 2.0 : 0.0) * kp;
    }
  return c;
}

SolverFrame solver_frame_block(uint64_t frame_id, uint32_t flags) {
  SolverFrame fr{};
  fr.version = 1;
  fr.size = sizeof fr;
  fr.frameFlags = flags;
  fr.frameId = frame_id;
  for (int k = 0; k < 33; ++k) {
    fr.channelValues[3 * k] = 100.0;
    fr.channelValues[3 * k + 1] = 100.0;
    fr.channelValues[3 * k + 2] = (k == 17 || k == 21) ? 100.0 : 0.0;
  }
  return fr;
}

const char* motion_name(Motion m) {
  switch (m) {
    case Motion::stand:
      return "stand";
    case Motion::walk:
      return "walk";
    case Motion::kneel:
      return "kneel";
    case Motion::reach:
      return "reach";
    case Motion::arms_crossed:
      return "arms-crossed";
  }
  return "stand";
}

// Compares against motion_name, so the spellings live in one place, but a new motion must also be
// added to this list. An unknown name leaves out untouched.
bool motion_from_name(const std::string& name, Motion& out) {
  for (Motion m : {Motion::stand, Motion::walk, Motion::kneel, Motion::reach, Motion::arms_crossed}) {
    if (name == motion_name(m)) {
      out = m;
      return true;
    }
  }
  return false;
}

// Rotations are in solver axes, relative to the parent and indexed by slot; root is in
// centimetres. The identity fill lets each motion write only the joints it moves, and hip scales
// the root's travel to the performer's size.
void motion_pose(Motion m, double t, double r[23][9], double root[3], double hip) {
  for (int k = 0; k < 23; ++k) identity(r[k]);
  root[0] = 0;
  root[1] = hip;
  root[2] = 0;
  // Arms hang down from the T pose unless a motion says otherwise.
  rz(r[8], -1.25);
  rz(r[12], 1.25);
  ry(r[9], -0.2);
  ry(r[13], 0.2);
  switch (m) {
    case Motion::stand:
      ry(r[0], 0.05 * std::sin(t));
      rx(r[1], 0.03 * std::sin(0.7 * t));
      rx(r[6], 0.1 * std::sin(0.5 * t));
      break;
    case Motion::walk: {
      // One full stride per second. The hip term uses twice the phase, so it dips twice per
      // stride, down to 0.96 of its height when the upper legs are furthest apart.
      const double ph = 2 * kPi * t;
      root[2] = 120.0 * t * hip / 100.0;
      root[1] = hip * (1 - 0.02 * (1 - std::cos(2 * ph)));
      ry(r[0], 0.08 * std::sin(ph));
      rx(r[15], -0.45 * std::sin(ph));
      rx(r[19], 0.45 * std::sin(ph));
      // The clamp at zero lets the knee bend one way only; slot 20 takes the opposite half of the
      // cycle.
      rx(r[16], 0.7 * std::max(0.0, std::sin(ph + 1.2)));
      rx(r[20], 0.7 * std::max(0.0, -std::sin(ph + 1.2)));
      rx(r[17], -0.2 * std::sin(ph));
      rx(r[21], 0.2 * std::sin(ph));
      // This replaces the whole matrix set before the switch, so the hanging angle of 1.25 has to
      // be given again.
      set2(r[8], rz, -1.25, rx, 0.4 * std::sin(ph));
      set2(r[12], rz, 1.25, rx, -0.4 * std::sin(ph));
      ry(r[2], -0.1 * std::sin(ph));
      break;
    }
    case Motion::kneel: {
      // Eases from 0 to 1 during the first second and then holds: t = 0.5 gives 0.5, and from t =
      // 1 on the hip stays at 0.55 of its height.
      const double u = 0.5 - 0.5 * std::cos(std::min(t, 1.0) * kPi);
      root[1] = hip * (1 - 0.45 * u);
      root[2] = -10.0 * u * hip / 100.0;
      rx(r[15], -1.45 * u);
      rx(r[16], 1.5 * u);
      rx(r[17], -0.05 * u);
      rx(r[19], -0.1 * u);
      rx(r[20], 1.55 * u);
      rx(r[21], 0.7 * u);
      rx(r[1], 0.15 * u);
      break;
    }
    case Motion::reach: {
      // Has no clamp, unlike the kneel, so the arm keeps going out and back, about every 4.2
      // seconds.
      const double u = 0.5 - 0.5 * std::cos(t * 1.5);
      set2(r[12], rz, 1.25 - 1.6 * u, ry, -1.2 * u);
      ry(r[13], 0.2 * (1 - u));
      rx(r[1], 0.2 * u);
      rx(r[2], 0.15 * u);
      ry(r[0], -0.2 * u);
      break;
    }
    case Motion::arms_crossed: {
      const double u = std::min(t, 1.0);
      set2(r[8], rz, -1.25, ry, -0.7 * u);
      set2(r[12], rz, 1.25, ry, 0.7 * u);
      ry(r[9], -0.2 - 1.7 * u);
      ry(r[13], 0.2 + 1.7 * u);
      rx(r[6], 0.15 * std::sin(t));
      break;
    }
  }
}

// Walks the slots from the root outward, so a parent's world rotation and position are ready when
// its child needs them. The timestamp is left to the caller.
Body23Frame body23_from_pose(const SolverConfig& c, const double r[23][9], const double root_cm[3]) {
  // Capture axes: (x, y, z) of the solver is (-x, z, y) of the capture, in millimetres.
  static constexpr double A[9] = {-1, 0, 0, 0, 0, 1, 0, 1, 0};
  Body23Frame b;
  double world[23][9];
  for (int k = 0; k < 23; ++k) {
    // A is its own inverse, so A * r * A is the same rotation expressed in capture axes.
    double local[9], t[9];
    mul(t, A, r[k]);
    mul(local, t, A);
    matrix_quat(&b.quaternions[4 * k], local);
    // The matrix the solver rebuilds from the quaternion is the one the positions must follow.
    quat_matrix(local, &b.quaternions[4 * k]);
    b.valid[k] = 1;
    const int p = kSlots[k].parent;
    if (p < 0) {
      std::memcpy(world[k], local, sizeof local);
      const double v[3] = {root_cm[0] * 10, root_cm[1] * 10, root_cm[2] * 10};
      mul_vec(&b.positions[0], A, v);
      continue;
    }
    mul(world[k], world[p], local);
    const double* v = &c.slotVectors[3 * k];
    // Applies the axis change of A by hand, takes the configuration's scale out again and converts
    // to millimetres. An 8 cm upward offset stored as 16 at scale 2 becomes 80 mm along capture z.
    const double e[3] = {-v[0] * 10 / c.scale, v[2] * 10 / c.scale, v[1] * 10 / c.scale};
    double o[3];
    mul_vec(o, world[p], e);
    for (int i = 0; i < 3; ++i) b.positions[3 * k + i] = b.positions[3 * p + i] + o[i];
  }
  return b;
}

Body23Frame body23_frame(const SolverConfig& c, Motion m, double t) {
  double r[23][9], root[3];
  // Dividing by the scale gives back the performer's real hip height, to match the unscaled bone
  // offsets: 180 at scale 2 is 90 cm.
  motion_pose(m, t, r, root, c.sourceHipHeight / c.scale);
  Body23Frame b = body23_from_pose(c, r, root);
  b.timestamp = t;
  return b;
}

std::vector<Body23Frame> body23_motion(const SolverConfig& c, Motion m, int frames, double rate_hz, double start) {
  std::vector<Body23Frame> out;
  out.reserve(static_cast<size_t>(frames > 0 ? frames : 0));
  // Each time is worked out from the index, so rounding does not add up over a long motion. A
  // start of 2 at 50 Hz puts frame 25 at 2.5 s.
  for (int i = 0; i < frames; ++i) out.push_back(body23_frame(c, m, start + i / rate_hz));
  return out;
}

}  // namespace plimo::testsupport
