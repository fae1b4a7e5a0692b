#include "plimo/core/config/checks.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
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

// Gathers the problems; when repairing, also puts each wrong value back to its default (a
// listener that cannot work is left out).
class Collect {
 public:
  explicit Collect(bool repair) : repair_(repair) {}
  void port(const std::string& key, std::uint16_t& port, std::uint16_t fallback) {
    if (port != 0) return;
    add(port_zero(key), key + "=0");
    if (repair_) port = fallback;
  }
  void host(const std::string& key, std::string& host, std::string_view fallback) {
    auto problem = host_problem(host);
    if (!problem) return;
    add("'" + key + "' " + *problem, key + "=" + host);
    if (repair_) host = std::string(fallback);
  }
  void add(std::string text, std::string about) { out.push_back({std::move(text), std::move(about)}); }
  bool repair() const { return repair_; }
  std::vector<Problem> out;

 private:
  bool repair_;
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
    if (problem) {
      c.out.push_back(std::move(*problem));
      if (c.repair()) continue;
    }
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

std::vector<Problem> settings_walk(Settings& s, bool repair) {
  const Settings d;
  Collect c(repair);
  c.host("output.target_host", s.output.target_host, d.output.target_host);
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
    c.port(at + ".port", s.props.outputs[i].port, d.props.outputs.at(0).port);
  }
  c.host("vrchat.host", s.vrchat.host, d.vrchat.host);
  c.port("vrchat.port", s.vrchat.port, d.vrchat.port);
  // The recorder takes no other rate; a NaN fails the test too.
  if (!(s.recording.fps >= kRecordingFpsMin && s.recording.fps <= kRecordingFpsMax)) {
    c.add("'recording.fps' fps는 1에서 240 사이여야 해요.",
          "recording.fps=" + std::to_string(std::bit_cast<std::uint32_t>(s.recording.fps)));
    if (repair) s.recording.fps = d.recording.fps;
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
  for (Problem& p : settings_walk(copy, false)) out.push_back(std::move(p.text));
  return out;
}

std::vector<std::string> settings_repair(Settings& s) {
  std::vector<std::string> out;
  for (Problem& p : settings_walk(s, true)) out.push_back(std::move(p.text));
  return out;
}

std::optional<std::string> settings_new_problem(const Settings& before, const Settings& after) {
  Settings copy = before;
  std::set<std::string> had;
  for (Problem& p : settings_walk(copy, false)) had.insert(std::move(p.about));
  copy = after;
  for (Problem& p : settings_walk(copy, false)) {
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
  return problem;
}

std::optional<std::string> scene_settle(const Scene& before, Scene& after) {
  std::optional<std::string> first;
  for (Actor& actor : after.actors) {
    auto was =
        std::find_if(before.actors.begin(), before.actors.end(), [&](const Actor& a) { return a.id == actor.id; });
    auto problem = actor_settle(actor, was != before.actors.end() ? &*was : nullptr);
    if (problem && !first) first = std::move(problem);
  }
  return first;
}

}  // namespace plimo::core
