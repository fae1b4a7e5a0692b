/*
 * Simulates a NatNet server in three layers. Static bone tables and time-based formulas give the
 * pose, so the same scene and time yield the same motion. Byte writers turn that into
 * version-dependent packets: a 4-byte header with id and length, then the payload. The server's
 * single thread owns the socket traffic, the client address and the frame clock; it answers
 * requests and sends frames to the last client that connected or sent a keep-alive. Other threads
 * reach it through atomic switches and through a mutex that guards the scene, the statistics and
 * the client text.
 */
#include "natnet_sim/natnet_sim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace natnet_sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

// One row per body bone with its name in each scheme and its rest offset from the parent in
// metres. Left is +X, so right-side rows repeat the left ones with x negated. The root's offset is
// its height above the floor.
struct BoneRow {
  const char* motive;
  const char* unity;
  const char* mixamo;
  const char* parent;  // Motive name of the parent; null for the root
  float x, y, z;
  bool finger;
};

// The body of a Motive skeleton, then the fingers; parents come first.
constexpr BoneRow kRows[] = {
    {"Hip", "Hips", "Hips", nullptr, 0.0f, 0.95f, 0.0f, false},
    {"Ab", "Spine", "Spine", "Hip", 0.0f, 0.10f, 0.0f, false},
    {"Chest", "Chest", "Spine1", "Ab", 0.0f, 0.20f, 0.0f, false},
    {"Neck", "Neck", "Neck", "Chest", 0.0f, 0.25f, 0.0f, false},
    {"Head", "Head", "Head", "Neck", 0.0f, 0.10f, 0.02f, false},
    {"LShoulder", "LeftShoulder", "LeftShoulder", "Chest", 0.04f, 0.20f, 0.0f, false},
    {"LUArm", "LeftUpperArm", "LeftArm", "LShoulder", 0.12f, 0.0f, 0.0f, false},
    {"LFArm", "LeftLowerArm", "LeftForeArm", "LUArm", 0.28f, 0.0f, 0.0f, false},
    {"LHand", "LeftHand", "LeftHand", "LFArm", 0.25f, 0.0f, 0.0f, false},
    {"RShoulder", "RightShoulder", "RightShoulder", "Chest", -0.04f, 0.20f, 0.0f, false},
    {"RUArm", "RightUpperArm", "RightArm", "RShoulder", -0.12f, 0.0f, 0.0f, false},
    {"RFArm", "RightLowerArm", "RightForeArm", "RUArm", -0.28f, 0.0f, 0.0f, false},
    {"RHand", "RightHand", "RightHand", "RFArm", -0.25f, 0.0f, 0.0f, false},
    {"LThigh", "LeftUpperLeg", "LeftUpLeg", "Hip", 0.09f, -0.05f, 0.0f, false},
    {"LShin", "LeftLowerLeg", "LeftLeg", "LThigh", 0.0f, -0.42f, 0.0f, false},
    {"LFoot", "LeftFoot", "LeftFoot", "LShin", 0.0f, -0.42f, 0.0f, false},
    {"LToe", "LeftToes", "LeftToeBase", "LFoot", 0.0f, -0.06f, 0.12f, false},
    {"RThigh", "RightUpperLeg", "RightUpLeg", "Hip", -0.09f, -0.05f, 0.0f, false},
    {"RShin", "RightLowerLeg", "RightLeg", "RThigh", 0.0f, -0.42f, 0.0f, false},
    {"RFoot", "RightFoot", "RightFoot", "RShin", 0.0f, -0.42f, 0.0f, false},
    {"RToe", "RightToes", "RightToeBase", "RFoot", 0.0f, -0.06f, 0.12f, false},
};

// One row serves both hands: skeleton_bones() mirrors x for the right side and makes three joints
// from it.
struct FingerRow {
  const char* motive;  // "Thumb", "Index", "Middle", "Ring", "Pinky"
  const char* unity;   // "Thumb", "Index", "Middle", "Ring", "Little"
  float x, z;          // first joint from the hand, left side
  float step;          // length of each following joint
};

constexpr FingerRow kFingers[] = {
    {"Thumb", "Thumb", 0.02f, 0.03f, 0.03f},    {"Index", "Index", 0.09f, 0.03f, 0.035f},
    {"Middle", "Middle", 0.09f, 0.01f, 0.04f},  {"Ring", "Ring", 0.085f, -0.01f, 0.035f},
    {"Pinky", "Little", 0.075f, -0.03f, 0.03f},
};
// Indexed by joint, 0 to 2, counted from the hand outwards.
constexpr const char* kUnityJoint[] = {"Proximal", "Intermediate", "Distal"};

// ---- Quaternion math, doubles --------------------------------------------------------------------

Transform compose(const Transform& p, const Transform& c) {
  // Gives the child's transform in the parent's space: the rotation is the product p * c, the
  // position is p's position plus c's position rotated by p. The order matters, since quaternion
  // products do not commute.
  Transform o;
  o.qx = p.qw * c.qx + p.qx * c.qw + p.qy * c.qz - p.qz * c.qy;
  o.qy = p.qw * c.qy - p.qx * c.qz + p.qy * c.qw + p.qz * c.qx;
  o.qz = p.qw * c.qz + p.qx * c.qy - p.qy * c.qx + p.qz * c.qw;
  o.qw = p.qw * c.qw - p.qx * c.qx - p.qy * c.qy - p.qz * c.qz;
  // Renormalising keeps rounding errors from growing along a chain of bones. Both inputs must be
  // non-zero rotations, or this divides by zero.
  const double n = std::sqrt(o.qx * o.qx + o.qy * o.qy + o.qz * o.qz + o.qw * o.qw);
  o.qx /= n;
  o.qy /= n;
  o.qz /= n;
  o.qw /= n;
  // p.q applied to c.position
  const double tx = 2 * (p.qy * c.z - p.qz * c.y), ty = 2 * (p.qz * c.x - p.qx * c.z),
               tz = 2 * (p.qx * c.y - p.qy * c.x);
  // Rotates without building a matrix: with q the vector part and t = 2 (q x v), the result is v +
  // w t + q x t. For a quarter turn about Y and v = (0, 0, 1), t is (1.414, 0, 0) and v becomes
  // (1, 0, 0).
  o.x = p.x + c.x + p.qw * tx + (p.qy * tz - p.qz * ty);
  o.y = p.y + c.y + p.qw * ty + (p.qz * tx - p.qx * tz);
  o.z = p.z + c.z + p.qw * tz + (p.qx * ty - p.qy * tx);
  return o;
}

// The axis must have length 1, or the result is no unit quaternion. The angle is in radians, and
// the position is left at zero for the caller to fill in.
Transform axis_angle(double ax, double ay, double az, double angle) {
  const double s = std::sin(angle / 2);
  return Transform{ax * s, ay * s, az * s, std::cos(angle / 2), 0, 0, 0};
}

// ---- Byte writer -------------------------------------------------------------------------------

struct Writer {
  // Appends values in little-endian order by shifting, so the output does not depend on the host's
  // byte order: u16 0x1234 becomes 34 12. Nothing is aligned or padded.
  Bytes b;
  void u8(std::uint8_t v) { b.push_back(v); }
  void u16(std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  // Takes a double so that callers can pass their pose values directly; the precision is dropped
  // here, and the bit pattern is copied with memcpy because a pointer cast would break the
  // aliasing rules.
  void f32(double v) {
    const float f = static_cast<float>(v);
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    u32(u);
  }
  void f64(double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }
  // Text goes out with a terminating zero and no length, so a name must not contain a zero byte
  // itself.
  void name(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  }
  void zeros(std::size_t n) { b.insert(b.end(), n, 0); }
  void bytes(const Bytes& o) { b.insert(b.end(), o.begin(), o.end()); }
};

// From 4.1 on, a byte count stands in front of each definition and each frame section, which lets
// a reader skip what it does not know. 4.0 and 3.1 have none.
bool sized(Version v) { return v.major > 4 || (v.major == 4 && v.minor >= 1); }

// The length covers the payload without the 4 header bytes, and saturates at 65535 instead of
// wrapping to a small number.
Bytes packet(std::uint16_t id, const Bytes& payload) {
  Writer w;
  w.u16(id);
  w.u16(static_cast<std::uint16_t>(std::min<std::size_t>(payload.size(), 65535)));
  w.bytes(payload);
  return w.b;
}

// A rigid body description, as skeleton bones and rigid bodies are described.
void description(Writer& w, Version v, std::string_view name, std::int32_t id, std::int32_t parent, float x, float y,
                 float z, int markers) {
  if (v.major != 1) w.name(name);
  w.i32(id);
  w.i32(parent);
  w.f32(x);
  w.f32(y);
  w.f32(z);
  // From 4.2 on a rest rotation follows the offset; 0, 0, 0, 1 is the identity in x, y, z, w
  // order.
  if (v.major > 4 || (v.major == 4 && v.minor >= 2)) {
    w.f32(0);
    w.f32(0);
    w.f32(0);
    w.f32(1);
  }
  // Versions 1 and 2 end here; later ones always carry a marker count, even when it is 0 as for
  // bones.
  if (v.major == 1 || v.major == 2) return;
  w.u32(static_cast<std::uint32_t>(markers));
  for (int m = 0; m < markers; ++m) {
    w.f32(0.01 * m);
    w.f32(0.02);
    w.f32(-0.01 * m);
  }
  // The marker data is stored as separate runs, first all positions, then all labels, then all
  // names, hence one loop for each.
  for (int m = 0; m < markers; ++m) w.i32(m + 1);
  if (v.major == 0 || v.major >= 4) {
    for (int m = 0; m < markers; ++m) w.name("Marker" + std::to_string(m + 1));
  }
}

// A definition with its type (and size, in the sized layout) in front.
void definition(Writer& out, Version v, std::uint32_t type, const Writer& body) {
  out.u32(type);
  // The body is built in its own writer first because its size has to be known before its bytes
  // are written.
  if (sized(v)) out.i32(static_cast<std::int32_t>(body.b.size()));
  out.bytes(body.b);
}

// Writes one rigid body or bone of a frame. The size depends on the version: 38 bytes in 4.1 (id,
// position, rotation, error, flags), but 82 in 2.7, where two markers with ids and sizes are
// stored inside the body.
void frame_body(Writer& w, Version v, std::int32_t id, const Transform& t, bool tracked) {
  w.i32(id);
  w.f32(t.x);
  w.f32(t.y);
  w.f32(t.z);
  w.f32(t.qx);
  w.f32(t.qy);
  w.f32(t.qz);
  w.f32(t.qw);
  if (v.major == 1 || v.major == 2) {
    constexpr int kMarkers = 2;
    w.u32(kMarkers);
    for (int m = 0; m < kMarkers; ++m) {
      w.f32(t.x + 0.01 * m);
      w.f32(t.y);
      w.f32(t.z);
    }
    if (v.major == 2) {
      for (int m = 0; m < kMarkers; ++m) w.i32(m + 1);
      for (int m = 0; m < kMarkers; ++m) w.f32(0.014);
    }
  }
  if (v.major >= 2 || v.major == 0) w.f32(0.0005);
  // Bit 0 of the flags says whether the body was tracked in this frame; versions before 2.6 have
  // no such field.
  if (v.major == 0 || v.major >= 3 || (v.major == 2 && v.minor >= 6)) w.u16(tracked ? 1 : 0);
}

}  // namespace

std::optional<Naming> naming_from_text(std::string_view text) {
  if (text == "motive") return Naming::Motive;
  if (text == "prefixed") return Naming::Prefixed;
  if (text == "unity") return Naming::Unity;
  if (text == "mixamo") return Naming::Mixamo;
  return std::nullopt;
}

// Builds the bone list in which a bone's id is its position plus 1: 21 body bones, then 2 x 5 x 3
// finger joints, 51 in all, with fingers starting at id 22. Parents precede their children, which
// bone_world() relies on.
std::vector<Bone> skeleton_bones(const SkeletonSpec& spec) {
  std::vector<Bone> out;
  std::vector<std::string> motive;  // to find parents
  auto add = [&](std::string motive_name, std::string unity, std::string mixamo, const std::string& parent, float x,
                 float y, float z) {
    Bone b;
    switch (spec.naming) {
      case Naming::Motive:
        b.name = motive_name;
        break;
      case Naming::Prefixed:
        b.name = spec.name + "_" + motive_name;
        break;
      case Naming::Unity:
        b.name = unity;
        break;
      case Naming::Mixamo:
        b.name = "mixamorig:" + mixamo;
        break;
    }
    b.humanoid = unity;
    b.id = static_cast<std::int32_t>(out.size() + 1);
    // Parents are looked up by Motive name whatever the chosen naming, since the wire names differ
    // between schemes. The root matches nothing and keeps parent 0.
    for (std::size_t i = 0; i < motive.size(); ++i) {
      if (motive[i] == parent) b.parent = static_cast<std::int32_t>(i + 1);
    }
    b.x = x;
    b.y = y;
    b.z = z;
    out.push_back(std::move(b));
    // The names stay in step with the bones, index for index. The move has to come last, because
    // the wire name above is copied from the same string.
    motive.push_back(std::move(motive_name));
  };
  for (const BoneRow& r : kRows) add(r.motive, r.unity, r.mixamo, r.parent ? r.parent : "", r.x, r.y, r.z);
  if (spec.fingers) {
    for (const char side : {'L', 'R'}) {
      const std::string long_side = side == 'L' ? "Left" : "Right";
      const float sx = side == 'L' ? 1.0f : -1.0f;
      for (const FingerRow& f : kFingers) {
        // Starts each finger at the hand; after each joint the parent becomes that joint, so
        // LThumb1 hangs on LHand and LThumb2 on LThumb1.
        std::string parent = std::string(1, side) + "Hand";
        for (int j = 0; j < 3; ++j) {
          const std::string m = std::string(1, side) + f.motive + std::to_string(j + 1);
          const std::string u = long_side + f.unity + kUnityJoint[j];
          // The third scheme keeps the Motive finger word: the first little finger joint is
          // LPinky1, LeftLittleProximal and LeftHandPinky1.
          const std::string x = long_side + "Hand" + f.motive + std::to_string(j + 1);
          if (j == 0) {
            add(m, u, x, parent, sx * f.x, -0.01f, f.z);
          } else {
            add(m, u, x, parent, sx * f.step, 0.0f, 0.0f);
          }
          parent = m;
        }
      }
    }
  }
  return out;
}

Transform bone_local(const std::vector<Bone>& bones, std::size_t i, double t) {
  const Bone& b = bones[i];
  // One swing takes 2 seconds, and each bone runs 0.3 rad ahead of the one before it in the list,
  // which makes the motion travel through the body as a wave.
  const double phase = 2 * kPi * 0.5 * t + 0.3 * static_cast<double>(i);
  Transform r;
  if (b.parent == 0) {
    // The turn and the path share the angle 0.5 t, so the skeleton faces outwards from its circle
    // of 0.3 m radius. A lap takes 4 pi, about 12.6 s. Only the rest height of the root is used.
    r = axis_angle(0, 1, 0, 0.5 * t);
    r.x = 0.3 * std::sin(0.5 * t);
    r.y = b.y + 0.02 * std::sin(4 * t);
    r.z = 0.3 * std::cos(0.5 * t);
    return r;
  }
  // The test uses the humanoid name, which is the same under every naming, so all namings move
  // alike. Finger names such as LeftThumbProximal contain none of these words and take the last
  // case, as do spine, shoulders and toes.
  const bool arm = b.humanoid.find("Arm") != std::string::npos || b.humanoid.find("Hand") != std::string::npos;
  const bool leg = b.humanoid.find("Leg") != std::string::npos || b.humanoid.find("Foot") != std::string::npos;
  if (arm) {
    r = axis_angle(0, 0, 1, 0.4 * std::sin(phase));
  } else if (leg) {
    r = axis_angle(1, 0, 0, 0.3 * std::sin(phase));
  } else {
    r = axis_angle(0, 1, 0, 0.15 * std::sin(phase));
  }
  r.x = b.x;
  r.y = b.y;
  r.z = b.z;
  return r;
}

// A single forward pass is enough because a parent's world transform is already filled in when its
// child needs it. A list with a child before its parent would compose with an identity transform.
std::vector<Transform> bone_world(const std::vector<Bone>& bones, double t) {
  std::vector<Transform> world(bones.size());
  for (std::size_t i = 0; i < bones.size(); ++i) {
    const Transform local = bone_local(bones, i, t);
    const std::int32_t p = bones[i].parent;
    world[i] = p > 0 ? compose(world[static_cast<std::size_t>(p - 1)], local) : local;
  }
  return world;
}

// Circles the given point at 0.2 m while spinning at 1 rad/s, one lap in about 6.3 s.
Transform rigid_body_at(const RigidBodySpec& body, double t) {
  Transform r = axis_angle(0, 1, 0, t);
  r.x = body.x + 0.2 * std::cos(t);
  r.y = body.y;
  r.z = body.z + 0.2 * std::sin(t);
  return r;
}

Bytes server_info(std::string_view name, Version v, std::array<std::uint8_t, 4> app) {
  Writer w;
  // The name field has a fixed width of 256 bytes: shorter names are padded with zeros, longer
  // ones cut, so the versions after it stay at the same offset.
  Bytes field(256, 0);
  std::memcpy(field.data(), name.data(), std::min<std::size_t>(name.size(), 256));
  w.bytes(field);
  for (const auto a : app) w.u8(a);
  w.u8(v.major);
  w.u8(v.minor);
  w.u8(0);
  w.u8(0);
  // What a server adds after its versions: clock frequency, data port, multicast flag and group.
  w.f64(1e7);
  w.u16(1511);
  w.u8(0);
  w.u8(239);
  w.u8(255);
  w.u8(42);
  w.u8(99);
  return packet(1, w.b);
}

// Definitions collect in their own buffer because their count goes in front. One rigid body and
// one skeleton give 4 definitions in 4.1 (marker set, body, skeleton, camera) and 3 in 3.1.
Bytes model_definitions(const Scene& scene, Version v) {
  Writer defs;
  std::uint32_t count = 0;
  {
    Writer m;  // one marker set, as Motive lists its markers
    m.name("all");
    m.u32(2);
    m.name("Marker1");
    m.name("Marker2");
    definition(defs, v, 0, m);
    ++count;
  }
  for (const RigidBodySpec& r : scene.rigid_bodies) {
    Writer d;
    // Parent -1 stands for no parent here, while a skeleton's root bone is sent with parent 0.
    description(d, v, r.name, r.id, -1, 0, 0, 0, 3);
    definition(defs, v, 1, d);
    ++count;
  }
  for (const SkeletonSpec& s : scene.skeletons) {
    Writer d;
    d.name(s.name);
    d.i32(s.id);
    const auto bones = skeleton_bones(s);
    d.u32(static_cast<std::uint32_t>(bones.size()));
    for (const Bone& b : bones) description(d, v, b.name, b.id, b.parent, b.x, b.y, b.z, 0);
    definition(defs, v, 2, d);
    ++count;
  }
  if (v.major >= 4) {
    Writer c;  // a camera, which the client skips
    c.name("Prime 41 #1");
    c.zeros(28);
    definition(defs, v, 5, c);
    ++count;
  }
  Writer w;
  w.u32(count);
  w.bytes(defs.b);
  return packet(5, w.b);
}

// Sections follow in a fixed order, each with its count, then its byte size in the sized layout,
// then its data. A reader finds a section only by its position, so none may be moved or left out
// for a version that has it.
Bytes frame_of_data(const Scene& scene, Version v, std::int32_t number, double t) {
  const bool sz = sized(v);
  Writer w;
  w.i32(number);

  // One marker set of three markers, then two other markers.
  {
    Writer sets;
    sets.name("all");
    sets.u32(3);
    for (int m = 0; m < 3; ++m) {
      sets.f32(0.1 * m);
      sets.f32(1.0);
      sets.f32(0.0);
    }
    w.u32(1);
    if (sz) w.i32(static_cast<std::int32_t>(sets.b.size()));
    w.bytes(sets.b);
    Writer others;
    for (int m = 0; m < 2; ++m) {
      others.f32(-0.1 * m);
      others.f32(0.5);
      others.f32(0.2);
    }
    w.u32(2);
    if (sz) w.i32(static_cast<std::int32_t>(others.b.size()));
    w.bytes(others.b);
  }

  {
    Writer bodies;
    for (const RigidBodySpec& r : scene.rigid_bodies) frame_body(bodies, v, r.id, rigid_body_at(r, t), r.tracked);
    w.u32(static_cast<std::uint32_t>(scene.rigid_bodies.size()));
    if (sz) w.i32(static_cast<std::int32_t>(bodies.b.size()));
    w.bytes(bodies.b);
  }

  // Versions 1.x and 2.0 have no skeleton section at all, not even a zero count.
  if (!(v.major == 1 || (v.major == 2 && v.minor == 0))) {
    Writer skel;
    for (const SkeletonSpec& s : scene.skeletons) {
      const auto bones = skeleton_bones(s);
      skel.i32(s.id);
      skel.u32(static_cast<std::uint32_t>(bones.size()));
      // Computed once per skeleton, since each world transform builds on the parents before it.
      const auto world = scene.global_bones ? bone_world(bones, t) : std::vector<Transform>{};
      for (std::size_t i = 0; i < bones.size(); ++i) {
        // NatNet 3 and later put the skeleton id in the upper half of a bone's id.
        const std::int32_t id = v.major >= 3 ? (s.id << 16) | bones[i].id : bones[i].id;
        const Transform tr = scene.global_bones ? world[i] : bone_local(bones, i, t);
        frame_body(skel, v, id, tr, bones[i].name != scene.untracked_bone);
      }
    }
    w.u32(static_cast<std::uint32_t>(scene.skeletons.size()));
    if (sz) w.i32(static_cast<std::int32_t>(skel.b.size()));
    w.bytes(skel.b);
  }

  // What follows the skeletons (labeled markers, force plates, devices, time codes and time
  // stamps): nothing the client reads, so a short run of empty sections.
  w.u32(0);
  if (sz) w.i32(0);
  w.u32(0);
  w.u32(0);
  w.f64(t);
  w.u16(0);
  return packet(7, w.b);
}

// ---- Server ------------------------------------------------------------------------------------

std::unique_ptr<Server> Server::start(const Options& options, std::string* error) {
  auto fail = [&](const std::string& what) -> std::unique_ptr<Server> {
    // errno is read before the half-built server is destroyed, whose close() could change it.
    if (error) *error = what + ": " + std::strerror(errno);
    return nullptr;
  };
  std::unique_ptr<Server> s(new Server(options));
  s->answering_ = options.answering;
  s->streaming_ = options.streaming;
  s->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s->fd_ < 0) return fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.bind_ip.c_str(), &a.sin_addr) != 1) {
    // inet_pton returns 0 for malformed text without setting errno, so a fitting value is put
    // there for the message.
    errno = EINVAL;
    return fail("bind address " + options.bind_ip);
  }
  if (::bind(s->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("bind");
  socklen_t len = sizeof a;
  ::getsockname(s->fd_, reinterpret_cast<sockaddr*>(&a), &len);
  // Read back from the socket, so that with port 0 callers learn the port the system chose.
  s->port_ = ntohs(a.sin_port);
  // The thread starts last, when the socket and port are set, since run() uses them without a
  // lock. The raw pointer stays valid because the destructor joins the thread before the object
  // goes away.
  s->thread_ = std::thread([p = s.get()] { p->run(); });
  return s;
}

Server::~Server() {
  // The thread must have ended before the socket is closed, or it could poll a descriptor number
  // already reused elsewhere.
  stop();
  if (fd_ >= 0) ::close(fd_);
}

// May block until the current pass ends, about 20 ms at most while the thread is waiting in poll.
void Server::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

Stats Server::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

std::string Server::client() const {
  std::lock_guard lock(mu_);
  return client_text_;
}

void Server::set_scene(const Scene& scene) {
  std::lock_guard lock(mu_);
  // Of the options only the scene changes after the start, so run() takes the lock for it and
  // reads the rest without.
  options_.scene = scene;
}

void Server::run() {
  pthread_setname_np(pthread_self(), "natnet-sim");
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // The rate must be above 0, as it divides here. 120 frames per second give a period of about 8.3
  // ms.
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options_.fps));
  auto next_frame = start;
  std::int32_t number = 1000;
  std::optional<sockaddr_in> client;
  Bytes held;  // a frame kept back to go out after its successor
  std::uint8_t buf[2048];

  auto send = [&](const Bytes& d, const sockaddr_in& to) {
    ::sendto(fd_, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };

  while (!stop_.load()) {
    int wait_ms = 20;
    if (client && streaming_.load()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_frame - Clock::now()).count();
      // Waits until the next frame is due, but never longer than 20 ms, so that stop and the
      // switches are noticed in time. An overdue frame gives 0: the socket is checked without
      // waiting.
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 20));
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) > 0) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A datagram shorter than the header is ignored. With answering off, requests are read and
      // dropped, so they neither count nor register a client.
      if (n >= 4 && answering_.load()) {
        const std::uint16_t id = static_cast<std::uint16_t>(buf[0] | (buf[1] << 8));
        // Cleared before it is tested, so a connect request ends the empty answers for the
        // definition requests after it.
        if (id == 0) empty_definitions_.store(false);
        const bool empty = id == 4 && empty_definitions_.load();
        // Copied under the lock and used after it, so building and sending packets does not block
        // set_scene(). Left at its default, it yields the empty definitions.
        Scene scene;
        {
          std::lock_guard lock(mu_);
          if (!empty) scene = options_.scene;
          if (empty) ++stats_.empty_definitions;
          char ip[INET_ADDRSTRLEN] = {};
          ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
          if (id == 0 || id == 4 || id == 10)
            client_text_ = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
          if (id == 0) ++stats_.connects;
          if (id == 4) ++stats_.definition_requests;
          if (id == 10) ++stats_.keep_alives;
        }
        if (id == 0) send(server_info(options_.server_name, options_.version), from);
        if (id == 4) send(model_definitions(scene, options_.version), from);
        // A definition request gets its answer but does not start the stream; only connecting or a
        // keep-alive does. A later client replaces the earlier one.
        if (id == 0 || id == 10) {
          if (!client) next_frame = Clock::now();
          client = from;
        }
      }
    }
    const auto now = Clock::now();
    if (!client || !streaming_.load() || now < next_frame) continue;
    // Frames missed while paused are not made up.
    if (now - next_frame > 10 * period) next_frame = now;
    // Counts on from the due time instead of from now, so a late pass does not lower the average
    // rate. At 120 frames per second a lag of up to 83 ms is caught up with frames sent back to
    // back.
    next_frame += period;
    // A copy, so the client's own port is not overwritten by the data port.
    sockaddr_in to = *client;
    if (options_.data_port) to.sin_port = htons(*options_.data_port);
    Scene scene;
    {
      std::lock_guard lock(mu_);
      scene = options_.scene;
    }
    const double t = options_.time ? *options_.time : std::chrono::duration<double>(now - start).count();
    ++number;
    const Bytes frame = frame_of_data(scene, options_.version, number, t);
    std::uint64_t sent = 0;
    // With 3, frame 1002 is held, 1003 goes out and 1002 follows it, so the client sees 1001,
    // 1003, 1002, 1004. The number inside the packet keeps its original value.
    if (options_.reorder_every > 0 && number % options_.reorder_every == 0) {
      held = frame;
    } else {
      send(frame, to);
      ++sent;
      if (!held.empty()) {
        send(held, to);
        ++sent;
        held.clear();
      }
    }
    if (options_.repeat_every > 0 && number % options_.repeat_every == 0) {
      send(frame, to);
      ++sent;
    }
    std::lock_guard lock(mu_);
    // Counts datagrams, not frame numbers: a held frame adds nothing until it is sent, a repeated
    // one counts twice.
    stats_.frames += sent;
  }
}

}  // namespace natnet_sim
