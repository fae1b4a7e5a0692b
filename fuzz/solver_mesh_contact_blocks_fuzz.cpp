// Mutates the six optional blocks of solver_process (with the IK model and the frame beside them)
// on an instance that holds a model mesh, with capture frames in between: every status lies in
// 0..5, and a refused call writes no output and leaves every stored block, state and revision.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plimo_solver.h"
#include "solver_contact_fixture.hpp"
#include "solver_fixture.hpp"
#include "solver_mesh_testing.hpp"
#include "testing.hpp"

namespace ns = plimo::native_solver;
namespace t = plimo::native_solver::test;

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  void patch(void* block, size_t size) {
    // The offset stays within the block and the loop stops at its end, so a patch can damage only
    // the block it was given.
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

// The bytes a refused solver_process must leave as they were. They are compared as bytes because a
// patched block may hold NaN, which would differ from itself as a double.
std::vector<uint8_t> stored(NativeSolver* s) {
  return ns::testing::read_records(s, [](const NativeSolver& n) {
    std::vector<uint8_t> b;
    auto add = [&b](const void* p, size_t k) {
      b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + k);
    };
    add(&n.optional, sizeof n.optional);
    add(&n.stored_frame, sizeof n.stored_frame);
    add(&n.stored_params, sizeof n.stored_params);
    add(&n.stored_model, sizeof n.stored_model);
    add(&n.stored_block136, sizeof n.stored_block136);
    add(&n.cached_output, sizeof n.cached_output);
    return b;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const SolverConfig config = t::make_config(0);
  NativeSolver* raw = nullptr;
  // The configuration is not patched here, so a refusal is a failure and not an accepted outcome.
  check(solver_create(&config, &raw) == 0);
  t::SolverPtr solver(raw);
  const uint32_t joints = config.jointCount;
  const uint64_t revision = in.byte() % 3;  // 0: no model mesh
  if (revision != 0) {
    const t::MeshBuild m = t::facing_triangles(joints, 0.3);
    const MeshDesc d = m.desc();
    SolverMesh* mesh = nullptr;
    // The order matters: the flags go on the mesh before it is installed, and the handle is freed
    // straight afterwards. Later solves therefore depend on the instance being able to use the
    // mesh without the caller's handle.
    check(mesh_create(&d, &mesh) == 0);
    const uint32_t flags[2] = {1, 2};
    ns::testing::mesh_set_triangle_flags(mesh, flags);
    check(ns::testing::install_model_mesh(solver.get(), mesh, revision) == 0);
    mesh_free(mesh);
  }
  SolverFrame frame = t::make_frame(1, 4);
  HumanParams params = t::make_params(1);
  SolverOutput out;
  // This call and the capture solve below use unpatched blocks and must succeed. They give the
  // instance stored blocks and a cached output, so that later refusals have something to damage.
  check(solver_process_basic(solver.get(), &frame, &params, &out) == 0);
  t::Body23 pose = t::make_pose(config, 0.1);
  uint64_t sequence = 1;
  double timestamp = 1.0;
  check(ns::testing::solve_body23(solver.get(), sequence, pose.positions, pose.quaternions, pose.valid, 0, &out,
                                  &timestamp) == 0);

  IkModelBlock model = t::make_model(1, joints, 1);
  const GoldilocksBlock goldilocks = t::make_goldilocks(0, 0);
  // The contact and track blocks carry the same revision number as the installed mesh, so they
  // agree with it until a patch changes them. With revision 0 they are built too, though no mesh
  // was installed.
  MeshContactBlock mc = t::mesh_contact_block(1, revision, in.byte() % 2);
  MeshContactOptions mco = t::mesh_contact_options(1);
  ContactTrackBlock ct = t::track_block(1, revision, in.byte() % 2);
  ContactTrackOptions cto = t::track_options();
  ReferenceStateBlock ref{1, 24, 1, in.byte() % 2u, 0};
  ChainPassBlock chain{};
  chain.version = 3;
  chain.size = sizeof chain;
  for (int i = 0; i < 14; ++i) chain.values[i] = 0.5;
  // Byte offsets counted from 24 in steps of 8 give the slots: 64 is slot 5, 80 is slot 7 and 24
  // is slot 0.
  chain.values[(64 - 24) / 8] = 10;
  chain.values[(80 - 24) / 8] = 100;
  chain.values[(24 - 24) / 8] = 0.1;

  for (int steps = 0; steps < 48 && !in.empty(); ++steps) {
    const uint8_t action = in.byte();
    // Ten kinds of step share one byte with the variant bit: 3 patches the reference block while
    // 0x85 (133, also remainder 3) patches the track options. Patches are never undone as such, so
    // later calls see them all.
    switch (action % 10) {
      case 0:
        in.patch(&mc, sizeof mc);
        break;
      case 1:
        in.patch(&mco, sizeof mco);
        break;
      case 2:
        in.patch(&ct, sizeof ct);
        break;
      case 3:
        if (action & 0x80)
          in.patch(&cto, sizeof cto);
        else
          in.patch(&ref, sizeof ref);
        break;
      case 4:
        if (action & 0x80)
          in.patch(&chain, sizeof chain);
        else
          in.patch(&model, sizeof model);
        break;
      case 5: {
        // Move every id to the next frame, keeping them consistent.
        const uint64_t id = frame.frameId + in.byte() % 3;
        frame.frameId = params.paramsId = model.sequence = id;
        mc.frameId = mco.frameId = ct.frameId = ct.meshContactFrameId = ref.sequence = id;
        break;
      }
      case 6:
      case 7: {
        // A byte of its own chooses the blocks, one bit for each of seven, so every combination
        // can occur. For example 5 passes the model and the contact options but no contact block,
        // 127 passes all seven, and 0 leaves only the goldilocks block.
        const uint8_t pick = in.byte();
        // Patches touch only the caller's copies, so any difference from this snapshot after the
        // call was made by the call itself.
        const auto before = stored(solver.get());
        std::memset(&out, 0xA5, sizeof out);
        const uint32_t status =
            solver_process(solver.get(), &frame, &params, (pick & 1) ? &model : nullptr, (pick & 2) ? &mc : nullptr,
                           (pick & 4) ? &mco : nullptr, (pick & 8) ? &ct : nullptr, (pick & 16) ? &cto : nullptr,
                           (pick & 32) ? &ref : nullptr, (pick & 64) ? &chain : nullptr, &goldilocks, &out);
        check(status <= 5);
        if (status != 0) {
          // A refusal is held to both promises: the fill is intact in every output byte, and the
          // instance's records equal the snapshot.
          for (size_t i = 0; i < sizeof out; ++i) check(reinterpret_cast<const uint8_t*>(&out)[i] == 0xA5);
          check(before == stored(solver.get()));
        }
        break;
      }
      case 8: {
        // Steps of 0 to 7 sixtieths of a second, and of 0 to 2 in sequence, include repeated
        // frames.
        timestamp += (in.byte() % 8) / 60.0;
        sequence += in.byte() % 3;
        const uint32_t status = ns::testing::solve_body23(solver.get(), sequence, pose.positions, pose.quaternions,
                                                          pose.valid, in.byte() % 4, &out, &timestamp);
        // A refused capture solve is checked here for its status alone, not for its output or for
        // the stored records.
        check(status <= 5);
        break;
      }
      case 9: {
        // The carried values are all zero, so this step exercises the reset between contact calls
        // rather than extreme inputs.
        double carried[6] = {};
        check(solver_reset_history(solver.get(), carried) <= 1);
        break;
      }
    }
  }
  return 0;
}
