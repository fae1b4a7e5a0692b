// The control tree against outside checks: a JSON Schema written from the record tables
// (python3-jsonschema) must agree with our reading and validation on a mutated corpus, and random
// valid trees written by us keep their key order through python3's json and read back equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/rigwise/controls_json.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::rigwise {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;
using Path = std::vector<std::string>;

// The python script and the JSON Schema file are both found under this folder, so the tests read
// them from the source tree and not from the build folder.
const std::string kTests = std::string(PLIMO_SOURCE_DIR) + "/plimo-rigwise/tests/";

// Walks from the root one path step at a time: an object takes the step as a key, an array as a
// decimal index. An empty path gives the root itself. A missing key, an index past the end or a
// step below a plain value throws, so a mistyped path stops the test instead of skipping a case.
// The pointer leads into the caller's tree, so writing through it changes that tree.
Value* at(Value& root, const Path& path) {
  Value* v = &root;
  for (const std::string& key : path) {
    if (json::Object* o = v->if_object()) {
      v = o->find(key);
    } else if (json::Array* a = v->if_array()) {
      const std::size_t i = std::stoul(key);
      v = i < a->size() ? &(*a)[i] : nullptr;
    } else {
      v = nullptr;
    }
    if (v == nullptr) throw std::runtime_error("no " + key);
  }
  return v;
}

// Lists a node before its children, starting with the empty path of the root. One path is shared
// by the whole recursion: each push is undone by a pop after the call, so a sibling starts from
// its parent's path. Array positions become text, the form `at` turns back into an index.
void paths_of(const Value& v, Path& path, std::vector<Path>& out) {
  out.push_back(path);
  if (const json::Object* o = v.if_object()) {
    for (const json::Member& m : *o) {
      path.push_back(m.key);
      paths_of(m.value, path, out);
      path.pop_back();
    }
  } else if (const json::Array* a = v.if_array()) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      path.push_back(std::to_string(i));
      paths_of((*a)[i], path, out);
      path.pop_back();
    }
  }
}

std::vector<Path> all_paths(const Value& v) {
  std::vector<Path> out;
  Path p;
  paths_of(v, p, out);
  return out;
}

// The rich tree has every optional part present.
Value rich_tree() {
  rig::Controls c;
  c.human.arm_reach = rig::ArmReach{true, 0.5, 30};
  // The part is used without being set first, so this rests on a default-built Controls already
  // holding it.
  c.goldilocks->props = true;
  c.goldilocks->relations.push_back({18, false, 10, 20, 3});
  return rig::controls_to_value(c);
}

struct Corpus {
  // Kept as texts and not as Values, since the outputs of with_repeated_key go in just as they
  // were spliced.
  std::vector<std::string> texts;
  void add(const Value& v) { texts.push_back(json::to_compact(v)); }
};

// A text with the object at path holding `key` twice, the second time with `raw`.
std::string with_repeated_key(const Value& tree, const Path& path, const std::string& key, const std::string& raw) {
  // Works on a copy, so the caller's tree stays whole. The object at path must have a member
  // already: the repeat is joined on with a comma, as in {"a":1} becoming {"a":1,"a":"x"}.
  Value copy = tree;
  Value* obj = at(copy, path);
  std::string inner = json::to_compact(*obj);
  // Takes off the closing brace, which goes back on after the added member.
  inner.pop_back();
  std::string quoted;
  json::append_quoted(quoted, key);
  inner += "," + quoted + ":" + raw + "}";
  // The root has no surrounding text to be put back into, so its own text is the result.
  if (path.empty()) return inner;
  *obj = Value("@@placeholder@@");
  std::string text = json::to_compact(copy);
  // The mark includes its quotes, so replacing it removes the whole string and leaves a bare
  // object in its place. It must differ from every string in the tree, because the first match is
  // the one replaced.
  const std::string mark = "\"@@placeholder@@\"";
  text.replace(text.find(mark), mark.size(), inner);
  return text;
}

// Entries of the offset map and of the relation list are all alike: two of each are mutated.
bool alike(const Path& path) {
  // Stopping one short of the end keeps the containers themselves: a path ending in "relations" is
  // not alike and still gets mutated, while "relations", "2", "id" is skipped and "relations",
  // "1", "id" is not.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (path[i] == "rotationOffsetsDeg" && path[i + 1] != "Chest" && path[i + 1] != "Hips") return true;
    if (path[i] == "relations" && path[i + 1] != "0" && path[i + 1] != "1") return true;
  }
  return false;
}

// Adds the tree unchanged, then variants that each differ from it in one place. Every variant
// starts from a fresh copy, so changes never pile up and a disagreement points to a single cause.
void mutate(const Value& tree, Corpus& corpus) {
  corpus.add(tree);
  const Value kinds[] = {Value(), Value(true), Value("x"), Value(json::Array()), Value(json::Object()), Value(0.5)};
  // Runs on across all nodes instead of starting again at each, so neighbouring nodes meet
  // different kinds.
  std::size_t turn = 0;
  for (const Path& path : all_paths(tree)) {
    if (alike(path)) continue;
    // The cast is only there because `at` takes a mutable root; the node is read and never
    // written.
    const Value& node = *at(const_cast<Value&>(tree), path);
    // The node as another kind, the kinds taken in turn (a number only where a record or a list
    // stood, since a number in a number's place is a matter for the bounds below).
    for (std::size_t n = 0; n < 2; ++n) {
      const Value* k = &kinds[turn++ % std::size(kinds)];
      // A pick of the node's own kind would change nothing of interest, so the next kind is taken.
      // Numbers count as one kind here, whether stored as integer or double.
      if (k->kind() == node.kind() || (k->is_number() && node.is_number())) k = &kinds[turn++ % std::size(kinds)];
      // A number falling on a bool is dropped without another pick, so a bool may get one variant
      // instead of two.
      if (k->kind() == node.kind() || (k->is_number() && (node.is_number() || node.is_bool()))) continue;
      Value v = tree;
      *at(v, path) = *k;
      corpus.add(v);
    }
    if (const json::Object* o = node.if_object()) {
      for (const json::Member& m : *o) {
        Path inner = path;
        inner.push_back(m.key);
        if (alike(inner)) continue;
        // Each key dropped.
        Value v = tree;
        at(v, path)->if_object()->erase(m.key);
        corpus.add(v);
      }
      // A key repeated, with a text and with its own value.
      if (!o->empty()) {
        // The first key's repeat carries a text. The last key's repeat carries the same value
        // again, so there the repetition is the only thing that sets the text apart from the
        // unchanged tree.
        corpus.texts.push_back(with_repeated_key(tree, path, (*o)[0].key, "\"x\""));
        const json::Member& last = (*o)[o->size() - 1];
        corpus.texts.push_back(with_repeated_key(tree, path, last.key, json::to_compact(last.value)));
      }
      // The array form of the record, and one element less or more.
      json::Array a;
      // Values are taken in member order. A record of three members gives arrays of three, two and
      // four values, the fourth being 0. For an empty record nothing can be popped, so that
      // variant equals the plain array form.
      for (const json::Member& m : *o) a.push_back(m.value);
      for (int extra : {0, -1, 1}) {
        json::Array b = a;
        if (extra < 0 && !b.empty()) b.pop_back();
        if (extra > 0) b.push_back(Value(0));
        Value v = tree;
        *at(v, path) = Value(std::move(b));
        corpus.add(v);
      }
    } else if (const json::Array* a = node.if_array()) {
      // A list of three numbers is tried with two and with four. An empty list has nothing to pop
      // and goes in unchanged.
      for (int extra : {-1, 1}) {
        json::Array b = *a;
        if (extra < 0 && !b.empty()) b.pop_back();
        if (extra > 0) b.push_back(Value(0));
        Value v = tree;
        *at(v, path) = Value(std::move(b));
        corpus.add(v);
      }
    }
  }
}

// Numbers at and just beyond the bounds of single fields, picked so that no rule tying two fields
// together (scale ratio, near < far, low < high, gaps) decides: those have their own tables.
struct Boundary {
  // Must name a node that exists in the rich tree, since `at` throws otherwise. A number after
  // "relations" is a position in the list, not an id.
  Path path;
  // Each value is put in alone, the rest of the tree staying as it was. No expected answer is
  // stored: the table only asks that the schema and our reading agree.
  std::vector<double> values;
};

std::vector<Boundary> boundaries() {
  std::vector<Boundary> out = {
      {{"characterScale"}, {0.0999, 10.001, 0.5, 2}},
      {{"footOutwardCm"}, {-30, 30, -30.0001, 30.0001}},
      {{"effectors", "head", "offset", "2"}, {0.01, -0.0}},
      {{"cm", "stableHipThreshold"}, {0, 1e300, -1e-300}},
      {{"cm", "hipLevelCm"}, {-1e8, 1e8, 1.0000001e8, -1.0000001e8}},
      {{"cm", "rotationOffsetsDeg", "Hips", "0"}, {-360, 360, 360.001, -360.001}},
      {{"cm", "rotationOffsetsDeg", "UpperLeg.R", "2"}, {-360, 360, 360.001, -360.001}},
      {{"human", "confidenceLow"}, {0, 0.149, -1e-9, 1.0001}},
      {{"human", "confidenceHigh"}, {1, 0.0201, 1.0001, -0.1}},
      {{"human", "limbs", "leftArm", "preferred", "0"}, {-1, 1, 1.0001, -1.0001}},
      {{"human", "limbs", "rightLeg", "preferred", "2"}, {-1, 1.0001}},
      {{"human", "armReach", "weight"}, {0, 1, -0.1, 1.1}},
      {{"human", "armReach", "maxShoulderDeg"}, {0, 60, -0.1, 60.5}},
      {{"kneeFloor", "low"}, {0, 0.79, -0.01}},
      {{"kneeFloor", "high"}, {4, 0.36, 4.01}},
      {{"kneeFloor", "offsetCm"}, {-100, 100, -100.5, 100.5}},
      {{"goldilocks", "acquireSeconds"}, {0.001, 2, 0.0009, 2.001}},
      {{"goldilocks", "releaseSeconds"}, {0.001, 2, 0.0009, 2.001}},
      {{"goldilocks", "maxGapSeconds"}, {0.1, 1, 1.001, 0.0099}},
      {{"goldilocks", "maxSampleGapSeconds"}, {0.01, 0.25, 0.0099, 1.001}},
      {{"goldilocks", "maxRatePerSecond"}, {0, 1000, -0.001, 1000.1}},
      {{"goldilocks", "reversalDeadband"}, {0, 0.1, -1e-9, 0.1000001}},
      {{"goldilocks", "propNearCm"}, {0, 59, -0.1, 200.1}},
      {{"goldilocks", "propFarCm"}, {300, 25.1, 300.1, -1}},
      {{"goldilocks", "relations", "0", "id"}, {19, 12, 0, 20, 4294967295.0}},
      {{"goldilocks", "relations", "10", "nearCm"}, {0, 39.9, -0.1, 200.1}},
      {{"goldilocks", "relations", "0", "farCm"}, {300, 15.1, 300.1}},
      {{"goldilocks", "relations", "3", "hysteresisCm"}, {0, 50, 50.1, -0.1}},
  };
  for (const char* e : {"leftHand", "rightHand", "leftFoot", "rightFoot", "head"}) {
    for (const char* w : {"positionWeight", "rotationWeight", "pull"}) {
      out.push_back({{"effectors", e, w}, {0, 1, -0.0, -1e-9, 1.0000001}});
    }
    // The head is left out here because its offset has its own entry in the table above, with
    // other values than the -1 to 1 range tried on hands and feet.
    if (std::string(e) != "head") {
      for (const char* i : {"0", "1", "2"})
        out.push_back({{"effectors", e, "offset", i}, {-1, 1, -1.000001, 1.000001}});
    }
  }
  for (const char* j : {"hips", "spineEnd", "leftElbow", "rightElbow", "leftKnee", "rightKnee"}) {
    for (const char* w : {"positionWeight", "rotationWeight", "pull"}) {
      out.push_back({{"cm", "joints", j, w}, {0, 1, -1e-9, 1.0000001}});
    }
  }
  for (const Path& p :
       {Path{"cm", "toeBaseWeights", "left"}, Path{"cm", "toeBaseWeights", "right"}, Path{"cm", "spineOrigWeights"}}) {
    for (const char* w : {"positionWeight", "rotationWeight", "pull"}) {
      Path q = p;
      q.push_back(w);
      out.push_back({q, {0, 1, -1e-9, 1.0000001}});
    }
  }
  for (const char* l : {"leftArm", "rightArm", "leftLeg", "rightLeg"}) {
    out.push_back({{"human", "limbs", l, "weight"}, {0, 1, -1e-9, 1.0000001}});
  }
  for (const char* k : {"weight"}) out.push_back({{"kneeFloor", k}, {0, 1, -1e-9, 1.0000001}});
  return out;
}

Value number(double d) {
  // Whole ids go in as integers, as a user would write them.
  if (d >= 0 && d == std::floor(d) && d < 1e10) return Value(static_cast<std::uint64_t>(d));
  return Value(d);
}

// The first of args picks the script's mode, "schema" or "order"; the file paths follow.
testsupport::RunResult python(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<std::string> argv = {"/usr/bin/python3", kTests + "controls_check.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::run_program(argv, dir, {}, std::chrono::seconds(120));
}

TEST(ControlsOracle, TheSchemaAndOurReadingAgreeOnAMutatedCorpus) {
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "Debian's python3 is needed (scripts/setup)";
  Corpus corpus;
  corpus.add(rig::controls_to_value(rig::controls_default()));
  const Value rich = rich_tree();
  mutate(rich, corpus);
  for (const Boundary& b : boundaries()) {
    for (double d : b.values) {
      Value v = rich;
      *at(v, b.path) = number(d);
      corpus.add(v);
    }
  }
  testsupport::TempDir dir;
  {
    // The inner block closes the file, and so flushes it, before python opens it. Each text takes
    // one line, which lets answers be matched to texts by line number.
    std::ofstream f(dir.path / "corpus.jsonl");
    for (const std::string& t : corpus.texts) f << t << '\n';
  }
  const auto run = python({"schema", kTests + "controls.schema.json", (dir.path / "corpus.jsonl").string()}, dir.path);
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  // Counted because agreement alone would also hold if both sides refused everything.
  std::size_t valid = 0;
  for (std::size_t i = 0; i < corpus.texts.size(); ++i) {
    std::string line;
    // Answer i belongs to text i, so a missing line has to end the test at once.
    ASSERT_TRUE(std::getline(lines, line)) << "python stopped at " << i;
    auto parsed = json::parse(corpus.texts[i]);
    // Every text must parse, those with a repeated key included; the answer compared with the
    // schema's comes from controls_read_valid.
    ASSERT_TRUE(parsed) << corpus.texts[i];
    auto ours = controls_read_valid(*parsed);
    valid += ours ? 1 : 0;
    // A line of "1" means the schema accepts. A mismatch does not end the loop, so one run lists
    // all disagreements.
    EXPECT_EQ(line == "1", static_cast<bool>(ours))
        << "schema says " << line << ", we say " << (ours ? "valid" : ours.error()) << "\n"
        << corpus.texts[i];
  }
  // Both kinds of answer occur plenty (the corpus is not all broken nor all fine).
  EXPECT_GT(valid, 100u);
  EXPECT_GT(corpus.texts.size() - valid, 300u);
}

// ---- Random valid trees through python3's json ------------------------------------------------------

class TreeMaker {
 public:
  explicit TreeMaker(unsigned seed) : rng_(seed) {}

  // Six equal chances: one for each bound, one for a draw rounded to two decimals (0.4567 becomes
  // 0.46), and three for a plain draw.
  double in(double lo, double hi) {
    // Now and then a bound itself or a short number, as people type them.
    switch (std::uniform_int_distribution<int>(0, 5)(rng_)) {
      case 0:
        return lo;
      case 1:
        return hi;
      case 2:
        return std::round(std::uniform_real_distribution<double>(lo, hi)(rng_) * 100) / 100;
      default:
        return std::uniform_real_distribution<double>(lo, hi)(rng_);
    }
  }
  bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }
  rig::Channel channel() { return {in(0, 1), in(0, 1), in(0, 1)}; }
  // The head always gets a zero offset; the other effectors draw each coordinate from -1 to 1.
  rig::Effector effector(bool head) {
    return {in(0, 1), in(0, 1), in(0, 1), head ? rig::Vec3{} : rig::Vec3{in(-1, 1), in(-1, 1), in(-1, 1)}};
  }
  rig::Limb limb() {
    rig::Vec3 p{in(-1, 1), in(-1, 1), in(-1, 1)};
    // A vector shorter than 1e-6 (1e-12 when squared) gets a third coordinate of 1, so (0, 0, 0)
    // becomes (0, 0, 1) and still has a direction.
    if (p[0] * p[0] + p[1] * p[1] + p[2] * p[2] < 1e-12) p[2] = 1;
    return {in(0, 1), p};
  }

  // Draws a whole tree meant to pass controls_check. Fields tied to each other are drawn from
  // ranges that do not cross, so no draw has to be thrown away.
  rig::Controls tree() {
    rig::Controls c;
    c.enabled = coin();
    c.character_scale = in(0.1, 10);
    c.source_scale = c.character_scale * in(0.25, 3);
    // Multiplying and dividing again can round a ratio drawn at a bound to just outside 0.25 to 3.
    // Equal scales, a ratio of 1, are the way out.
    if (!(c.source_scale / c.character_scale >= 0.25 && c.source_scale / c.character_scale <= 3)) {
      c.source_scale = c.character_scale;
    }
    c.effectors = {effector(false), effector(false), effector(false), effector(false), effector(true)};
    c.cm.match_source = coin();
    c.cm.bind_match_source = coin();
    c.cm.lock_axis = coin();
    c.cm.joints = {channel(), channel(), channel(), channel(), channel(), channel()};
    c.cm.stable_hip_threshold = in(0, 1e6);
    c.cm.toe_base_weights = {channel(), channel()};
    c.cm.hip_level_cm = in(-1e8, 1e8);
    // Default entries are removed first, so a joint whose coin says no is really absent.
    c.cm.rotation_offsets_deg.clear();
    for (std::string_view name : rig::kSolverJointNames) {
      if (coin()) c.cm.rotation_offsets_deg[std::string(name)] = {in(-360, 360), in(-360, 360), in(-360, 360)};
    }
    // Keys with Korean letters and with a quote inside make both JSON writers deal with non-ASCII
    // text and escaping.
    for (const char* extra : {"Tail", "꼬리", "Spine2.L", "a\"b"}) {
      if (coin()) c.cm.rotation_offsets_deg[extra] = {in(-360, 360), 0, 0};
    }
    c.cm.compensate_child_rotation = coin();
    c.cm.spine_orig_weights = channel();
    c.human.enabled = coin();
    // Low ends at 0.5 and high starts at 0.6, so low stays below high whatever is drawn. The knee
    // floor (1.9 and 2), the relations (150 and 151) and the prop distances (100 and 101) are kept
    // apart the same way.
    c.human.confidence_low = in(0, 0.5);
    c.human.confidence_high = in(0.6, 1);
    c.human.limbs = {limb(), limb(), limb(), limb()};
    if (coin()) {
      c.human.arm_reach = rig::ArmReach{coin(), in(0, 1), in(0, 60)};
    } else {
      c.human.arm_reach.reset();
    }
    c.knee_floor = {coin(), in(0, 1), in(0, 1.9), in(2, 4), in(-100, 100)};
    c.mesh_contact = coin();
    if (coin()) {
      rig::Goldilocks g;
      g.enabled = coin();
      g.acquire_seconds = in(0.001, 2);
      g.release_seconds = in(0.001, 2);
      // Both gaps can meet at 0.5, but the sample gap never exceeds the longest gap.
      g.max_sample_gap_seconds = in(0.01, 0.5);
      g.max_gap_seconds = in(0.5, 1);
      g.max_rate_per_second = in(0, 1000);
      g.reversal_deadband = in(0, 0.1);
      // Shuffling a list of distinct ids and cutting it to a random length, 0 to 13, gives
      // relations in any order with no id twice.
      std::vector<std::uint32_t> ids = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 18, 19};
      std::shuffle(ids.begin(), ids.end(), rng_);
      ids.resize(std::uniform_int_distribution<std::size_t>(0, ids.size())(rng_));
      // Without this the default relations would stay in front and could share an id with the
      // drawn ones.
      g.relations.clear();
      for (std::uint32_t id : ids) g.relations.push_back({id, coin(), in(0, 150), in(151, 300), in(0, 50)});
      g.props = coin();
      g.prop_near_cm = in(0, 100);
      g.prop_far_cm = in(101, 300);
      c.goldilocks = g;
    } else {
      c.goldilocks.reset();
    }
    c.foot_outward_cm = in(-30, 30);
    c.auto_size = coin();
    return c;
  }

 private:
  // Every draw advances this one generator, so adding, removing or moving a draw changes all
  // values after it.
  std::mt19937 rng_;
};

TEST(ControlsOracle, RandomValidTreesKeepTheirKeyOrderThroughPythonAndReadBackEqual) {
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "Debian's python3 is needed (scripts/setup)";
  // The fixed seed gives the same 300 trees on each run with the same standard library.
  TreeMaker maker(20261214);
  std::vector<rig::Controls> trees;
  testsupport::TempDir dir;
  {
    std::ofstream f(dir.path / "trees.jsonl");
    for (int i = 0; i < 300; ++i) {
      trees.push_back(maker.tree());
      // Checked before writing, so a bad draw is reported as the maker's and not blamed on the
      // trip through python.
      ASSERT_TRUE(controls_check(trees.back())) << controls_check(trees.back()).error();
      f << rig::controls_to_json(trees.back()) << '\n';
    }
  }
  const auto run = python({"order", (dir.path / "trees.jsonl").string(), (dir.path / "back.jsonl").string()}, dir.path);
  // A failing script ends the test before its output file is read.
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::ifstream back(dir.path / "back.jsonl");
  std::string line;
  std::size_t i = 0;
  for (; std::getline(back, line); ++i) {
    // Guards trees[i] against extra lines; the count after the loop catches missing ones, or a
    // file that could not be opened.
    ASSERT_LT(i, trees.size());
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    auto r = controls_read_valid(*v);
    ASSERT_TRUE(r) << r.error() << "\n" << line;
    // No tolerance is given, so numbers have to come through both writers and both readers
    // unchanged.
    EXPECT_EQ(*r, trees[i]) << line;
  }
  EXPECT_EQ(i, trees.size());
}

}  // namespace
}  // namespace plimo::rigwise
