/*
 * Settings from six JSON files of the previous version are carried over into the current Settings.
 * Reading and applying are separate steps: the read step keeps the usable documents in slots that
 * follow the file table, and the apply step runs each file's function on a base Settings in that
 * same order. Most fields change only when the old value passes its rule, but some switches are
 * assigned even when their key is missing. That is why a document must hold at least one known key
 * before it is accepted.
 */
#include "plimo/core/config/legacy_settings.hpp"

#include <array>
#include <utility>

#include "legacy_rules.hpp"
#include "plimo/base/unicode.hpp"

namespace plimo::core {

namespace fs = std::filesystem;
using legacy::member;

namespace {

constexpr std::string_view kManusWarning =
    "Manus 장갑이 켜져 있었어요. Manus는 아직 지원하지 않아요 (예전 앱에서도 출력된 적이 없어요).";

// An empty result leaves the target alone, so a missing key or a value of the wrong type keeps the
// base setting. Fields assigned directly with value_or don't have this property: they fall back to
// a fixed value.
template <class T, class U>
void set_if(T& target, const std::optional<U>& v) {
  if (v) target = *v;
}

void apply_global(const json::Value& root, Settings& s) {
  set_if(s.output.target_host, legacy::text_rule(member(&root, "vmcTargetIp")));
  set_if(s.output.mirror, legacy::flag_rule(member(&root, "mirrorEnabled")));
}

// The finger flag comes from the entry under backends, not from the device's own section, so it is
// taken over even when that section is not an object.
void apply_chingmu(const json::Value& cm, const json::Value* backends, Settings& s) {
  ChingMuSettings& c = s.chingmu;
  set_if(c.fingers, legacy::flag_rule(member(member(backends, "chingmu"), "fingers")));
  if (!cm.is_object()) {
    c.local_scale.reset();
    return;
  }
  // Only this exact text switches the server; any other value leaves the base choice.
  if (legacy::text_rule(member(&cm, "serverType")) == "cmtracker") c.server = ChingMuServer::CmTracker;
  set_if(c.server_ip, legacy::text_rule(member(&cm, "serverIp")));
  set_if(c.port, legacy::port_rule(member(&cm, "serverPort")));
  set_if(c.skeleton_port, legacy::port_rule(member(&cm, "skeletonPort")));
  set_if(c.fps, legacy::positive_rule(member(&cm, "fps")));
  set_if(c.dll_path, legacy::text_rule(member(&cm, "dllPath")));
  // Assigned directly, so a missing or non-positive scale clears whatever the base held.
  c.local_scale = legacy::positive_rule(member(&cm, "retargetLocalScale"));
  if (s.output.target_host == "127.0.0.1") {
    set_if(s.output.target_host, legacy::text_rule(member(&cm, "vmcTargetIp")));
  }

  const json::Value* gl = member(&cm, "goldilocksConfig");
  GoldilocksSettings& g = c.goldilocks;
  // Either flag is enough. Comparing with true makes a missing flag equal to false, so with
  // neither present the feature is turned off whatever the base said.
  g.enabled =
      legacy::flag_rule(member(&cm, "goldilocksEnabled")) == true || legacy::flag_rule(member(gl, "enabled")) == true;
  // The switch above is settled before this return; only the tuning values need the nested object.
  if (gl == nullptr || !gl->is_object()) return;
  if (legacy::text_rule(member(gl, "mode")) == "manual") g.mode = GoldilocksMode::Manual;
  set_if(g.near_cm, legacy::float_rule(member(gl, "nearCm")));
  set_if(g.far_cm, legacy::float_rule(member(gl, "farCm")));
  set_if(g.smooth_speed, legacy::float_rule(member(gl, "smoothSpeed")));
  set_if(g.hysteresis_cm, legacy::float_rule(member(gl, "hystMarginCm")));
  // Once autoLimbs is present, an arm it doesn't mention counts as on. Without the key both arms
  // keep their base values.
  if (const json::Value* limbs = member(gl, "autoLimbs")) {
    g.auto_left_arm = legacy::flag_rule(member(limbs, "larm")).value_or(true);
    g.auto_right_arm = legacy::flag_rule(member(limbs, "rarm")).value_or(true);
  }
  // Here an arm left out gets weight 0, and weights are held to 0..1, so 1.5 becomes 1.
  if (const json::Value* weights = member(gl, "manualWeights")) {
    g.manual_left = legacy::fraction_rule(member(weights, "larm"));
    g.manual_right = legacy::fraction_rule(member(weights, "rarm"));
  }
}

void apply_optitrack(const json::Value& ot, const json::Value* backends, Settings& s) {
  OptiTrackSettings& o = s.optitrack;
  set_if(o.fingers, legacy::flag_rule(member(member(backends, "optitrack"), "fingers")));
  // Anything but the exact text "Unicast", a missing value included, means multicast. This runs
  // before the object check, so it also holds for a malformed section.
  o.multicast = legacy::text_rule(member(&ot, "connectionType")) != "Unicast";
  if (!ot.is_object()) return;
  set_if(o.server_ip, legacy::text_rule(member(&ot, "serverIp")));
  set_if(o.local_ip, legacy::text_rule(member(&ot, "localIp")));
  set_if(o.command_port, legacy::port_rule(member(&ot, "commandPort")));
  set_if(o.data_port, legacy::port_rule(member(&ot, "dataPort")));
  set_if(o.multicast_group, legacy::text_rule(member(&ot, "multicastAddress")));
}

void apply_vicon(const json::Value& vi, const json::Value* backends, Settings& s) {
  ViconSettings& v = s.vicon;
  set_if(v.fingers, legacy::flag_rule(member(member(backends, "vicon"), "fingers")));
  if (!vi.is_object()) return;
  set_if(v.server_ip, legacy::text_rule(member(&vi, "serverIp")));
  set_if(v.port, legacy::port_rule(member(&vi, "serverPort")));
  set_if(v.dll_dir, legacy::text_rule(member(&vi, "dllDir")));
  if (legacy::text_rule(member(&vi, "streamMode")) == "ServerPush") v.stream_mode = ViconStreamMode::ServerPush;
  set_if(v.subject_filter, legacy::text_rule(member(&vi, "subjectFilter")));
}

// Sections are handled independently: a device whose section is missing keeps its base settings,
// its enabled switch included, even if backends mentions it.
void apply_body_devices(const json::Value& root, Settings& s) {
  if (!root.is_object()) return;
  const bool all_enabled = legacy::flag_rule(member(&root, "enabled")).value_or(true);
  const json::Value* backends = member(&root, "backends");
  const std::optional<std::string> backend_type = legacy::text_rule(member(&root, "backendType"));

  // Precedence runs from the file's master switch, through the device's own flag under backends,
  // to backendType. With the master on, chingmu's flag false and backendType "chingmu", chingmu
  // ends up off, because the explicit flag is consulted first.
  auto enabled_for = [&](std::string_view key) {
    if (!all_enabled) return false;
    if (auto b = legacy::flag_rule(member(member(backends, key), "enabled"))) return *b;
    return backend_type == key;
  };
  if (const json::Value* cm = member(&root, "chingmu")) {
    s.chingmu.enabled = enabled_for("chingmu");
    apply_chingmu(*cm, backends, s);
  }
  if (const json::Value* ot = member(&root, "optitrack")) {
    s.optitrack.enabled = enabled_for("optitrack");
    apply_optitrack(*ot, backends, s);
  }
  if (const json::Value* vi = member(&root, "vicon")) {
    s.vicon.enabled = enabled_for("vicon");
    apply_vicon(*vi, backends, s);
  }
}

void apply_face_devices(const json::Value& root, Settings& s) {
  FaceSettings& f = s.face;
  // A file that doesn't say otherwise turns the section on, even over a base that had it off.
  f.enabled = legacy::flag_rule(member(&root, "enabled")).value_or(true);
  set_if(f.listen_port, legacy::port_rule(member(member(&root, "receive"), "listenPort")));
  // An array replaces the whole device list, so an empty one clears it; any other value keeps the
  // base list. Elements without a usable id are dropped one by one and don't spoil the rest.
  if (const json::Value* devices = member(&root, "devices"); devices != nullptr && devices->is_array()) {
    f.devices.clear();
    for (const json::Value& e : *devices->if_array()) {
      if (auto d = legacy_face_device_from_json(e)) f.devices.push_back(std::move(*d));
    }
  }
  // This may be null; member passes null on, so every option below then keeps its base value.
  const json::Value* opt = member(&root, "options");
  FaceProcessing& p = f.processing;
  set_if(p.clamp01, legacy::flag_rule(member(opt, "clamp01")));
  set_if(p.smoothing, legacy::flag_rule(member(opt, "faceSmoothingEnabled")));
  set_if(p.smoothing_factor, legacy::float_rule(member(opt, "faceSmoothingFactor")));
  set_if(p.spike_clamp, legacy::flag_rule(member(opt, "faceSpikeClampEnabled")));
  set_if(p.max_delta_per_frame, legacy::float_rule(member(opt, "faceMaxDeltaPerFrame")));
  set_if(p.deadzone, legacy::float_rule(member(opt, "faceDeadzone")));
  set_if(p.mouth_deadzone, legacy::float_rule(member(opt, "faceMouthDeadzone")));
  set_if(p.brow_deadzone, legacy::float_rule(member(opt, "faceBrowDeadzone")));
  set_if(p.eye_deadzone, legacy::float_rule(member(opt, "faceEyeDeadzone")));
  set_if(p.send_all, legacy::flag_rule(member(opt, "faceSendAllArkit52")));
  // The old face file holds this rate, but it lands in the output section rather than in face.
  set_if(s.output.max_face_rate, legacy::positive_rule(member(opt, "faceFps")));
}

void apply_fingers(const json::Value& root, Settings& s) {
  s.fingers.enabled = legacy::flag_rule(member(&root, "enabled")).value_or(true);
  set_if(s.fingers.listen_port, legacy::port_rule(member(&root, "inputPort")));
}

void apply_props(const json::Value& root, Settings& s) {
  PropSettings& p = s.props;
  p.enabled = legacy::flag_rule(member(&root, "enabled")).value_or(true);
  // A valid port replaces the whole output list with one target that carries only the port. An
  // invalid one leaves the list untouched.
  if (auto port = legacy::port_rule(member(&root, "vmcPort"))) {
    p.outputs = {OutputTarget{std::nullopt, *port}};
  }
  // The same replacement rule as for face devices: only an array clears the list.
  if (const json::Value* props = member(&root, "props"); props != nullptr && props->is_array()) {
    p.props.clear();
    for (const json::Value& e : *props->if_array()) {
      if (auto prop = legacy_prop_from_json(e)) p.props.push_back(std::move(*prop));
    }
  }
}

void apply_vrchat(const json::Value& root, Settings& s) {
  // Unlike the other sections, this one is off unless the file turns it on.
  s.vrchat.enabled = legacy::flag_rule(member(&root, "enabled")).value_or(false);
  set_if(s.vrchat.host, legacy::text_rule(member(&root, "targetIp")));
  set_if(s.vrchat.port, legacy::port_rule(member(&root, "port")));
}

}  // namespace

std::optional<json::Value> legacy_read_json(const fs::path& folder, std::string_view file_name) {
  auto bytes = legacy::read_regular_file(folder / file_name);
  // Every read failure looks the same to the caller here; read_json_noting_failures is the variant
  // that tells them apart.
  if (!bytes) return std::nullopt;
  return legacy::parse_document(*bytes);
}

namespace {

// legacy_read_json, telling the user of a file that is there but cannot be read (a pipe, a
// folder, a device, too large); a missing file or one that is not JSON is passed over quietly.
// `there` says whether anything is at the path.
std::optional<json::Value> read_json_noting_failures(const fs::path& path, std::vector<std::string>& warnings,
                                                     bool& there) {
  auto bytes = legacy::read_regular_file(path);
  there = true;
  if (!bytes) {
    // Besides a missing file, this covers a parent of the path that is not a folder. Both mean
    // there is nothing to import, so no warning is added.
    if (bytes.error() == std::errc::no_such_file_or_directory || bytes.error() == std::errc::not_a_directory) {
      there = false;
    } else {
      warnings.push_back(legacy::skipped_file_warning(path, bytes.error()));
    }
    return std::nullopt;
  }
  return legacy::parse_document(*bytes);
}

// The six files in the order they are applied (the order matters for output.target_host, which
// two of them can set), each with the keys the previous version writes at its root.
struct LegacyFile {
  std::string_view name;
  // Files with fewer than six keys leave the remaining elements as empty views, which
  // holds_settings must skip.
  std::array<std::string_view, 6> keys;
  void (*apply)(const json::Value&, Settings&);
};
// An entry's index is also its slot in LegacySettingsFiles::documents, so reading and applying
// depend on the same table order.
constexpr std::array<LegacyFile, 6> kFiles = {{
    {"globalSettings.json", {"vmcTargetIp", "mirrorEnabled"}, apply_global},
    {"bodyDevices.json", {"enabled", "backends", "backendType", "chingmu", "optitrack", "vicon"}, apply_body_devices},
    {"faceDevices.json", {"enabled", "receive", "devices", "options"}, apply_face_devices},
    {"fingersConfig.json", {"enabled", "inputPort"}, apply_fingers},
    {"propsConfig.json", {"enabled", "vmcPort", "props"}, apply_props},
    {"vrchatConfig.json", {"enabled", "targetIp", "port"}, apply_vrchat},
}};

// One known key at the root is enough, whatever its value; the apply functions judge the values
// later.
bool holds_settings(const json::Value& v, const LegacyFile& file) {
  const json::Object* o = v.if_object();
  if (o == nullptr) return false;
  for (std::string_view key : file.keys) {
    if (!key.empty() && o->find(key) != nullptr) return true;
  }
  return false;
}

}  // namespace

// The two counters differ on purpose: found covers everything present at a path, even if
// unreadable or not JSON, while with_settings counts only documents kept for applying. Warnings
// are appended to what the caller already has.
LegacySettingsFiles legacy_settings_read(const fs::path& folder, std::vector<std::string>& warnings) {
  LegacySettingsFiles out;
  for (std::size_t i = 0; i < kFiles.size(); ++i) {
    const fs::path path = folder / kFiles[i].name;
    bool there = false;
    auto v = read_json_noting_failures(path, warnings, there);
    if (there) ++out.found;
    if (!v) continue;
    // A document without any key of its file is none of the previous version's: applied, its
    // missing keys would still turn sections on or off.
    if (!holds_settings(*v, kFiles[i])) {
      warnings.push_back(base::unicode::utf8_lossy(path.native()) + ": 가져올 설정이 없어서 건너뛰었어요");
      continue;
    }
    ++out.with_settings;
    // The function pointer identifies the body device entry in the table. Nothing is imported for
    // Manus, so the user gets a warning instead.
    if (kFiles[i].apply == apply_body_devices &&
        legacy::flag_rule(member(member(member(&*v, "backends"), "manus"), "enabled")) == true) {
      warnings.emplace_back(kManusWarning);
    }
    // The move comes last because the checks above still read the document.
    out.documents[i] = std::move(v);
  }
  return out;
}

// Works on its own copy of the base, and files without a document change nothing in it.
Settings legacy_settings_apply(const LegacySettingsFiles& files, Settings base) {
  for (std::size_t i = 0; i < kFiles.size(); ++i) {
    if (files.documents[i]) kFiles[i].apply(*files.documents[i], base);
  }
  return base;
}

Settings legacy_settings_from_folder(const fs::path& folder, std::vector<std::string>& warnings,
                                     std::size_t* documents) {
  const LegacySettingsFiles files = legacy_settings_read(folder, warnings);
  // Added to the caller's count, not assigned, so a total can run over several folders; null means
  // no count is wanted.
  if (documents != nullptr) *documents += files.with_settings;
  return legacy_settings_apply(files, settings_default());
}

std::optional<FaceDevice> legacy_face_device_from_json(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  // The id is the one field an entry can't do without. The rule clamps, so -1 is accepted as 0,
  // while text or a missing id rejects the entry.
  auto id = legacy::identifier_rule(member(&v, "id"));
  if (!id) return std::nullopt;
  FaceDevice d;
  d.id = *id;
  d.ip = legacy::text_rule(member(&v, "ip")).value_or("");
  // The fallback is built from the id, so device 3 without an alias is called "iPhone 3".
  d.alias = legacy::text_rule(member(&v, "alias")).value_or("iPhone " + std::to_string(*id));
  d.app = FaceApp::Facemotion3d;
  d.control_port = legacy::port_rule(member(&v, "controlPort")).value_or(49993);
  d.enabled = legacy::flag_rule(member(&v, "enabled")).value_or(true);
  return d;
}

std::optional<PropConfig> legacy_prop_from_json(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto id = legacy::identifier_rule(member(&v, "id"));
  if (!id) return std::nullopt;
  PropConfig p;
  p.id = *id;
  p.name = legacy::text_rule(member(&v, "name")).value_or("Prop" + std::to_string(*id));
  const json::Value* source = member(&v, "sourceId");
  // Negative numbers must be caught before identifier_rule, which would clamp -1 to 0 and bind the
  // prop to source 0. They leave the source at its initial value.
  if (source != nullptr && source->is_number() && !(source->as_f64() < 0.0)) {
    if (auto sid = legacy::identifier_rule(source)) p.source = PropSourceId{SourceBackend::Chingmu, *sid};
  }
  p.enabled = legacy::flag_rule(member(&v, "enabled")).value_or(true);
  return p;
}

}  // namespace plimo::core
