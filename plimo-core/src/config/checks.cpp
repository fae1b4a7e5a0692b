#include "plimo/core/config/checks.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "engine/recording.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/core/source_events.hpp"
#include "plimo/platform/udp.hpp"

namespace plimo::core {

namespace {

// The longest file name the usual file systems take; the recorder checks the real limit of the
// recordings folder again at the start of a take.
constexpr std::size_t kFileNameMax = NAME_MAX;
// Longer texts are shown by their beginning.
constexpr std::size_t kShownCodePoints = 24;

// A text from outside as a message shows it: controls escaped, a long one cut with "…".
std::string shown(std::string_view text) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < kShownCodePoints && i < text.size(); ++n) (void)base::unicode::next_code_point(text, i);
  std::string out = base::escape_controls(text.substr(0, i));
  if (i < text.size()) out += "…";
  return out;
}

bool digits_and_dots(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

std::string port_zero(const std::string& key) { return "'" + key + "' 포트는 1부터 65535 사이로 적어 주세요."; }

// One problem: its text, and what it is about (the field and the value that cannot work). A
// change brings a problem in when no problem of the settings before was about the same field
// with the same value: texts alone would let one wrong value be swapped for another.
struct Problem {
  std::string text;
  std::string about;
};

std::string listener_field(const VmcInListener& l) { return "vmc_in.listeners#" + std::to_string(l.id) + ".port"; }

// Gathers the problems; when repairing, also puts each wrong value back (to the fallback's value:
// the default, or what the settings held before an import; a listener that cannot work is left
// out). Problems that `kept` names were there before and stay as they are, untold.
class Collect {
 public:
  explicit Collect(bool repair, const std::set<std::string>* kept = nullptr) : repair_(repair), kept_(kept) {}
  void port(const std::string& key, std::uint16_t& port, std::uint16_t fallback) {
    if (port != 0) return;
    if (!add(port_zero(key), key + "=0")) return;
    if (repair_) port = fallback;
  }
  void host(const std::string& key, std::string& host, std::string_view fallback) {
    auto problem = host_problem(host);
    if (!problem) return;
    if (!add("'" + key + "' " + *problem, key + "=" + host)) return;
    if (repair_) host = std::string(fallback);
  }
  // Whether the problem is new (and so listed).
  bool add(std::string text, std::string about) {
    if (kept_ != nullptr && kept_->contains(about)) return false;
    out.push_back({std::move(text), std::move(about)});
    return true;
  }
  bool repair() const { return repair_; }
  std::vector<Problem> out;

 private:
  bool repair_;
  const std::set<std::string>* kept_;
};

// Each listener against the ones before it (kept ones only, when repairing): a port of 0, a
// number or a port already taken. Looked up, not compared pairwise: a list can be long.
void listeners(std::vector<VmcInListener>& list, Collect& c) {
  std::map<std::uint32_t, std::size_t> ids;
  std::map<std::uint16_t, std::size_t> ports;
  std::vector<VmcInListener> kept;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const VmcInListener& l = list[i];
    const std::string at = "vmc_in.listeners." + std::to_string(i);
    std::optional<Problem> problem;
    if (l.port == 0) {
      problem = Problem{port_zero(at + ".port"), listener_field(l) + "=0"};
    } else if (ids.contains(l.id)) {
      std::string text = "'" + at + ".id' 번호 " + std::to_string(l.id) +
                         "은(는) 다른 VMC 입력도 쓰고 있어요. 입력마다 다른 번호를 적어 주세요.";
      problem = Problem{text, text};
    } else if (auto it = ports.find(l.port); it != ports.end()) {
      // Two sockets cannot hold one port: the second listener could never receive.
      const VmcInListener& other = list[it->second];
      problem = Problem{"'" + at + ".port' 포트 " + std::to_string(l.port) + "은(는) VMC 입력 '" + shown(other.name) +
                            "'도 쓰고 있어요. 입력마다 다른 포트를 골라 주세요.",
                        listener_field(l) + "=" + std::to_string(l.port) + " " + listener_field(other)};
    }
    if (problem && c.add(std::move(problem->text), std::move(problem->about)) && c.repair()) continue;
    ids.try_emplace(l.id, i);
    if (l.port != 0) ports.try_emplace(l.port, i);
    if (c.repair()) kept.push_back(l);
  }
  if (c.repair()) list = std::move(kept);
}

// The phone face and glove receivers against the VMC listeners and each other. Not repaired:
// which of two inputs to move is the user's choice, and the one that cannot bind says so.
void receiver_ports(const Settings& s, Collect& c) {
  if (c.repair()) return;
  auto field = [](const ReceiverPort& r) {
    return r.listener ? listener_field(VmcInListener{*r.listener, {}, 0}) : r.key;
  };
  for (const ReceiverClash& clash : receiver_port_clashes(s, false)) {
    c.add("'" + clash.second.key + "' 포트 " + std::to_string(clash.second.port) + "은(는) " + clash.first.name + "('" +
              clash.first.key + "')도 쓰고 있어요. 입력마다 다른 포트를 골라 주세요.",
          field(clash.second) + "=" + std::to_string(clash.second.port) + " " + field(clash.first));
  }
}

// A send rate: 0 is no limit; a negative or not finite one is no rate at all. Repaired, a
// negative one keeps what the engine made of it (no limit).
void rate(Collect& c, const std::string& key, float& value, float fallback) {
  if (std::isfinite(value) && value >= 0.0f) return;
  if (!c.add("'" + key + "' 초당 보내는 횟수는 0 이상의 수여야 해요 (0은 제한 없음).",
             key + "=" + std::to_string(std::bit_cast<std::uint32_t>(value)))) {
    return;
  }
  if (c.repair()) value = std::isnan(value) || std::isinf(value) ? fallback : 0.0f;
}

// With `fallback`, a repaired value goes back to fallback's; else to the default.
std::vector<Problem> settings_walk(Settings& s, Collect c, const Settings* fallback = nullptr) {
  const Settings defaults;
  const Settings& d = fallback != nullptr ? *fallback : defaults;
  // The number tells how the file is laid out: only the layout this program writes can be stored.
  if (s.version != defaults.version &&
      c.add("'version' 설정 파일 형식 번호는 " + std::to_string(defaults.version) + "이어야 해요.",
            "version=" + std::to_string(s.version)) &&
      c.repair()) {
    s.version = defaults.version;
  }
  // Every output without a host of its own goes here: a blank one would send nowhere.
  if (base::unicode::trim(s.output.target_host).empty() &&
      c.add("'output.target_host' 보낼 곳의 주소를 적어 주세요 (예: 127.0.0.1).", "output.target_host=") &&
      c.repair()) {
    s.output.target_host = d.output.target_host;
  }
  c.host("output.target_host", s.output.target_host, d.output.target_host);
  rate(c, "output.max_body_rate", s.output.max_body_rate, d.output.max_body_rate);
  rate(c, "output.max_face_rate", s.output.max_face_rate, d.output.max_face_rate);
  c.host("chingmu.server_ip", s.chingmu.server_ip, d.chingmu.server_ip);
  c.port("chingmu.port", s.chingmu.port, d.chingmu.port);
  c.port("chingmu.skeleton_port", s.chingmu.skeleton_port, d.chingmu.skeleton_port);
  c.host("optitrack.server_ip", s.optitrack.server_ip, d.optitrack.server_ip);
  c.host("optitrack.local_ip", s.optitrack.local_ip, d.optitrack.local_ip);
  c.port("optitrack.command_port", s.optitrack.command_port, d.optitrack.command_port);
  c.port("optitrack.data_port", s.optitrack.data_port, d.optitrack.data_port);
  c.host("optitrack.multicast_group", s.optitrack.multicast_group, d.optitrack.multicast_group);
  c.host("vicon.server_ip", s.vicon.server_ip, d.vicon.server_ip);
  c.port("vicon.port", s.vicon.port, d.vicon.port);
  listeners(s.vmc_in.listeners, c);
  c.port("face.listen_port", s.face.listen_port, d.face.listen_port);
  const FaceDevice device;
  for (std::size_t i = 0; i < s.face.devices.size(); ++i) {
    const std::string at = "face.devices." + std::to_string(i);
    c.host(at + ".ip", s.face.devices[i].ip, "");
    c.port(at + ".control_port", s.face.devices[i].control_port, device.control_port);
  }
  c.port("fingers.listen_port", s.fingers.listen_port, d.fingers.listen_port);
  receiver_ports(s, c);
  for (std::size_t i = 0; i < s.props.outputs.size(); ++i) {
    const std::string at = "props.outputs." + std::to_string(i);
    if (s.props.outputs[i].host) c.host(at + ".host", *s.props.outputs[i].host, "");
    c.port(at + ".port", s.props.outputs[i].port, defaults.props.outputs.at(0).port);
  }
  c.host("vrchat.host", s.vrchat.host, d.vrchat.host);
  c.port("vrchat.port", s.vrchat.port, d.vrchat.port);
  // The recorder takes no other rate; a NaN fails the test too.
  if (!(s.recording.fps >= kRecordingFpsMin && s.recording.fps <= kRecordingFpsMax) &&
      c.add("'recording.fps' fps는 1에서 240 사이여야 해요.",
            "recording.fps=" + std::to_string(std::bit_cast<std::uint32_t>(s.recording.fps))) &&
      c.repair()) {
    s.recording.fps = d.recording.fps;
  }
  c.port("api.port", s.api.port, d.api.port);
  return std::move(c.out);
}

// The first problem of an actor whose name is trimmed already.
std::optional<std::string> actor_problem(const Actor& actor) {
  if (actor.name.empty()) return std::string(kActorNameBlank);
  // The longest file a take writes for the actor is the track's temporary file.
  const std::filesystem::path longest = ptk_gztmp_path(recording_track_file_name(actor.name, actor.id));
  if (longest.native().size() > kFileNameMax) {
    return "액터 '" + shown(actor.name) + "'의 이름이 너무 길어서 녹화 파일을 만들 수 없어요";
  }
  for (const OutputTarget& t : actor.outputs) {
    if (t.port == 0) return std::string(kOutputPortZero);
    if (t.host) {
      if (auto problem = host_problem(*t.host)) return "출력 " + *problem;
    }
  }
  // A Rigwise actor streams what its own Rigwise slot solves: any other body would stream
  // another performer's body, or nothing, while the solve goes nowhere.
  const bool rigwise_body = actor.body && actor.body->backend == SourceBackend::Rigwise;
  const std::string id = std::to_string(actor.id);
  if (actor.rigwise && !(rigwise_body && actor.body->id == actor.id)) {
    return id + "번 액터는 Rigwise를 켰지만 몸 소스가 이 액터의 Rigwise 슬롯이 아니에요. 몸 소스를 rigwise " + id +
           "번으로 적어 주세요.";
  }
  if (!actor.rigwise && rigwise_body) {
    return id +
           "번 액터는 몸 소스가 Rigwise인데 Rigwise 설정이 없어요. Rigwise 설정을 넣거나 몸 소스를 다시 골라 주세요.";
  }
  return std::nullopt;
}

// The actors that hold `id`, in scene order.
std::vector<const Actor*> holders(const Scene& scene, std::uint32_t id) {
  std::vector<const Actor*> out;
  for (const Actor& a : scene.actors) {
    if (a.id == id) out.push_back(&a);
  }
  return out;
}

// "액터 id 1이(가) 겹쳐요: '첫째', '둘째'" when two or more actors hold `id`.
std::optional<std::string> shared_id(const Scene& scene, std::uint32_t id) {
  const std::vector<const Actor*> list = holders(scene, id);
  if (list.size() < 2) return std::nullopt;
  std::string names;
  for (const Actor* a : list) {
    if (!names.empty()) names += ", ";
    names += "'" + shown(base::unicode::trim(a->name)) + "'";
  }
  return "액터 id " + std::to_string(id) + "이(가) 겹쳐요: " + names;
}

// The id a new actor gets beside the ids in `used`: the next after the largest (0 for none) or,
// when the largest is the last id there is, the lowest one that none holds. Every id below
// `held_below` is known to be held, so a caller taking several in turn does not walk them again.
std::uint32_t free_id(const std::set<std::uint32_t>& used, std::uint32_t held_below) {
  if (used.empty()) return 0;
  if (*used.rbegin() < UINT32_MAX) return *used.rbegin() + 1;
  // A scene cannot hold every id, so a gap comes before the end.
  std::uint32_t free = held_below;
  for (auto it = used.lower_bound(held_below); it != used.end() && *it == free; ++it) ++free;
  return free;
}

// The first id that two actors hold, in scene order.
std::optional<std::uint32_t> first_shared_id(const Scene& scene) {
  std::set<std::uint32_t> seen;
  for (const Actor& a : scene.actors) {
    if (!seen.insert(a.id).second) return a.id;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> host_problem(std::string_view host) {
  const std::string_view t = base::unicode::trim(host);
  if (t.empty()) return std::nullopt;
  bool fine = false;
  if (t.find(':') != std::string_view::npos || t.front() == '[') {
    std::string_view inner = t;
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
    fine = platform::SocketAddr::parse_ip(inner, 0).has_value();
  } else if (digits_and_dots(t)) {
    // Only digits and dots is an IPv4 address or nothing: no host name looks like that.
    fine = platform::SocketAddr::parse_ip(t, 0).has_value();
  } else {
    fine = t.size() <= 253 && std::all_of(t.begin(), t.end(), host_name_char);
  }
  if (fine) return std::nullopt;
  return "주소 '" + shown(t) + "'은(는) 쓸 수 없는 주소예요. IP 주소(예: 192.168.0.10)나 컴퓨터 이름을 적어 주세요.";
}

namespace {

ReceiverPort listener_port(const Settings& s, std::size_t i) {
  const VmcInListener& l = s.vmc_in.listeners[i];
  return {"vmc_in.listeners." + std::to_string(i) + ".port", "VMC 입력 '" + shown(l.name) + "'", events::kSourceVmcIn,
          l.id, l.port};
}

}  // namespace

std::vector<ReceiverClash> receiver_port_clashes(const Settings& s, bool running_only) {
  std::vector<ReceiverPort> all;
  if (!running_only || s.vmc_in.enabled) {
    for (std::size_t i = 0; i < s.vmc_in.listeners.size(); ++i) all.push_back(listener_port(s, i));
  }
  const std::size_t listeners = all.size();
  if (!running_only || (s.face.enabled && s.face.source == FaceSource::Phone)) {
    all.push_back({"face.listen_port", "휴대폰 얼굴 입력", events::kSourceFace, std::nullopt, s.face.listen_port});
  }
  if (!running_only || s.fingers.enabled) {
    all.push_back({"fingers.listen_port", "글러브 입력", events::kSourceFingers, std::nullopt, s.fingers.listen_port});
  }
  std::vector<ReceiverClash> out;
  for (std::size_t j = listeners; j < all.size(); ++j) {
    if (all[j].port == 0) continue;
    for (std::size_t i = 0; i < j; ++i) {
      if (all[i].port == all[j].port) {
        out.push_back({all[i], all[j]});
        break;
      }
    }
  }
  return out;
}

std::vector<ReceiverClash> vmc_listener_port_clashes(const Settings& s) {
  std::vector<ReceiverClash> out;
  if (!s.vmc_in.enabled) return out;
  const std::vector<VmcInListener>& list = s.vmc_in.listeners;
  for (std::size_t j = 1; j < list.size(); ++j) {
    if (list[j].port == 0) continue;
    for (std::size_t i = 0; i < j; ++i) {
      if (list[i].port == list[j].port) {
        out.push_back({listener_port(s, i), listener_port(s, j)});
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> settings_problems(const Settings& s) {
  Settings copy = s;
  std::vector<std::string> out;
  for (Problem& p : settings_walk(copy, Collect(false))) out.push_back(std::move(p.text));
  return out;
}

std::vector<std::string> settings_repair(const Settings& before, Settings& after) {
  Settings copy = before;
  std::set<std::string> had;
  for (Problem& p : settings_walk(copy, Collect(false))) had.insert(std::move(p.about));
  std::vector<std::string> out;
  for (Problem& p : settings_walk(after, Collect(true, &had), &before)) out.push_back(std::move(p.text));
  return out;
}

std::optional<std::string> settings_new_problem(const Settings& before, const Settings& after) {
  Settings copy = before;
  std::set<std::string> had;
  for (Problem& p : settings_walk(copy, Collect(false))) had.insert(std::move(p.about));
  copy = after;
  for (Problem& p : settings_walk(copy, Collect(false))) {
    if (!had.contains(p.about)) return std::move(p.text);
  }
  return std::nullopt;
}

std::optional<std::string> actor_settle(Actor& actor, const Actor* stored) {
  actor.name = std::string(base::unicode::trim(actor.name));
  std::optional<std::string> problem = actor_problem(actor);
  if (problem && stored != nullptr) {
    // An actor that was stored with the same fault keeps it until that value is edited.
    Actor before = *stored;
    before.name = std::string(base::unicode::trim(before.name));
    if (actor_problem(before) == problem) return std::nullopt;
  }
  return problem;
}

std::optional<BodySource> actor_couple_rigwise(Actor& actor, const Actor& base) {
  const auto on_slot = [](const std::optional<BodySource>& body) {
    return body && body->backend == SourceBackend::Rigwise;
  };
  if (actor.rigwise) {
    if (!actor.rigwise->body_before) {
      // Switched on now: the body named in the same write, else the one the actor had.
      if (actor.body && !on_slot(actor.body)) {
        actor.rigwise->body_before = actor.body;
      } else if (!on_slot(base.body)) {
        actor.rigwise->body_before = base.body;
      }
    }
    actor.body = BodySource{SourceBackend::Rigwise, actor.id, ""};
    return std::nullopt;
  }
  if (!on_slot(actor.body)) return std::nullopt;
  if (base.rigwise && base.rigwise->body_before && !on_slot(base.rigwise->body_before)) {
    actor.body = base.rigwise->body_before;
  } else {
    actor.body = BodySource{SourceBackend::Chingmu, base.rigwise ? base.rigwise->human : 0u, ""};
  }
  return actor.body;
}

std::optional<std::string> actor_repair(Actor& actor) {
  auto problem = actor_settle(actor);
  if (!problem) return std::nullopt;
  if (actor.name.empty()) actor.name = "Actor " + std::to_string(actor.id);
  // A file-safe stem is never longer than the name: a name cut to fit fits as a stem too.
  const std::size_t room = kFileNameMax - (std::string("_") + std::to_string(actor.id) + ".ptk.gztmp").size();
  if (actor.name.size() > room) {
    std::size_t i = 0;
    std::size_t keep = 0;
    while (i < actor.name.size()) {
      (void)base::unicode::next_code_point(actor.name, i);
      if (i > room) break;
      keep = i;
    }
    actor.name = std::string(base::unicode::trim(std::string_view(actor.name).substr(0, keep)));
  }
  std::erase_if(actor.outputs, [](const OutputTarget& t) { return t.port == 0; });
  for (OutputTarget& t : actor.outputs) {
    if (t.host && host_problem(*t.host)) t.host.reset();
  }
  if (actor.rigwise) {
    actor.body = BodySource{SourceBackend::Rigwise, actor.id, ""};
  } else if (actor.body && actor.body->backend == SourceBackend::Rigwise) {
    actor.body.reset();
  }
  return problem;
}

std::optional<std::string> scene_settle(const Scene& before, Scene& after) {
  if (auto id = first_shared_id(after)) return *shared_id(after, *id) + ". 액터마다 다른 id를 적어 주세요.";
  std::optional<std::string> first;
  for (Actor& actor : after.actors) {
    auto was =
        std::find_if(before.actors.begin(), before.actors.end(), [&](const Actor& a) { return a.id == actor.id; });
    auto problem = actor_settle(actor, was != before.actors.end() ? &*was : nullptr);
    if (problem && !first) first = std::move(problem);
  }
  return first;
}

std::uint32_t actor_free_id(const Scene& scene) {
  std::set<std::uint32_t> used;
  for (const Actor& a : scene.actors) used.insert(a.id);
  return free_id(used, 0);
}

std::vector<std::string> scene_repair(Scene& scene) {
  // The ids first, so a name made up for a blank one carries the actor's new id.
  std::vector<std::pair<std::size_t, std::uint32_t>> moved;
  std::set<std::uint32_t> used;
  for (const Actor& a : scene.actors) used.insert(a.id);
  std::set<std::uint32_t> seen;
  std::uint32_t held_below = 0;
  for (std::size_t i = 0; i < scene.actors.size(); ++i) {
    Actor& actor = scene.actors[i];
    if (seen.insert(actor.id).second) continue;
    const std::uint32_t free = free_id(used, held_below);
    // One taken from below the largest was the lowest free one: every id under it stays held.
    if (free < *used.rbegin()) held_below = free + 1;
    moved.emplace_back(i, actor.id);
    // A Rigwise actor's body is its own slot: it moves with the id.
    if (actor.rigwise && actor.body && actor.body->backend == SourceBackend::Rigwise && actor.body->id == actor.id) {
      actor.body->id = free;
    }
    actor.id = free;
    used.insert(free);
    seen.insert(free);
  }
  std::vector<std::string> notes;
  const std::string where = "씬 '" + base::escape_controls(scene.name) + "'에서 고쳐서 가져왔어요: ";
  for (Actor& actor : scene.actors) {
    if (auto problem = actor_repair(actor)) notes.push_back(where + *problem);
  }
  for (const auto& [i, was] : moved) {
    const Actor& actor = scene.actors[i];
    notes.push_back(where + "액터 id " + std::to_string(was) + "이(가) 겹쳐서 '" + shown(actor.name) + "'을(를) " +
                    std::to_string(actor.id) + "번 액터로 가져왔어요");
  }
  return notes;
}

std::optional<std::string> actor_id_ambiguous(const Scene& scene, std::uint32_t id) {
  auto shared = shared_id(scene, id);
  if (!shared) return std::nullopt;
  return *shared + ". 어느 액터인지 알 수 없어요. 씬에서 한 액터의 id를 바꿔 주세요.";
}

std::optional<std::string> take_actors_problem(const Scene& scene, const std::vector<std::uint32_t>& actors) {
  std::vector<std::uint32_t> ids = actors;
  if (ids.empty()) {
    for (const Actor& a : scene.actors) {
      if (a.enabled) ids.push_back(a.id);
    }
  }
  for (std::uint32_t id : ids) {
    if (auto shared = shared_id(scene, id)) {
      return *shared + ". 두 액터의 테이크가 한 파일에 겹치니 씬에서 한 액터의 id를 바꾼 뒤 녹화해 주세요.";
    }
  }
  return std::nullopt;
}

}  // namespace plimo::core
