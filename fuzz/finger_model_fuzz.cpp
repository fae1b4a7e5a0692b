// Finger model files come from users and other programs: any text must load or fail with an
// error, never fault, and a loaded model must be usable at once.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plimo/core/fingers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = plimo::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = core::finger_model_parse("fuzz.json", text);
  if (!m) {
    if (m.error().text().empty()) __builtin_trap();
    return 0;
  }
  core::GloveValues v{};
  v.fill(0.5f);
  std::array<plimo::vmc::BonePose, core::kFingerJointCount> out{};
  for (auto hand : {core::Hand::Left, core::Hand::Right}) {
    const auto& joints = hand == core::Hand::Left ? m->left : m->right;
    for (const auto& j : joints) {
      if (j.joint >= core::kFingerJointCount || j.segments.empty()) __builtin_trap();
    }
    (void)core::finger_joint_rotation(*m, hand, v, out);
  }
  return 0;
}
