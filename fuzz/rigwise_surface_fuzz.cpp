// Skinned-surface documents come from the data folder, where anything may have been put: any
// text must read to a surface or a read error, the invariant check must judge what was read, and
// the contact meshes and the preview must come out of any surface as a value or a failure text,
// never undefined behaviour or a native mesh left behind. Input: the document text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plimo/rigwise/contact_mesh.hpp"
#include "plimo/rigwise/display_mesh.hpp"
#include "plimo/rigwise/surface_file.hpp"

using namespace plimo;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool all_finite(const rig::SkinnedSurface& s) {
  for (const auto& b : s.rest_bones) {
    for (double v : b.position_cm) {
      if (!std::isfinite(v)) return false;
    }
    for (double v : b.rotation) {
      if (!std::isfinite(v)) return false;
    }
  }
  for (const auto& m : s.meshes) {
    for (double v : m.post_matrix) {
      if (!std::isfinite(v)) return false;
    }
    for (const auto& v : m.vertices) {
      for (double c : v.rest_cm) {
        if (!std::isfinite(c)) return false;
      }
      for (const auto& i : v.influences) {
        if (!std::isfinite(i.weight)) return false;
        for (double c : i.local_cm) {
          if (!std::isfinite(c)) return false;
        }
      }
      for (const auto& mo : v.morphs) {
        for (double c : mo.offset) {
          if (!std::isfinite(c)) return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = rigwise::skinned_surface_from_json(text);
  if (!read) return 0;
  const auto& surface = *read;
  // Every finite surface writes a document that reads back to itself.
  if (all_finite(surface)) {
    auto again = rigwise::skinned_surface_from_json(rigwise::skinned_surface_to_json(surface));
    check(again && *again == surface);
  }
  const bool sound = !rigwise::skinned_surface_check(surface);
  auto contact = rigwise::contact_mesh_build(surface);
  if (contact) {
    check(sound);
    check(!contact->hand_left.empty() && contact->hand_left.size() <= rigwise::kMaxHandVertices);
    check(!contact->hand_right.empty() && contact->hand_right.size() <= rigwise::kMaxHandVertices);
    for (auto v : contact->hand_left) check(v < contact->vertex_count);
    for (auto v : contact->hand_right) check(v < contact->vertex_count);
    check(contact->whole.mesh && contact->body.mesh);
  } else {
    check(!contact.error().empty());
  }
  const auto block = rigwise::display_mesh_build(surface);
  check(block.size() >= 32 && std::string_view(reinterpret_cast<const char*>(block.data()), 4) == "PVDM");
  return 0;
}
