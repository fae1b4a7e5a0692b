// The self-test: eight checks of the installation and the open scene, each reported as an item.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plimo/app/api/auth.hpp"
#include "plimo/app/api/routes/diag.hpp"
#include "plimo/app/api/routes/state.hpp"
#include "plimo/app/runtime/runtime.hpp"
#include "plimo/base/ascii.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/validate.hpp"
#include "plimo/core/fingers.hpp"
#include "plimo/platform/files.hpp"
#include "plimo/vmc/test_signal.hpp"

namespace plimo::app::api {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSkippedDetail = "열린 씬이 없어서 건너뛰었어요.";
// 65536 bytes, the size limit given to the read of the token file.
constexpr std::uint64_t kTokenFileMaxBytes = 64 * 1024;
constexpr float kLoopbackRate = 60.0f;
// Pause between starting the monitor and sending the first signal.
constexpr std::chrono::milliseconds kMonitorSettle{100};

SelfTestItem passed(std::string_view id, std::string detail) {
  return SelfTestItem{id, true, false, std::move(detail), {}};
}
SelfTestItem failed(std::string_view id, std::string detail, std::string_view hint) {
  return SelfTestItem{id, false, false, std::move(detail), hint};
}
// A skipped item also counts as ok. self_test_answer relies on this to keep the skipped ones apart
// from the failed ones.
SelfTestItem skipped(std::string_view id) { return SelfTestItem{id, true, true, std::string(kSkippedDetail), {}}; }

// Puts the separator between parts only: "a" and "b" with "; " give "a; b", and an empty list
// gives an empty text.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

SelfTestItem check_settings_file(const core::DataPaths& paths) {
  constexpr std::string_view id = "settings_file";
  // Only the success of the load matters here; the settings read are dropped, and the running app
  // keeps its own.
  auto loaded = core::settings_load(paths.settings);
  if (!loaded) return failed(id, loaded.error().text(), "settings.json을 고치거나 지우면 기본값으로 시작해요.");
  return passed(id, "settings.json을 읽었어요.");
}

SelfTestItem check_scene_files(const core::DataPaths& paths) {
  constexpr std::string_view id = "scene_files";
  const std::vector<core::SceneFileEntry> entries = core::scene_files_list(paths.scenes);
  std::vector<std::string> broken;
  for (const core::SceneFileEntry& e : entries) {
    // Collects every broken file instead of stopping at the first, so one run names them all. A
    // single broken file fails the item.
    if (e.error) broken.push_back(e.name + ": " + *e.error);
  }
  if (!broken.empty()) return failed(id, joined(broken, "; "), "깨진 씬 파일을 고치거나 지워 주세요.");
  return passed(id, "씬 파일 " + std::to_string(entries.size()) + "개를 읽었어요.");
}

SelfTestItem check_scene_issues(const core::Scene& scene) {
  constexpr std::string_view id = "scene_issues";
  std::vector<std::string> messages;
  for (core::SceneIssue& issue : core::validate_scene(scene)) messages.push_back(std::move(issue.message));
  if (!messages.empty()) {
    return failed(id, joined(messages, "; "), "액터 화면에서 겹치는 포트나 소스를 정리해 주세요.");
  }
  return passed(id, "씬 설정에 문제가 없어요.");
}

SelfTestItem check_finger_models(const AppRuntime& rt) {
  constexpr std::string_view id = "finger_models";
  std::vector<std::string> missing;
  // With fingers switched off no model is needed, so the check passes without looking at any file.
  if (rt.settings.fingers.enabled) {
    for (const core::Actor& a : rt.scene.actors) {
      if (!a.fingers && !a.fingers_left && !a.fingers_right) continue;
      // An actor without a model of its own uses the default one, so a missing default is listed
      // once for each actor that relies on it.
      const std::string& name = a.finger_model.empty() ? rt.settings.fingers.default_model : a.finger_model;
      if (!core::finger_model_available(rt.paths.models, name)) missing.push_back(name);
    }
  }
  if (!missing.empty()) {
    return failed(id, "모델 파일이 없어요: " + joined(missing, ", "),
                  "models 폴더에 모델 파일을 넣거나 액터의 모델을 바꿔 주세요.");
  }
  return passed(id, "손가락 모델 파일이 다 있어요.");
}

// What the output host check needs, copied under the runtime lock: the lookups themselves run
// after it is released, so a slow name server holds up nobody else.
struct HostCheck {
  std::vector<std::string> hosts;
  // A copy of the runtime's lookup, so it can still be called after the lock is released and even
  // if the scene is closed meanwhile.
  HostLookup lookup;
};

HostCheck output_hosts_of(const AppRuntime& rt) {
  HostCheck c;
  c.lookup = rt.services.host_lookup;
  // The default target comes first and is checked even if every output names its own host. Outputs
  // without a host add nothing of their own below.
  c.hosts.push_back(rt.settings.output.target_host);
  for (const core::Actor& a : rt.scene.actors) {
    for (const core::OutputTarget& o : a.outputs) {
      if (o.host) c.hosts.push_back(*o.host);
    }
  }
  return c;
}

// As resolve_host_port: blank and "localhost" are this computer, an IP literal is taken as it
// is, a name goes to the runtime's lookup.
bool host_resolves(std::string_view host, const HostLookup& lookup) {
  const std::string_view text = base::unicode::trim(host);
  if (text.empty() || base::ascii_iequals(text, "localhost")) return true;
  // A lookup that takes C strings would stop at the zero byte and ask for a shorter name, so such
  // a text is refused before any lookup.
  if (text.find('\0') != std::string_view::npos) return false;
  // The port 1 only fills the parameter, here and in the last line; what counts is whether the
  // address can be read.
  if (platform::SocketAddr::parse_ip(text, 1)) return true;
  // If the runtime has a lookup, its answer is final: a failure there does not fall through to the
  // system's lookup.
  if (lookup) return lookup(text).has_value();
  return core::resolve_host_port(text, 1).has_value();
}

SelfTestItem check_output_hosts(const HostCheck& check) {
  constexpr std::string_view id = "output_hosts";
  std::vector<std::string> unresolved;
  for (const std::string& h : check.hosts) {
    if (!host_resolves(h, check.lookup)) unresolved.push_back(h);
  }
  if (!unresolved.empty()) {
    return failed(id, "주소를 찾지 못했어요: " + joined(unresolved, ", "),
                  "출력 대상 IP나 호스트 이름을 확인해 주세요.");
  }
  return passed(id, "출력 대상 주소를 모두 찾았어요.");
}

// A missing key and a value that is not a string both give an empty text, so callers need no test
// of their own.
std::string text_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v != nullptr && v->if_string() ? *v->if_string() : std::string();
}

SelfTestItem check_sources(const AppRuntime& rt) {
  constexpr std::string_view id = "sources";
  // The shared pointer keeps this status alive for the whole check, even if the engine publishes a
  // newer one meanwhile.
  const std::shared_ptr<const core::EngineStatus> status = rt.engine.status();
  const json::Value list = source_state_view(rt.settings, status->sources);
  std::vector<std::string> errors;
  if (const json::Array* entries = list.if_array()) {
    for (const json::Value& e : *entries) {
      const json::Object* o = e.if_object();
      if (o == nullptr) continue;
      const json::Value* enabled = o->find("enabled");
      // A missing or non-boolean member counts as off. Sources that are off are passed over
      // whatever their state says.
      const bool on = enabled != nullptr && enabled->if_bool() != nullptr && *enabled->if_bool();
      if (on && text_member(*o, "state") == "error")
        errors.push_back(text_member(*o, "label") + ": " + text_member(*o, "error"));
    }
  }
  if (!errors.empty()) {
    return failed(id, joined(errors, "; "), "장치 화면에서 소스 설정을 확인하고 다시 연결해 보세요.");
  }
  return passed(id, "켜진 소스에 오류가 없어요.");
}

SelfTestItem check_token_file(const fs::path& path) {
  constexpr std::string_view id = "token_file";
  constexpr std::string_view hint = "앱을 다시 켜면 토큰 파일을 새로 만들어요.";
  auto text = platform::read_regular_file(path, kTokenFileMaxBytes);
  if (!text) return failed(id, text.error().message(), hint);
  // Measured after trimming, so a line break at the end does not count towards the least length.
  // The length is in bytes.
  if (base::unicode::trim(*text).size() < kMinTokenBytes) return failed(id, "토큰 파일이 너무 짧아요.", hint);
  return passed(id, "토큰 파일이 있어요.");
}

}  // namespace

// Sends a VMC test signal to a monitor on this computer and judges what arrived. It blocks the
// caller for the settling time plus send_for.
SelfTestItem self_test_vmc_loopback(std::chrono::milliseconds send_for) {
  constexpr std::string_view id = "vmc_loopback";
  constexpr std::string_view hint = "방화벽이나 보안 프로그램이 로컬 UDP를 막는지 확인해 주세요.";
  std::uint16_t port = 0;
  {
    // Binding to port 0 lets the system pick a free port. The block ends before the monitor
    // starts, which closes the probe and frees the port for the monitor to bind.
    auto probe = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
    if (!probe) return failed(id, probe.error().message, hint);
    auto local = probe->local_addr();
    if (!local) return failed(id, local.error().message, hint);
    port = local->port();
  }
  // Both threads stay below the live path like the rest of the self-test.
  MonitorHandle monitor = spawn_monitor(port, base::system_clock(), base::ThreadPriority::Background);
  // The port was free for a moment, so the monitor may still have failed to get it; its error is
  // reported before any signal is sent.
  if (auto refused = monitor_stats_view(monitor.state()).error) return failed(id, *refused, hint);
  if (!monitor.has_thread()) return failed(id, "VMC 수신을 시작하지 못했어요.", hint);
  // Gives the monitor time to start receiving, so the first packets are not lost.
  std::this_thread::sleep_for(kMonitorSettle);
  auto signal = vmc::spawn_test_signal(platform::SocketAddr::v4_loopback(port), kLoopbackRate, base::system_clock(),
                                       base::ThreadPriority::Background);
  if (!signal) {
    monitor.stop();
    return failed(id, signal.error().message, hint);
  }
  std::this_thread::sleep_for(send_for);
  signal->stop();
  // Read after the signal has stopped and before the monitor does, so the counts are taken while
  // the monitor is still running.
  const MonitorStats stats = monitor_stats_view(monitor.state());
  monitor.stop();
  if (stats.error) return failed(id, *stats.error, hint);
  if (stats.datagrams == 0) return failed(id, "패킷이 하나도 오지 않았어요.", hint);
  // One malformed packet fails the item, however many good ones came with it. The number of bones
  // is reported but not judged.
  if (stats.malformed > 0) return failed(id, "잘못된 패킷이 " + std::to_string(stats.malformed) + "개 있었어요.", hint);
  return passed(id, "패킷 " + std::to_string(stats.datagrams) + "개, 본 " + std::to_string(stats.bones.size()) +
                        "개를 받았어요.");
}

json::Value self_test_item_value(const SelfTestItem& item) {
  json::Object o;
  o.reserve(5);
  o.insert_or_assign("id", item.id);
  o.insert_or_assign("ok", item.ok);
  o.insert_or_assign("skipped", item.skipped);
  o.insert_or_assign("detail", item.detail);
  // The hint is left out for passed and skipped items, where it is empty.
  if (!item.ok) o.insert_or_assign("hint", item.hint);
  return o;
}

json::Value self_test_answer(const std::vector<SelfTestItem>& items) {
  std::uint64_t n_failed = 0;
  std::uint64_t n_skipped = 0;
  json::Array list;
  list.reserve(items.size());
  for (const SelfTestItem& i : items) {
    n_failed += i.ok ? 0 : 1;
    n_skipped += i.skipped ? 1 : 0;
    list.push_back(self_test_item_value(i));
  }
  json::Object o;
  o.reserve(4);
  // With eight items, one failed and four skipped, this gives 8 - 1 - 4 = 3. An item that was both
  // failed and skipped would be taken off twice; the three helpers above make no such item.
  o.insert_or_assign("passed", static_cast<std::uint64_t>(items.size()) - n_failed - n_skipped);
  o.insert_or_assign("failed", n_failed);
  o.insert_or_assign("skipped", n_skipped);
  o.insert_or_assign("items", std::move(list));
  return o;
}

base::Result<json::Value, ApiError> run_self_test(ApiServer& server, const ApiRequest&) {
  ApiHost& host = server.host();
  const core::DataPaths paths = host.paths();
  std::vector<SelfTestItem> items;
  items.reserve(8);
  items.push_back(check_settings_file(paths));
  items.push_back(check_scene_files(paths));

  std::optional<HostCheck> hosts;
  {
    // Held only for the checks that read the open scene. The file checks before it and the host
    // lookups and loopback after it run without the lock, since they can take long.
    RuntimeGuard rt = host.lock_runtime();
    if (*rt) {
      items.push_back(check_scene_issues((*rt)->scene));
      items.push_back(check_finger_models(**rt));
      hosts = output_hosts_of(**rt);
      items.push_back(check_sources(**rt));
    }
  }
  if (hosts) {
    // In its place before the sources.
    items.insert(items.end() - 1, check_output_hosts(*hosts));
  } else {
    // The same four ids in the same order as with an open scene, so the answer has eight items
    // either way.
    for (std::string_view id : {"scene_issues", "finger_models", "output_hosts", "sources"})
      items.push_back(skipped(id));
  }

  items.push_back(check_token_file(server.token_path()));
  items.push_back(self_test_vmc_loopback());
  return self_test_answer(items);
}

}  // namespace plimo::app::api
