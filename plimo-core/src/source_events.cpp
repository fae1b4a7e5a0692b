/*
 * Moves events from source threads to their receiver, limits how many data events may wait, ends
 * those threads, and converts source states and discovery kinds to and from JSON. A source sends
 * through its context: data events first take a place in a shared count, and status events go out
 * with a bounded wait. The stop flag ties both ends together, since a failed send and the handle
 * both raise it and the source is expected to check it. The JSON half writes a variant without
 * data as a bare name and one with data as an object of one key, and its text and value readers
 * accept the same shapes.
 */
#include "plimo/core/source_events.hpp"

#include <utility>

#include "plimo/core/config/records.hpp"

namespace plimo::core::events {

// stop and quiet are copied into the context and returned beside it, so a store made by the owner
// is seen by the source. errored is moved because the context alone receives it.
NewSourceContext source_context_new(std::string_view name, EventSender events) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto errored = std::make_shared<std::atomic<bool>>(false);
  auto quiet = std::make_shared<std::atomic<bool>>(false);
  return {SourceContext{std::move(events), name, stop, std::move(errored), std::make_shared<QueueShare>(), quiet}, stop,
          quiet};
}

namespace {

// Takes a place in the share for a data event; false when the share is used up.
bool take_place(const std::shared_ptr<QueueShare>& share, SourceEvent& event) {
  return std::visit(
      [&share](auto& e) {
        // Chosen at compile time: an event type without a hold member takes no place and is never
        // refused here.
        if constexpr (requires { e.hold; }) {
          // fetch_add returns the count before the addition, so the sender that finds
          // kSourceEventsWaitingMax - 1 gets the last place and the next one is refused. Counting
          // first and checking afterwards keeps two threads from both taking that place; a refused
          // sender must undo its own addition.
          if (share->waiting.fetch_add(1, std::memory_order_relaxed) >= kSourceEventsWaitingMax) {
            share->waiting.fetch_sub(1, std::memory_order_relaxed);
            share->dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
          }
          // The hold travels inside the event, so source_event_release can still reach the share
          // after the event has gone through the channel.
          e.hold = ShareHold(share);
        }
        return true;
      },
      event);
}

}  // namespace

// Accepts every event kind; those without a hold are left as they are, so the caller need not
// check.
void source_event_release(SourceEvent& event) {
  std::visit(
      [](auto& e) {
        if constexpr (requires { e.hold; }) e.hold.release();
      },
      event);
}

// The caller gets no result: an event refused by the share is discarded and shows up only in its
// dropped count. A context without a share sends with no limit.
void source_send(SourceContext& ctx, SourceEvent event) {
  if (ctx.share && !take_place(ctx.share, event)) return;
  if (!ctx.events.send(std::move(event))) {
    // Nobody reads any more (the engine is gone): the source ends at its next check.
    ctx.stop->store(true, std::memory_order_relaxed);
  }
}

// On failure the event comes back as the error value, so the caller still owns it and may try
// again. Neither the share nor the stop flag is touched.
base::Result<base::Ok, SourceEvent> source_send_timeout(EventSender& sender, SourceEvent event) {
  auto r = sender.send_timeout(std::move(event), kStatusSendTimeout);
  if (!r) return base::unexpected(std::move(r.error().value));
  return base::Ok{};
}

void source_report_status(SourceContext& ctx, SourceState state, std::string detail) {
  // Read the state before it is moved into the event below. The flag is updated even when the
  // status itself cannot be delivered in time.
  ctx.errored->store(state.is_error(), std::memory_order_relaxed);
  (void)source_send_timeout(ctx.events, ev::Status{std::move(detail), std::move(state), ctx.name});
}

SourceHandle& SourceHandle::operator=(SourceHandle&& o) noexcept {
  // Without this check, self-assignment would stop the handle's own thread.
  if (this != &o) {
    // End and join the current thread before its members are replaced; the assignment therefore
    // blocks until that source has finished.
    stop();
    name_ = o.name_;
    stop_ = std::move(o.stop_);
    quiet_ = std::move(o.quiet_);
    ended_ = std::move(o.ended_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

SourceHandle::~SourceHandle() { stop(); }

void SourceHandle::stop() {
  // The flag must be raised before the join, or the join could wait for a thread that was never
  // told to end. A moved-from handle has no flag, hence the test.
  if (stop_) stop_->store(true, std::memory_order_relaxed);
  // A failure that escaped the thread was caught and logged by the thread itself.
  thread_.join();
}

// Only raises the flags and returns without joining, so several sources can wind down together
// before stop() waits for each.
void SourceHandle::signal_stop(bool quietly) {
  // The quiet flag first: the thread may see the stop flag at once.
  if (quietly && quiet_) quiet_->store(true, std::memory_order_relaxed);
  // Release order publishes the quiet store: a thread that sees this flag through an acquire load
  // also sees quiet_.
  if (stop_) stop_->store(true, std::memory_order_release);
}

void source_handle_stop(SourceHandle& handle) { handle.stop(); }

// ---- Names ---------------------------------------------------------------------------------------

namespace {

// The position in names becomes the enum value, so the list must follow the enumerators' order,
// starting at 0. The match is exact, including case.
template <class E>
base::Result<E, json::ReadError> from_name(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return base::unexpected(json::ReadError{json::unknown_variant(name, names)});
}

// A variant that carries data, given without it.
std::string data_expected() { return json::invalid_type("unit variant", "newtype variant"); }

// The payload of a variant without data, in the object form: only null is taken.
bool read_unit_payload(json::TextReader& r) {
  int c = r.peek_ws();
  if (c == 'n') {
    // The n is consumed first because parse_ident is given just the remaining letters.
    r.eat();
    return r.parse_ident("ull");
  }
  if (c < 0) return r.fail_peek(json::msg::kEofValue);
  return r.fail_invalid_type("unit");
}

template <class V>
bool read_unit_payload(json::ValueReader& r, V* payload) {
  // A null pointer means the bare name was given, and a JSON null means the object form; both
  // stand for no data.
  if (payload == nullptr || payload->is_null()) return true;
  return r.fail(json::invalid_type(json::describe(*payload), "unit"));
}

template <class V>
bool read_state(json::ValueReader& r, V& v, SourceState& out) {
  return json::read_tagged(r, v, std::span<const std::string_view>(kSourceStateNames),
                           [&](std::size_t idx, V* payload) {
                             out.kind = static_cast<SourceStateKind>(idx);
                             // out may hold an earlier state, so its old error text is cleared
                             // before a state without one is read.
                             out.error.clear();
                             if (out.kind != SourceStateKind::Error) return read_unit_payload(r, payload);
                             if (payload == nullptr) return r.fail(data_expected());
                             return json::StringCodec{}.read(r, *payload, out.error);
                           });
}

template <class V>
bool read_kind(json::ValueReader& r, V& v, DiscoveryKind& out) {
  return json::read_tagged(r, v, std::span<const std::string_view>(kDiscoveryKindNames),
                           [&](std::size_t idx, V* payload) {
                             // The backend here is a filler, replaced below when the kind carries
                             // one. The tag must be set first because has_backend() is asked of
                             // out.
                             out = DiscoveryKind{static_cast<DiscoveryKindTag>(idx), SourceBackend::Chingmu};
                             if (!out.has_backend()) return read_unit_payload(r, payload);
                             if (payload == nullptr) return r.fail(data_expected());
                             return core::records::kSourceBackend.read(r, *payload, out.backend);
                           });
}

}  // namespace

base::Result<SourceStateKind, json::ReadError> source_state_from_name(std::string_view name) {
  return from_name<SourceStateKind>(name, kSourceStateNames);
}

base::Result<DiscoveryKindTag, json::ReadError> discovery_kind_from_name(std::string_view name) {
  return from_name<DiscoveryKindTag>(name, kDiscoveryKindNames);
}

base::Result<SourceBackend, json::ReadError> source_backend_from_name(std::string_view name) {
  return from_name<SourceBackend>(name, core::records::kSourceBackendNames);
}

bool SourceStateCodec::read(json::TextReader& r, SourceState& out) const {
  return json::read_tagged(r, std::span<const std::string_view>(kSourceStateNames),
                           [&](std::size_t idx, bool has_payload) {
                             out.kind = static_cast<SourceStateKind>(idx);
                             out.error.clear();
                             // With a bare name there is no payload to parse, so the short circuit
                             // keeps the reader from consuming whatever follows in the document.
                             if (out.kind != SourceStateKind::Error) return !has_payload || read_unit_payload(r);
                             if (!has_payload) return r.fail(data_expected());
                             return json::StringCodec{}.read(r, out.error);
                           });
}
bool SourceStateCodec::read(json::ValueReader& r, json::Value& v, SourceState& out) const {
  return read_state(r, v, out);
}
bool SourceStateCodec::read(json::ValueReader& r, const json::Value& v, SourceState& out) const {
  return read_state(r, v, out);
}

// Mirrors the reader: the error state becomes an object holding its text, even when that text is
// empty, since a bare error name would be refused on reading.
void SourceStateCodec::write(json::Writer& w, const SourceState& v) const {
  const std::string_view name = kSourceStateNames[static_cast<std::size_t>(v.kind)];
  if (!v.is_error()) {
    w.string(name);
    return;
  }
  w.begin_object();
  w.key(name);
  w.string(v.error);
  w.end_object();
}

json::Value SourceStateCodec::to_value(const SourceState& v) const {
  const std::string_view name = kSourceStateNames[static_cast<std::size_t>(v.kind)];
  if (!v.is_error()) return json::Value(name);
  json::Object o;
  o.insert_or_assign(std::string(name), json::Value(v.error));
  return json::Value(std::move(o));
}

bool DiscoveryKindCodec::read(json::TextReader& r, DiscoveryKind& out) const {
  return json::read_tagged(r, std::span<const std::string_view>(kDiscoveryKindNames),
                           [&](std::size_t idx, bool has_payload) {
                             out = DiscoveryKind{static_cast<DiscoveryKindTag>(idx), SourceBackend::Chingmu};
                             if (!out.has_backend()) return !has_payload || read_unit_payload(r);
                             if (!has_payload) return r.fail(data_expected());
                             return core::records::kSourceBackend.read(r, out.backend);
                           });
}
bool DiscoveryKindCodec::read(json::ValueReader& r, json::Value& v, DiscoveryKind& out) const {
  return read_kind(r, v, out);
}
bool DiscoveryKindCodec::read(json::ValueReader& r, const json::Value& v, DiscoveryKind& out) const {
  return read_kind(r, v, out);
}

void DiscoveryKindCodec::write(json::Writer& w, const DiscoveryKind& v) const {
  const std::string_view name = kDiscoveryKindNames[static_cast<std::size_t>(v.tag)];
  if (!v.has_backend()) {
    w.string(name);
    return;
  }
  w.begin_object();
  w.key(name);
  core::records::kSourceBackend.write(w, v.backend);
  w.end_object();
}

// Builds the same shape as write(), so both outputs can be read by the same rules.
json::Value DiscoveryKindCodec::to_value(const DiscoveryKind& v) const {
  const std::string_view name = kDiscoveryKindNames[static_cast<std::size_t>(v.tag)];
  if (!v.has_backend()) return json::Value(name);
  json::Object o;
  o.insert_or_assign(std::string(name), core::records::kSourceBackend.to_value(v.backend));
  return json::Value(std::move(o));
}

}  // namespace plimo::core::events
