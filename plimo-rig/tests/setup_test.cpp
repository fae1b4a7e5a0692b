// The node table (global resolver, axis and unit conversion, the refusals) and the rest setup
// built on it (offsets, rest rotations, toe ends, hierarchy checks, hip height).
#include "plimo/rig/setup.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "plimo/base/thread.hpp"
#include "plimo/rig/names.hpp"
#include "plimo/rig/roles.hpp"
#include "plimo/rig/texts.hpp"
#include "plimo/rig/transforms.hpp"
#include "rig_fixture.hpp"

namespace plimo::rig {
namespace {

using test::kYUp;
using test::model;

// Builds node tables and rest setups from the test humanoid and compares them with transforms
// worked out by hand. Roles are detected first, the resulting role and bone pairs go with the
// models and axis settings into rig_node_transform or rig_setup_build, and the result is either a
// table or one error text. The refusal tests change one aspect of a working input at a time, so
// that the expected text points at a single rule. Matrices and vectors are compared by their
// largest element difference, which is what the helper here returns.
template <std::size_t N>
double max_diff(const std::array<double, N>& a, const std::array<double, N>& b) {
  double d = 0;
  for (std::size_t i = 0; i < N; ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

// The detected roles of a scheme's humanoid as an assignment.
std::vector<RoleBone> assignment_of(const std::vector<fbx::FbxModel>& models, const RoleOverrides& overrides = {}) {
  // The toe-end roles are requested only when an override names one; detection would refuse such a
  // key without them.
  const bool toe_ends = overrides.contains("ToeEnd.L") || overrides.contains("ToeEnd.R");
  auto det = rig_detect_roles(models, overrides, toe_ends);
  EXPECT_TRUE(det);
  std::vector<RoleBone> a;
  if (!det) return a;
  for (const auto& [role, bone] : det->assignments) {
    // Roles without a bone are left out, and the rest keep the table order, so Hips comes first.
    // The refusal cases below rely on that when they erase or change the first entries.
    if (bone) a.push_back({role, *bone});
  }
  return a;
}

// Returns the first node of that name as a reference into the table, so the table must stay alive.
// An absent name throws and fails the test.
const RigNode& node_named(const std::vector<RigNode>& nodes, std::string_view name) {
  for (const auto& n : nodes) {
    if (n.name == name) return n;
  }
  throw std::runtime_error("no node " + std::string(name));
}

TEST(RigGlobalMatrix, ParentsFirstMemoisedAndChecked) {
  // The child is listed before its ancestors, so the order found below comes from the parent links
  // and not from the list.
  std::vector<fbx::FbxModel> models = {model(3, "c", 2, {0, 0, 1}), model(1, "a", {}, {1, 0, 0}),
                                       model(2, "b", 1, {0, 1, 0})};
  ModelIndex index;
  MatrixMap locals, cache;
  for (const auto& m : models) {
    // The index holds pointers into the model list, not copies.
    index[m.id] = &m;
    locals[m.id] = fbx_local_matrix(m);
  }
  std::vector<std::int64_t> order;
  auto g = rig_global_matrix(3, index, locals, cache, order);
  ASSERT_TRUE(g) << g.error();
  // The three translations along X, Y and Z add up to (1, 1, 1) because nothing is rotated.
  EXPECT_EQ(mat4_translation(*g), (Vec3{1, 1, 1}));
  // Asking for model 3 also resolves its ancestors and records them from the top down.
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_TRUE(rig_global_matrix(2, index, locals, cache, order));
  EXPECT_EQ(order.size(), 3u);  // from the cache: the order is not touched

  models.push_back(model(4, "lost", 9));
  index[4] = &models.back();
  auto lost = rig_global_matrix(4, index, locals, cache, order);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), kTextMissingParent);
  std::vector<fbx::FbxModel> loop = {model(1, "a", 2), model(2, "b", 1)};
  ModelIndex li = {{1, &loop[0]}, {2, &loop[1]}};
  MatrixMap lc;
  auto cyc = rig_global_matrix(1, li, locals, lc, order);
  ASSERT_FALSE(cyc);
  // The resolver reports a loop as a path that is too deep, where role detection names it a parent
  // cycle.
  EXPECT_EQ(cyc.error(), kTextPathTooDeep);
  // The failed walk leaves nothing behind in the cache.
  EXPECT_TRUE(lc.empty());
}

TEST(RigOrderVisit, ParentsFirstAndCycles) {
  const std::vector<std::int32_t> parents = {-1, 0, 1};
  std::vector<VisitState> states(3, VisitState::Unvisited);
  std::vector<std::size_t> order;
  // Visiting the last node brings its ancestors in before it, so one call orders the whole chain.
  ASSERT_TRUE(rig_order_visit(2, parents, states, order));
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
  // Nodes already visited succeed at once and are not added a second time.
  ASSERT_TRUE(rig_order_visit(0, parents, states, order));
  ASSERT_TRUE(rig_order_visit(1, parents, states, order));
  EXPECT_EQ(order.size(), 3u);

  const std::vector<std::int32_t> loop = {1, 0};
  std::vector<VisitState> ls(2, VisitState::Unvisited);
  auto r = rig_order_visit(0, loop, ls, order);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kTextJointCycle);
  // A node keeps the Visiting mark while its parents are being walked; meeting that mark again is
  // how the loop shows, and a failed walk leaves it set.
  EXPECT_EQ(ls[0], VisitState::Visiting);
  std::vector<VisitState> bs(1, VisitState::Unvisited);
  // Parent 5 lies outside a list of one node and is refused instead of being read.
  EXPECT_FALSE(rig_order_visit(0, std::vector<std::int32_t>{5}, bs, order));
}

TEST(RigNodeTable, RootAxesUnitsAndJoints) {
  auto models = test::humanoid(test::scheme("knee"));
  const auto a = assignment_of(models);
  // Compared with kYUp, the up axis is Z, the front is minus Y, and one file unit is 2.54 cm.
  AxisSettings zup{2, 1, 1, -1, 0, 1, 2.54};
  // The armature turned so that the file's Z is up: the nodes end up Y up again.
  models[0].lcl_rotation = {-90, 0, 0};
  models[0].pre_rotation = {0, 0, 30};
  models[0].lcl_translation = {1, 2, 3};
  auto nodes = rig_node_transform(models, zup, a);
  ASSERT_TRUE(nodes) << nodes.error();
  // The table has one node more than the file has models: a scene root placed at position 0.
  ASSERT_EQ(nodes->size(), models.size() + 1);
  const RigNode& root = (*nodes)[0];
  EXPECT_EQ(root.name, kSceneRootName);
  EXPECT_EQ(root.parent, -1);
  // The unit factor sits in the root's scale, so it reaches every global value while local
  // translations stay in file units.
  EXPECT_EQ(root.global_scale, (Vec3{2.54, 2.54, 2.54}));
  EXPECT_EQ(root.joint, -1);
  // The change of axes takes (x, y, z) to (x, z, -y), so the armature's translation (1, 2, 3)
  // becomes (1, 3, -2).
  const Mat3 c = {1, 0, 0, 0, 0, 1, 0, -1, 0};
  const RigNode& arm = node_named(*nodes, "Armature");
  EXPECT_EQ(arm.parent, 0);
  EXPECT_LT(max_diff(arm.local_translation, Vec3{1, 3, -2}), 1e-12);  // C times the translation
  // The axis change is multiplied into the pre-rotation of a top-level node. Nodes further down
  // inherit it through the globals and keep their own pre-rotation, as the Hips show.
  EXPECT_LT(max_diff(arm.pre, mat3_mul(c, euler_to_mat3({0, 0, 30}, "ZYX"))), 1e-12);
  EXPECT_LT(max_diff(arm.global_position, Vec3{2.54, 3 * 2.54, -2 * 2.54}), 1e-12);
  const RigNode& hips = node_named(*nodes, "Hips");
  EXPECT_EQ(hips.joint, 0);
  EXPECT_EQ(hips.local_translation, (Vec3{0, 95, 0}));  // a child keeps its translation
  EXPECT_EQ(hips.pre, kMat3Identity);
  // The armature's -90 about X and 30 about Z (pre) carry the hips from its frame to Y up.
  const Mat3 g = mat3_mul(c, mat3_mul(euler_to_mat3({0, 0, 30}, "ZYX"), euler_to_mat3({-90, 0, 0}, "ZYX")));
  const Vec3 want = mat3_apply(g, Vec3{0, 95, 0});
  for (std::size_t k = 0; k < 3; ++k) {
    // The armature's global position plus the turned (0, 95, 0), scaled to centimetres.
    EXPECT_NEAR(hips.global_position[k], arm.global_position[k] + want[k] * 2.54, 1e-9);
    EXPECT_NEAR(hips.global_scale[k], 2.54, 1e-12);
  }
  EXPECT_LT(max_diff(hips.global_rotation, g), 1e-12);
  EXPECT_EQ(node_named(*nodes, "LeftKnee").joint, 33);
  // UpperChest has no role in this naming, so it stays in the table without a joint.
  EXPECT_EQ(node_named(*nodes, "UpperChest").joint, -1);
  // Parents precede children, and index is the position.
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    // Later passes can therefore walk the table once from front to back and find each parent
    // already done.
    EXPECT_EQ((*nodes)[i].index, i);
    if (i > 0) {
      EXPECT_LT((*nodes)[i].parent, static_cast<std::int64_t>(i));
    }
  }
}

TEST(RigNodeTable, UnitScaleOnlyScalesGlobals) {
  const auto models = test::humanoid(test::scheme("knee"));
  // An empty role list is accepted: the table is built and no node gets a joint.
  auto one = rig_node_transform(models, kYUp, {});
  AxisSettings inch = kYUp;
  inch.unit_scale_factor = 2.54;
  auto scaled = rig_node_transform(models, inch, {});
  ASSERT_TRUE(one && scaled);
  for (std::size_t i = 1; i < one->size(); ++i) {
    EXPECT_EQ((*one)[i].local_translation, (*scaled)[i].local_translation);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR((*scaled)[i].global_position[k], 2.54 * (*one)[i].global_position[k], 1e-9);
      EXPECT_NEAR((*scaled)[i].global_scale[k], 2.54 * (*one)[i].global_scale[k], 1e-12);
    }
  }
}

TEST(RigNodeTable, Refusals) {
  const auto base = test::humanoid(test::scheme("knee"));
  const auto a = assignment_of(base);
  struct Case {
    std::string what;
    std::function<void(std::vector<fbx::FbxModel>&, AxisSettings&, std::vector<RoleBone>&)> change;
    std::string error;
  };
  // Finds a model by name for changing, so a case does not depend on where the bone stands in the
  // list.
  const auto at = [](std::vector<fbx::FbxModel>& m, std::string_view name) -> fbx::FbxModel& {
    for (auto& x : m) {
      if (x.name == name) return x;
    }
    throw std::runtime_error("no model");
  };
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // The values lie just beyond the rules: a scale of 1 + 1e-4 is refused here, while 1 + 9e-6
  // passes at the end of the test. An empty list and a repeated id share one text, and a parent
  // loop is reported as a path too deep. In the overflow case 1e10 times 1e307 exceeds the largest
  // double, about 1.8e308, so finite inputs give an infinite position.
  const std::vector<Case> cases = {
      {"no models", [](auto& m, auto&, auto& r) { m.clear(), r.clear(); }, std::string(kTextNoModels)},
      {"two with one id", [](auto& m, auto&, auto&) { m[3].id = m[2].id; }, std::string(kTextNoModels)},
      {"unknown role",
       [](auto&, auto&, auto& r) {
         // Id 100 is a model of the humanoid, so the role name is what gets refused.
         r.push_back({"Tail", 100});
       },
       std::string(kTextUnknownRole)},
      {"bone twice", [](auto&, auto&, auto& r) { r[1].bone = r[0].bone; }, std::string(kTextBoneNotUsable)},
      {"bone not a model", [](auto&, auto&, auto& r) { r[1].bone = 999999; }, std::string(kTextBoneNotUsable)},
      {"axis 3", [](auto&, auto& s, auto&) { s.up_axis = 3; }, std::string(kTextBadAxisValues)},
      {"sign 0", [](auto&, auto& s, auto&) { s.front_axis_sign = 0; }, std::string(kTextBadAxisValues)},
      {"left-handed", [](auto&, auto& s, auto&) { s.front_axis_sign = -1; }, std::string(kTextBadAxisSystem)},
      {"two rows on one axis", [](auto&, auto& s, auto&) { s.front_axis = 1; }, std::string(kTextBadAxisSystem)},
      {"unit 0", [](auto&, auto& s, auto&) { s.unit_scale_factor = 0; }, std::string(kTextBadUnitScale)},
      {"unit NaN", [=](auto&, auto& s, auto&) { s.unit_scale_factor = nan; }, std::string(kTextBadUnitScale)},
      {"unit inf", [=](auto&, auto& s, auto&) { s.unit_scale_factor = inf; }, std::string(kTextBadUnitScale)},
      {"unit negative", [](auto&, auto& s, auto&) { s.unit_scale_factor = -1; }, std::string(kTextBadUnitScale)},
      {"bone scaled", [&](auto& m, auto&, auto&) { at(m, "Neck").lcl_scaling[1] = 1 + 1e-4; },
       std::string(kTextScaledBone)},
      {"armature scaled by 100",
       [](auto& m, auto&, auto&) {
         // Even a uniform scale is refused, although it would shear nothing.
         m[0].lcl_scaling = {100, 100, 100};
       },
       std::string(kTextScaledBone)},
      {"a mesh scaled",
       [](auto& m, auto&, auto&) {
         // The scale rule covers models outside the skeleton as well; this mesh has no role and no
         // parent.
         m.push_back(model(7, "Body", {}, {}, "Mesh")), m.back().lcl_scaling = {100, 100, 100};
       },
       std::string(kTextScaledBone)},
      {"scale NaN", [=](auto& m, auto&, auto&) { m[4].lcl_scaling[2] = nan; }, std::string(kTextScaledBone)},
      {"order 6", [](auto& m, auto&, auto&) { m[2].rotation_order = 6; }, std::string(kTextBadRotationOrder)},
      {"order -1", [](auto& m, auto&, auto&) { m[2].rotation_order = -1; }, std::string(kTextBadRotationOrder)},
      {"lost parent", [](auto& m, auto&, auto&) { m[5].parent = 424242; }, std::string(kTextMissingParent)},
      {"cycle", [](auto& m, auto&, auto&) { m[0].parent = m[3].id; }, std::string(kTextPathTooDeep)},
      {"rotation NaN", [=](auto& m, auto&, auto&) { m[3].lcl_rotation[0] = nan; }, std::string(kTextNoNearestRotation)},
      {"pre-rotation inf", [=](auto& m, auto&, auto&) { m[3].pre_rotation[2] = inf; },
       std::string(kTextNoNearestRotation)},
      {"translation NaN", [=](auto& m, auto&, auto&) { m[6].lcl_translation[1] = nan; },
       std::string(kTextNonFinitePosition)},
      {"pivot inf", [=](auto& m, auto&, auto&) { m[6].rotation_pivot[0] = inf; }, std::string(kTextNonFinitePosition)},
      {"offset NaN on a leaf", [=](auto& m, auto&, auto&) { m.back().scaling_offset[0] = nan; },
       std::string(kTextNonFinitePosition)},
      {"position overflows",
       [](auto& m, auto& s, auto&) { s.unit_scale_factor = 1e307, m[1].lcl_translation[0] = 1e10; },
       std::string(kTextNonFinitePosition)},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case keep one change from leaking into the next.
    auto models = base;
    AxisSettings s = kYUp;
    auto r = a;
    c.change(models, s, r);
    auto got = rig_node_transform(models, s, r);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
  // Within the limits.
  auto models = base;
  // Deviations of 9e-6 in both directions stay within the accepted scale range.
  models[4].lcl_scaling = {1 + 9e-6, 1 - 9e-6, 1};
  AxisSettings tiny = kYUp;
  tiny.unit_scale_factor = 5e-324;  // subnormal, still a positive number
  EXPECT_TRUE(rig_node_transform(models, kYUp, a));
  EXPECT_TRUE(rig_node_transform(base, tiny, a));
}

// A parent scaled by 1 + 9e-6 along X passes the scale test, but its child turned 45 degrees is
// sheared by more than the nearest rotation allows.
TEST(RigNodeTable, SlightShearIsRefused) {
  std::vector<fbx::FbxModel> models = {model(1, "Hips", {}, {0, 90, 0}), model(2, "Spine", 1, {0, 10, 0})};
  models[0].lcl_scaling = {1 + 9e-6, 1, 1};
  models[1].lcl_rotation = {0, 0, 45};
  auto got = rig_node_transform(models, kYUp, {});
  ASSERT_FALSE(got);
  // With e = 9e-6, scaling X by 1 + e after a 45 degree turn leaves the two turned axes with a dot
  // product of about -e, so they are no longer at right angles.
  EXPECT_EQ(got.error(), kTextShearedBone);
  models[1].lcl_rotation = {0, 0, 0};
  // Without the turn the scaled axes stay perpendicular, so the same scale passes.
  EXPECT_TRUE(rig_node_transform(models, kYUp, {}));
}

TEST(RigSetup, HumanoidRestSetup) {
  for (const auto& s : test::kSchemes) {
    SCOPED_TRACE(std::string(s.name));
    const auto models = test::humanoid(s);
    const auto a = assignment_of(models);
    auto setup = rig_setup_build(models, kYUp, a);
    ASSERT_TRUE(setup) << setup.error();
    const bool spine2 = s.roles.at("Spine2").kind != RoleMatchKind::Missing;
    // The schemes fill the 21 required roles and some also Spine2. Spine3 is not filled by any of
    // them.
    ASSERT_EQ(setup->roles.size(), spine2 ? 22u : 21u);
    EXPECT_EQ(setup->roles.front(), "Hips");
    EXPECT_DOUBLE_EQ(setup->hip_height, 95);
    EXPECT_EQ(setup->axes, kMat3Identity);
    // The parent of a role is its nearest ancestor role that has a bone, so Neck moves down to
    // Chest when Spine2 is missing.
    EXPECT_EQ(setup->role_parents.at("Neck"), spine2 ? "Spine2" : "Chest");
    EXPECT_EQ(setup->role_parents.at("Hips"), std::nullopt);
    const auto& sk = setup->skeleton;
    ASSERT_EQ(sk.joints.size(), setup->roles.size());
    EXPECT_EQ(sk.parents.front(), -1);
    for (std::size_t k = 0; k < setup->roles.size(); ++k) {
      const std::string& role = setup->roles[k];
      EXPECT_EQ(sk.joints[k], *rig_role_index(role));
      // Roles, bone names, role bones and the skeleton's arrays run in parallel: index k means the
      // same role in each.
      EXPECT_EQ(setup->bone_names[k], sk.nodes[k].name);
      EXPECT_EQ(setup->role_bones[k], test::id_of(models, setup->bone_names[k]));
      // No rotations anywhere: the offsets are the head differences.
      std::string_view key;
      // Goes back from the bone's name to its canonical key and from there to the head that the
      // humanoid was built from.
      for (const auto& [kk, name] : s.names) {
        if (name == setup->bone_names[k]) key = kk;
      }
      Vec3 head{};
      for (const auto& b : test::kCanonBones) {
        if (b.key == key) head = b.head;
      }
      EXPECT_LT(max_diff(setup->bone_positions[k], head), 1e-12) << role;
      // The Hips have the parent -1, which must not be used as an index.
      if (k > 0) {
        const Vec3 up = setup->bone_positions[static_cast<std::size_t>(sk.parents[k])];
        const Vec3 want = {head[0] - up[0], head[1] - up[1], head[2] - up[2]};
        EXPECT_LT(max_diff(sk.bones[k].world_offset, want), 1e-12) << role;
        EXPECT_EQ(sk.bones[k].offset, sk.bones[k].world_offset) << role;
        EXPECT_LT(max_diff(sk.rest_offsets[k], want), 1e-12) << role;
        // Two kinds of parent reference: the skeleton's parents are positions in its arrays, while
        // parent_joint is the joint number of that position.
        EXPECT_EQ(sk.bones[k].parent_joint,
                  static_cast<std::int32_t>(sk.joints[static_cast<std::size_t>(sk.parents[k])]));
      }
      // The solver frame starts out as the rest frame.
      EXPECT_EQ(sk.bones[k].solver_frame, sk.bones[k].rest_frame);
    }
  }
}

TEST(RigSetup, OffsetsRotateAndScaleAlongTheChain) {
  // Hips turned 30 degrees about Y (still facing the front: a quarter turn faces sideways and is
  // refused), an unnamed node between Hips and Spine, the unit scale 2.
  auto models = test::humanoid(test::scheme("knee"), false);
  // Built without the armature, so the Hips are a top-level node and their rotation is the first
  // in the chain.
  const auto hips = test::id_of(models, "Hips");
  const auto spine = test::id_of(models, "Spine");
  models.push_back(model(9000, "Between", hips, {0, 4, 0}));
  for (auto& m : models) {
    if (m.id == spine) {
      m.parent = 9000;
      // The extra node's (0, 4, 0) and this (1, 6, 0) add up to (1, 10, 0) between Hips and Spine.
      m.lcl_translation = {1, 6, 0};
    }
    if (m.id == hips) m.lcl_rotation = {0, 30, 0};
  }
  AxisSettings two = kYUp;
  two.unit_scale_factor = 2;
  auto setup = rig_setup_build(models, two, assignment_of(models));
  ASSERT_TRUE(setup) << setup.error();
  const auto& sk = setup->skeleton;
  ASSERT_EQ(setup->roles[1], "Spine");
  // Each link rotated by its upper node's rotation (Ry(30)) and scaled by the lower node's scale.
  const Mat3 ry = euler_to_mat3({0, 30, 0}, "Y");
  // Doubled by the unit scale the link is (2, 20, 0), and the turn of the Hips carries it to about
  // (1.73, 20, -1).
  const Vec3 want = mat3_apply(ry, Vec3{2 * 1, 2 * (4 + 6), 0});
  EXPECT_LT(max_diff(sk.bones[1].world_offset, want), 1e-12);
  // A node without a role is folded into the link, so the Spine's parent is still the Hips.
  EXPECT_EQ(sk.parents[1], 0);
  EXPECT_EQ(sk.bones[1].parent_joint, 0);
  // The rest offset is the same link seen in the parent's own frame, so the 30 degree turn does
  // not appear in it.
  EXPECT_LT(max_diff(sk.rest_offsets[1], Vec3{2, 20, 0}), 1e-12);
  // 95 file units times the unit scale 2.
  EXPECT_DOUBLE_EQ(setup->hip_height, 190);
  EXPECT_EQ(setup->unit_scale, 2);
}

// The way a character faces at rest, from its legs and arms (left minus right), to the nearest
// quarter turn; only the front is set up, and the refusal names the way it faces.
TEST(RigSetup, OnlyACharacterFacingTheFrontIsSetUp) {
  const std::vector<std::string> roles = {"UpperLeg.L", "UpperLeg.R", "UpperArm.L", "UpperArm.R"};
  // The right leg and arm stand at x = z = 0, so left minus right is the given vector for both
  // pairs.
  const auto facing = [&](const Vec3& left) {
    const std::vector<Vec3> at = {left, {0, 0, 0}, {left[0], 1, left[2]}, {0, 1, 0}};
    return rig_facing(roles, at);
  };
  EXPECT_EQ(facing({1, 0, 0}), RigFacing::Front);
  // atan(0.9) is just under 42 degrees, closer to no turn than to a quarter turn, whose border
  // lies at 45.
  EXPECT_EQ(facing({1, 0, 0.9}), RigFacing::Front);  // turned 42 degrees
  EXPECT_EQ(facing({-1, 0, 0}), RigFacing::Back);
  EXPECT_EQ(facing({0, 0, -1}), RigFacing::PlusX);  // its left at -z: it faces +x
  EXPECT_EQ(facing({0, 0, 1}), RigFacing::MinusX);
  EXPECT_EQ(rig_facing(roles, std::vector<Vec3>{}), RigFacing::Front);  // nothing to tell by
  // A turn of 90 degrees about Y carries the left side from +x to -z, which is the case that faces
  // +x above.
  for (const auto& [turn, way] : {std::pair<double, std::string_view>{180, kTextFacingBack},
                                  std::pair<double, std::string_view>{90, kTextFacingPlusX},
                                  std::pair<double, std::string_view>{-90, kTextFacingMinusX}}) {
    auto models = test::humanoid(test::scheme("knee"), false);
    for (auto& m : models) {
      if (m.name == "Hips") m.lcl_rotation = {0, turn, 0};
    }
    auto setup = rig_setup_build(models, kYUp, assignment_of(models));
    ASSERT_FALSE(setup) << turn;
    // The error is put together from a fixed head, the way the character faces and a fixed tail.
    EXPECT_EQ(setup.error(), std::string(kTextFacingHead) + std::string(way) + std::string(kTextFacingTail)) << turn;
  }
}

TEST(RigSetup, SpineDirectlyUnderHipsWithUnitTwo) {
  auto models = test::humanoid(test::scheme("knee"), false);
  for (auto& m : models) {
    if (m.name == "Spine") m.lcl_translation = {0, 10, 0};
  }
  AxisSettings two = kYUp;
  two.unit_scale_factor = 2;
  auto setup = rig_setup_build(models, two, assignment_of(models));
  ASSERT_TRUE(setup) << setup.error();
  const auto& sk = setup->skeleton;
  // Exact comparison is possible here because 10 times 2 involves no rotation and no rounding.
  EXPECT_EQ(sk.bones[1].world_offset, (Vec3{0, 20, 0}));
  EXPECT_EQ(sk.bones[1].offset, (Vec3{0, 20, 0}));
  EXPECT_EQ(sk.rest_offsets[1], (Vec3{0, 20, 0}));
  // With no node between them, the link from Hips to Spine adds no rotation of its own.
  EXPECT_EQ(sk.link_rotations[1], kMat3Identity);
  EXPECT_EQ(sk.link_rotations[0], kMat3Identity);
  // The Hips have no parent role, so their rest offset is zero although they stand 190 cm up.
  EXPECT_EQ(sk.rest_offsets[0], (Vec3{0, 0, 0}));
}

TEST(RigSetup, RestRotations) {
  auto models = test::humanoid(test::scheme("knee"));
  for (auto& m : models) {
    // Different axes and angles on the armature, the Hips and the Spine, so a factor left out or
    // put in the wrong order shows up in the products below.
    if (m.name == "Armature") m.lcl_rotation = {0, 0, 10};
    if (m.name == "Hips") m.pre_rotation = {5, 0, 0};
    if (m.name == "Spine") {
      m.lcl_rotation = {20, 0, 0};
      m.pre_rotation = {0, 30, 0};
      m.post_rotation = {0, 0, 15};
    }
  }
  auto setup = rig_setup_build(models, kYUp, assignment_of(models));
  ASSERT_TRUE(setup) << setup.error();
  const auto& sk = setup->skeleton;
  const Mat3 arm = euler_to_mat3({0, 0, 10}, "ZYX");
  const Mat3 hips = mat3_mul(arm, euler_to_mat3({5, 0, 0}, "ZYX"));
  const Mat3 pre = euler_to_mat3({0, 30, 0}, "ZYX"), post = euler_to_mat3({0, 0, 15}, "ZYX");
  // The local rotation is pre times animated rotation times the transposed post, and the parent's
  // global rotation goes in front.
  const Mat3 spine = mat3_mul(hips, mat3_mul(pre, mat3_mul(euler_to_mat3({20, 0, 0}, "ZYX"), mat3_transpose(post))));
  EXPECT_LT(max_diff(sk.global_rotations[0], hips), 1e-12);
  EXPECT_LT(max_diff(sk.global_rotations[1], spine), 1e-12);
  // The rotation above the Hips comes from the armature, although that node has no role.
  EXPECT_LT(max_diff(sk.parent_rotations[0], arm), 1e-12);
  // The rest rotation is the Spine relative to its parent role, with the pre-rotation still in it.
  EXPECT_LT(max_diff(sk.rest_rotations[1], mat3_mul(mat3_transpose(hips), spine)), 1e-12);
  EXPECT_LT(max_diff(sk.bones[1].pre, pre), 1e-12);
  EXPECT_LT(max_diff(sk.bones[1].rest_frame.post, post), 1e-12);
  EXPECT_LT(max_diff(sk.bones[1].reference_rotation, hips), 1e-12);
  // The rest frame takes the pre-rotation out as well: what remains is the 20 degree turn times
  // the transposed post.
  EXPECT_LT(max_diff(sk.bones[1].rest_frame.rest_rotation, mat3_mul(mat3_transpose(mat3_mul(hips, pre)), spine)),
            1e-12);
  // The Hips' reference is its own rotation.
  EXPECT_LT(max_diff(sk.bones[0].reference_rotation, hips), 1e-12);
  EXPECT_LT(max_diff(setup->bone_rotations[1], spine), 1e-12);
}

TEST(RigSetup, Refusals) {
  const auto base = test::humanoid(test::scheme("knee"));
  const auto a = assignment_of(base);
  // Ids are looked up in the unchanged base and stay valid in the copies, which keep the same ids.
  const auto id = [&](std::string_view n) { return test::id_of(base, n); };
  struct Case {
    std::string what;
    std::function<void(std::vector<fbx::FbxModel>&, std::vector<RoleBone>&)> change;
    std::string error;
  };
  // The roles were detected on the unchanged humanoid, so a broken hierarchy reaches the setup
  // itself and not role detection. Errors of the node table are passed on with their own text.
  const std::vector<Case> cases = {
      {"node table", [](auto& m, auto&) { m[1].rotation_order = 7; }, std::string(kTextBadRotationOrder)},
      {"no hips", [](auto&, auto& r) { r.erase(r.begin()); }, std::string(kTextRepeatedJoint)},
      {"shoulder under the neck",
       [&](auto& m, auto&) {
         for (auto& x : m) {
           // The shoulder now has the Neck as its nearest role above, where the role table expects
           // a spine role.
           if (x.name == "LeftShoulder") x.parent = id("Neck");
         }
       },
       std::string(kTextRoleHierarchy)},
      {"top-level leg",
       [&](auto& m, auto&) {
         for (auto& x : m) {
           // Without a parent the leg has no role above it at all.
           if (x.name == "LeftLeg") x.parent.reset();
         }
       },
       std::string(kTextNoParentRole)},
      {"leg above hips",
       [&](auto& m, auto&) {
         for (auto& x : m) {
           if (x.name == "Hips") x.parent = id("LeftLeg");
           // The leg must move to the armature as well; otherwise Hips and LeftLeg would be each
           // other's ancestors and the loop would be refused first.
           if (x.name == "LeftLeg") x.parent = m[0].id;
         }
       },
       std::string(kTextNoParentRole)},
      {"missing head", [](auto&, auto& r) { std::erase_if(r, [](const RoleBone& b) { return b.role == "Head"; }); },
       "Head" + std::string(kTextRequiredRole)},
      {"spine3 without spine2",
       [&](auto&, auto& r) {
         // UpperChest is a bone without a role in this naming, so the absent Spine2 is what gets
         // refused, not a bone used twice.
         r.push_back({"Spine3", id("UpperChest")});
       },
       std::string(kTextSpine3WithoutSpine2)},
      {"hips on the floor",
       [&](auto& m, auto&) {
         for (auto& x : m) {
           // The armature stands at the origin, so this puts the Hips at height 0.
           if (x.name == "Hips") x.lcl_translation = {0, 0, 0};
         }
       },
       std::string(kTextNoHipHeight)},
      {"toe end with a child",
       [&](auto& m, auto& r) {
         m.push_back(model(5000, "LeftToe_end", id("LeftToe"), {0, 0, 3}));
         // A toe end must be a leaf; this child makes the node above it unusable as one.
         m.push_back(model(5001, "LeftToe_end_end", 5000, {0, 0, 1}));
         r.push_back({"ToeEnd.L", 5000});
       },
       std::string(kTextBadToeEnd)},
      {"toe end below an extra node",
       [&](auto& m, auto& r) {
         // A toe end must hang directly from its toe. Other links may pass through nodes without a
         // role, as the test with "Between" under the Hips shows.
         m.push_back(model(5000, "Between", id("LeftToe"), {0, 0, 3}));
         m.push_back(model(5001, "LeftToe_end", 5000, {0, 0, 1}));
         r.push_back({"ToeEnd.L", 5001});
       },
       std::string(kTextBadToeEnd)},
  };
  for (const auto& c : cases) {
    auto models = base;
    auto r = a;
    c.change(models, r);
    auto got = rig_setup_build(models, kYUp, r);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
}

TEST(RigSetup, HipsBelowTheOriginAndToeEnds) {
  auto models = test::humanoid(test::scheme("mixamo"), true, true);
  // A half turn about X leaves the left side on +x, so the facing check still passes.
  models[0].lcl_rotation = {180, 0, 0};  // upside down: the hips at y = -95
  // The override does two things: it makes the helper ask for toe ends, and it keeps the left one
  // empty so that ToeEnd.R is the last role.
  auto setup = rig_setup_build(models, kYUp, assignment_of(models, {{"ToeEnd.L", std::nullopt}}));
  ASSERT_TRUE(setup) << setup.error();
  // The hip height is a distance and stays positive below the origin.
  EXPECT_DOUBLE_EQ(setup->hip_height, 95);
  // ToeEnd.R is detected, a leaf right below Toe.R: its offset is its own translation, its world
  // offset the turned one.
  ASSERT_EQ(setup->roles.back(), "ToeEnd.R");
  const auto& b = setup->skeleton.bones.back();
  EXPECT_EQ(b.offset, (Vec3{0, 5, 0}));
  EXPECT_LT(max_diff(b.world_offset, Vec3{0, -5, 0}), 1e-12);
  EXPECT_EQ(setup->skeleton.joints.back(), 41u);
  EXPECT_EQ(setup->role_parents.at("ToeEnd.R"), "Toe.R");
}

// 30k unnamed nodes between the Hips and the Spine, listed leaf first: the table and the setup
// are built without recursion, on a thread with a small stack (a resolver that recursed per
// ancestor would need megabytes).
TEST(RigSetup, LongChainOnASmallStack) {
  constexpr std::int64_t kCount = 30000;
  auto body = test::humanoid(test::scheme("knee"));
  const auto hips = test::id_of(body, "Hips");
  std::vector<fbx::FbxModel> models;
  for (std::int64_t i = kCount; i >= 1; --i) {
    // Link 1 hangs from the Hips and each later link from the one before it. The 30000 steps of 10
    // / 30000 add up to 10.
    models.push_back(
        model(1000000 + i, "link" + std::to_string(i), i == 1 ? hips : 1000000 + i - 1, {0, 10.0 / kCount, 0}));
  }
  for (auto& m : body) {
    if (m.name == "Spine") {
      m.parent = 1000000 + kCount;
      // The links already climb 10 units, so the Spine gives up as many and stays where it was, at
      // 95 + 10 = 105.
      m.lcl_translation[1] -= 10;
    }
  }
  // The body comes after the links, so even the Hips are listed later than the chain that hangs
  // from them.
  models.insert(models.end(), body.begin(), body.end());
  const auto a = assignment_of(models);
  // Starts as an error, so the check after the join fails if the thread body did not run.
  base::Result<RigSetup, std::string> setup = base::unexpected(std::string("not run"));
  // 256 KiB for 30000 levels is under 9 bytes a level. The lambda works on locals by reference, so
  // the join has to come before they are used again.
  auto t = base::NamedThread::spawn(
      "rig-chain", [&] { setup = rig_setup_build(models, kYUp, a); }, 256 * 1024);
  ASSERT_TRUE(t) << t.error();
  t->join();
  ASSERT_TRUE(setup) << setup.error();
  // The tolerance leaves room for the rounding of 30000 small additions.
  EXPECT_NEAR(setup->skeleton.bones[1].world_offset[1], 10, 1e-6);
  EXPECT_NEAR(setup->bone_positions[1][1], 105, 1e-6);
  // The same chain closed into a loop is refused.
  models[kCount - 1].parent = 1000000 + kCount;
  // With the leaf listed first, index kCount - 1 is link 1. Tying it to the last link closes the
  // chain and cuts it off from the Hips.
  auto loop = rig_setup_build(models, kYUp, a);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), kTextPathTooDeep);
}

TEST(RigNames, RoleInListAndKeys) {
  const std::vector<RoleBone> a = {{"hand.L", 1}, {"Hand.L ", 2}};
  // Role names are compared exactly: a different case or a trailing space makes another name.
  EXPECT_FALSE(role_in_list(a, "Hand.L"));
  EXPECT_TRUE(role_in_list(a, "hand.L"));
  EXPECT_FALSE(role_in_list({}, "Hips"));
  EXPECT_EQ(ascii_name_key("Left_Hand.001"), "lefthand001");
  // Non-ASCII letters are dropped here, whereas bone_name_normalise keeps and lower-cases them.
  EXPECT_EQ(ascii_name_key("Ärm"), "rm");
  EXPECT_EQ(ascii_name_key(""), "");
  EXPECT_EQ(ascii_name_key("\xff\xfe:"), "");
  using V = std::vector<std::string_view>;
  EXPECT_EQ(name_segments_from_right("a.b:c"), (V{"c", "b", "a"}));
  // A separator at the end adds no empty piece, but two in a row leave one between them.
  EXPECT_EQ(name_segments_from_right("a.b."), (V{"b", "a"}));
  EXPECT_EQ(name_segments_from_right("Hips"), (V{"Hips"}));
  EXPECT_EQ(name_segments_from_right("a..b"), (V{"b", "", "a"}));
  // An empty name has no pieces, so front() may only be taken from a name with content.
  EXPECT_EQ(name_segments_from_right(""), V{});
  // A channel and a morph name meet through the last piece's key.
  EXPECT_EQ(ascii_name_key(name_segments_from_right("blendShape1.jawOpen").front()), ascii_name_key("jawOpen"));
  EXPECT_EQ(ascii_name_key(name_segments_from_right("Face:JawOpen").front()), "jawopen");
}

TEST(RigNames, WarnMeshAndNamePosition) {
  std::uint32_t excluded = 0;
  std::vector<std::string> warnings;
  // The counter and the warning list grow together, one entry for each mesh left out.
  surface_warn_mesh("Body", excluded, warnings, "invalid skin binding");
  surface_warn_mesh("Face", excluded, warnings, "missing mesh bind pose");
  EXPECT_EQ(excluded, 2u);
  EXPECT_EQ(warnings, (std::vector<std::string>{"Body left out (invalid skin binding)",
                                                "Face left out (missing mesh bind pose)"}));
  const std::vector<std::string> names = {"Hips", "Hand.L", "Hand.L"};
  // A repeated name gives its first position.
  EXPECT_EQ(bone_name_position(names, "Hand.L"), 1u);
  EXPECT_EQ(bone_name_position(names, "Foot.L"), std::nullopt);
  const std::vector<RoleBone> table = {{"Hand.L", 5}, {"Hips", 1}, {"Hand.L", 9}};
  const std::vector<std::string> want = {"Hips", "Hand.L"};
  // The ids come in the order of the wanted names, not of the table, and a name listed twice gives
  // its first bone: 5, not 9.
  EXPECT_EQ(rig_joint_ids_by_name(want, table), (std::vector<std::int64_t>{1, 5}));
}

}  // namespace
}  // namespace plimo::rig
