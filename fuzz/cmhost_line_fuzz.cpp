// Lines of the cm-host protocol: any bytes must read to a message (or configuration) or to an
// error; what reads must write and read back to the same text, and a Body never sets a bone past
// the humanoid's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plimo/base/clock.hpp"
#include "plimo/sources/chingmu/host_protocol.hpp"

using namespace plimo;
using namespace plimo::sources::chingmu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto config = host_config_parse(line)) {
    const std::string once = host_config_json(*config);
    auto again = host_config_parse(once);
    if (!again || host_config_json(*again) != once) std::abort();
  }
  auto m = wire_parse(line);
  if (!m) return 0;
  const std::string once = wire_to_json(*m);
  auto again = wire_parse(once);
  if (!again || wire_to_json(*again) != once) std::abort();
  if (const auto* body = std::get_if<WireBody>(&*m)) {
    vmc::HumanoidPose pose;
    wire_body_pose(*body, pose);
    if ((pose.mask >> vmc::kHumanBoneCount) != 0) std::abort();
  }
  (void)wire_to_event(std::move(*m), base::MonoTime{});
  return 0;
}
