/*
 * Receives OSC packets from gloves on a UDP port, sends finger and glove status events, and
 * regularly lists the hands heard lately. fingers_run owns the socket and a GloveState and gives
 * each packet to glove_osc_dispatch, whose walk calls back into fingers_handle_osc for the
 * messages inside. That function picks one of three handlers by address. The handlers share the
 * table of performers and take the time from state.now, which has to be set before a packet is
 * dispatched.
 */
#include "plimo/sources/gloves.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "plimo/base/log.hpp"
#include "plimo/core/fingers.hpp"
#include "plimo/platform/udp_receiver.hpp"
#include "plimo/sources/udp_errors.hpp"
#include "plimo/sources/vmc_in.hpp"

namespace plimo::sources {

namespace {

constexpr std::string_view kLogTarget = "plimo_sources::fingers";
// The smallest double that rounds to infinity as a float.
constexpr double kF32Overflow = 0x1.ffffffp+127;

// A battery as a 32-bit float, when the argument is a number that is finite and not negative
// there (-0 included).
std::optional<float> as_battery(const osc::OscArg& a) {
  float v;
  if (const auto* i = std::get_if<osc::OscInt>(&a)) {
    v = static_cast<float>(i->v);
  } else if (const auto* f = std::get_if<osc::OscFloat>(&a)) {
    v = f->v;
  } else if (const auto* l = std::get_if<osc::OscLong>(&a)) {
    v = static_cast<float>(l->v);
  } else if (const auto* d = std::get_if<osc::OscDouble>(&a)) {
    // Has to come before the cast, since converting a double outside the float range has no
    // defined result.
    if (std::isnan(d->v) || std::fabs(d->v) >= kF32Overflow) return std::nullopt;
    v = static_cast<float>(d->v);
  } else {
    return std::nullopt;
  }
  // Catches infinities and NaN that arrived as 32-bit floats, as well as negative values.
  if (!std::isfinite(v) || !(v >= 0.0f)) return std::nullopt;
  return v;
}

// At most kGloveMaxNameBytes, cut back to a whole UTF-8 character.
std::string performer_name(std::string_view s) {
  if (s.size() <= kGloveMaxNameBytes) return std::string(s);
  // s[n] is the first byte cut off. While it is a continuation byte the cut lies inside a
  // character, so n moves back to that character's first byte. With a limit of 64 and a three-byte
  // character starting at 63, s[64] is a continuation byte, n becomes 63 and the character is left
  // out whole.
  std::size_t n = kGloveMaxNameBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// Logs counts 1, 1000, 2000 and so on, so a steady stream of bad input cannot fill the log. The
// caller increments the count first; a count of 0 would log too.
void log_every_thousandth(std::uint64_t count, const char* what) {
  if (count == 1 || count % 1000 == 0) {
    base::log_warn(kLogTarget, std::string("fingers: ") + what + " " + std::to_string(count) + "개");
  }
}

// The performer's record, made on first mention while the table has room.
GlovePerformer* find_or_create(GloveState& s, std::int32_t id) {
  auto it = s.performers.find(id);
  if (it != s.performers.end()) return &it->second;
  // Checked after the lookup, so performers already in a full table are still served.
  if (s.performers.size() >= kGloveMaxPerformers) {
    log_every_thousandth(++s.refused, "연주자가 너무 많아 무시한 메시지");
    return nullptr;
  }
  return &s.performers[id];
}

// Maps the hand number of the events to an index into hands and batteries: 2 is the right hand at
// index 1, anything else the left at index 0.
std::size_t hand_slot(std::uint8_t hand) { return hand == 2 ? 1 : 0; }

void on_slider(GloveState& s, std::span<const osc::OscArg> args, EventSink& sink) {
  const auto frame = core::glove_decode_args(args);
  if (!frame) return;
  GlovePerformer* p = find_or_create(s, frame->glove);
  // active is optional, and an unset one does not equal false. Frames are held back only after a
  // message has switched the performer off, not before the first such message.
  if (p == nullptr || p->active == false) return;
  const std::uint8_t hand = frame->hand == core::Hand::Right ? 2 : 1;
  // Only finger frames set this time, so a hand known just from status messages does not appear in
  // glove_listing.
  p->hands[hand_slot(hand)] = s.now;
  sink.send(ev::Fingers{frame->channels, s.now, static_cast<std::uint32_t>(frame->glove), hand});
}

void on_glove_status(GloveState& s, std::span<const osc::OscArg> args, EventSink& sink) {
  // The battery is read from the eleventh argument, so a shorter message is ignored whole.
  if (args.size() < 11) return;
  const auto id = osc::osc_arg_i32(args[0]);
  const auto selector = osc::osc_arg_i32(args[1]);
  if (!id || *id < 0 || !selector) return;
  // Any selector other than 2, including 0 or a negative one, counts as the left hand.
  const std::uint8_t hand = *selector == 2 ? 2 : 1;
  const auto battery = as_battery(args[10]);
  GlovePerformer* p = find_or_create(s, *id);
  if (p == nullptr) return;
  // An unreadable battery leaves the last good value in the record for the listing, while the
  // event below goes out without one.
  if (battery) p->batteries[hand_slot(hand)] = *battery;
  // A performer whose state has not been announced is reported as active.
  sink.send(ev::GloveStatus{p->name, battery, *id, p->active.value_or(true), hand});
}

void on_performers(GloveState& s, std::span<const osc::OscArg> args) {
  if (args.size() < 2) return;
  const auto id = osc::osc_arg_i32(args[0]);
  const auto flag = osc::osc_arg_i32(args[1]);
  if (!id || *id < 0 || !flag) return;
  GlovePerformer* p = find_or_create(s, *id);
  if (p == nullptr) return;
  // A flag of 0 makes on_slider drop this performer's frames until a later message brings another
  // value.
  p->active = *flag != 0;
  if (args.size() > 2) {
    // A missing name or one that is not a string keeps the old one, while an empty string clears
    // it and the listing falls back to the performer's number.
    if (const auto* name = std::get_if<osc::OscString>(&args[2])) p->name = performer_name(name->v);
  }
}

// Lets the packet walker call fingers_handle_osc. It holds references only, so it must not outlive
// the state and sink it was built with.
class Dispatcher final : public osc::OscMessageHandler {
 public:
  Dispatcher(GloveState& state, EventSink& sink) : s_(state), sink_(sink) {}
  void on_message(const osc::OscMessage& m) override { fingers_handle_osc(s_, m, sink_); }

 private:
  GloveState& s_;
  EventSink& sink_;
};

}  // namespace

base::Status<osc::OscError> glove_osc_dispatch(osc::ByteView bytes, GloveState& state, EventSink& sink,
                                               std::size_t depth) {
  Dispatcher d(state, sink);
  return osc::osc_walk_packet(bytes, depth, d);
}

void fingers_handle_osc(GloveState& state, const osc::OscMessage& message, EventSink& sink) {
  const std::string_view address = message.address;
  const bool slider = address == kGloveSliderAddress;
  const bool status = !slider && address == kGloveStatusAddress;
  const bool performers = !slider && !status && address == kGlovePerformersAddress;
  // Messages for other addresses are left before any argument is read.
  if (!slider && !status && !performers) return;

  // A fixed array, so reading allocates no list. Reading stops when it is full, when the arguments
  // end or at the first error; what was read by then still goes to the handler.
  std::array<osc::OscArg, core::kGloveMaxArgs> args;
  std::size_t n = 0;
  osc::OscArgReader reader(message);
  osc::OscError error;
  while (n < args.size() && osc::osc_next_arg(reader, args[n], error) == osc::OscNext::Arg) ++n;
  const std::span<const osc::OscArg> got(args.data(), n);

  if (slider) {
    on_slider(state, got, sink);
  } else if (status) {
    on_glove_status(state, got, sink);
  } else {
    on_performers(state, got);
  }
}

std::vector<Discovered> glove_listing(const GloveState& state, MonoTime now) {
  std::vector<Discovered> items;
  for (const auto& [id, p] : state.performers) {
    for (std::size_t h = 0; h < 2; ++h) {
      if (!p.hands[h]) continue;
      const MonoTime seen = *p.hands[h];
      // A hand seen later than now counts as recent, so it is not dropped from the list.
      if (!(seen > now || now - seen < kGloveHandTimeout)) continue;
      std::string detail = h == 0 ? "L" : "R";
      if (p.batteries[h]) {
        // The battery is a fraction: 0.85 is shown as 85%, and a value above 1 goes past 100%.
        float percent = *p.batteries[h] * 100.0f;
        if (percent == 0.0f) percent = 0.0f;  // no "-0%"
        // The largest finite float prints as 39 digits, so 64 bytes are enough for any value.
        char text[64];
        std::snprintf(text, sizeof text, "%.0f", static_cast<double>(percent));
        detail += ", 배터리 ";
        detail += text;
        detail += "%";
      }
      items.push_back(Discovered{static_cast<std::uint32_t>(id),
                                 p.name.empty() ? "Performer " + std::to_string(id) : p.name, std::move(detail)});
    }
  }
  // Orders by performer and then by detail, which begins with L or R, so the left hand comes
  // before the right.
  std::stable_sort(items.begin(), items.end(), [](const Discovered& a, const Discovered& b) {
    return a.id != b.id ? a.id < b.id : a.detail < b.detail;
  });
  return items;
}

RunOutcome fingers_run(SourceContext& ctx, const core::FingerSettings& settings, base::Clock& clock) {
  // The glove channel is this source's alone (the glove-tap thread forwards it), so no other
  // source waits behind its events: a burst of many performers' frames is not cut to a share.
  ctx.share.reset();
  const std::string port = std::to_string(settings.listen_port);
  // Starts at the current time, so the first listing follows one interval later.
  MonoTime last_listing = clock.now();
  source_report_status(ctx, SourceState::connecting(), "UDP " + port);
  auto bound = platform::udp_bind_receiver(std::nullopt, settings.listen_port);
  if (!bound) {
    source_report_status(ctx, SourceState::failed(platform::udp_bind_error_text(bound.error(), settings.listen_port)),
                         {});
    return RunOutcome::Finished;
  }
  platform::UdpSocket sock = std::move(*bound);
  source_report_status(ctx, SourceState::connected(), "UDP " + port + "에서 받는 중");

  // Made anew for each run, so names, active flags and batteries are learned again after a
  // restart.
  GloveState state;
  ContextSink sink(ctx);
  std::vector<std::uint8_t> buffer(kReceiveBufferBytes);
  for (;;) {
    if (ctx.stopped()) return RunOutcome::Finished;
    // Set once per pass and before the dispatch: finger frames, hand times and the listing of this
    // pass all use it.
    state.now = clock.now();
    if (state.now - last_listing >= kGloveListingInterval) {
      last_listing = state.now;
      source_send(ctx, ev::Discovered{glove_listing(state, state.now), kSourceFingers, DiscoveryKind::gloves()});
    }
    auto got = sock.recv_from(buffer);
    if (!got) {
      if (receive_error_is_harmless(got.error())) continue;
      source_report_status(ctx, SourceState::failed("받기 실패: " + got.error().message), {});
      return RunOutcome::Restart;
    }
    // A malformed packet is counted and the loop goes on; only a socket error ends the run from
    // here.
    if (!glove_osc_dispatch(osc::ByteView(buffer.data(), got->size), state, sink)) {
      log_every_thousandth(++state.malformed, "깨진 OSC 패킷");
    }
  }
}

// The closure owns a copy of the settings, while the clock is a reference that must live as long
// as the source.
SourceHandle spawn_fingers_source(const core::FingerSettings& settings, EventSender events, base::Clock& clock) {
  return spawn_supervised_source(
      kSourceFingers, std::move(events),
      [settings, &clock](SourceContext& ctx) { return fingers_run(ctx, settings, clock); }, clock);
}

}  // namespace plimo::sources
