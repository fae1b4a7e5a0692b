#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "../vicon_test_util.hpp"

namespace plimo::sources::vicon_test {

namespace fs = std::filesystem;

namespace {
constexpr test::StandIn kSim{"sim-vicon", "libViconDataStreamSDK_C.so", "sim-vicon.script"};
}  // namespace

fs::path sim_library(std::string_view variant) { return test::stand_in_library(kSim, variant); }

fs::path install_sim(const fs::path& dir, const std::string& script, std::string_view variant) {
  return test::install_stand_in(kSim, dir, script, variant);
}

SimHooks::SimHooks(const fs::path& library) : StandInHooks(library, "SimViconCalls") {}

// The fallback's type also sets the hook's return type. Its value is the largest number, so a test
// that expects no bad calls fails when the hook is missing.
std::uint64_t SimHooks::bad_calls() const { return hook_value("SimViconBadCalls", ~std::uint64_t{0}); }
std::int32_t SimHooks::stream_mode() const { return hook_value<std::int32_t>("SimViconStreamMode", -2); }
std::int32_t SimHooks::max_clients() const { return hook_value<std::int32_t>("SimViconMaxClients", -1); }
std::int32_t SimHooks::clients_alive() const { return hook_value<std::int32_t>("SimViconClientsAlive", -1); }

namespace {
std::string text_of(const platform::DynLib& lib, const char* hook) {
  auto f = lib.function<std::uint32_t (*)(char*, std::uint32_t)>(hook);
  if (!f) return {};
  const std::uint32_t n = (*f)(nullptr, 0);
  std::string out(n + 1, '\0');
  (*f)(out.data(), n + 1);
  out.resize(n);
  return out;
}
}  // namespace

std::string SimHooks::address() const { return text_of(lib(), "SimViconAddress"); }
std::string SimHooks::trace() const { return text_of(lib(), "SimViconTrace"); }

bool mapped(const fs::path& file) {
  std::error_code ec;
  // The system lists mapped files by their resolved path, so links must be resolved before
  // comparing. If that fails, the path is compared as given.
  const fs::path real = fs::canonical(file, ec);
  const std::string want = (ec ? file : real).string();
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // The path is the last thing on a maps line, so comparing the end skips the address columns.
    if (line.size() >= want.size() && line.compare(line.size() - want.size(), want.size(), want) == 0) return true;
  }
  return false;
}

namespace {

// A rotation of `angle` radians about one of the library's axes (0 x, 1 y, 2 z).
SimSegment seg(std::string name, std::string parent, double x, double y, double z, std::string bone, std::string ref,
               int axis = -1, double angle = 0) {
  SimSegment s;
  s.name = std::move(name);
  s.parent = std::move(parent);
  s.t[0] = x;
  s.t[1] = y;
  s.t[2] = z;
  // A unit quaternion from the half angle, w last: axis 2 with 0.3 gives z = sin 0.15 = 0.149 and
  // w = cos 0.15 = 0.989. Without an axis the segment keeps its default rotation.
  if (axis >= 0) {
    s.q[axis] = std::sin(angle / 2);
    s.q[3] = std::cos(angle / 2);
  }
  s.bone = std::move(bone);
  s.ref = std::move(ref);
  return s;
}

// Empty names stay empty, because an empty parent marks the root and an empty `ref` asks for the
// world pose. `bone` is left alone: it is the human bone's name, not a segment's.
void prefix_all(std::vector<SimSegment>& tree, const std::string& prefix) {
  for (auto& s : tree) {
    s.name = prefix + s.name;
    if (!s.parent.empty()) s.parent = prefix + s.parent;
    if (!s.ref.empty()) s.ref = prefix + s.ref;
  }
}

}  // namespace

// Offsets are millimetres from the parent with z up, y to the left and x forward. Each of the 25
// segments drives a bone, so `ref` is simply the parent. Rotations about all three axes make a
// mixed-up axis show in the poses.
std::vector<SimSegment> tree_shogun(const std::string& subject) {
  std::vector<SimSegment> t = {
      seg("Hips", "", 0, 0, 950, "Hips", "", 2, 0.3),
      seg("Spine", "Hips", 0, 0, 100, "Spine", "Hips"),
      seg("Spine1", "Spine", 0, 0, 120, "Chest", "Spine", 0, 0.1),
      seg("Spine2", "Spine1", 0, 0, 120, "UpperChest", "Spine1"),
      seg("Neck", "Spine2", 0, 0, 150, "Neck", "Spine2"),
      seg("Head", "Neck", 0, 0, 100, "Head", "Neck", 1, 0.2),
      seg("LeftShoulder", "Spine2", 0, 60, 120, "LeftShoulder", "Spine2"),
      seg("LeftArm", "LeftShoulder", 0, 110, 0, "LeftUpperArm", "LeftShoulder", 2, 0.5),
      seg("LeftForeArm", "LeftArm", 0, 280, 0, "LeftLowerArm", "LeftArm", 2, 0.6),
      seg("LeftHand", "LeftForeArm", 0, 250, 0, "LeftHand", "LeftForeArm"),
      seg("LeftHandIndex1", "LeftHand", 30, 80, 0, "LeftIndexProximal", "LeftHand", 0, 0.4),
      seg("LeftHandIndex2", "LeftHandIndex1", 0, 40, 0, "LeftIndexIntermediate", "LeftHandIndex1"),
      seg("LeftHandIndex3", "LeftHandIndex2", 0, 25, 0, "LeftIndexDistal", "LeftHandIndex2"),
      seg("RightShoulder", "Spine2", 0, -60, 120, "RightShoulder", "Spine2"),
      seg("RightArm", "RightShoulder", 0, -110, 0, "RightUpperArm", "RightShoulder", 2, -0.5),
      seg("RightForeArm", "RightArm", 0, -280, 0, "RightLowerArm", "RightArm"),
      seg("RightHand", "RightForeArm", 0, -250, 0, "RightHand", "RightForeArm"),
      seg("LeftUpLeg", "Hips", 0, 90, -50, "LeftUpperLeg", "Hips"),
      seg("LeftLeg", "LeftUpLeg", 0, 0, -420, "LeftLowerLeg", "LeftUpLeg", 1, 0.3),
      seg("LeftFoot", "LeftLeg", 0, 0, -400, "LeftFoot", "LeftLeg"),
      seg("LeftToeBase", "LeftFoot", 120, 0, -50, "LeftToes", "LeftFoot"),
      seg("RightUpLeg", "Hips", 0, -90, -50, "RightUpperLeg", "Hips"),
      seg("RightLeg", "RightUpLeg", 0, 0, -420, "RightLowerLeg", "RightUpLeg"),
      seg("RightFoot", "RightLeg", 0, 0, -400, "RightFoot", "RightLeg"),
      seg("RightToeBase", "RightFoot", 120, 0, -50, "RightToes", "RightFoot"),
  };
  prefix_all(t, subject + ":");
  return t;
}

std::vector<SimSegment> tree_short(const std::string& subject) {
  std::vector<SimSegment> t = {
      seg("Hip", "", 0, 0, 1000, "Hips", ""),
      seg("Ab", "Hip", 0, 0, 110, "Spine", "Hip", 0, -0.1),
      seg("Chest", "Ab", 0, 0, 130, "Chest", "Ab", 1, 0.1),
      seg("Thorax", "Chest", 0, 0, 90, "", "", 0, 0.2),
      seg("Neck", "Thorax", 0, 0, 140, "Neck", "Chest"),
      seg("Head", "Neck", 0, 0, 110, "Head", "Neck", 2, 0.4),
      seg("LShoulder", "Thorax", 0, 50, 100, "LeftShoulder", "Chest"),
      seg("LUArm", "LShoulder", 0, 120, 0, "LeftUpperArm", "LShoulder", 2, 0.2),
      seg("LFArm", "LUArm", 0, 270, 0, "LeftLowerArm", "LUArm"),
      seg("LHand", "LFArm", 0, 240, 0, "LeftHand", "LFArm"),
      seg("RShoulder", "Thorax", 0, -50, 100, "RightShoulder", "Chest"),
      seg("RUArm", "RShoulder", 0, -120, 0, "RightUpperArm", "RShoulder"),
      seg("RFArm", "RUArm", 0, -270, 0, "RightLowerArm", "RUArm", 1, 0.3),
      seg("RHand", "RFArm", 0, -240, 0, "RightHand", "RFArm"),
      seg("LThigh", "Hip", 0, 95, -60, "LeftUpperLeg", "Hip"),
      seg("LShin", "LThigh", 0, 0, -430, "LeftLowerLeg", "LThigh"),
      seg("LFoot", "LShin", 0, 0, -410, "LeftFoot", "LShin"),
      seg("LToe", "LFoot", 110, 0, -60, "LeftToes", "LFoot"),
      seg("RThigh", "Hip", 0, -95, -60, "RightUpperLeg", "Hip"),
      seg("RShin", "RThigh", 0, 0, -430, "RightLowerLeg", "RThigh"),
      seg("RFoot", "RShin", 0, 0, -410, "RightFoot", "RShin"),
      seg("RToe", "RFoot", 110, 0, -60, "RightToes", "RFoot"),
  };
  prefix_all(t, subject + "_");
  // Children listed before their parents: the library's order need not be the tree's.
  std::reverse(t.begin(), t.end());
  return t;
}

std::string script_subject(const std::string& subject, const std::vector<SimSegment>& tree) {
  std::ostringstream out;
  out.precision(17);
  out << "subject " << subject << "\n";
  // The whole tree is listed before any values, so a t or r line refers to a segment already
  // named. A parent may still come after its child here, as in a reversed tree. The root's parent
  // is written as "-" to keep the column filled.
  for (const auto& s : tree) out << "seg " << s.name << " " << (s.parent.empty() ? "-" : s.parent) << "\n";
  for (const auto& s : tree) {
    out << "t " << s.name << " " << s.t[0] << " " << s.t[1] << " " << s.t[2] << "\n";
    out << "r " << s.name << " " << s.q[0] << " " << s.q[1] << " " << s.q[2] << " " << s.q[3] << "\n";
  }
  return out.str();
}

namespace {

// A rotation (x, y, z, w) and a position in metres; the default is the identity.
struct Tf {
  double q[4] = {0, 0, 0, 1};
  double p[3] = {0, 0, 0};
};

// The Hamilton product with w last: the result turns by `b` first, then by `a`. `out` must not be
// `a` or `b`, since it is written while they are still being read.
void qmul(const double* a, const double* b, double* out) {
  out[0] = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
  out[1] = a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0];
  out[2] = a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3];
  out[3] = a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2];
}

// Computes q v q*, with the vector as a quaternion of w 0. `q` must have length one, or the result
// is scaled by its squared length.
void qrot(const double* q, const double* v, double* out) {
  const double p[4] = {v[0], v[1], v[2], 0};
  const double c[4] = {-q[0], -q[1], -q[2], q[3]};
  double t[4], r[4];
  qmul(q, p, t);
  qmul(t, c, r);
  out[0] = r[0];
  out[1] = r[1];
  out[2] = r[2];
}

// The library's values in our axes: position (-y, z, x) in metres, rotation (y, -z, -x, w).
Tf ours(const SimSegment& s) {
  Tf t;
  // Dividing by the length gives the unit quaternion that qrot and the conjugate in tree_relative
  // rely on; a quaternion of all zeros has no such form.
  const double n = std::sqrt(s.q[0] * s.q[0] + s.q[1] * s.q[1] + s.q[2] * s.q[2] + s.q[3] * s.q[3]);
  // The axis change is a mirror, so a rotation's axis takes the opposite signs to a position: (-y,
  // z, x) for points, (y, -z, -x) here.
  t.q[0] = s.q[1] / n;
  t.q[1] = -s.q[2] / n;
  t.q[2] = -s.q[0] / n;
  t.q[3] = s.q[3] / n;
  // A left shoulder at (0, 60, 120) mm becomes (-0.06, 0.12, 0) m.
  t.p[0] = -s.t[1] / 1000;
  t.p[1] = s.t[2] / 1000;
  t.p[2] = s.t[0] / 1000;
  return t;
}

// Climbs to the root by name, so the order of the list does not matter, but the parents must not
// form a loop.
Tf world(const std::vector<SimSegment>& tree, const std::string& name) {
  for (const auto& s : tree) {
    if (s.name != name) continue;
    const Tf local = ours(s);
    if (s.parent.empty()) return local;
    const Tf parent = world(tree, s.parent);
    Tf out;
    // The parent's rotation goes on the left, and it also turns the local offset before the
    // parent's position is added. In the Shogun tree the hips turn about the vertical, so the
    // spine stays straight above them at 0.95 + 0.1 = 1.05 m.
    qmul(parent.q, local.q, out.q);
    double r[3];
    qrot(parent.q, local.p, r);
    for (int i = 0; i < 3; ++i) out.p[i] = parent.p[i] + r[i];
    return out;
  }
  // The identity returned after this lets the callers finish, with the test already marked as
  // failed.
  ADD_FAILURE() << "no segment " << name;
  return {};
}

}  // namespace

// Position first, then rotation as x, y, z, w, the order of a bone message's numbers. A quaternion
// and its negative are the same rotation, so a comparison must allow for either sign.
std::array<double, 7> tree_relative(const std::vector<SimSegment>& tree, const std::string& ref,
                                    const std::string& segment) {
  const Tf w = world(tree, segment);
  if (ref.empty()) return {w.p[0], w.p[1], w.p[2], w.q[0], w.q[1], w.q[2], w.q[3]};
  const Tf r = world(tree, ref);
  // For a unit quaternion the conjugate is the inverse, so multiplying by it takes the reference's
  // rotation away.
  const double conj[4] = {-r.q[0], -r.q[1], -r.q[2], r.q[3]};
  double q[4], d[3], p[3];
  qmul(conj, w.q, q);
  for (int i = 0; i < 3; ++i) d[i] = w.p[i] - r.p[i];
  // The offset is turned into the reference's own axes. In the short tree Neck against Chest gives
  // x = 0.14 sin 0.2 = 0.028 and y = 0.09 + 0.14 cos 0.2 = 0.227, with Thorax's turn included.
  qrot(conj, d, p);
  return {p[0], p[1], p[2], q[0], q[1], q[2], q[3]};
}

}  // namespace plimo::sources::vicon_test
