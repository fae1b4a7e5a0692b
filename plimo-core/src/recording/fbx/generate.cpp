/*
 * Builds a complete FBX document for a recorded skeleton, and supplies the node, curve and
 * animation helpers that the character retarget uses too. The scene generator samples one bone at
 * a time, turns quaternions into continuous Euler curves, encodes them and hands them to the
 * animation builder, which collects objects and connections. Object ids come from one running
 * counter shared with the builder, so the order of the steps decides the ids. Definitions is
 * written from the builder's totals, so it has to come after the builder is finished.
 */
#include "plimo/core/recording/fbx/generate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "plimo/core/euler.hpp"
#include "plimo/core/recording/session.hpp"

namespace plimo::core {

static_assert(std::endian::native == std::endian::little, "FBX arrays are stored little-endian as they lie in memory");

namespace {

// Ids handed out here start one above this value, which keeps them clear of 0, the id that stands
// for the scene root in connections.
constexpr std::int64_t kFirstId = 1'000'000'000;
constexpr std::string_view kCreator = "Plimo Dozedide";
constexpr std::string_view kTakeName = "Take 001";
constexpr std::uint8_t kFileId[16] = {0x28, 0xB3, 0x2A, 0xEB, 0xB6, 0x24, 0xCC, 0xC2,
                                      0xBF, 0xC8, 0xB0, 0x2A, 0xA9, 0x2B, 0xFC, 0xF1};

FbxDocValue text(std::string_view s) { return FbxString{std::string(s)}; }

// Leaves end_record false, for nodes that hold properties and no children.
FbxDocNode leaf(std::string name, std::vector<FbxDocValue> properties) {
  return FbxDocNode{std::move(name), std::move(properties), {}, false};
}

// Sets end_record even when the child list is empty, as for the animation layer, so the node still
// counts as a container.
FbxDocNode closed(std::string name, std::vector<FbxDocValue> properties, std::vector<FbxDocNode> children) {
  return FbxDocNode{std::move(name), std::move(properties), std::move(children), true};
}

template <class T>
FbxArray encode(std::uint8_t code, std::span<const T> values) {
  // Copies the values as they lie in memory, which the little-endian assertion above makes correct
  // for the file. An empty span may have a null data pointer, so memcpy is skipped for it. The
  // count handed on is in elements, not bytes.
  std::vector<std::uint8_t> raw(values.size_bytes());
  if (!raw.empty()) std::memcpy(raw.data(), values.data(), raw.size());
  return fbx_array_encode(code, static_cast<std::uint32_t>(values.size()), std::move(raw));
}

// The middle axis of each rotation order.
constexpr int kOrderMiddle[6] = {1, 2, 2, 0, 0, 1};

using Angles = std::array<double, 3>;

// c moved by whole turns towards p; a difference of exactly half a turn goes away from zero.
double towards(double c, double p) { return c + 360.0 * std::round((p - c) / 360.0); }

// The squared distance is enough, since the results are compared with each other and nothing else.
double distance(const Angles& a, const Angles& p) {
  double d = 0;
  for (std::size_t n = 0; n < 3; ++n) d += (a[n] - p[n]) * (a[n] - p[n]);
  return d;
}

// The six CreationTimeStamp values from a text like 2026-05-01T09:30:00Z.
std::array<std::int32_t, 6> stamp_values(std::string_view now) {
  // Pairs of start and length. For 2026-05-01T09:30:00Z the pair {5, 2} cuts out "05" and stores
  // 5, and {11, 2} cuts out "09" and stores 9.
  constexpr std::size_t kAt[6][2] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
  std::array<std::int32_t, 6> out{};
  for (std::size_t n = 0; n < 6; ++n) {
    const std::size_t at = kAt[n][0], len = kAt[n][1];
    // A text too short for a field leaves that field at 0 and the loop goes on with the next.
    if (at + len > now.size()) continue;
    std::string_view piece = now.substr(at, len);
    bool negative = false;
    if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
      negative = piece[0] == '-';
      piece.remove_prefix(1);
    }
    if (piece.empty()) continue;
    std::int32_t v = 0;
    bool ok = true;
    // One character that is not a digit discards the whole piece, so "3x" gives 0 and not 3.
    for (char ch : piece) {
      if (ch < '0' || ch > '9') {
        ok = false;
        break;
      }
      v = v * 10 + (ch - '0');
    }
    if (ok) out[n] = negative ? -v : v;
  }
  return out;
}

FbxDocNode int_property(std::string_view name, std::int32_t v) {
  return fbx_property_node(name, "int", "Integer", "", {v});
}

FbxDocNode header_extension() {
  const std::array<std::int32_t, 6> t = stamp_values(utc_now_iso8601());
  std::vector<FbxDocNode> stamp;
  stamp.push_back(leaf("Version", {std::int32_t{1000}}));
  constexpr const char* kNames[6] = {"Year", "Month", "Day", "Hour", "Minute", "Second"};
  for (std::size_t n = 0; n < 6; ++n) stamp.push_back(leaf(kNames[n], {t[n]}));
  stamp.push_back(leaf("Millisecond", {std::int32_t{0}}));
  std::vector<FbxDocNode> children;
  children.push_back(leaf("FBXHeaderVersion", {std::int32_t{1003}}));
  children.push_back(leaf("FBXVersion", {std::int32_t{7400}}));
  children.push_back(closed("CreationTimeStamp", {}, std::move(stamp)));
  children.push_back(leaf("Creator", {text(kCreator)}));
  return closed("FBXHeaderExtension", {}, std::move(children));
}

// Declares Y up, X to the right and Z to the front, all with positive signs. Read back by the
// retarget code these axes give the identity turn, so a scene written here needs no axis
// conversion there.
FbxDocNode global_settings(double fps, std::int64_t stop) {
  std::vector<FbxDocNode> p;
  p.push_back(int_property("UpAxis", 1));
  p.push_back(int_property("UpAxisSign", 1));
  p.push_back(int_property("FrontAxis", 2));
  p.push_back(int_property("FrontAxisSign", 1));
  p.push_back(int_property("CoordAxis", 0));
  p.push_back(int_property("CoordAxisSign", 1));
  p.push_back(int_property("OriginalUpAxis", 1));
  p.push_back(int_property("OriginalUpAxisSign", 1));
  p.push_back(fbx_property_node("UnitScaleFactor", "double", "Number", "", {1.0}));
  p.push_back(fbx_property_node("OriginalUnitScaleFactor", "double", "Number", "", {1.0}));
  for (FbxDocNode& n : fbx_global_settings_node(fps, stop)) p.push_back(std::move(n));
  std::vector<FbxDocNode> children;
  children.push_back(leaf("Version", {std::int32_t{1000}}));
  children.push_back(closed("Properties70", {}, std::move(p)));
  return closed("GlobalSettings", {}, std::move(children));
}

FbxDocNode documents(std::int64_t document_id) {
  std::vector<FbxDocNode> p;
  p.push_back(fbx_property_node("SourceObject", "object", "", ""));
  p.push_back(fbx_property_node("ActiveAnimStackName", "KString", "", "", {text(kTakeName)}));
  std::vector<FbxDocNode> doc;
  doc.push_back(closed("Properties70", {}, std::move(p)));
  // The same 0 that bones without a parent and the animation stack are connected to.
  doc.push_back(leaf("RootNode", {std::int64_t{0}}));
  std::vector<FbxDocNode> children;
  children.push_back(leaf("Count", {std::int32_t{1}}));
  children.push_back(closed("Document", {document_id, text(""), text("Scene")}, std::move(doc)));
  return closed("Documents", {}, std::move(children));
}

FbxDocNode node_attribute(std::int64_t id) {
  std::vector<FbxDocNode> p;
  p.push_back(fbx_property_node("Size", "double", "Number", "", {1.0}));
  std::vector<FbxDocNode> children;
  children.push_back(closed("Properties70", {}, std::move(p)));
  children.push_back(leaf("TypeFlags", {text("Skeleton")}));
  return closed("NodeAttribute", {id, fbx_object_name("", "NodeAttribute"), text("LimbNode")}, std::move(children));
}

// RotationOrder 0 has to agree with the order the rotation curves are computed in, which generate
// passes as 0. The translation and rotation given here are the first key's values, so the pose
// without animation matches the start of the take.
FbxDocNode model(std::int64_t id, std::string_view name, const FbxPosition& t, const Angles& r) {
  std::vector<FbxDocNode> p;
  p.push_back(fbx_property_node("RotationActive", "bool", "", "", {std::int32_t{1}}));
  p.push_back(fbx_property_node("RotationOrder", "enum", "", "", {std::int32_t{0}}));
  p.push_back(fbx_property_node("InheritType", "enum", "", "", {std::int32_t{1}}));
  p.push_back(fbx_property_node("ScalingMax", "Vector3D", "Vector", "", {0.0, 0.0, 0.0}));
  p.push_back(fbx_property_node("DefaultAttributeIndex", "int", "Integer", "", {std::int32_t{0}}));
  p.push_back(fbx_property_node("Lcl Translation", "Lcl Translation", "", "A", {t[0], t[1], t[2]}));
  p.push_back(fbx_property_node("Lcl Rotation", "Lcl Rotation", "", "A", {r[0], r[1], r[2]}));
  p.push_back(fbx_property_node("Lcl Scaling", "Lcl Scaling", "", "A", {1.0, 1.0, 1.0}));
  std::vector<FbxDocNode> children;
  children.push_back(leaf("Version", {std::int32_t{232}}));
  children.push_back(closed("Properties70", {}, std::move(p)));
  children.push_back(leaf("Shading", {FbxBool{1}}));
  children.push_back(leaf("Culling", {text("CullingOff")}));
  return closed("Model", {id, fbx_object_name(name, "Model"), text("LimbNode")}, std::move(children));
}

std::array<FbxEncodedChannel, 3> xyz_channels(const std::vector<float>& x, const std::vector<float>& y,
                                              const std::vector<float>& z) {
  return {fbx_channel_encode("X", x), fbx_channel_encode("Y", y), fbx_channel_encode("Z", z)};
}

// Shared by both public generators. It can fail in two ways: the size check, made when limited is
// set, and an error from the sampler.
base::Result<FbxDoc, FbxExportError> generate(const TakeSkeleton& skeleton, const FbxTimeline& timeline,
                                              const FbxBoneSampler& sample, bool limited) {
  const auto n = static_cast<std::int64_t>(skeleton.bones.size());
  // Models take the ids right after kFirstId and their attributes the next n. With 3 bones the
  // models are 1000000001 to 1000000003 and the attributes 1000000004 to 1000000006; the counter
  // starts at the last of these, so the animation stack gets 1000000007 and the layer 1000000008.
  auto model_id = [](std::size_t i) { return kFirstId + 1 + static_cast<std::int64_t>(i); };
  std::int64_t counter = kFirstId + 2 * n;
  FbxAnimationBuilder anim(timeline.key_times, counter);
  if (limited) {
    // There are three rotation and three translation curves per bone, and each carries its own
    // copy of the encoded key times. Dividing the limit instead of multiplying the sizes avoids
    // overflow, and the test for zero curves avoids a division by zero. The check comes before
    // sampling, so an oversized take is refused early.
    const std::uint64_t curves = 6 * skeleton.bones.size();
    const std::uint64_t per_curve = anim.key_times().data.size();
    if (curves != 0 && per_curve > kFbxMaxKeyTimeBytes / curves)
      return base::unexpected(FbxExportError::message(kFbxTooManyFramesMessage));
  }

  std::vector<FbxPosition> first_positions(skeleton.bones.size());
  std::vector<Angles> first_angles(skeleton.bones.size());
  // Translations wait here while all rotations go into the builder, which puts every rotation
  // curve ahead of the translation curves in the document.
  std::vector<std::array<FbxEncodedChannel, 3>> translations(skeleton.bones.size());
  std::vector<FbxPosition> positions;
  std::vector<FbxRotation> rotations;
  for (std::size_t i = 0; i < skeleton.bones.size(); ++i) {
    // The buffers are reused between bones. A sampler may leave them untouched, as the one in
    // fbx_generate_scene does for a bone without motion, and such a bone would otherwise repeat
    // the keys of the previous one.
    positions.clear();
    rotations.clear();
    PLIMO_TRY(sample(i, positions, rotations));
    const EulerCurves euler = quat_track_to_euler_curves(rotations, 0);
    if (!euler.x.empty()) first_angles[i] = {euler.x[0], euler.y[0], euler.z[0]};
    if (!positions.empty()) first_positions[i] = positions[0];
    const auto r = xyz_channels(euler.x, euler.y, euler.z);
    anim.add("Lcl Rotation", "R", model_id(i), r);
    translations[i] = xyz_channels(position_axis_values(positions, 0), position_axis_values(positions, 1),
                                   position_axis_values(positions, 2));
  }
  for (std::size_t i = 0; i < skeleton.bones.size(); ++i) {
    anim.add("Lcl Translation", "T", model_id(i), translations[i]);
    // The builder has put its own copy into the nodes by now, so the encoded data is released bone
    // by bone to keep memory down.
    translations[i] = {};
  }
  FbxAnimationParts parts = std::move(anim).finish();
  // Taken after the builder is finished, from the same counter, so it cannot collide with a curve
  // id.
  const std::int64_t document_id = ++counter;
  const std::int64_t stop = timeline.key_times.empty() ? 0 : timeline.key_times.back();

  std::vector<FbxDocNode> objects;
  objects.reserve(2 * skeleton.bones.size() + parts.objects.size());
  for (std::size_t i = 0; i < skeleton.bones.size(); ++i) objects.push_back(node_attribute(model_id(i) + n));
  for (std::size_t i = 0; i < skeleton.bones.size(); ++i)
    objects.push_back(model(model_id(i), skeleton.bones[i].name, first_positions[i], first_angles[i]));
  for (FbxDocNode& o : parts.objects) objects.push_back(std::move(o));

  std::vector<FbxDocNode> connections;
  connections.reserve(2 * skeleton.bones.size() + parts.connections.size());
  for (std::size_t i = 0; i < skeleton.bones.size(); ++i)
    connections.push_back(fbx_connect_objects(model_id(i) + n, model_id(i)));
  for (std::size_t i = 0; i < skeleton.bones.size(); ++i) {
    const std::optional<std::size_t> parent = skeleton.bones[i].parent;
    // A bone without a parent hangs directly from the scene root.
    connections.push_back(fbx_connect_objects(model_id(i), parent ? model_id(*parent) : 0));
  }
  for (FbxDocNode& c : parts.connections) connections.push_back(std::move(c));

  std::vector<FbxDocNode> definitions;
  definitions.push_back(leaf("Version", {std::int32_t{100}}));
  // The 3 stands for GlobalSettings, the animation stack and the animation layer. With 3 bones
  // there are 6 models and attributes, 6 curve nodes and 18 curves, so the total is 6 + 6 + 18 + 3
  // = 33, the sum of the ObjectType counts below.
  const std::uint64_t total = 2 * skeleton.bones.size() + parts.curve_node_count + parts.curve_count + 3;
  definitions.push_back(leaf("Count", {static_cast<std::int32_t>(total)}));
  definitions.push_back(fbx_object_type_node("GlobalSettings", 1));
  definitions.push_back(fbx_object_type_node("Model", skeleton.bones.size()));
  definitions.push_back(fbx_object_type_node("NodeAttribute", skeleton.bones.size()));
  definitions.push_back(fbx_object_type_node("AnimationStack", 1));
  definitions.push_back(fbx_object_type_node("AnimationLayer", 1));
  definitions.push_back(fbx_object_type_node("AnimationCurveNode", parts.curve_node_count));
  definitions.push_back(fbx_object_type_node("AnimationCurve", parts.curve_count));

  FbxDoc doc;
  // Must stay equal to the FBXVersion value written by header_extension.
  doc.version = 7400;
  doc.footer_id = kFbxDefaultFooterId;
  doc.nodes.push_back(header_extension());
  doc.nodes.push_back(leaf("FileId", {FbxBytes{std::vector<std::uint8_t>(std::begin(kFileId), std::end(kFileId))}}));
  doc.nodes.push_back(leaf("CreationTime", {text("1970-01-01 10:00:00:000")}));
  doc.nodes.push_back(leaf("Creator", {text(kCreator)}));
  doc.nodes.push_back(global_settings(timeline.fps, stop));
  doc.nodes.push_back(documents(document_id));
  doc.nodes.push_back(closed("Definitions", {}, std::move(definitions)));
  doc.nodes.push_back(closed("Objects", {}, std::move(objects)));
  doc.nodes.push_back(closed("Connections", {}, std::move(connections)));
  return doc;
}

}  // namespace

// Joins name and class with a zero byte and a one byte, the form object_name splits again. "Hips"
// with "Model" makes 4 + 2 + 5 = 11 bytes.
FbxDocValue fbx_object_name(std::string_view name, std::string_view class_name) {
  std::string s;
  s.reserve(name.size() + 2 + class_name.size());
  s.append(name);
  s.push_back('\x00');
  s.push_back('\x01');
  s.append(class_name);
  return FbxString{std::move(s)};
}

// Puts four descriptive texts ahead of the values. fbx_doc_prop_values relies on this by skipping
// exactly four properties.
FbxDocNode fbx_property_node(std::string_view name, std::string_view type, std::string_view label,
                             std::string_view flags, std::vector<FbxDocValue> values) {
  std::vector<FbxDocValue> props;
  props.reserve(4 + values.size());
  props.push_back(text(name));
  props.push_back(text(type));
  props.push_back(text(label));
  props.push_back(text(flags));
  for (FbxDocValue& v : values) props.push_back(std::move(v));
  return leaf("P", std::move(props));
}

// The child comes before the parent. Without a fourth property the index treats the link as part
// of the hierarchy.
FbxDocNode fbx_connect_objects(std::int64_t child, std::int64_t parent) {
  return leaf("C", {text("OO"), child, parent});
}

// The fourth property names what is driven on the parent, and keeps the link out of the plain
// parent and child tables.
FbxDocNode fbx_connect_property(std::int64_t child, std::int64_t parent, std::string_view property) {
  return leaf("C", {text("OP"), child, parent, text(property)});
}

// Picks, for each key, the Euler triple closest to the previous key, so that the curves have no
// jumps where the conversion wraps or flips. Angles may therefore run past 360 degrees. An order
// outside 0 to 5 is treated as 0.
EulerCurves quat_track_to_euler_curves(std::span<const FbxRotation> rotations, int order) {
  if (order < 0 || order > 5) order = 0;
  const int middle = kOrderMiddle[order];
  EulerCurves out;
  out.x.reserve(rotations.size());
  out.y.reserve(rotations.size());
  out.z.reserve(rotations.size());
  Angles prev{};
  bool first = true;
  for (const FbxRotation& q : rotations) {
    // A rotation that is not finite or too short to normalise keys no turn.
    Angles a = quat_to_euler_degrees({q[0], q[1], q[2], q[3]}, static_cast<EulerOrder>(order)).value_or(Angles{});
    if (!first) {
      Angles b{};
      // The same rotation has a second triple: both outer angles moved by 180 and the middle one
      // mirrored to 180 minus itself. After (0, 89, 0) a key of (180, 89, 180) is a distance of
      // 180 away on two axes, while its twin comes out as (0, 91, 0), 2 degrees away, and is
      // taken.
      for (std::size_t n = 0; n < 3; ++n) b[n] = static_cast<int>(n) == middle ? 180.0 - a[n] : a[n] + 180.0;
      for (std::size_t n = 0; n < 3; ++n) {
        // Unwraps one axis at a time: after 170, an angle of -170 becomes 190, a step of 20
        // degrees instead of -340.
        a[n] = towards(a[n], prev[n]);
        b[n] = towards(b[n], prev[n]);
      }
      if (distance(a, prev) > distance(b, prev)) a = b;
    }
    first = false;
    // Keeps the unwrapped angles in double precision, so rounding to float in the output does not
    // feed into the next choice.
    prev = a;
    out.x.push_back(static_cast<float>(a[0]));
    out.y.push_back(static_cast<float>(a[1]));
    out.z.push_back(static_cast<float>(a[2]));
  }
  return out;
}

FbxEncodedChannel fbx_channel_encode(std::string name, std::span<const float> values) {
  FbxEncodedChannel c;
  c.name = std::move(name);
  c.first = values.empty() ? 0.0 : static_cast<double>(values[0]);
  c.values = encode<float>('f', values);
  return c;
}

// The counter is captured by reference. It has to live as long as the builder hands out ids, and
// the caller can continue counting from it afterwards.
FbxAnimationBuilder::FbxAnimationBuilder(std::span<const std::int64_t> key_times, std::int64_t& counter)
    : FbxAnimationBuilder(key_times, [&counter] { return ++counter; }) {}

// Draws the stack id first and the layer id second, then opens the animation with both objects and
// their links: stack to scene root, layer to stack. Curve nodes added later attach to the layer.
// Without key times the stop time is 0.
FbxAnimationBuilder::FbxAnimationBuilder(std::span<const std::int64_t> key_times, std::function<std::int64_t()> next_id)
    : next_id_(std::move(next_id)) {
  const std::int64_t stack = next_id_();
  layer_ = next_id_();
  const std::int64_t stop = key_times.empty() ? 0 : key_times.back();
  // Encoded once and then copied into every curve, so all curves share the same key times.
  key_times_ = encode<std::int64_t>('l', key_times);
  std::vector<FbxDocNode> p;
  p.push_back(fbx_property_node("LocalStart", "KTime", "Time", "", {std::int64_t{0}}));
  p.push_back(fbx_property_node("LocalStop", "KTime", "Time", "", {stop}));
  p.push_back(fbx_property_node("ReferenceStart", "KTime", "Time", "", {std::int64_t{0}}));
  p.push_back(fbx_property_node("ReferenceStop", "KTime", "Time", "", {stop}));
  std::vector<FbxDocNode> children;
  children.push_back(closed("Properties70", {}, std::move(p)));
  parts_.objects.push_back(
      closed("AnimationStack", {stack, fbx_object_name(kTakeName, "AnimStack"), text("")}, std::move(children)));
  parts_.objects.push_back(closed("AnimationLayer", {layer_, fbx_object_name("BaseLayer", "AnimLayer"), text("")}, {}));
  parts_.connections.push_back(fbx_connect_objects(stack, 0));
  parts_.connections.push_back(fbx_connect_objects(layer_, stack));
}

// Adds one curve node for a property of the target, and one curve per channel. The ids are drawn
// in that order, node first. Each channel is expected to hold one value per key time, since
// KeyTime comes from the shared array.
void FbxAnimationBuilder::add(std::string_view property, std::string_view node_name, std::int64_t target,
                              std::span<const FbxEncodedChannel> channels) {
  const std::int64_t node_id = next_id_();
  const bool deform = property == "DeformPercent";
  std::vector<FbxDocNode> p;
  for (const FbxEncodedChannel& c : channels) {
    // Blendshape weights get their first key as default value; rotations and translations get 0.
    const double def = deform && c.values.count > 0 ? c.first : 0.0;
    p.push_back(fbx_property_node("d|" + c.name, "Number", "", "A", {def}));
  }
  std::vector<FbxDocNode> node_children;
  node_children.push_back(closed("Properties70", {}, std::move(p)));
  parts_.objects.push_back(closed("AnimationCurveNode",
                                  {node_id, fbx_object_name(node_name, "AnimCurveNode"), text("")},
                                  std::move(node_children)));
  parts_.connections.push_back(fbx_connect_property(node_id, target, property));
  parts_.connections.push_back(fbx_connect_objects(node_id, layer_));
  const auto keys = static_cast<std::int32_t>(key_times_.count);
  const std::int32_t flags[1] = {4};
  const float data[4] = {0, 0, 0, 0};
  // One attribute record is declared for the whole curve and its reference count covers all keys,
  // which saves repeating the flags for each key.
  const std::int32_t refs[1] = {keys};
  for (const FbxEncodedChannel& c : channels) {
    const std::int64_t curve_id = next_id_();
    std::vector<FbxDocNode> children;
    children.reserve(7);
    children.push_back(leaf("Default", {0.0}));
    children.push_back(leaf("KeyVer", {std::int32_t{4008}}));
    children.push_back(leaf("KeyTime", {key_times_}));
    children.push_back(leaf("KeyValueFloat", {c.values}));
    children.push_back(leaf("KeyAttrFlags", {encode<std::int32_t>('i', flags)}));
    children.push_back(leaf("KeyAttrDataFloat", {encode<float>('f', data)}));
    children.push_back(leaf("KeyAttrRefCount", {encode<std::int32_t>('i', refs)}));
    parts_.objects.push_back(
        closed("AnimationCurve", {curve_id, fbx_object_name("", "AnimCurve"), text("")}, std::move(children)));
    // The name has to match the "d|" property written on the curve node above, since the
    // connection finds its channel by that name.
    parts_.connections.push_back(fbx_connect_property(curve_id, node_id, "d|" + c.name));
  }
  parts_.curve_node_count += 1;
  parts_.curve_count += channels.size();
}

FbxAnimationParts fbx_animation_build(std::span<const std::int64_t> key_times, std::span<const FbxCurveNodeSpec> specs,
                                      std::int64_t& counter) {
  FbxAnimationBuilder b(key_times, counter);
  for (const FbxCurveNodeSpec& spec : specs) {
    std::vector<FbxEncodedChannel> channels;
    channels.reserve(spec.channels.size());
    for (const FbxCurveChannel& c : spec.channels) channels.push_back(fbx_channel_encode(c.name, c.values));
    b.add(spec.property, spec.node_name, spec.target, channels);
  }
  return std::move(b).finish();
}

// The five time entries, used for new scenes and for the retarget. The retarget erases the old
// entries by name before adding these, so a name added here belongs in its list as well.
std::vector<FbxDocNode> fbx_global_settings_node(double fps, std::int64_t stop) {
  std::vector<FbxDocNode> out;
  out.push_back(fbx_property_node("TimeMode", "enum", "", "", {std::int32_t{14}}));
  out.push_back(fbx_property_node("TimeProtocol", "enum", "", "", {std::int32_t{2}}));
  out.push_back(fbx_property_node("CustomFrameRate", "double", "Number", "", {fps}));
  out.push_back(fbx_property_node("TimeSpanStart", "KTime", "Time", "", {std::int64_t{0}}));
  out.push_back(fbx_property_node("TimeSpanStop", "KTime", "Time", "", {stop}));
  return out;
}

FbxDocNode fbx_object_type_node(std::string_view type, std::uint64_t count) {
  std::vector<FbxDocNode> children;
  children.push_back(leaf("Count", {static_cast<std::int32_t>(count)}));
  return closed("ObjectType", {text(type)}, std::move(children));
}

// Takes one axis out of the positions. An axis outside the range is clamped, so -1 reads x and 5
// reads z.
std::vector<float> position_axis_values(std::span<const FbxPosition> positions, int axis) {
  std::vector<float> out;
  out.reserve(positions.size());
  const auto a = static_cast<std::size_t>(std::clamp(axis, 0, 2));
  for (const FbxPosition& p : positions) out.push_back(static_cast<float>(p[a]));
  return out;
}

// The sampler here cannot fail and the size limit is off, which rules out both errors generate can
// return; that is why the result is dereferenced without a check. Bones beyond the motion arrays
// get empty curves.
FbxDoc fbx_generate_scene(const TakeSkeleton& skeleton, const TakeMotion& motion, const FbxTimeline& timeline) {
  auto sample = [&](std::size_t i, std::vector<FbxPosition>& pos,
                    std::vector<FbxRotation>& rot) -> base::Status<FbxExportError> {
    if (i < motion.positions.size()) pos = motion.positions[i];
    if (i < motion.rotations.size()) rot = motion.rotations[i];
    return base::Ok{};
  };
  return *generate(skeleton, timeline, sample, false);
}

// Passes the size limit on and hands sampler errors to the caller, so the result has to be
// checked.
base::Result<FbxDoc, FbxExportError> fbx_generate_scene_sampled(const TakeSkeleton& skeleton,
                                                                const FbxTimeline& timeline,
                                                                const FbxBoneSampler& sample) {
  return generate(skeleton, timeline, sample, true);
}

}  // namespace plimo::core
