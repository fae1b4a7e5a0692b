// Walks arbitrary datagrams and reads every argument of every message. Each borrowed string and
// blob is read byte by byte so the sanitizers see any view that reaches outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "plimo/osc/osc.hpp"

namespace {

using namespace plimo::osc;

volatile std::uint32_t g_sink;

void touch(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc += b[i];
  g_sink = acc;
}

struct Reader final : OscMessageHandler {
  ByteView input;

  void inside(const void* p, std::size_t n) const {
    const auto* b = static_cast<const std::uint8_t*>(p);
    if (n == 0) return;
    if (b < input.data() || b + n > input.data() + input.size()) std::abort();
  }

  void on_message(const OscMessage& m) override {
    if (m.address.empty() || m.address[0] != '/') std::abort();
    inside(m.address.data(), m.address.size());
    inside(m.type_tags.data(), m.type_tags.size());
    inside(m.args.data(), m.args.size());
    touch(m.address.data(), m.address.size());
    touch(m.type_tags.data(), m.type_tags.size());
    touch(m.args.data(), m.args.size());

    OscArgReader r(m);
    bool failed = false;
    while (auto a = osc_next_arg(r)) {
      if (failed) std::abort();  // nothing may follow an error
      if (!*a) {
        failed = true;
        continue;
      }
      if (r.pos > r.data.size()) std::abort();
      const OscArg& arg = a->value();
      if (const auto* s = std::get_if<OscString>(&arg)) {
        inside(s->v.data(), s->v.size());
        touch(s->v.data(), s->v.size());
      } else if (const auto* b = std::get_if<OscBlob>(&arg)) {
        inside(b->v.data(), b->v.size());
        touch(b->v.data(), b->v.size());
      } else if (const auto* c = std::get_if<OscChar>(&arg)) {
        if (c->v > 0x10FFFF || (c->v >= 0xD800 && c->v <= 0xDFFF)) std::abort();
      }
    }
    if (failed && !r.tags.empty()) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader h;
  h.input = ByteView(data, size);
  (void)osc_walk_packet(h.input, 0, h);
  // A message parsed directly must behave the same as one found by the walk.
  if (auto m = osc_parse_message(h.input)) h.on_message(*m);
  return 0;
}
