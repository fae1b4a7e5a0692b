/*
 * Turns raw glove channels into finger joint poses for each character that listens to a performer,
 * and extends a body preview with posed finger bones. Scene settings build a table of routes; each
 * incoming glove frame is then solved against the matching routes, its rotations are stored in the
 * route, and the joints go out as an event. The preview path reads those stored rotations later,
 * so it shows the last solved hand even between frames. One mutex guards the routes and another
 * the model cache. Building a retargeted model text for a character is a separate path that
 * touches neither.
 */
#include "plimo/rigwise/glove_route.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "plimo/platform/files.hpp"
#include "plimo/rig/fingers.hpp"
#include "plimo/rigwise/character.hpp"

namespace plimo::rigwise {

namespace events = core::events;

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr std::array<std::string_view, 5> kFingers = {"Thumb", "Index", "Middle", "Ring", "Little"};

// Joins the name to the folder as it stands, so both callers run glove_model_name_plain() on it
// first. The error code is written only when the read fails.
std::optional<std::string> read_model_file(const std::filesystem::path& folder, std::string_view name,
                                           std::error_code& ec) {
  auto text = platform::read_regular_file(folder / std::string(name), kGloveModelMaxBytes);
  if (!text) {
    ec = text.error();
    return std::nullopt;
  }
  return std::move(*text);
}

// Clears first, so a null model leaves the route with no basis and no rig: push() then skips it
// and append_finger_bones() returns its input. The stored rotations are not touched and outlive a
// change of character.
void fill_from_character(GloveRoute& r, const CharacterModel* model) {
  r.records.clear();
  r.bones.clear();
  r.basis.reset();
  r.rig.reset();
  if (model == nullptr) return;
  CharacterFingerData data = character_finger_data(*model);
  r.records = std::move(data.records);
  r.bones = std::move(data.bones);
  r.basis = std::move(data.basis);
  r.rig = model->setup;
}

// Writes the route's finger joints for one hand; false when a finger record names no finger or
// no segment (then nothing is sent for the route).
bool finger_joints(const GloveRoute& route, std::string_view suffix,
                   const std::array<std::pair<const std::string*, GloveQuat>, 15>& results, std::size_t count,
                   events::FingerJoints& out, bool& wrote) {
  for (const FingerRecord& record : route.records) {
    const std::string& name = record.role;
    if (name.size() < 2 || !name.ends_with(suffix)) continue;
    const GloveQuat* r = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      // The scan does not stop at a match, so if a role was reported twice the later rotation
      // wins.
      if (*results[i].first == name) r = &results[i].second;
    }
    if (r == nullptr) continue;
    std::size_t finger = kFingers.size();
    for (std::size_t f = 0; f < kFingers.size(); ++f) {
      if (name.starts_with(kFingers[f])) {
        finger = f;
        break;
      }
    }
    std::size_t segment = 3;
    if (name.find("Proximal") != std::string::npos) {
      segment = 0;
    } else if (name.find("Intermediate") != std::string::npos) {
      segment = 1;
    } else if (name.find("Distal") != std::string::npos) {
      segment = 2;
    }
    if (finger == kFingers.size() || segment == 3) return false;
    // Both the rotation and the offset are multiplied by the transpose of f, so the joint leaves
    // here expressed in the frame that f describes.
    const rig::Mat3 ft = rig::mat3_transpose(record.f);
    const rig::Mat3 m = rig::mat3_mul(rig::mat3_mul(ft, record.p), glove_quat_matrix(*r));
    const rig::Quat k = rig::quat_from_mat3(m);
    const rig::Vec3 p = rig::mat3_apply(ft, record.t);
    // Three slots per finger, in kFingers order: Middle (2) with Intermediate (1) lands in 2 * 3 +
    // 1 = 7, and Little with Distal in 14, the highest index.
    vmc::BonePose& bone = out[finger * 3 + segment];
    // Mirrors the joint across the plane x = 0: the offset changes sign in x, the quaternion in y
    // and z. An offset of (2, 3, 4) goes out as (-2, 3, 4). body23_pose_to_bones() uses the same
    // signs, so body and fingers agree.
    bone.rx = static_cast<float>(k[0]);
    bone.ry = static_cast<float>(-k[1]);
    bone.rz = static_cast<float>(-k[2]);
    bone.rw = static_cast<float>(k[3]);
    bone.px = static_cast<float>(-p[0]);
    bone.py = static_cast<float>(p[1]);
    bone.pz = static_cast<float>(p[2]);
    wrote = true;
  }
  return true;
}

// Seven floats, position then quaternion with w last. It stands in for a bone that cannot be
// posed, so the bones after it keep their index.
void append_identity(std::vector<float>& out) {
  for (float v : {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}) out.push_back(v);
}

}  // namespace

// Accepts a single path component: "hand.json" passes, "a/b" fails on the slash and ".." by name.
// A zero byte is refused because C file calls would end the name there.
bool glove_model_name_plain(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

GloveRouting::GloveRouting(std::filesystem::path models_dir) : models_dir_(std::move(models_dir)) {}

// An empty name means the bundled model. A load that fails is not cached, so the next call tries
// the file again, while a success is served from the cache without rereading the file. The lock is
// held through the read, so two callers do not load one model twice.
std::shared_ptr<const GloveModel> GloveRouting::model(std::string_view name) {
  std::lock_guard lock(cache_mu_);
  if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  std::shared_ptr<const GloveModel> loaded;
  if (name.empty()) {
    auto m = glove_model_load(glove_builtin_model_text());
    // Throwing here means model("") never returns null, which apply() relies on for its fallback.
    if (!m) throw std::logic_error("bundled retarget model");
    loaded = std::make_shared<const GloveModel>(std::move(*m));
  } else {
    if (!glove_model_name_plain(name)) return nullptr;
    std::error_code ec;
    auto text = read_model_file(models_dir_, name, ec);
    if (!text) return nullptr;
    auto m = glove_model_load(*text);
    if (!m) return nullptr;
    loaded = std::make_shared<const GloveModel>(std::move(*m));
  }
  cache_.insert_or_assign(std::string(name), loaded);
  return loaded;
}

void GloveRouting::apply(const std::vector<GloveRouteSettings>& actors,
                         const std::function<std::shared_ptr<const CharacterModel>(std::uint32_t)>& character) {
  // Models and characters are looked up before the table is locked: a model file read never
  // holds up a glove frame.
  std::vector<std::shared_ptr<const GloveModel>> models;
  std::vector<std::shared_ptr<const CharacterModel>> characters;
  for (const GloveRouteSettings& a : actors) {
    auto m = model(a.model);
    // A named model that cannot be loaded is replaced by the bundled one, so the route still
    // solves.
    models.push_back(m ? m : model(""));
    characters.push_back(character ? character(a.actor) : nullptr);
  }
  std::lock_guard lock(mu_);
  // The table is rebuilt from the settings, so an actor missing from the list loses its route. One
  // that stays is moved over with its bones and rotations; the character looked up above is used
  // only for a new route.
  std::map<std::uint32_t, GloveRoute> next;
  for (std::size_t i = 0; i < actors.size(); ++i) {
    const GloveRouteSettings& a = actors[i];
    if (next.count(a.actor) != 0) continue;  // a repeated id keeps its first settings
    GloveRoute r;
    if (auto old = routes_.find(a.actor); old != routes_.end()) {
      r = std::move(old->second);
    } else {
      r.actor = a.actor;
      fill_from_character(r, characters[i].get());
    }
    r.left = a.left;
    r.right = a.right;
    r.finger_gain = a.finger_gain;
    r.thumb_gain = a.thumb_gain;
    r.model = models[i];
    next.emplace(a.actor, std::move(r));
  }
  routes_ = std::move(next);
}

// An actor with no route is ignored here; its route is filled through the character callback when
// apply() creates it.
void GloveRouting::set_character(std::uint32_t actor, const CharacterModel* model) {
  std::lock_guard lock(mu_);
  auto it = routes_.find(actor);
  if (it == routes_.end()) return;
  fill_from_character(it->second, model);
}

void GloveRouting::push(std::uint32_t performer, std::uint8_t hand, const core::GloveValues& channels,
                        base::MonoTime received, core::events::EventSender& frames) {
  if (hand != 1 && hand != 2) return;
  const bool right = hand == 2;
  const std::string_view suffix = right ? ".R" : ".L";
  GloveDriverValues d{};
  // Shifts the channels by four and wraps at 21: d[0] takes channels[4], d[16] takes channels[20]
  // and d[17] takes channels[0].
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<double>(channels[(i + 4) % 21]);
  std::lock_guard lock(mu_);
  for (auto& entry : routes_) {
    // Named references, not a structured binding: older clang cannot capture one in a lambda.
    const std::uint32_t id = entry.first;
    GloveRoute& route = entry.second;
    const std::optional<std::uint32_t>& wanted = right ? route.right : route.left;
    if (!wanted || *wanted != performer || !route.model || !route.basis) continue;
    GloveCalibration calibration;
    calibration.finger_gain = route.finger_gain;
    calibration.thumb_gain = route.thumb_gain;
    std::array<std::pair<const std::string*, GloveQuat>, 15> results{};
    std::size_t count = 0;
    glove_model_apply_each(d, calibration, *route.model, right ? GloveHand::Right : GloveHand::Left, *route.basis,
                           [&](const std::string& role, const GloveQuat& q) {
                             // Keeps the address of the role string, not a copy, so the string
                             // must live until finger_joints() has read it.
                             if (count < results.size()) results[count++] = {&role, q};
                             if (auto it = route.rotations.find(role); it != route.rotations.end()) {
                               it->second = q;
                             } else {
                               route.rotations.emplace(role, q);
                             }
                           });
    // Base plus id must fit in 32 bits. The rotations are already stored by now, so the preview
    // still moves for an id skipped here.
    if (id > std::numeric_limits<std::uint32_t>::max() - events::kRigwisePerformerBase) continue;
    auto joints = std::make_unique<events::FingerJoints>();
    // Joints that no record writes stay NaN, which tells them apart from a joint at zero.
    for (vmc::BonePose& b : *joints) b.rx = b.ry = b.rz = b.rw = b.px = b.py = b.pz = kNaNf;
    bool wrote = false;
    if (!finger_joints(route, suffix, results, count, *joints, wrote) || !wrote) continue;
    events::ev::Fingers ev;
    ev.frame = std::move(joints);
    ev.received = received;
    ev.performer = events::kRigwisePerformerBase + id;
    ev.hand = hand;
    (void)frames.try_send(events::SourceEvent(std::move(ev)));
  }
}

std::vector<float> GloveRouting::append_finger_bones(std::uint32_t actor, std::vector<float> out) {
  // Counted before anything is appended, so a parent index is checked against the body joints
  // alone.
  const std::size_t joints = out.size() / 7;
  const std::vector<float> preview = out;
  std::lock_guard lock(mu_);
  auto it = routes_.find(actor);
  if (it == routes_.end() || !it->second.rig) return out;
  const GloveRoute& route = it->second;
  const rig::RigSetup& rig = *route.rig;
  std::map<std::string, std::pair<rig::Mat3, rig::Vec3>, std::less<>> memo;
  for (const std::string& name : route.bones) {
    const auto record =
        std::find_if(route.records.begin(), route.records.end(), [&](const FingerRecord& r) { return r.role == name; });
    if (record == route.records.end()) {
      append_identity(out);
      continue;
    }
    const std::string parent = rig::finger_bone_name_variant(name);
    rig::Mat3 b{};
    rig::Vec3 p{};
    // A parent that is itself a finger bone is found here only if it came earlier in route.bones;
    // otherwise the name is looked up among the body roles.
    if (auto m = memo.find(parent); m != memo.end()) {
      b = m->second.first;
      p = m->second.second;
    } else {
      const auto at = std::find(rig.roles.begin(), rig.roles.end(), parent);
      const auto i = static_cast<std::size_t>(at - rig.roles.begin());
      if (at == rig.roles.end() || i >= joints || i >= rig.bone_rotations.size()) {
        append_identity(out);
        continue;
      }
      const float* v = &preview[i * 7];
      const GloveQuat q = {v[3], v[4], v[5], v[6]};
      // Takes the bone's rest rotation out of its current one. f is multiplied in here because its
      // transpose is multiplied in below for both kinds of parent; for a body parent the two
      // cancel when f is a pure rotation.
      b = rig::mat3_mul(rig::mat3_mul(glove_quat_matrix(q), rig::mat3_transpose(rig.bone_rotations[i])), record->f);
      p = {v[0], v[1], v[2]};
    }
    const rig::Mat3 c = rig::mat3_mul(b, rig::mat3_transpose(record->f));
    const rig::Vec3 ct = rig::mat3_apply(c, record->t);
    const rig::Vec3 position = {p[0] + ct[0], p[1] + ct[1], p[2] + ct[2]};
    // Without a stored glove rotation the bone keeps its rest rotation p under the parent.
    rig::Mat3 g = rig::mat3_mul(c, record->p);
    if (auto r = route.rotations.find(name); r != route.rotations.end())
      g = rig::mat3_mul(g, glove_quat_matrix(r->second));
    const rig::Quat k = rig::quat_from_mat3(g);
    for (double x : {position[0], position[1], position[2], k[0], k[1], k[2], k[3]}) {
      out.push_back(static_cast<float>(x));
    }
    memo.insert_or_assign(name, std::make_pair(g, position));
  }
  return out;
}

std::optional<GloveRoute> GloveRouting::route_for_tests(std::uint32_t actor) {
  std::lock_guard lock(mu_);
  auto it = routes_.find(actor);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

// Checks the character's fingers before reading any source. Errors about the source file carry its
// name, while a retarget error is passed on unchanged. A character named "Mina" yields
// "Mina-Rigwise.json".
base::Result<FingerModelText, std::string> glove_finger_model_for(const CharacterModel& character,
                                                                  const std::filesystem::path& models_dir,
                                                                  std::string_view source_name) {
  const CharacterFingerData data = character_finger_data(character);
  if (!data.basis) return base::unexpected(std::string(glove_route_text::kNoFingers));
  std::string source;
  if (source_name.empty()) {
    source = std::string(glove_builtin_model_text());
  } else {
    if (!glove_model_name_plain(source_name)) {
      return base::unexpected(std::string(source_name) + ": " + std::string(glove_route_text::kNotPlainName));
    }
    std::error_code ec;
    auto text = read_model_file(models_dir, source_name, ec);
    if (!text) return base::unexpected(std::string(source_name) + ": " + ec.message());
    source = std::move(*text);
  }
  auto text = glove_model_retarget(source, *data.basis, data.records);
  if (!text) return base::unexpected(text.error());
  return FingerModelText{character.name + "-Rigwise.json", std::move(*text)};
}

}  // namespace plimo::rigwise
