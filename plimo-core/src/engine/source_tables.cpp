/*
 * Folds status, discovery and glove events into the EngineState tables that status_publish later
 * copies into the status record. A status or discovery event that repeats what is stored changes
 * nothing, while a glove event writes to its entry even when nothing is new. Events come in as
 * rvalues, and their texts and lists are moved into the tables.
 */
#include <string>

#include "engine/process.hpp"
#include "engine/reconfigure.hpp"
#include "plimo/base/log.hpp"

namespace plimo::core {

namespace {

// A discovered list longer than this is cut: the lists come from the network and are copied
// into every status record.
constexpr std::size_t kMaxDiscoveredItems = 1024;

// Error texts are compared only for error states, so a text left on another state does not count
// as a change.
bool same_state(const events::SourceState& a, const events::SourceState& b) {
  return a.kind == b.kind && (!a.is_error() || a.error == b.error);
}

}  // namespace

std::string_view source_state_label(events::SourceStateKind kind) {
  switch (kind) {
    case events::SourceStateKind::Stopped:
      return "멈춤";
    case events::SourceStateKind::Connecting:
      return "연결 중";
    case events::SourceStateKind::Connected:
      return "연결됨";
    case events::SourceStateKind::Retrying:
      return "다시 시도 중";
    case events::SourceStateKind::Error:
      return "오류";
  }
  // Reached only by a value that no case names; it reads as an error.
  return "오류";
}

void engine_process_status(EngineState& state, events::ev::Status&& event) {
  auto it = state.source_status.find(event.source);
  // A repeat is neither logged nor stored, so the entry's time says when the status last changed,
  // not when it was last reported.
  if (it != state.source_status.end() && same_state(it->second.state, event.state) && it->second.detail == event.detail)
    return;

  // For an error, head views the text inside event.state, so the message must be built before that
  // state is moved into the entry.
  const std::string_view head =
      event.state.is_error() ? std::string_view(event.state.error) : source_state_label(event.state.kind);
  std::string message;
  message.reserve(head.size() + 1 + event.detail.size());
  message.append(head).append(" ").append(event.detail);
  if (event.state.is_error()) {
    base::log_warn(kEngineLogTarget, message, {{"source", std::string(event.source)}});
  } else {
    base::log_info(kEngineLogTarget, message, {{"source", std::string(event.source)}});
  }

  SourceStatusEntry entry{std::move(event.detail), std::move(event.state), state.clock->now()};
  if (it != state.source_status.end()) {
    it->second = std::move(entry);
  } else {
    state.source_status.emplace(std::string(event.source), std::move(entry));
  }
}

void engine_process_discovered(EngineState& state, events::ev::Discovered&& event) {
  // Cut before the comparison below: a list of 1500 is stored as 1024, and the same 1500 sent
  // again must match it.
  if (event.items.size() > kMaxDiscoveredItems) event.items.resize(kMaxDiscoveredItems);
  const DiscoveryKey key = DiscoveryKey::of(event.kind);
  auto it = state.discovered.find(key);
  if (it != state.discovered.end() && it->second == event.items) return;
  if (it != state.discovered.end()) {
    it->second = std::move(event.items);
  } else {
    state.discovered.emplace(key, std::move(event.items));
  }
  // Body sources are matched to subjects by name, so a new list can move an actor's source id.
  if (key.tag == events::DiscoveryKindTag::Subjects) engine_rebuild_routes(state);
}

void engine_process_glove_status(EngineState& state, events::ev::GloveStatus&& event) {
  const GloveKey key{static_cast<std::uint32_t>(event.performer), event.hand};
  auto it = state.gloves.find(key);
  if (it == state.gloves.end()) {
    // Keys come from the network: a full table takes no new gloves.
    if (state.gloves.size() >= kMaxNetworkKeyedEntries) return;
    it = state.gloves.emplace(key, GloveEntry{}).first;
  }
  GloveEntry& glove = it->second;
  glove.name = std::move(event.performer_name);
  // An event without a battery level keeps the last known one.
  if (event.battery) glove.battery = event.battery;
  glove.connected = event.active;
}

}  // namespace plimo::core
