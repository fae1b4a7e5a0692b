/*
 * Puts a recorded take onto the bones and blendshapes of a character FBX by replacing the
 * animation in its document. An index of the document serves to match recorded names to object
 * ids; the rig check then compares parents, offsets, unit, hips ancestors and rotation orders, and
 * yields the transforms for converting the samples. The converted curves go through the animation
 * builder, and its nodes are written into the document last, after the checks have passed. Fed
 * with offsets made from the character's own rest pose, the same rig check also tells beforehand
 * whether a character is usable.
 */
#include "plimo/core/recording/fbx/retarget.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "plimo/core/recording/fbx/take_export.hpp"
#include "plimo/core/skeleton.hpp"
#include "plimo/vmc/arkit.hpp"
#include "plimo/vmc/bones.hpp"

namespace plimo::core {

namespace {

constexpr double kPi = 3.14159265358979323846;

constexpr std::string_view kNoBones = "캐릭터 FBX에 본이 하나도 없어요. 파일이 중간에 끊기지 않았는지 확인해 주세요";

// Takes the code first and the text second, while FbxIssue stores them the other way round.
FbxIssue issue(std::string code, std::string message) { return FbxIssue{std::move(message), std::move(code)}; }

base::Unexpected<FbxExportError> mismatch(std::vector<FbxIssue> issues) {
  FbxExportError e;
  e.kind = FbxExportError::Kind::Mismatch;
  e.issues = std::move(issues);
  return base::unexpected(std::move(e));
}

// ---- quaternions (x, y, z, w), Hamilton products ----

FbxQuat qmul(const FbxQuat& a, const FbxQuat& b) {
  // In a product the right factor acts first, so qmul(a, b) turns by b and then by a. The
  // transform chains below are built on this order.
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

// Equals the inverse for unit quaternions alone, which is why products are normalised before they
// are inverted further on.
FbxQuat qconj(const FbxQuat& q) { return {-q[0], -q[1], -q[2], q[3]}; }

// A zero quaternion, or one containing NaN, is returned as it came, since its length does not
// compare greater than 0.
FbxQuat qnormalize(FbxQuat q) {
  const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (len > 0)
    for (double& v : q) v /= len;
  return q;
}

FbxVec3 qrotate(const FbxQuat& q, const FbxVec3& v) {
  const FbxQuat r = qmul(qmul(q, {v[0], v[1], v[2], 0}), qconj(q));
  return {r[0], r[1], r[2]};
}

FbxQuat quat_from_matrix(const double m[3][3]) {
  FbxQuat q{};
  const double trace = m[0][0] + m[1][1] + m[2][2];
  // Each branch divides by a value built from the largest component, which keeps the divisor away
  // from zero. For half a turn about Y the diagonal is -1, 1, -1 and the trace -1; the third
  // branch computes s = 4 and y = 0.25 * 4 = 1.
  if (trace > 0) {
    const double s = std::sqrt(trace + 1.0) * 2;
    q = {(m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s, 0.25 * s};
  } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
    const double s = std::sqrt(1.0 + m[0][0] - m[1][1] - m[2][2]) * 2;
    q = {0.25 * s, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s, (m[2][1] - m[1][2]) / s};
  } else if (m[1][1] > m[2][2]) {
    const double s = std::sqrt(1.0 + m[1][1] - m[0][0] - m[2][2]) * 2;
    q = {(m[0][1] + m[1][0]) / s, 0.25 * s, (m[1][2] + m[2][1]) / s, (m[0][2] - m[2][0]) / s};
  } else {
    const double s = std::sqrt(1.0 + m[2][2] - m[0][0] - m[1][1]) * 2;
    q = {(m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, 0.25 * s, (m[1][0] - m[0][1]) / s};
  }
  return qnormalize(q);
}

double dot(const FbxVec3& a, const FbxVec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double length(const FbxVec3& v) { return std::sqrt(dot(v, v)); }

// The rotation order of a bone: the first value of its RotationOrder when it is a number, else 0.
std::optional<double> rotation_order_value(const FbxDocNode& node) {
  const auto values = fbx_doc_prop_values(node, "RotationOrder");
  // A missing entry, one without values and one that is not a number all end up as 0, so the
  // result holds a value in each case and the callers dereference it directly.
  if (!values || values->empty()) return 0.0;
  const FbxDocValue& v = values->front();
  if (const auto* a = std::get_if<std::int16_t>(&v)) return *a;
  if (const auto* b = std::get_if<std::int32_t>(&v)) return *b;
  if (const auto* c = std::get_if<std::int64_t>(&v)) return static_cast<double>(*c);
  if (const auto* f = std::get_if<float>(&v)) return static_cast<double>(*f);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return 0.0;
}

// Accepts whole numbers from 0 to 5. The negated comparison also turns NaN away, and 2.5 fails the
// floor test.
std::optional<int> valid_order(double v) {
  if (!(v >= 0 && v <= 5) || v != std::floor(v)) return std::nullopt;
  return static_cast<int>(v);
}

// A node's local rotation as FBX composes it: PreRotation, Lcl Rotation in its order, PostRotation
// inverted.
FbxQuat node_rotation(const FbxDocNode& node) {
  // An order that is not supported is read as 0 here without a report; retarget_rotation_orders
  // reports it for the matched bones. PreRotation and PostRotation use XYZ order whatever the
  // bone's own order is.
  const int order = valid_order(*rotation_order_value(node)).value_or(0);
  const FbxQuat pre = euler_xyz_to_quat(fbx_doc_prop_vec3(node, "PreRotation", {0, 0, 0}));
  const FbxQuat post = euler_xyz_to_quat(fbx_doc_prop_vec3(node, "PostRotation", {0, 0, 0}));
  const FbxQuat lcl = euler_to_quat(fbx_doc_prop_vec3(node, "Lcl Rotation", {0, 0, 0}), order);
  return qnormalize(qmul(qmul(pre, lcl), qconj(post)));
}

// The first value of a GlobalSettings entry as an integer (truncated), or the fallback.
std::int64_t global_int(const FbxDocIndex& index, std::string_view name, std::int64_t fallback) {
  if (index.global_settings == nullptr) return fallback;
  const auto values = fbx_doc_prop_values(*index.global_settings, name);
  if (!values || values->empty()) return fallback;
  const FbxDocValue& v = values->front();
  if (const auto* a = std::get_if<std::int16_t>(&v)) return *a;
  if (const auto* b = std::get_if<std::int32_t>(&v)) return *b;
  if (const auto* c = std::get_if<std::int64_t>(&v)) return *c;
  double d = 0;
  if (const auto* f = std::get_if<float>(&v)) {
    d = static_cast<double>(*f);
  } else if (const auto* g = std::get_if<double>(&v)) {
    d = *g;
  } else {
    return fallback;
  }
  // Converting a double beyond the integer range is undefined, so large and infinite values take
  // the fallback. NaN becomes 0, and 2.9 is truncated to 2.
  if (!(std::abs(d) < 1e18)) return std::isnan(d) ? 0 : fallback;
  return static_cast<std::int64_t>(d);
}

// The turn from the file's own axes to Y up (x its right axis, z its front axis), as the
// self-retargeting solver sees the character; none when the settings make no right-handed system.
std::optional<FbxQuat> file_axes(const FbxDocIndex& index) {
  // Row 0 picks the file axis that points right, row 1 the one that points up, row 2 the front. A
  // Z-up file with CoordAxis 0, UpAxis 2, FrontAxis 1 and signs 1, 1, -1 makes the rows (1,0,0),
  // (0,0,1), (0,-1,0), with determinant 1, which sends the file's Z to Y.
  const std::int64_t axes[3] = {global_int(index, "CoordAxis", 0), global_int(index, "UpAxis", 1),
                                global_int(index, "FrontAxis", 2)};
  // The default front sign is -1, so a file without axis settings makes a mirrored matrix and the
  // function returns nullopt.
  const std::int64_t signs[3] = {global_int(index, "CoordAxisSign", 1), global_int(index, "UpAxisSign", 1),
                                 global_int(index, "FrontAxisSign", -1)};
  double m[3][3] = {};
  for (std::size_t row = 0; row < 3; ++row) {
    // The range has to be checked before the value is used as a column index in the next
    // statement.
    if (axes[row] < 0 || axes[row] > 2 || (signs[row] != 1 && signs[row] != -1)) return std::nullopt;
    m[row][static_cast<std::size_t>(axes[row])] = static_cast<double>(signs[row]);
  }
  // A repeated axis makes the determinant 0, which the test for a negative one would let through,
  // so it is refused separately.
  if (axes[0] == axes[1] || axes[1] == axes[2] || axes[0] == axes[2]) return std::nullopt;
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (det < 0) return std::nullopt;
  return quat_from_matrix(m);
}

// The angle of a rotation, and how far it tips the up axis, in radians.
double rotation_angle(const FbxQuat& q) { return 2 * std::acos(std::min(1.0, std::abs(q[3]))); }
// Looks at where the Y axis ends up, so a turn about Y alone gives 0 and the heading of the body
// does not count. The clamp keeps a rounding excess over 1 from turning into NaN.
double tilt(const FbxQuat& q) { return std::acos(std::clamp(qrotate(q, {0, 1, 0})[1], -1.0, 1.0)); }

// Keys looked at to tell the two kinds of take apart: enough to see past any single movement.
constexpr std::size_t kProbeKeys = 64;

std::string fixed1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Returns null when the header has no meta, when meta is not an object, or when the key is absent
// or holds something other than an object.
const base::json::Object* meta_object(const PtkHeader& header, std::string_view key) {
  if (!header.meta) return nullptr;
  const base::json::Object* meta = header.meta->if_object();
  if (meta == nullptr) return nullptr;
  const base::json::Value* v = meta->find(key);
  return v == nullptr ? nullptr : v->if_object();
}

// The pointer leads into the vector and is lost once that vector grows or has elements erased.
FbxDocNode* first_child(std::vector<FbxDocNode>& nodes, std::string_view name) {
  for (FbxDocNode& n : nodes) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

std::optional<std::int64_t> int_prop(const FbxDocNode& n, std::size_t i) {
  if (i >= n.properties.size()) return std::nullopt;
  const FbxDocValue& v = n.properties[i];
  if (const auto* a = std::get_if<std::int16_t>(&v)) return *a;
  if (const auto* b = std::get_if<std::int32_t>(&v)) return *b;
  if (const auto* c = std::get_if<std::int64_t>(&v)) return *c;
  return std::nullopt;
}

bool first_string_is(const FbxDocNode& n, std::string_view s) {
  if (n.properties.empty()) return false;
  const auto* v = std::get_if<FbxString>(&n.properties[0]);
  return v != nullptr && v->bytes == s;
}

// The prefix covers the stack, layer, curve node and curve types that the builder writes, along
// with other types that begin the same way.
bool is_animation_name(const std::string& name) { return name.size() > 8 && name.starts_with("Animation"); }

// Hands out new object ids: above the larger of 1e9 and the largest id in the file, or, when
// that many would pass the largest i64, the lowest ids above 1e9 that the file does not use.
class IdSource {
 public:
  IdSource(const FbxDocIndex& index, std::uint64_t needed) {
    std::int64_t largest = kFbxCharacterFirstId;
    for (const auto& [id, o] : index.objects) largest = std::max(largest, id);
    // largest is at least 1e9, so the subtraction cannot overflow. With the largest possible id in
    // the file the room is 0, and the low range is used instead.
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - largest);
    next_ = largest;
    if (room < needed) {
      next_ = kFbxCharacterFirstId;
      for (const auto& [id, o] : index.objects) {
        // Ids up to the first one are never handed out, so they need not be remembered. In the
        // usual case used_ stays empty and the call operator simply counts up.
        if (id > kFbxCharacterFirstId) used_.insert(id);
      }
    }
  }
  std::int64_t operator()() {
    do {
      // Counts before the test, so the first id given out lies above the starting value.
      ++next_;
    } while (!used_.empty() && used_.count(next_) != 0);
    return next_;
  }

 private:
  std::int64_t next_ = kFbxCharacterFirstId;
  std::set<std::int64_t> used_;
};

}  // namespace

// ---- Blendshape channels -------------------------------------------------------------------------

std::string arkit_canonical_name(std::string_view name) {
  // A name that arkit_find does not know comes back unchanged, so custom expressions are still
  // matched by their exact name.
  if (const std::optional<std::size_t> i = vmc::arkit_find(name)) return std::string(vmc::arkit_name(*i));
  return std::string(name);
}

// Links each recorded expression to the blendshape channels of the same canonical name. An
// expression may drive channels on several meshes, one per geometry. A name the character lacks is
// listed in missing and is no issue, while a channel that was found but cannot be used is
// reported. The order of the results follows the recorded names and, within one name, the ids.
FaceChannelMatch face_channels_match(const FbxDocIndex& index, const std::vector<std::string>& names,
                                     std::vector<FbxIssue>& issues, FbxInflateBudget* budget) {
  FaceChannelMatch out;
  // Channels by canonical name, each list in id order.
  std::map<std::int64_t, const FbxDocObject*> channels;
  // The objects are sorted by id first, so that reports and curves come out in the same order from
  // run to run.
  for (const auto& [id, o] : index.objects) {
    if (o.type_name == "Deformer" && o.class_name == "BlendShapeChannel") channels.emplace(id, &o);
  }
  std::unordered_map<std::string, std::vector<const FbxDocObject*>> by_name;
  for (const auto& [id, o] : channels) by_name[arkit_canonical_name(o->name)].push_back(o);
  std::set<std::string> seen;
  std::set<std::int64_t> meshes;
  auto is = [&](std::int64_t id, std::string_view type, std::string_view cls) {
    const FbxDocObject* o = index.object(id);
    return o != nullptr && o->type_name == type && o->class_name == cls;
  };
  for (std::size_t e = 0; e < names.size(); ++e) {
    const std::string canonical = arkit_canonical_name(names[e]);
    // Compares canonical names, so two spellings of one expression collide here. The first keeps
    // the channel and each later one becomes an issue.
    if (!seen.insert(canonical).second) {
      issues.push_back(issue("FACE_SOURCE_DUPLICATE", "여러 녹화 표정이 같은 이름으로 이어져요: " + canonical));
      continue;
    }
    const auto found = by_name.find(canonical);
    if (found == by_name.end()) {
      out.missing.push_back(names[e]);
      continue;
    }
    FaceExpressionMatch match{e, {}};
    std::set<std::int64_t> geometries;
    for (const FbxDocObject* c : found->second) {
      // Counting stops at two: only "exactly one" matters.
      std::vector<std::int64_t> shapes_of;
      // Climbs from the channel to its BlendShape deformer, from there to the mesh geometry, and
      // on to the mesh model. Exactly one of each is required further down.
      for (const std::int64_t p : index.plain_parents(c->id)) {
        if (is(p, "Deformer", "BlendShape")) shapes_of.push_back(p);
      }
      std::vector<std::int64_t> geoms, models;
      for (const std::int64_t b : shapes_of) {
        for (const std::int64_t g : index.plain_parents(b)) {
          if (fbx_doc_is_mesh_object(index, g, "Geometry")) geoms.push_back(g);
          if (geoms.size() > 1) break;
        }
        if (geoms.size() > 1) break;
      }
      for (const std::int64_t g : geoms) {
        for (const std::int64_t m : index.plain_parents(g)) {
          if (fbx_doc_is_mesh_object(index, m, "Model")) models.push_back(m);
          if (models.size() > 1) break;
        }
        if (models.size() > 1) break;
      }
      std::size_t targets = 0;
      for (const std::int64_t s : index.plain_children(c->id)) {
        if (is(s, "Geometry", "Shape")) ++targets;
        if (targets > 1) break;
      }
      // Without a FullWeights node, a single target shape is enough. With one, it must hold a
      // non-empty array in which every weight is 100: {100} passes, {50} does not, because the
      // shape would be complete at half the value. An array that cannot be read counts as
      // unusable.
      bool usable = targets == 1;
      if (usable) {
        for (const FbxDocNode& child : c->node->children) {
          if (child.name != "FullWeights") continue;
          usable = false;
          if (!child.properties.empty()) {
            if (const auto* arr = std::get_if<FbxArray>(&child.properties[0])) {
              // Used when the caller passes no budget. With a caller's budget, the arrays of all
              // channels draw on the same allowance.
              FbxInflateBudget own = FbxInflateBudget::for_file_size((std::uint64_t{64} << 20) / kFbxInflateFactor);
              auto weights = fbx_array_as_f64(*arr, budget != nullptr ? *budget : own);
              usable = weights && !weights->empty() && std::all_of(weights->begin(), weights->end(), [](double w) {
                         return std::abs(w - 100.0) < 1e-6;
                       });
            }
          }
          break;
        }
      }
      if (!usable) {
        issues.push_back(
            issue("FACE_SHAPE_UNSUPPORTED", "표정 " + c->name + ": 100%에서 완성되는 블렌드셰이프 하나만 지원해요"));
        continue;
      }
      if (shapes_of.size() != 1 || geoms.size() != 1 || models.size() != 1) {
        issues.push_back(issue("FACE_MESH_INVALID", "표정이 붙은 메시를 확인할 수 없어요: " + c->name));
        continue;
      }
      // Two channels for the same expression on the same geometry would deform it twice, so the
      // one with the higher id is reported and left out.
      if (!geometries.insert(geoms[0]).second) {
        issues.push_back(issue("FACE_CHANNEL_DUPLICATE", "같은 메시에 같은 표정이 여러 개 있어요: " + c->name));
        continue;
      }
      // A mesh is listed once however many expressions it takes part in, since its size is shown
      // to the user as the number of meshes.
      if (meshes.insert(models[0]).second) out.mesh_set.push_back(models[0]);
      match.channels.push_back(c->id);
    }
    if (!match.channels.empty()) out.matches.push_back(std::move(match));
  }
  return out;
}

// Produces one DeformPercent curve per matched channel, with a value for every sample time.
// Unmatched names lead to notes, and a recorded value that is not finite or lies outside 0 to 1
// fails the whole export instead of being clamped.
base::Result<std::vector<FbxCurveNodeSpec>, FbxExportError> face_deform_curves(const FaceChannelMatch& match,
                                                                               const PtkTake& take,
                                                                               const FbxTimeline& timeline,
                                                                               bool body_motion,
                                                                               std::vector<std::string>& notes) {
  std::vector<FbxCurveNodeSpec> specs;
  const std::vector<std::string>& names = take.header.tracks.blendshapeNames;
  if (names.empty()) return specs;
  if (match.matches.empty()) {
    // Without body motion nothing would be left to export, so this is an error; with body motion
    // the face is dropped and a note says so.
    if (!body_motion)
      return base::unexpected(FbxExportError::message("캐릭터 FBX에 녹화 표정과 같은 이름의 블렌드셰이프가 없어요"));
    notes.emplace_back(
        "캐릭터 FBX에 녹화 표정과 같은 이름의 블렌드셰이프가 없어서 얼굴은 넣지 않았어요. Unity .anim으로 따로 "
        "내보낼 수 있어요");
  } else {
    std::vector<std::size_t> frames;
    std::vector<double> times;
    for (std::size_t i = 0; i < take.frames.size(); ++i) {
      // Frames without this flag bit carry no face data for this purpose, so times and frames hold
      // the flagged ones, index for index.
      if ((take.frames[i].flags & 2u) == 0) continue;
      frames.push_back(i);
      times.push_back(take.frames[i].time);
    }
    if (frames.empty()) {
      notes.emplace_back("얼굴 프레임이 없어서 표정은 넣지 않았어요");
    } else {
      struct Key {
        std::size_t a, b;
        double w;
      };
      // Which frames to blend for each key is worked out once, because the answer is the same for
      // every expression.
      std::vector<Key> plan;
      plan.reserve(timeline.sample_times.size());
      for (const double t : timeline.sample_times) {
        // k is the number of face frames at or before t, which needs times in ascending order.
        // With times 0, 0.1 and 0.2 and t = 0.15, k is 2, so a resampled timeline blends the
        // second and third frames with a weight of 0.5.
        const auto k = static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), t) - times.begin());
        // Before the first face frame its value is held. After the last one, or when the timeline
        // is not resampled, the latest frame is held without blending.
        if (k == 0) {
          plan.push_back({frames[0], frames[0], 0});
        } else if (k < frames.size() && timeline.resampled) {
          const double ta = times[k - 1], tb = times[k];
          plan.push_back({frames[k - 1], frames[k], tb > ta ? (t - ta) / (tb - ta) : 0.0});
        } else {
          plan.push_back({frames[k - 1], frames[k - 1], 0});
        }
      }
      for (const FaceExpressionMatch& m : match.matches) {
        const std::string& name = names[m.expression];
        auto value = [&](std::size_t frame) -> base::Result<double, FbxExportError> {
          const std::span<const float> v = ptk_frame_view(take, frame).blendshapes;
          // A frame with fewer values than the expression's index yields NaN here, so that it is
          // reported by the same check as a damaged value.
          const double x =
              m.expression < v.size() ? static_cast<double>(v[m.expression]) : std::numeric_limits<double>::quiet_NaN();
          if (!std::isfinite(x))
            return base::unexpected(FbxExportError::message("얼굴 프레임 값이 올바르지 않아요: " + name));
          if (x < 0 || x > 1)
            return base::unexpected(FbxExportError::message("표정값이 0~1 범위를 벗어났어요: " + name +
                                                            ". Unity .anim으로는 값 그대로 저장할 수 있어요"));
          return x;
        };
        std::vector<float> values;
        values.reserve(plan.size());
        for (const Key& k : plan) {
          PLIMO_TRY_ASSIGN(va, value(k.a));
          double v = va;
          // The second frame is read only when it contributes, so a bad value there cannot fail a
          // key that does not use it.
          if (k.a != k.b && k.w > 0) {
            PLIMO_TRY_ASSIGN(vb, value(k.b));
            v = v + k.w * (vb - v);
          }
          // Recorded values run from 0 to 1 and the curve is in percent, so 0.25 is stored as 25.
          values.push_back(static_cast<float>(100.0 * v));
        }
        for (const std::int64_t c : m.channels) {
          specs.push_back(
              FbxCurveNodeSpec{{FbxCurveChannel{"DeformPercent", values}}, "DeformPercent", "DeformPercent", c});
        }
      }
      notes.push_back("표정 " + std::to_string(match.matches.size()) + "개를 메시 " +
                      std::to_string(match.mesh_set.size()) + "개의 블렌드셰이프에 연결했어요");
    }
  }
  if (!match.missing.empty()) {
    std::string list;
    // Names at most five. With 8 missing expressions the note lists five and adds that 3 more
    // exist.
    for (std::size_t i = 0; i < match.missing.size() && i < 5; ++i) {
      if (i > 0) list += ", ";
      list += match.missing[i];
    }
    if (match.missing.size() > 5) list += " 외 " + std::to_string(match.missing.size() - 5) + "개";
    notes.push_back("캐릭터 FBX에 없는 표정 " + std::to_string(match.missing.size()) + "개는 넣지 않았어요: " + list);
  }
  return specs;
}

// ---- Bones ---------------------------------------------------------------------------------------

std::vector<std::int64_t> retarget_match_bones(const FbxDocIndex& index, const std::vector<TakeSkeletonBone>& bones,
                                               const PtkHeader& header, std::vector<FbxIssue>& issues) {
  // Gives each recorded bone the id of a LimbNode in the character. If the take has recorded
  // source names, those must match exactly; otherwise the character's bone names are recognised as
  // humanoid bones. The problems of all bones are gathered before returning.
  std::map<std::int64_t, const FbxDocObject*> limbs;
  for (const auto& [id, o] : index.objects) {
    if (o.type_name == "Model" && o.class_name == "LimbNode") limbs.emplace(id, &o);
  }
  // An unmatched bone keeps 0, which need not be an object. Both callers stop when there are
  // issues, so the later steps can look up every id without a check.
  std::vector<std::int64_t> out(bones.size(), 0);
  std::set<std::int64_t> chosen_set;
  const base::json::Object* sources = meta_object(header, "skeletonSourceNames");
  std::unordered_map<std::string, std::vector<std::int64_t>> by_name;
  std::unordered_map<vmc::HumanBone, std::vector<std::int64_t>> by_bone;
  for (const auto& [id, o] : limbs) {
    if (sources != nullptr) {
      by_name[o->name].push_back(id);
    } else if (const std::optional<vmc::HumanBone> b = match_humanoid_bone(o->name)) {
      by_bone[*b].push_back(id);
    }
  }
  for (std::size_t i = 0; i < bones.size(); ++i) {
    const TakeSkeletonBone& bone = bones[i];
    std::optional<std::int64_t> chosen;
    if (sources != nullptr) {
      const base::json::Value* v = sources->find(bone.name);
      const std::string* source = v == nullptr ? nullptr : v->if_string();
      if (source == nullptr || source->empty()) {
        issues.push_back(issue("SOURCE_NAME_MISSING", "녹화에 원래 본 이름이 없어요: " + bone.name));
        continue;
      }
      const auto found = by_name.find(*source);
      const std::size_t n = found == by_name.end() ? 0 : found->second.size();
      if (n == 0) {
        issues.push_back(issue("BONE_MISSING", "캐릭터 FBX에 본이 없어요: " + *source + " (" + bone.name + ")"));
        continue;
      }
      if (n > 1) {
        issues.push_back(
            issue("BONE_DUPLICATE", "캐릭터 FBX에 같은 이름의 본이 " + std::to_string(n) + "개 있어요: " + *source));
        continue;
      }
      chosen = found->second[0];
    } else {
      struct Candidate {
        int depth;
        std::int64_t id;
        const std::string* name;
      };
      std::vector<Candidate> candidates;
      if (const auto found = by_bone.find(bone.bone); found != by_bone.end()) {
        for (const std::int64_t id : found->second)
          candidates.push_back({index.model_depth(id), id, &limbs.at(id)->name});
      }
      // The bone nearest the top of the hierarchy wins. Candidates at depths 3 and 5 give the one
      // at 3; two at depth 3 are ambiguous and become an issue. Sorting by id after depth keeps
      // the two names in that message the same from run to run.
      std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.depth != b.depth) return a.depth < b.depth;
        if (a.id != b.id) return a.id < b.id;
        return *a.name < *b.name;
      });
      if (candidates.empty()) {
        issues.push_back(issue("BONE_MISSING", "캐릭터 FBX에서 " + bone.name + "에 해당하는 본을 찾지 못했어요"));
        continue;
      }
      if (candidates.size() > 1 && candidates[0].depth == candidates[1].depth) {
        issues.push_back(issue("BONE_DUPLICATE", "캐릭터 FBX에 " + bone.name + "로 볼 수 있는 본이 여러 개 있어요: " +
                                                     *candidates[0].name + ", " + *candidates[1].name));
        continue;
      }
      chosen = candidates[0].id;
    }
    // Two recorded bones on one character bone would write two sets of curves to the same target,
    // so the second is refused.
    if (!chosen_set.insert(*chosen).second) {
      issues.push_back(issue("SOURCE_NAME_DUPLICATE", "여러 녹화 본이 같은 캐릭터 본을 가리켜요: " + bone.name));
      continue;
    }
    out[i] = *chosen;
  }
  return out;
}

// Checks that each recorded parent is an ancestor of its child in the character too, with no other
// recorded bone in between. The unrecorded bones passed on the way are returned through between,
// one list per bone, for retarget_between_rest.
std::vector<FbxIssue> retarget_parent_check(const FbxDocIndex& index, const std::vector<TakeSkeletonBone>& bones,
                                            const std::vector<std::int64_t>& matched,
                                            std::vector<std::vector<std::int64_t>>* between) {
  std::vector<FbxIssue> out;
  if (between != nullptr) between->assign(bones.size(), {});
  const std::set<std::int64_t> recorded(matched.begin(), matched.end());
  for (std::size_t i = 0; i < bones.size() && i < matched.size(); ++i) {
    if (!bones[i].parent || *bones[i].parent >= matched.size()) continue;
    const std::int64_t expected = matched[*bones[i].parent];
    const std::optional<std::int64_t> actual = index.model_parent(matched[i]);
    // Bones that no recorded bone is matched to may lie between (an upper chest the take has
    // not): they keep their rest pose, and the recorded values are taken through it.
    std::vector<std::int64_t> chain;
    std::set<std::int64_t> seen;
    std::optional<std::int64_t> at = actual;
    // Stops at the expected parent, at another recorded bone, at the top, or at a bone seen
    // before. The last case ends the walk on a cyclic hierarchy.
    while (at && *at != expected && recorded.count(*at) == 0 && seen.insert(*at).second) {
      chain.push_back(*at);
      at = index.model_parent(*at);
    }
    if (at && *at == expected) {
      // The walk collects from the child upwards, and the list is stored from the parent
      // downwards, because the rest transforms are composed in that direction.
      if (between != nullptr) (*between)[i].assign(chain.rbegin(), chain.rend());
      continue;
    }
    out.push_back(issue("PARENT_MISMATCH", "부모 본이 달라요: " + fbx_doc_object_name_or_none(index, matched[i]) +
                                               " (녹화 " + fbx_doc_object_name_or_none(index, expected) + ", FBX " +
                                               fbx_doc_object_name_or_none(index, actual) + ")"));
  }
  return out;
}

// ---- Alignment -----------------------------------------------------------------------------------

FbxVec3 FbxAxisFit::map(const FbxVec3& v) const {
  // Component k of the result is sign k times the input component that perm k names. With perm {0,
  // 2, 1} and signs {1, 1, -1}, (1, 2, 3) becomes (1, 3, -2).
  return {sign[0] * v[static_cast<std::size_t>(perm[0])], sign[1] * v[static_cast<std::size_t>(perm[1])],
          sign[2] * v[static_cast<std::size_t>(perm[2])]};
}

// Tries every way to relabel and flip the axes that keeps handedness and takes the one with the
// smallest error after one common scale. The winner is accepted up to a relative error of 2
// percent. Otherwise the message depends on whether the bone lengths alone would agree.
base::Result<FbxAxisFit, FbxIssue> retarget_axis_fit(std::span<const FbxOffsetPair> pairs) {
  constexpr int kPerms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  constexpr int kPermSign[6] = {1, -1, -1, 1, 1, -1};
  std::optional<FbxAxisFit> best;
  for (int p = 0; p < 6; ++p) {
    for (int pattern = 0; pattern < 8; ++pattern) {
      FbxAxisFit c;
      for (std::size_t k = 0; k < 3; ++k) {
        c.perm[k] = kPerms[p][k];
        c.sign[k] = ((pattern >> k) & 1) != 0 ? -1 : 1;
      }
      // Drops the mirrored half of the 6 * 8 = 48 combinations and leaves 24 proper rotations. A
      // mirrored result could not be turned into a quaternion below.
      if (kPermSign[p] * c.sign[0] * c.sign[1] * c.sign[2] < 0) continue;
      double oc = 0, oo = 0, cc = 0;
      for (const FbxOffsetPair& pair : pairs) {
        const FbxVec3 o = c.map(pair.recorded);
        oc += dot(o, pair.character);
        oo += dot(o, o);
        cc += dot(pair.character, pair.character);
      }
      // The least squares scale for this axis choice. A recorded offset (0, 1, 0) against a
      // character offset (0, 100, 0) gives 100 / 1 = 100.
      c.scale = oc / oo;
      // A negative scale would be a hidden mirroring. The negated test also skips the NaN that an
      // empty list of pairs produces from 0 / 0.
      if (!(c.scale > 0)) continue;
      double err = 0;
      for (const FbxOffsetPair& pair : pairs) {
        const FbxVec3 o = c.map(pair.recorded);
        for (std::size_t k = 0; k < 3; ++k) {
          const double d = c.scale * o[k] - pair.character[k];
          err += d * d;
        }
      }
      // Relative to the size of the character's offsets, so the threshold holds for rigs in any
      // unit.
      c.error = std::sqrt(err / cc);
      // On a tie the earlier candidate stays. The identity is tried first, so offsets that fit
      // several ways equally well keep their axes where possible.
      if (!best || c.error < best->error) best = c;
    }
  }
  if (best && std::isfinite(best->error) && best->error <= 0.02) {
    double m[3][3] = {};
    // Writes the same mapping as map() in matrix form, so that positions and rotations are
    // converted alike.
    for (std::size_t k = 0; k < 3; ++k) m[k][best->perm[k]] = best->sign[k];
    best->rotation = quat_from_matrix(m);
    return *best;
  }
  const std::string shown = best ? fixed1(100.0 * best->error) : std::string("100.0");
  // The cause, told apart by the bones' lengths alone: lengths that agree after one scale mean the
  // offsets point elsewhere (the character's rest rotations or pose are not the recorded rig's,
  // as when the take was recorded on another character); lengths that do not are proportions.
  double lo = 0, ll = 0, lc = 0;
  for (const FbxOffsetPair& pair : pairs) {
    lo += length(pair.recorded) * length(pair.character);
    ll += dot(pair.recorded, pair.recorded);
    lc += dot(pair.character, pair.character);
  }
  double length_error = 1.0;
  if (ll > 0 && lc > 0 && lo > 0) {
    // The best common scale for lengths alone, found the same way as the one for offsets, but
    // blind to direction.
    const double k = lo / ll;
    double err = 0;
    for (const FbxOffsetPair& pair : pairs) {
      const double d = k * length(pair.recorded) - length(pair.character);
      err += d * d;
    }
    length_error = std::sqrt(err / lc);
  }
  if (std::isfinite(length_error) && length_error <= 0.02)
    return base::unexpected(issue(
        "RIG_OFFSETS_MISMATCH", std::string(kRigRestPoseMismatchHead) + shown + std::string(kRigRestPoseMismatchTail)));
  return base::unexpected(issue("RIG_OFFSETS_MISMATCH", std::string(kRigProportionsMismatchHead) + shown +
                                                            std::string(kRigProportionsMismatchTail)));
}

// Each row of the table lists the axes in the order they are applied. Order 0 turns about x, then
// y, then z, so the product is z * y * x. An order outside 0 to 5 is treated as 0.
FbxQuat euler_to_quat(const FbxVec3& degrees, int order) {
  constexpr int kOrderAxes[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}};
  if (order < 0 || order > 5) order = 0;
  FbxQuat q{0, 0, 0, 1};
  for (const int axis : kOrderAxes[order]) {
    // Converts to radians and halves, because a quaternion holds the sine and cosine of half the
    // angle.
    const double h = degrees[static_cast<std::size_t>(axis)] * kPi / 180.0 / 2.0;
    FbxQuat r{0, 0, 0, std::cos(h)};
    r[static_cast<std::size_t>(axis)] = std::sin(h);
    q = qmul(r, q);  // the first axis is applied first
  }
  return q;
}

FbxQuat euler_xyz_to_quat(const FbxVec3& degrees) { return euler_to_quat(degrees, 0); }

// Rounds to five decimals and strips what is not needed: 1.5 is shown as "1.5" and not "1.50000",
// and 2 as "2" without the point.
std::string format_scale_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

// Folds the unrecorded bones between two recorded ones into one rest rotation and one offset, both
// in the frame of the recorded parent. A bone with nothing in between gets the identity and a zero
// offset. The ids must be known objects, which holds for lists made by retarget_parent_check.
RetargetBetween retarget_between_rest(const FbxDocIndex& index, const std::vector<std::vector<std::int64_t>>& between) {
  RetargetBetween out{std::vector<FbxQuat>(between.size(), FbxQuat{0, 0, 0, 1}),
                      std::vector<FbxVec3>(between.size(), FbxVec3{0, 0, 0})};
  for (std::size_t i = 0; i < between.size(); ++i) {
    for (const std::int64_t id : between[i]) {
      const FbxDocNode& node = *index.object(id)->node;
      // The translation is turned by the bones above this one and not by its own rotation, so the
      // offset has to be added before turn is updated.
      const FbxVec3 t = qrotate(out.turn[i], fbx_doc_prop_vec3(node, "Lcl Translation", {0, 0, 0}));
      for (std::size_t k = 0; k < 3; ++k) out.offset[i][k] += t[k];
      out.turn[i] = qnormalize(qmul(out.turn[i], node_rotation(node)));
    }
  }
  return out;
}

namespace {

// A recorded bone's character offset from its recorded parent's bone, in that bone's frame.
FbxVec3 character_offset(const FbxDocIndex& index, std::int64_t bone, const RetargetBetween& between, std::size_t i) {
  // The bone's own translation is given in the frame of its direct parent. The turn and offset of
  // the bones in between carry it over into the recorded parent's frame.
  const FbxVec3 own = fbx_doc_prop_vec3(*index.object(bone)->node, "Lcl Translation", {0, 0, 0});
  FbxVec3 c = i < between.turn.size() ? qrotate(between.turn[i], own) : own;
  if (i < between.offset.size())
    for (std::size_t k = 0; k < 3; ++k) c[k] += between.offset[i][k];
  return c;
}

}  // namespace

std::vector<FbxOffsetPair> retarget_offset_pairs(const FbxDocIndex& index, const std::vector<TakeSkeletonBone>& bones,
                                                 const std::vector<std::int64_t>& matched,
                                                 const RetargetBetween& between, std::span<const FbxVec3> recorded) {
  std::vector<FbxOffsetPair> pairs;
  for (std::size_t i = 0; i < bones.size() && i < matched.size() && i < recorded.size(); ++i) {
    if (!bones[i].parent) continue;
    const FbxVec3 c = character_offset(index, matched[i], between, i);
    // Offsets of practically no length have no direction and would say nothing about the axes, so
    // they are left out of the fit.
    if (length(recorded[i]) > 1e-8 && length(c) > 1e-8) pairs.push_back({recorded[i], c});
  }
  return pairs;
}

base::Result<FbxAxisFit, FbxIssue> retarget_offsets_fit(std::span<const FbxOffsetPair> pairs) {
  // Counts what is left after bones without a parent and near-zero offsets were dropped, so a take
  // with more than five bones can still fall short.
  if (pairs.size() < 5)
    return base::unexpected(
        issue("INSUFFICIENT_OFFSETS", "캐릭터 FBX의 축과 단위를 맞춰 볼 몸 본이 부족해요 (5개 이상 필요)"));
  return retarget_axis_fit(pairs);
}

// A file that states no unit counts as 1. Zero, negative and non-finite values are refused,
// because the hips positions are divided by the unit later.
base::Result<double, FbxIssue> retarget_unit_check(const FbxDocIndex& index) {
  const double u = fbx_doc_unit_scale_factor(index).value_or(1.0);
  if (!std::isfinite(u) || !(u > 0))
    return base::unexpected(issue("INVALID_UNIT", "캐릭터 FBX의 단위 값이 올바르지 않아요"));
  return u;
}

// Walks from the hips to the top and returns the combined rotation of the ancestors. Rotation is
// the one transform allowed there, since it is all the result can carry on to the conversion.
base::Result<FbxQuat, FbxIssue> retarget_root_check(const FbxDocIndex& index, std::int64_t hips) {
  // The ancestors of the hips may be rotated (Blender's Armature).
  FbxQuat ancestors{0, 0, 0, 1};
  std::set<std::int64_t> visited{hips};
  std::int64_t cur = hips;
  while (const std::optional<std::int64_t> parent = index.model_parent(cur)) {
    if (!visited.insert(*parent).second)
      return base::unexpected(issue("HIERARCHY_CYCLE", "캐릭터 FBX의 본 계층이 순환해요"));
    const FbxDocNode& node = *index.object(*parent)->node;
    const FbxVec3 t = fbx_doc_prop_vec3(node, "Lcl Translation", {0, 0, 0});
    const FbxVec3 sc = fbx_doc_prop_vec3(node, "Lcl Scaling", {1, 1, 1});
    // A moved or scaled ancestor would shift or resize the whole motion. The tolerances let
    // rounding residue pass, such as a scale of 1.000001.
    if (length(t) > 1e-6 || length({sc[0] - 1, sc[1] - 1, sc[2] - 1}) > 1e-5)
      return base::unexpected(issue("ROOT_TRANSFORM", std::string(kFbxRootTransformText)));
    // Each further ancestor goes on the left, as it acts after those already gathered.
    ancestors = qmul(node_rotation(node), ancestors);
    cur = *parent;
  }
  return ancestors;
}

// Returns the order for each matched bone, for use when its curves are computed. Orders that are
// not supported are all reported, and their entries stay 0.
std::vector<int> retarget_rotation_orders(const FbxDocIndex& index, const std::vector<std::int64_t>& matched,
                                          std::vector<FbxIssue>& issues) {
  std::vector<int> orders(matched.size(), 0);
  for (std::size_t i = 0; i < matched.size(); ++i) {
    const FbxDocObject& b = *index.object(matched[i]);
    const std::optional<int> order = valid_order(*rotation_order_value(*b.node));
    if (!order) {
      issues.push_back(issue("ROTATION_ORDER", "지원하지 않는 회전 순서예요: " + b.name));
      continue;
    }
    orders[i] = *order;
  }
  return orders;
}

// Runs the rig checks in a fixed order. Parent mismatches end it at once, because offsets between
// wrongly related bones mean nothing. After that every_issue decides whether the first problem
// ends the check or the remaining ones are collected too. matched must not be empty, and its first
// entry must be the hips.
base::Result<FbxRigFit, FbxExportError> fbx_character_rig_check(const FbxDocIndex& index,
                                                                const std::vector<TakeSkeletonBone>& bones,
                                                                const std::vector<std::int64_t>& matched,
                                                                const FbxRecordedOffsets& recorded, bool every_issue) {
  std::vector<std::vector<std::int64_t>> between;
  if (auto parents = retarget_parent_check(index, bones, matched, &between); !parents.empty())
    return mismatch(std::move(parents));
  FbxRigFit out;
  out.rest = retarget_between_rest(index, between);
  // The recorded offsets are asked for only now, because a caller may need the rest transforms of
  // the bones in between to work them out.
  PLIMO_TRY_ASSIGN(first, recorded(out.rest));
  std::vector<FbxIssue> issues;
  auto fit = retarget_offsets_fit(retarget_offset_pairs(index, bones, matched, out.rest, first));
  if (fit) {
    out.fit = *fit;
  } else {
    issues.push_back(std::move(fit).error());
    if (!every_issue) return mismatch(std::move(issues));
  }
  auto unit = retarget_unit_check(index);
  if (unit) {
    out.unit = *unit;
  } else {
    issues.push_back(std::move(unit).error());
    if (!every_issue) return mismatch(std::move(issues));
  }
  auto root = retarget_root_check(index, matched[0]);
  if (root) {
    out.ancestors = *root;
  } else {
    issues.push_back(std::move(root).error());
    if (!every_issue) return mismatch(std::move(issues));
  }
  out.orders = retarget_rotation_orders(index, matched, issues);
  if (!issues.empty()) return mismatch(std::move(issues));
  return out;
}

// Checks a character without a take, by making up a take with the humanoid bones found in it and
// running the same matching and rig check as the real retarget. An empty list means no obstacle
// was found.
std::vector<FbxIssue> fbx_character_export_issues(const FbxDoc& doc) {
  const FbxDocIndex index = fbx_doc_index_build(doc);
  // The humanoid bones the character has, as a take of them names them; every take has hips.
  std::uint64_t present = std::uint64_t{1} << vmc::bone::Hips;
  bool limbs = false;
  for (const auto& [id, o] : index.objects) {
    if (o.type_name != "Model" || o.class_name != "LimbNode") continue;
    limbs = true;
    // Several character bones may set the same bit; whether one of them can be chosen is decided
    // in retarget_match_bones.
    if (const std::optional<vmc::HumanBone> b = match_humanoid_bone(o.name)) present |= std::uint64_t{1} << *b;
  }
  if (!limbs) return {FbxIssue{std::string(kNoBones), {}}};
  PtkTake take;
  for (const vmc::HumanBone b : vmc::kParentsFirstOrder) {
    if (((present >> b) & 1u) != 0) take.header.tracks.boneNames.emplace_back(vmc::human_bone_name(b));
  }
  auto skeleton = take_skeleton_select(take);
  if (!skeleton) return {FbxIssue{fbx_export_error_text(skeleton.error()), {}}};
  const std::vector<TakeSkeletonBone>& bones = skeleton->bones;
  std::vector<FbxIssue> issues;
  // Nothing sets meta in this made-up header, so the bones are matched by humanoid name and not by
  // recorded source names.
  const std::vector<std::int64_t> matched = retarget_match_bones(index, bones, take.header, issues);
  if (!issues.empty()) return issues;
  // Each bone's offset in the axes of the hips: what a rig of this shape records whose bones all
  // keep those axes. The hips' own rest rotation is left out: it turns the whole body, as an
  // Armature turned at rest with its transforms applied does, and a rig's offsets do not see it.
  // The offset equals the character's own where no bone between it and the hips is turned.
  const auto shape = [&](const RetargetBetween& rest) -> base::Result<std::vector<FbxVec3>, FbxExportError> {
    std::vector<FbxQuat> turned(bones.size(), FbxQuat{0, 0, 0, 1});
    std::vector<FbxVec3> recorded(bones.size(), FbxVec3{0, 0, 0});
    // Each pass reads turned for the parent, so parents have to come before their children in
    // bones. The bone without a parent keeps the identity.
    for (std::size_t i = 0; i < bones.size(); ++i) {
      if (!bones[i].parent) continue;
      const std::size_t p = *bones[i].parent;
      recorded[i] = qrotate(turned[p], character_offset(index, matched[i], rest, i));
      turned[i] = qnormalize(qmul(qmul(turned[p], rest.turn[i]), node_rotation(*index.object(matched[i])->node)));
    }
    return recorded;
  };
  // Passing true collects the remaining problems, so the user sees them together instead of one
  // per attempt.
  auto checked = fbx_character_rig_check(index, bones, matched, shape, true);
  if (checked) return {};
  return std::move(checked).error().issues;
}

// ---- The whole retarget --------------------------------------------------------------------------

base::Result<CharacterRetargetCounts, FbxExportError> fbx_retarget_document(const PtkTake& take,
                                                                            const FbxTimeline& timeline,
                                                                            const TakeSkeleton& skeleton, FbxDoc& doc,
                                                                            std::vector<std::string>& notes) {
  // The index points into doc, so reads through its node pointers have to be finished before
  // Objects is edited near the end. The error returns all come before the first edit, which leaves
  // doc unchanged when this fails, though notes may already have been added.
  const FbxDocIndex index = fbx_doc_index_build(doc);
  const bool body = !skeleton.bones.empty();
  // A file cut short (or a header followed by zeros) reads as a document without objects: saying
  // which bone is missing would send the user looking for the wrong fault.
  if (body && std::none_of(index.objects.begin(), index.objects.end(), [](const auto& entry) {
        return entry.second.type_name == "Model" && entry.second.class_name == "LimbNode";
      }))
    return base::unexpected(FbxExportError::message(kNoBones));
  std::vector<FbxIssue> issues;
  // One allowance for the whole document, shared by the weight arrays read while matching the face
  // channels.
  FbxInflateBudget budget = FbxInflateBudget::for_doc(doc);
  const FaceChannelMatch face = face_channels_match(index, take.header.tracks.blendshapeNames, issues, &budget);
  for (const std::string& name : skeleton.dropped_names)
    issues.push_back(
        issue("UNSUPPORTED_RECORDED_BONE", "휴머노이드 본이 아니라 적용할 수 없는 녹화 본이에요: " + name));
  const std::vector<std::int64_t> matched = retarget_match_bones(index, skeleton.bones, take.header, issues);
  if (!issues.empty()) return mismatch(std::move(issues));

  // Encoded curves of each bone, kept until all rotations went in before all translations.
  std::vector<std::array<FbxEncodedChannel, 3>> rot_curves, pos_curves;
  if (body) {
    // Every bone is sampled once up front so that its errors come before the rig checks; only the
    // first sample of each stays.
    const TakeSampler sampler(take, timeline);
    // A few rotations of every body bone, spread over the take, for telling its kind.
    std::vector<std::vector<FbxRotation>> probes(skeleton.bones.size());
    // The offsets come from the take, so the rest transforms are ignored. The sampling also fills
    // probes, which are needed after the rig check.
    const auto first_offsets = [&](const RetargetBetween&) -> base::Result<std::vector<FbxVec3>, FbxExportError> {
      std::vector<FbxVec3> first(skeleton.bones.size(), FbxVec3{0, 0, 0});
      std::vector<FbxPosition> pos;
      std::vector<FbxRotation> rot;
      for (std::size_t i = 0; i < skeleton.bones.size(); ++i) {
        pos.clear();
        rot.clear();
        PLIMO_TRY(sampler.sample(skeleton.bones[i], pos, rot));
        if (!pos.empty()) first[i] = pos[0];
        if (skeleton.bones[i].track != TakeTrack::Body || rot.empty()) continue;
        const std::size_t n = std::min(rot.size(), kProbeKeys);
        // Spreads the probes evenly from the first key to the last: with 1000 keys and 64 probes,
        // k = 0 reads key 0 and k = 63 reads key 999. The case of a single key avoids dividing by
        // zero.
        for (std::size_t k = 0; k < n; ++k) probes[i].push_back(rot[n == 1 ? 0 : k * (rot.size() - 1) / (n - 1)]);
      }
      return first;
    };
    PLIMO_TRY_ASSIGN(rig, fbx_character_rig_check(index, skeleton.bones, matched, first_offsets, false));
    const std::vector<FbxQuat>& between_turn = rig.rest.turn;
    const FbxAxisFit& fit = rig.fit;
    const double u = rig.unit;
    const FbxQuat& ancestors = rig.ancestors;
    // a turns recorded axes into the character's axes, and a_inv turns them back. A rotation is
    // converted by putting it between the two.
    const FbxQuat a = fit.rotation, a_inv = qconj(fit.rotation);
    // The recorded hips are in the recorded rig's own axes, which the fit maps like every other
    // bone, unless the take was recorded from a Rigwise actor solved onto this very character:
    // its bones then carry the character's own rest rotations and its hips are the character's
    // world values in the file's axes turned Y up, which the hips' ancestors and the file's axes
    // take back into the hips' parent frame.
    FbxQuat to_parent{0, 0, 0, 1};
    if (const std::optional<FbxQuat> axes = file_axes(index)) {
      // The turn from the hips' parent frame to a Y-up world: first the ancestors, then the file's
      // own axes.
      const FbxQuat world = qnormalize(qmul(*axes, qnormalize(ancestors)));
      const FbxQuat rest = qnormalize(qmul(world, node_rotation(*index.object(matched[0])->node)));
      // Each reading of the take is scored by how far it puts the bones from the character's
      // rest rotations and the hips' up axis from the character's: a take recorded on the
      // character stays near its rest rotations in both, any other take near no rotation.
      double on_character = 0, own_rig = 0;
      std::size_t terms = 0;
      for (std::size_t i = 0; i < skeleton.bones.size(); ++i) {
        // The inverse of the bone's rest rotation as seen from its recorded parent, including
        // unrecorded bones in between. Multiplied with a probe, it leaves the deviation from rest.
        const FbxQuat rest_local = qconj(qmul(between_turn[i], node_rotation(*index.object(matched[i])->node)));
        for (const FbxRotation& q : probes[i]) {
          const FbxQuat p = qnormalize(qmul(qmul(a, q), a_inv));
          if (skeleton.bones[i].parent) {
            on_character += rotation_angle(qmul(rest_local, p));
            own_rig += rotation_angle(p);
          } else {
            // For the hips only the tilt is compared, because the direction the body faces says
            // nothing about how the take was made.
            on_character += tilt(qmul(p, qconj(rest)));
            own_rig += tilt(qmul(qmul(world, p), qconj(rest)));
          }
          ++terms;
        }
      }
      // The character reading has to win by more than 0.001 radians per term on average; with 200
      // terms that is 0.2 in total. Near ties, and a take without probes, keep the identity.
      if (on_character + 1e-3 * static_cast<double>(terms) < own_rig) to_parent = qconj(world);
    }
    const std::vector<int>& orders = rig.orders;
    const double s = fit.scale;
    std::vector<FbxPosition> pos;
    std::vector<FbxRotation> rot;
    for (std::size_t i = 0; i < skeleton.bones.size(); ++i) {
      const FbxDocNode& node = *index.object(matched[i])->node;
      const bool root = !skeleton.bones[i].parent;
      const FbxVec3 t = fbx_doc_prop_vec3(node, "Lcl Translation", {0, 0, 0});
      const FbxQuat pre_inv = qconj(euler_xyz_to_quat(fbx_doc_prop_vec3(node, "PreRotation", {0, 0, 0})));
      const FbxQuat post = euler_xyz_to_quat(fbx_doc_prop_vec3(node, "PostRotation", {0, 0, 0}));
      // FBX composes a local rotation as pre * lcl * inverse post, so lcl is inverse pre * wanted
      // * post. left and right gather everything around the recorded rotation, including the axis
      // change, so each key needs just two products.
      const FbxQuat left = qmul(pre_inv, qmul(root ? to_parent : qconj(between_turn[i]), a));
      const FbxQuat right = qmul(a_inv, post);
      pos.clear();
      rot.clear();
      // Sampled a second time, since the first pass kept only first positions and probes. This way
      // the full samples of one bone at a time are in memory.
      PLIMO_TRY(sampler.sample(skeleton.bones[i], pos, rot));
      for (FbxRotation& q : rot) q = qnormalize(qmul(qmul(left, q), right));
      // Uses the bone's own rotation order, because the file keeps that setting and the curves are
      // read by it.
      const EulerCurves e = quat_track_to_euler_curves(rot, orders[i]);
      rot_curves.push_back({fbx_channel_encode("X", e.x), fbx_channel_encode("Y", e.y), fbx_channel_encode("Z", e.z)});
      // Copied before the loop, which overwrites pos[0] in its first pass; later keys would
      // otherwise be measured from an already converted position.
      const FbxPosition p0 = pos.empty() ? FbxPosition{} : pos[0];
      for (FbxPosition& p : pos) {
        // The hips keep their absolute path and are divided by the file's unit, without the fitted
        // scale: a mapped height of 95 with a unit of 100 is stored as 0.95. The size of the
        // character does not change the distance travelled.
        if (root) {
          const FbxVec3 m = qrotate(to_parent, fit.map(p));
          p = {m[0] / u, m[1] / u, m[2] / u};
        } else {
          // Other bones keep the character's rest translation and add the recorded movement since
          // the first key, scaled to the character. At the first key the movement is 0, so the
          // result is exactly the rest translation. With a scale of 0.01, a movement of 2 adds
          // 0.02.
          const FbxVec3 m = qrotate(qconj(between_turn[i]), fit.map({p[0] - p0[0], p[1] - p0[1], p[2] - p0[2]}));
          p = {m[0] * s + t[0], m[1] * s + t[1], m[2] * s + t[2]};
        }
      }
      pos_curves.push_back({fbx_channel_encode("X", position_axis_values(pos, 0)),
                            fbx_channel_encode("Y", position_axis_values(pos, 1)),
                            fbx_channel_encode("Z", position_axis_values(pos, 2))});
    }
    std::size_t limb_nodes = 0;
    for (const auto& [id, o] : index.objects) limb_nodes += o.type_name == "Model" && o.class_name == "LimbNode";
    notes.push_back("캐릭터 FBX 본 " + std::to_string(limb_nodes) + "개 중 " + std::to_string(skeleton.bones.size()) +
                    "개에 모션을 넣었어요. 나머지 본은 기준 자세 그대로예요");
    // A scale that merely undoes the file's unit is not worth a note: 0.01 with a unit of 100
    // multiplies to 1. Only a difference of more than 1 percent is mentioned.
    if (std::abs(s * u - 1) > 0.01)
      notes.push_back("자식 본 위치를 " + format_scale_text(s * u) +
                      "배로 맞췄어요. 골반 이동은 실제 거리로 저장했어요");
  }
  // Comes after the body so that its notes follow, and before the first edit of doc because it can
  // still fail.
  PLIMO_TRY_ASSIGN(face_specs, face_deform_curves(face, take, timeline, body, notes));

  // Write-back.
  std::uint64_t needed = 2 + 4 * 2 * rot_curves.size();
  for (const FbxCurveNodeSpec& spec : face_specs) needed += 1 + spec.channels.size();
  IdSource ids(index, needed);
  // std::ref lets the builder draw from ids itself instead of a copy with its own set of used ids.
  FbxAnimationBuilder builder(timeline.key_times, std::function<std::int64_t()>(std::ref(ids)));
  for (std::size_t i = 0; i < rot_curves.size(); ++i) builder.add("Lcl Rotation", "R", matched[i], rot_curves[i]);
  for (std::size_t i = 0; i < pos_curves.size(); ++i) builder.add("Lcl Translation", "T", matched[i], pos_curves[i]);
  // The builder holds its own copies by now, so the encoded curves are released before the
  // document grows.
  rot_curves.clear();
  pos_curves.clear();
  std::uint64_t face_channels = 0;
  for (const FbxCurveNodeSpec& spec : face_specs) {
    std::vector<FbxEncodedChannel> channels;
    for (const FbxCurveChannel& c : spec.channels) channels.push_back(fbx_channel_encode(c.name, c.values));
    builder.add(spec.property, spec.node_name, spec.target, channels);
    ++face_channels;
  }
  face_specs.clear();
  FbxAnimationParts parts = std::move(builder).finish();

  FbxDocNode* objects = first_child(doc.nodes, "Objects");
  if (objects == nullptr) {
    FbxExportError e;
    e.kind = FbxExportError::Kind::CharacterFbx;
    e.text = "Objects 노드가 없어요";
    return base::unexpected(std::move(e));
  }
  // The ids are gathered before the nodes are erased, because the connections to them can be
  // recognised by id alone afterwards.
  std::set<std::int64_t> removed;
  for (const FbxDocNode& c : objects->children) {
    if (!is_animation_name(c.name)) continue;
    if (const std::optional<std::int64_t> id = int_prop(c, 0)) removed.insert(*id);
  }
  // From here on the node pointers in index are no longer valid, since erasing and appending move
  // the children. The ids in matched are plain numbers and unaffected.
  std::erase_if(objects->children, [](const FbxDocNode& c) { return is_animation_name(c.name); });
  for (FbxDocNode& n : parts.objects) objects->children.push_back(std::move(n));
  objects->end_record = true;

  if (FbxDocNode* connections = first_child(doc.nodes, "Connections")) {
    // Drops a link when either end was a removed animation object, so no connection is left
    // pointing at nothing. Links whose ids are not integers stay.
    std::erase_if(connections->children, [&](const FbxDocNode& c) {
      if (c.name != "C") return false;
      const std::optional<std::int64_t> child = int_prop(c, 1), parent = int_prop(c, 2);
      return (child && removed.count(*child) != 0) || (parent && removed.count(*parent) != 0);
    });
    for (FbxDocNode& n : parts.connections) connections->children.push_back(std::move(n));
    connections->end_record = true;
  } else {
    doc.nodes.push_back(FbxDocNode{"Connections", {}, std::move(parts.connections), true});
  }

  if (FbxDocNode* definitions = first_child(doc.nodes, "Definitions")) {
    const std::pair<std::string_view, std::uint64_t> counts[4] = {{"AnimationStack", 1},
                                                                  {"AnimationLayer", 1},
                                                                  {"AnimationCurveNode", parts.curve_node_count},
                                                                  {"AnimationCurve", parts.curve_count}};
    // The old animation objects are gone, so these counts replace the file's figures instead of
    // adding to them. A type the file did not list yet is appended.
    for (const auto& entry : counts) {
      const std::string_view type = entry.first;
      const std::uint64_t count = entry.second;
      const FbxDocValue value = static_cast<std::int32_t>(count);
      auto it = std::find_if(definitions->children.begin(), definitions->children.end(),
                             [&](const FbxDocNode& c) { return c.name == "ObjectType" && first_string_is(c, type); });
      if (it == definitions->children.end()) {
        definitions->children.push_back(fbx_object_type_node(type, count));
        continue;
      }
      if (FbxDocNode* c = first_child(it->children, "Count")) {
        c->properties = {value};
      } else {
        // An entry without a count gets one in front of its other children, and end_record is set
        // because it now has a child.
        it->children.insert(it->children.begin(), FbxDocNode{"Count", {value}, {}, false});
        it->end_record = true;
      }
    }
    // Summed again over every ObjectType entry, so the total agrees with the counts just written.
    // Entries without a usable count add 0, and a file without a total is not given one.
    if (FbxDocNode* total = first_child(definitions->children, "Count")) {
      std::int64_t sum = 0;
      for (FbxDocNode& c : definitions->children) {
        if (c.name != "ObjectType") continue;
        if (const FbxDocNode* n = first_child(c.children, "Count")) sum += int_prop(*n, 0).value_or(0);
      }
      total->properties = {static_cast<std::int32_t>(sum)};
    }
  }

  if (FbxDocNode* settings = first_child(doc.nodes, "GlobalSettings")) {
    if (FbxDocNode* p70 = first_child(settings->children, "Properties70")) {
      constexpr std::string_view kTime[5] = {"TimeMode", "TimeProtocol", "CustomFrameRate", "TimeSpanStart",
                                             "TimeSpanStop"};
      // The old time entries have to go first: fbx_doc_prop_values returns the first entry with a
      // name, so a leftover one would hide the new value.
      std::erase_if(p70->children, [&](const FbxDocNode& c) {
        return std::any_of(std::begin(kTime), std::end(kTime),
                           [&](std::string_view n) { return first_string_is(c, n); });
      });
      const std::int64_t stop = timeline.key_times.empty() ? 0 : timeline.key_times.back();
      for (FbxDocNode& n : fbx_global_settings_node(timeline.fps, stop)) p70->children.push_back(std::move(n));
      p70->end_record = true;
    }
  }
  // This section describes the animation the file came with, which was erased above.
  std::erase_if(doc.nodes, [](const FbxDocNode& n) { return n.name == "Takes"; });

  return CharacterRetargetCounts{body ? skeleton.bones.size() : 0, face_channels};
}

// Retargets in place and serialises the result. If writing fails, doc has already been changed and
// holds the new animation.
base::Result<CharacterRetargetResult, FbxExportError> fbx_retarget_to_character(const PtkTake& take,
                                                                                const FbxTimeline& timeline,
                                                                                const TakeSkeleton& skeleton,
                                                                                FbxDoc& doc,
                                                                                std::vector<std::string>& notes) {
  PLIMO_TRY_ASSIGN(counts, fbx_retarget_document(take, timeline, skeleton, doc, notes));
  auto bytes = fbx_write_file(doc);
  if (!bytes) return base::unexpected(FbxExportError::message(bytes.error()));
  return CharacterRetargetResult{std::move(*bytes), counts.bones, counts.face_channels};
}

}  // namespace plimo::core
