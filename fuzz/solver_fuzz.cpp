// Mutates valid native solver blocks and feeds them to solver_create and the process entries,
// with capture frames in between: every status lies in 0..5, a refused call leaves the output
// and the instance's blocks as they were.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plimo_solver.h"
#include "solver_fixture.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

namespace {

// Past the end of the input each read gives 0, so a step that has begun can finish and the main
// loop ends at its next test of empty().
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  // Overwrites a few bytes of the block at an offset the input picks.
  void patch(void* block, size_t size) {
    // The patch is 0 to 16 bytes long and is cut at the end of the block: in a block of 100 bytes,
    // offset 95 with length 16 writes five bytes. The loop tests the bounds before it reads, so
    // bytes that don't fit stay in the input for later steps.
    const size_t offset = u16() % size;
    const size_t length = byte() % 17;
    for (size_t i = 0; i < length && offset + i < size; ++i) static_cast<uint8_t*>(block)[offset + i] = byte();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void check(bool ok) {
  if (!ok) std::abort();
}

// Copies the instance's records into one byte string, to be taken before and after a call.
// Comparing bytes rather than doubles matters because patches can put NaN into a block, and a NaN
// never equals itself. A new record that a refused call must leave alone has to be added here to
// be covered.
std::vector<uint8_t> stored_blocks(NativeSolver* s) {
  return ns::testing::read_records(s, [](const NativeSolver& n) {
    std::vector<uint8_t> b;
    auto add = [&b](const void* p, size_t k) {
      b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + k);
    };
    add(&n.stored_frame, sizeof n.stored_frame);
    add(&n.stored_params, sizeof n.stored_params);
    add(&n.stored_model, sizeof n.stored_model);
    add(&n.stored_goldilocks, sizeof n.stored_goldilocks);
    add(&n.cached_output, sizeof n.cached_output);
    add(&n.frame_stored, 1);
    add(&n.params_stored, 1);
    add(&n.primed, 1);
    add(&n.last_sequence, sizeof n.last_sequence);
    return b;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const uint32_t flags = in.byte() % 16;
  // Flags 2 is replaced by 3. The values 6, 10 and 14 go through as they are.
  SolverConfig config = t::make_config(flags == 2 ? 3 : flags);
  // Up to three patches can make the configuration invalid, which is why solver_create may refuse
  // it here.
  for (int patches = in.byte() % 4; patches > 0; --patches) in.patch(&config, sizeof config);
  NativeSolver* raw = nullptr;
  const uint32_t created = solver_create(&config, &raw);
  check(created <= 5);
  if (created != 0) {
    // A refused create must not hand out an instance, since nothing on this path would release it.
    check(raw == nullptr);
    return 0;
  }
  t::SolverPtr solver(raw);
  // Read after the patches, so the IK model is built for the joint count that solver_create
  // accepted.
  const uint32_t joints = config.jointCount;

  SolverFrame frame = t::make_frame(1, 4);
  HumanParams params = t::make_params(1);
  IkModelBlock model = t::make_model(1, joints);
  GoldilocksBlock goldilocks = t::make_goldilocks(2);
  ChainPassBlock chain{};
  chain.version = 3;
  chain.size = sizeof chain;
  for (int i = 0; i < 14; ++i) chain.values[i] = 0.5;  // within every range but the two ordered pairs
  // The index turns a byte offset within the block into a slot, counting from byte 24 in steps of
  // 8: 64 gives slot 5, 80 gives slot 7 and 24 gives slot 0. These three replace the 0.5 set by
  // the loop.
  chain.values[(64 - 24) / 8] = 10;
  chain.values[(80 - 24) / 8] = 100;
  chain.values[(24 - 24) / 8] = 0.1;
  t::Body23 pose = t::make_pose(config, 0.1);
  uint64_t sequence = 0;
  double timestamp = 0.0;
  SolverOutput out;

  // Patches stay in the blocks from step to step, so damage builds up over the run. The limit of
  // 64 steps bounds the time one input can take.
  for (int steps = 0; steps < 64 && !in.empty(); ++steps) {
    const uint8_t action = in.byte();
    // The remainder picks the step while the top bits of the same byte choose a variant. For
    // example 4 patches the pose, but 0x88 (136, also remainder 4) patches the chain block.
    switch (action % 12) {
      case 0:
        in.patch(&frame, sizeof frame);
        break;
      case 1:
        in.patch(&params, sizeof params);
        break;
      case 2:
        in.patch(&model, sizeof model);
        break;
      case 3:
        in.patch(&goldilocks, sizeof goldilocks);
        break;
      case 4:
        if (action & 0x80)
          in.patch(&chain, sizeof chain);
        else
          in.patch(&pose, sizeof pose);
        break;
      case 5:
        // Adding 0 keeps the id, so a repeated frame is tried as well as the next one and a
        // skipped one. The parameters and the model follow, which also repairs ids that a patch
        // had pulled apart.
        frame.frameId += in.byte() % 3;
        params.paramsId = frame.frameId;
        model.sequence = frame.frameId;
        break;
      case 6:
      case 7:
      case 8: {
        // The snapshot and the 0xA5 fill must both come before the call: they are what a refusal
        // is compared with.
        const auto before = stored_blocks(solver.get());
        std::memset(&out, 0xA5, sizeof out);
        uint32_t status;
        if (action % 12 == 6) {
          status = solver_process_basic(solver.get(), &frame, &params, &out);
        } else if (action % 12 == 7) {
          status = solver_process_with_model(solver.get(), &frame, &params, &model, &out);
        } else {
          // Bits 7 and 6 add the optional blocks: 0x80 (remainder 8) passes the model alone, 0xC8
          // passes the model and the chain block, and 8 passes neither.
          status = solver_process(solver.get(), &frame, &params, (action & 0x80) ? &model : nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, (action & 0x40) ? &chain : nullptr, &goldilocks, &out);
        }
        check(status <= 5);
        if (status != 0) {
          // One byte that differs from the fill means the call wrote output before it refused.
          for (size_t i = 0; i < sizeof out; ++i) check(reinterpret_cast<const uint8_t*>(&out)[i] == 0xA5);
          check(before == stored_blocks(solver.get()));
        }
        break;
      }
      case 9: {
        const uint32_t type = in.byte() % 5;
        // The clock moves by 0 to 39 sixtieths of a second and the sequence by 0 to 2, so repeated
        // times and sequences occur. The clock moves even when the call below is given no
        // timestamp.
        timestamp += (in.byte() % 40) / 60.0;
        sequence += in.byte() % 3;
        std::memset(&out, 0x5A, sizeof out);
        const uint32_t status =
            ns::testing::solve_body23(solver.get(), sequence, pose.positions, pose.quaternions, pose.valid, type, &out,
                                      (action & 0x80) ? &timestamp : nullptr);
        check(status <= 5);
        if (status != 0)
          for (size_t i = 0; i < sizeof out; ++i) check(reinterpret_cast<const uint8_t*>(&out)[i] == 0x5A);
        break;
      }
      case 10: {
        double values[4];
        // The byte is promoted to int before the subtraction, so values run from -2 to about 5.97.
        // The last one is scaled by 50 below, giving -100 to about 298.
        for (double& v : values) v = (in.byte() - 64) / 32.0;
        check(solver_set_params(solver.get(), values[0], values[1], values[2], values[3] * 50) <= 1);
        check(solver_set_goldilocks(solver.get(), &goldilocks) <= 1);
        check(solver_set_input_filter(solver.get(), in.byte() % 3) <= 1);
        // The second distance is always negative infinity or NaN, and the call must still return
        // 0.
        const double distances[2] = {(in.byte() - 128) / 4.0, values[1] < 0 ? -HUGE_VAL : NAN};
        check(solver_set_partner_distances(solver.get(), distances) == 0);
        check(solver_enable_feature(solver.get(), in.byte() % 3) <= 1);
        break;
      }
      case 11: {
        double carried[6];
        // Carried values reach from -1.28e8 to 1.27e8, far beyond the size of a body. The reset
        // may take or refuse them, but the state must be readable afterwards either way.
        for (double& v : carried) v = (in.byte() - 128) * 1e6;
        check(solver_reset_history(solver.get(), carried) <= 1);
        GoldilocksRelationState state;
        check(solver_read_goldilocks_state(solver.get(), &state) == 0 && state.version == 4);
        break;
      }
    }
  }
  return 0;
}
