// One full VMC frame (OK, T, root, 55 bones, 52 blendshapes, apply) packed into 1400-byte
// bundles, and the walk and decode of those datagrams: ours against liblo doing the same jobs
// in the same run. Prints liblo/ours time ratios at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <lo/lo.h>
#include <lo/lo_lowlevel.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/vmc/arkit.hpp"
#include "plimo/vmc/bones.hpp"
#include "plimo/vmc/decode.hpp"
#include "plimo/vmc/sender.hpp"

namespace {

using namespace plimo;
using osc::Bytes;
using osc::ByteView;

// Builds and reads back the same VMC frame through two separate paths and times each. Precomputed
// values go through our bundle writer into a sink, or through liblo messages into a framer that
// cuts bundles at the same size; the decoders then walk datagrams and add what they find to a
// tally. Before any timing, one frame is passed through both paths, and the program stops unless
// the datagrams and tallies agree. Message order, addresses and the size limit must therefore
// change on both sides together.
constexpr std::size_t kMaxDatagram = 1400;

// A position and a rotation, the latter in x, y, z, w order: the root's identity rotation is
// written as {0, 0, 0, 1}.
struct BoneValues {
  float p[3];
  float r[4];
};

// The values of a few frames, computed once so the timed loops measure encoding, not sin/cos.
struct FrameValues {
  float t;
  BoneValues bones[vmc::kHumanBoneCount];
  float blends[vmc::kArkitCount];
};

// Builds 64 frames spaced 1/60 s apart on the first call and returns the same table afterwards.
// Frame 15 has t = 0.25, and bone 10 has x = 0.1 and so the position {0.1, 0.2, -0.1}. Blend
// values stay within 0 to 1, because a sine is halved and shifted by 0.5.
const std::vector<FrameValues>& frame_table() {
  static const std::vector<FrameValues> table = [] {
    std::vector<FrameValues> v(64);
    for (std::size_t f = 0; f < v.size(); ++f) {
      const float t = static_cast<float>(f) / 60;
      v[f].t = t;
      for (std::size_t b = 0; b < vmc::kHumanBoneCount; ++b) {
        const float x = static_cast<float>(b) * 0.01f;
        v[f].bones[b] = {{x, 0.1f + x, -x}, {0.0f, std::sin(t + x) * 0.5f, 0.0f, std::cos(t + x) * 0.5f}};
      }
      for (std::size_t i = 0; i < vmc::kArkitCount; ++i)
        v[f].blends[i] = 0.5f + 0.5f * std::sin(t + static_cast<float>(i));
    }
    return v;
  }();
  return table;
}

// ---- Ours -------------------------------------------------------------------------------------

struct CountingSink final : osc::DatagramSink {
  std::uint64_t bytes = 0;
  std::uint64_t datagrams = 0;
  void send(ByteView d) override {
    bytes += d.size();
    ++datagrams;
  }
};

// Keeps its own copy of each datagram, since the view passed to send does not own the bytes.
struct CopySink final : osc::DatagramSink {
  std::vector<Bytes> out;
  void send(ByteView d) override { out.emplace_back(d.begin(), d.end()); }
};

// Writes one frame in the order lo_frame uses; same_job compares the resulting bytes, so a
// reordered message here would fail that check. Full bundles go to the sink along the way, and
// end_frame closes the frame.
void plimo_frame(osc::OscBundleWriter& w, osc::DatagramSink& sink, const FrameValues& fv) {
  w.begin_frame();
  vmc::vmc_write_status(w, fv.t, sink);
  vmc::vmc_write_pose(w, vmc::kVmcRootPos, vmc::kVmcRootName, {0, 0, 0}, {0, 0, 0, 1}, sink);
  for (vmc::HumanBone b : vmc::kParentsFirstOrder) {
    const BoneValues& v = fv.bones[b];
    vmc::vmc_write_pose(w, vmc::kVmcBonePos, vmc::human_bone_name(b), {v.p[0], v.p[1], v.p[2]},
                        {v.r[0], v.r[1], v.r[2], v.r[3]}, sink);
  }
  for (std::size_t i = 0; i < vmc::kArkitCount; ++i) vmc::vmc_write_blend(w, vmc::arkit_name(i), fv.blends[i], sink);
  // The apply message has no arguments, so it is put together by hand: the writer's message buffer
  // is emptied, the address and an empty type list are written, and the result is pushed into the
  // bundle.
  w.message.clear();
  osc::osc_write_head(w.message, vmc::kVmcBlendApply, "");
  osc::osc_bundle_push(w, sink);
  w.end_frame(sink);
}

// Both decoders fill this in the same way, so equal tallies show that they read the same content.
// The sum also gives the decoded values a use, which keeps the work from being optimized away.
struct DecodeTally {
  std::uint64_t messages = 0;
  std::uint64_t bones = 0;
  std::uint64_t blends = 0;
  float sum = 0;
};

void plimo_decode(const std::vector<Bytes>& datagrams, DecodeTally& tally) {
  for (const Bytes& d : datagrams) {
    auto st = osc::osc_walk(d, [&](const osc::OscMessage& m) {
      ++tally.messages;
      const vmc::VmcMessage v = vmc::vmc_decode_message(m);
      if (auto* b = std::get_if<vmc::msg::BonePos>(&v)) {
        // A pose with an unknown bone name adds nothing to the count, but its value still goes
        // into the sum; lo_interpret does the same.
        tally.bones += b->bone != vmc::kNoBone;
        tally.sum += b->pose.ry;
      } else if (auto* bl = std::get_if<vmc::msg::BlendVal>(&v)) {
        ++tally.blends;
        tally.sum += bl->value;
      }
    });
    benchmark::DoNotOptimize(st);
  }
}

// ---- liblo ------------------------------------------------------------------------------------

// Packs messages into bundles of at most kMaxDatagram bytes, the same rule as OscBundleWriter.
struct LoFramer {
  lo_bundle bundle = nullptr;
  std::size_t length = 0;
  std::vector<char> buf = std::vector<char>(64 * 1024);
  std::uint64_t bytes = 0;
  std::uint64_t datagrams = 0;
  std::vector<Bytes>* copy = nullptr;

  void flush() {
    // Nothing is open before the first push or right after a flush, so an extra call does nothing.
    if (!bundle) return;
    size_t size = 0;
    lo_bundle_serialise(bundle, buf.data(), &size);
    bytes += size;
    ++datagrams;
    if (copy) copy->emplace_back(buf.data(), buf.data() + size);
    lo_bundle_free_recursive(bundle);
    bundle = nullptr;
  }
  void push(const char* path, lo_message m) {
    const std::size_t len = lo_message_length(m, path);
    // Each message costs its own length plus a 4-byte size field. With 68-byte messages, 19 fit:
    // 16 + 19 * 72 = 1384, and one more would make 1456. The test needs an open bundle, so a
    // message too long for the limit goes out alone in a larger one.
    if (bundle && length + 4 + len > kMaxDatagram) flush();
    if (!bundle) {
      // The time tag is part of the compared bytes, so it has to equal the one our writer puts in
      // its header.
      bundle = lo_bundle_new(LO_TT_IMMEDIATE);
      length = osc::kBundleHeaderSize;
    }
    lo_bundle_add_message(bundle, path, m);
    length += 4 + len;
  }
};

// liblo wants NUL-terminated paths and names; the tables hold views.
struct CNames {
  // Indexed by bone value and by blendshape index, the same indexes as in FrameValues.
  std::vector<std::string> bones, blends;
  CNames() {
    for (std::size_t b = 0; b < vmc::kHumanBoneCount; ++b) {
      bones.emplace_back(vmc::human_bone_name(static_cast<vmc::HumanBone>(b)));
    }
    for (std::size_t i = 0; i < vmc::kArkitCount; ++i) blends.emplace_back(vmc::arkit_name(i));
  }
};
const CNames& cnames() {
  static const CNames n;
  return n;
}

lo_message lo_pose(const char* name, const float p[3], const float r[4]) {
  lo_message m = lo_message_new();
  lo_message_add_string(m, name);
  for (int i = 0; i < 3; ++i) lo_message_add_float(m, p[i]);
  for (int i = 0; i < 4; ++i) lo_message_add_float(m, r[i]);
  return m;
}

void lo_frame(LoFramer& f, const FrameValues& fv) {
  const CNames& n = cnames();
  lo_message m = lo_message_new();
  lo_message_add_int32(m, 1);
  f.push("/VMC/Ext/OK", m);
  m = lo_message_new();
  lo_message_add_float(m, fv.t);
  f.push("/VMC/Ext/T", m);
  const float zero[3] = {0, 0, 0}, ident[4] = {0, 0, 0, 1};
  f.push("/VMC/Ext/Root/Pos", lo_pose("root", zero, ident));
  for (vmc::HumanBone b : vmc::kParentsFirstOrder) {
    const BoneValues& v = fv.bones[b];
    f.push("/VMC/Ext/Bone/Pos", lo_pose(n.bones[b].c_str(), v.p, v.r));
  }
  for (std::size_t i = 0; i < vmc::kArkitCount; ++i) {
    m = lo_message_new();
    lo_message_add_string(m, n.blends[i].c_str());
    lo_message_add_float(m, fv.blends[i]);
    f.push("/VMC/Ext/Blend/Val", m);
  }
  f.push("/VMC/Ext/Blend/Apply", lo_message_new());
  f.flush();
}

// Converts a numeric argument to float. ok is only ever cleared here, so a caller can set it once,
// read several arguments and test it at the end.
float lo_number(char type, const lo_arg* a, bool& ok) {
  switch (type) {
    case LO_FLOAT:
      return a->f;
    case LO_INT32:
      return static_cast<float>(a->i);
    case LO_INT64:
      return static_cast<float>(a->h);
    case LO_DOUBLE:
      return static_cast<float>(a->d);
    default:
      ok = false;
      return 0;
  }
}

// The same VMC reading as vmc_decode_message, for the messages of a frame, on liblo's parse.
void lo_interpret(const char* path, lo_message m, DecodeTally& tally) {
  const char* types = lo_message_get_types(m);
  const int argc = lo_message_get_argc(m);
  lo_arg** argv = lo_message_get_argv(m);
  if (std::strcmp(path, "/VMC/Ext/Bone/Pos") == 0 || std::strcmp(path, "/VMC/Ext/Root/Pos") == 0) {
    // A pose needs a name and 7 numbers. The type string has one letter per argument, so types[i +
    // 1] describes argv[i + 1].
    if (argc < 8 || types[0] != LO_STRING) return;
    float v[7];
    bool ok = true;
    for (int i = 0; i < 7; ++i) {
      v[i] = lo_number(types[i + 1], argv[i + 1], ok);
      if (!std::isfinite(v[i])) ok = false;
    }
    // "/VMC/Ext/" is 9 characters long, so path[9] is 'B' for a bone and 'R' for the root. The
    // root is parsed and checked like a bone but left out of the tally, as in plimo_decode.
    if (!ok || path[9] == 'R') return;
    const auto bone = vmc::human_bone_from_name(&argv[0]->s);
    tally.bones += bone.has_value();
    // v holds the position in 0 to 2 and the rotation from 3 on, so v[4] is the rotation's y, the
    // value plimo_decode sums as pose.ry.
    tally.sum += v[4];
  } else if (std::strcmp(path, "/VMC/Ext/Blend/Val") == 0) {
    if (argc < 2 || types[0] != LO_STRING) return;
    bool ok = true;
    const float value = lo_number(types[1], argv[1], ok);
    if (!ok) return;
    ++tally.blends;
    tally.sum += value;
  } else if (std::strcmp(path, "/VMC/Ext/OK") == 0 || std::strcmp(path, "/VMC/Ext/T") == 0) {
    benchmark::DoNotOptimize(argc);
  }
}

// Walks a bundle and calls itself for each element, so nested bundles work too; whatever is not a
// bundle is parsed as a single message.
void lo_decode_packet(std::uint8_t* data, std::size_t n, DecodeTally& tally) {
  // Comparing 8 bytes includes the terminating NUL of the tag. The 8-byte time tag follows, so the
  // elements start at offset 16.
  if (n >= 16 && std::memcmp(data, "#bundle", 8) == 0) {
    std::size_t off = 16;
    while (off + 4 <= n) {
      std::uint32_t size;
      // Copied out rather than read through a cast pointer, which would need aligned data; the
      // size is stored in network byte order.
      std::memcpy(&size, data + off, 4);
      size = ntohl(size);
      off += 4;
      // off is at most n here, so the subtraction cannot wrap. A bad size ends the walk of this
      // bundle, while elements already read stay in the tally.
      if (size == 0 || size % 4 != 0 || size > n - off) return;
      lo_decode_packet(data + off, size, tally);
      off += size;
    }
    return;
  }
  int result = 0;
  lo_message m = lo_message_deserialise(data, n, &result);
  if (!m) return;
  ++tally.messages;
  // An OSC message begins with its address, so the start of the data serves as the path.
  lo_interpret(reinterpret_cast<const char*>(data), m, tally);
  lo_message_free(m);
}

// Takes the datagrams as non-const because liblo's parser wants a writable pointer.
void lo_decode(std::vector<Bytes>& datagrams, DecodeTally& tally) {
  for (Bytes& d : datagrams) lo_decode_packet(d.data(), d.size(), tally);
}

// ---- The shared frame -------------------------------------------------------------------------

std::vector<Bytes> frame_datagrams() {
  CopySink sink;
  osc::OscBundleWriter w(kMaxDatagram);
  plimo_frame(w, sink, frame_table()[15]);
  return sink.out;
}

// ---- Benchmarks -------------------------------------------------------------------------------

void BM_Build_Plimo(benchmark::State& state) {
  osc::OscBundleWriter w(kMaxDatagram);
  CountingSink sink;
  const auto& table = frame_table();
  std::size_t f = 0;
  for (auto _ : state) plimo_frame(w, sink, table[f++ % table.size()]);
  benchmark::DoNotOptimize(sink.bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes));
  state.counters["datagrams/frame"] = static_cast<double>(sink.datagrams) / static_cast<double>(state.iterations());
}

void BM_Build_Liblo(benchmark::State& state) {
  // copy stays null here, so the timed loop does not pay for keeping the datagrams.
  LoFramer f;
  const auto& table = frame_table();
  std::size_t i = 0;
  for (auto _ : state) lo_frame(f, table[i++ % table.size()]);
  benchmark::DoNotOptimize(f.bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(f.bytes));
  state.counters["datagrams/frame"] = static_cast<double>(f.datagrams) / static_cast<double>(state.iterations());
}

void BM_Decode_Plimo(benchmark::State& state) {
  // Encoded before the loop, so only the walk and decode are timed.
  const std::vector<Bytes> datagrams = frame_datagrams();
  DecodeTally tally;
  for (auto _ : state) plimo_decode(datagrams, tally);
  benchmark::DoNotOptimize(tally.sum);
  state.counters["messages/frame"] = static_cast<double>(tally.messages) / static_cast<double>(state.iterations());
}

void BM_Decode_Liblo(benchmark::State& state) {
  std::vector<Bytes> datagrams = frame_datagrams();
  DecodeTally tally;
  for (auto _ : state) lo_decode(datagrams, tally);
  benchmark::DoNotOptimize(tally.sum);
  state.counters["messages/frame"] = static_cast<double>(tally.messages) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Build_Plimo);
BENCHMARK(BM_Build_Liblo);
BENCHMARK(BM_Decode_Plimo);
BENCHMARK(BM_Decode_Liblo);

// Both sides must do the same job: the same datagrams out, the same messages read back.
bool same_job() {
  std::vector<Bytes> ours = frame_datagrams();
  LoFramer f;
  std::vector<Bytes> theirs;
  f.copy = &theirs;
  lo_frame(f, frame_table()[15]);
  DecodeTally a, b;
  plimo_decode(ours, a);
  lo_decode(theirs, b);
  // The float sums can be compared exactly because both sides add the same values in the same
  // order. The fixed count, 3 + 55 + 52 + 1 = 111, also rejects the case where both decoders agree
  // but have missed messages.
  const bool ok = ours == theirs && a.messages == b.messages && a.bones == b.bones && a.blends == b.blends &&
                  a.sum == b.sum && a.messages == 3 + vmc::kHumanBoneCount + vmc::kArkitCount + 1;
  std::printf("frame: %zu datagrams, %llu messages; liblo output identical: %s\n", ours.size(),
              static_cast<unsigned long long>(a.messages), ok ? "yes" : "NO");
  return ok;
}

// Takes the liblo name first, so a result above 1 means our side took less time: 300 ns against
// 100 ns prints 3.00. Without a positive ratio nothing is printed.
void print_ratio(const char* label, const plimo::bench::RatioReporter& r, const char* lo, const char* ours) {
  if (const double v = r.ratio(lo, ours); v > 0) std::printf("%s (liblo/plimo): %.2f\n", label, v);
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before the benchmarks, so a mismatch ends the program with status 1 and no timings. It
  // also builds the static tables, which keeps that cost out of the timed loops.
  if (!same_job()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_ratio("build ratio", reporter, "BM_Build_Liblo", "BM_Build_Plimo");
  print_ratio("decode ratio", reporter, "BM_Decode_Liblo", "BM_Decode_Plimo");
  return 0;
}
