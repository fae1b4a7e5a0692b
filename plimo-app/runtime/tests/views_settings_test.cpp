// The settings as the one JSON object the settings routes show and patch.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "plimo/base/json_write.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/config/settings_codec.hpp"

namespace plimo::core {
namespace {

namespace json = base::json;

// Checks how Settings become a JSON value through settings_to_value and come back, either as text
// through settings_from_json_text or directly through settings_from_value_ref. Keys are compared
// as ordered lists, so a key that is added, dropped or moved fails the test. Floats are written as
// doubles, and those that are not finite are replaced by readable numbers. keys_of does not check
// its argument, which must hold an object.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const json::Member& m : *v.if_object()) out.push_back(m.key);
  return out;
}

TEST(ViewsSettings, DefaultsGiveEverySectionInFileOrder) {
  const json::Value v = settings_to_value(settings_default());
  EXPECT_EQ(keys_of(v),
            (std::vector<std::string>{"version", "output", "chingmu", "optitrack", "vicon", "vmc_in", "face", "preview",
                                      "fingers", "props", "vrchat", "recording", "api", "update", "decision", "lab"}));
  const json::Object& o = *v.if_object();
  EXPECT_EQ(keys_of(*o.find("output")),
            (std::vector<std::string>{"target_host", "max_datagram", "send_status", "send_root", "mirror",
                                      "max_body_rate", "max_face_rate", "hold_last_pose"}));
  EXPECT_EQ(
      keys_of(*o.find("chingmu")),
      (std::vector<std::string>{"enabled", "server", "server_ip", "port", "skeleton_port", "fps", "dll_path",
                                "local_scale", "discover_max_human", "fingers", "dll_log", "goldilocks", "isolated"}));
  EXPECT_EQ(keys_of(*o.find("optitrack")),
            (std::vector<std::string>{"enabled", "server_ip", "local_ip", "command_port", "data_port", "multicast",
                                      "multicast_group", "fingers"}));
  const json::Object& cm = *o.find("chingmu")->if_object();
  // A setting without a value is written as null and not left out, so its key still shows in the
  // lists above.
  EXPECT_TRUE(cm.find("local_scale")->is_null());
  EXPECT_EQ(json::to_compact(*cm.find("fps")), "240.0");
  EXPECT_EQ(json::to_compact(*cm.find("server")), R"("cm_avatar")");
  EXPECT_TRUE(o.find("vrchat")->if_object()->find("actor")->is_null());
  // 0.9f widened to double, hence the long digits instead of 0.9.
  EXPECT_EQ(json::to_compact(*o.find("decision")->if_object()->find("auto_apply")), "0.8999999761581421");
}

TEST(ViewsSettings, TheObjectReadsBackAsTheSameSettings) {
  Settings s = settings_default();
  // 0.4 has no exact float form. The double written for it, 0.4000000059604645, narrows back to
  // the same float, which lets the final comparisons be exact.
  s.output.max_body_rate = 0.4f;
  // The largest finite float must survive too, without turning into infinity on the way back.
  s.output.max_face_rate = std::numeric_limits<float>::max();
  s.chingmu.local_scale = 1.1f;
  s.chingmu.goldilocks.snap_strength = 0.3f;
  s.decision.auto_apply = 0.123456789f;
  const json::Value v = settings_to_value(s);
  EXPECT_EQ(json::to_compact(*v.if_object()->find("output")->if_object()->find("max_body_rate")), "0.4000000059604645");
  auto back = settings_from_json_text(json::to_compact(v));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
  // The second way back skips the text and must give the same settings.
  auto from_value = settings_from_value_ref(v);
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_EQ(*from_value, s);
}

// A float that is not finite is written as a number the settings reader takes back (the
// field's default for NaN, the largest float for an infinity), so a patch of the shown object
// can never fail on a value it did not touch.
TEST(ViewsSettings, NonFiniteFloatsStayReadable) {
  Settings s = settings_default();
  s.output.max_body_rate = std::numeric_limits<float>::quiet_NaN();
  s.recording.fps = std::numeric_limits<float>::infinity();
  const json::Value v = settings_to_value(s);
  auto back = settings_from_value_ref(v);
  ASSERT_TRUE(back) << back.error().text();
  // NaN came back as this field's default, so the result differs from s on purpose; comparing
  // whole settings would fail, as NaN never equals itself.
  EXPECT_EQ(back->output.max_body_rate, 0.0f);
  EXPECT_EQ(back->recording.fps, std::numeric_limits<float>::max());
}

}  // namespace
}  // namespace plimo::core
