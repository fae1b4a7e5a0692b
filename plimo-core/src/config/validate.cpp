/*
 * Checks a scene for settings that clash or are incomplete, and turns a host and port into a
 * socket address. validate_scene walks the actors once and remembers ids, outputs and bodies
 * already seen, so a clash is reported on the later actor and names the earlier one. It collects
 * every issue it finds instead of stopping at the first, and an empty list means that none of its
 * checks failed.
 */
#include "plimo/core/config/validate.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "plimo/base/ascii.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/platform/resolve.hpp"

namespace plimo::core {

namespace {

std::string_view backend_display_name(SourceBackend b) {
  switch (b) {
    case SourceBackend::Chingmu:
      return "ChingMu";
    case SourceBackend::Optitrack:
      return "OptiTrack";
    case SourceBackend::Vicon:
      return "Vicon";
    case SourceBackend::VmcIn:
      return "VMC In";
    case SourceBackend::Rigwise:
      return "Rigwise";
  }
  // Reached only for a value outside the enumerators. Without a default case, compilers can warn
  // when a new backend is not handled.
  return "";
}

}  // namespace

std::vector<SceneIssue> validate_scene(const Scene& scene) {
  std::vector<SceneIssue> issues;
  std::set<std::uint32_t> ids_seen;
  std::map<std::pair<std::optional<std::string>, std::uint16_t>, std::uint32_t> outputs_in_use;
  std::map<std::pair<SourceBackend, std::uint32_t>, std::uint32_t> bodies_in_use;

  for (const Actor& actor : scene.actors) {
    const std::uint32_t n = actor.id;
    auto add = [&](std::string message) { issues.push_back(SceneIssue{n, std::move(message)}); };

    if (!ids_seen.insert(n).second) add("액터 id " + std::to_string(n) + "이(가) 겹쳐요");
    if (actor.outputs.empty()) add("출력 포트가 없어요");
    for (const OutputTarget& out : actor.outputs) {
      if (out.port == 0) add("출력 포트가 0이에요");
      // try_emplace leaves an existing entry untouched and hands back its owner. If actors 1, 2
      // and 3 share a port on the same host, actor 2 is told about 1 and actor 3 about 2, because
      // the entry moves on to the latest user. An actor that lists the same target twice gets no
      // message. A missing host is a key of its own.
      auto [it, inserted] = outputs_in_use.try_emplace({out.host, out.port}, n);
      if (!inserted) {
        std::uint32_t previous = it->second;
        it->second = n;
        if (previous != n) {
          add("포트 " + std::to_string(out.port) + "을(를) " + std::to_string(previous) + "번 액터도 쓰고 있어요");
        }
      }
    }
    if (actor.rigwise) {
      if (base::unicode::trim(actor.rigwise->character).empty()) add("자체 리타겟: 캐릭터 FBX를 선택하세요");
      // With a rigwise block the body must come from that backend and carry the actor's own id; a
      // missing body fails this as well.
      bool own_body = actor.body && actor.body->backend == SourceBackend::Rigwise && actor.body->id == n;
      if (!own_body) add("자체 리타겟을 켰지만 바디 슬롯이 다른 소스에 연결돼 있어요");
    } else if (actor.body && actor.body->backend == SourceBackend::Rigwise) {
      add("바디가 자체 리타겟인데 설정이 없어요");
    }
    if (actor.body) {
      auto [it, inserted] = bodies_in_use.try_emplace({actor.body->backend, actor.body->id}, n);
      // An actor has at most one body, so a repeat means another entry in the scene, even if both
      // entries have the same id.
      if (!inserted) {
        std::uint32_t previous = it->second;
        it->second = n;
        std::string message(backend_display_name(actor.body->backend));
        message +=
            " #" + std::to_string(actor.body->id) + "이(가) " + std::to_string(previous) + "번 액터에도 연결돼 있어요";
        add(std::move(message));
      }
    }
  }
  return issues;
}

std::optional<platform::SocketAddr> resolve_host_port(std::string_view host, std::uint16_t port) {
  std::string_view text = base::unicode::trim(host);
  // An empty host means this machine, and neither it nor "localhost" needs a name lookup.
  if (text.empty() || base::ascii_iequals(text, "localhost")) return platform::SocketAddr::v4_loopback(port);
  // The system calls below take C strings: a NUL inside would cut the name short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Address literals are tried before the resolver, so only real names reach a lookup, which may
  // take time.
  if (auto literal = platform::SocketAddr::parse_ip(text, port)) return literal;

  return platform::resolve_host_ipv4(text, port);
}

}  // namespace plimo::core
