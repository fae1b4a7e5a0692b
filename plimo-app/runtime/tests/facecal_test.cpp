// Face calibration sessions: a real phone face-app sender on loopback (Facemotion3D datagrams to
// the real phone source) and webcam faces offered through the tracker's calibration feed, on a
// manual clock so that 20 s of recording take no 20 s. The planted lag and gains come back, the
// session folder reads back in numpy, and the start checks, clamps, cancels and failures behave.
#include "plimo/app/runtime/facecal.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "plimo/base/clock.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/facecam/calibration_feed.hpp"
#include "plimo/facecam/pose.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/sources/face.hpp"
#include "plimo/sources/supervise.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "plimo/vmc/arkit.hpp"

namespace plimo::app {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

constexpr std::int64_t kWallMs = 1700000000123;
constexpr double kLag = 0.2;

// The same motion as tools/facecal_session.py.
float motion(std::size_t i, double t, float amp) {
  const double w1 = 0.7 + 0.13 * static_cast<double>(i);
  const double w2 = 2.1 + 0.07 * static_cast<double>(i % 11);
  const double v = 0.5 + 0.3 * std::sin(w1 * t + 0.4 * static_cast<double>(i)) + 0.2 * std::sin(w2 * t + 1.3);
  return static_cast<float>(v) * amp;
}

float planted_gain(std::size_t i) { return 0.6f + 0.05f * static_cast<float>(i % 20); }
constexpr float kAmp = 0.5f;

std::vector<float> canonical_landmarks() {
  std::vector<float> out(facecam::kMeshValues, 0.0f);
  for (std::size_t k = 0; k < facecam::kMeshPoints; ++k) {
    if (const auto p = facecam::canonical_face_point(k)) {
      out[k * 3] = 320 + 20 * p->x;
      out[k * 3 + 1] = 240 - 20 * p->y;
      out[k * 3 + 2] = -20 * p->z;
    }
  }
  return out;
}

// A Facemotion3D datagram with every channel's planted phone value at time t.
std::string phone_packet(double t, float scale = 1, double lag = kLag) {
  std::string out;
  for (std::size_t j = 0; j < 52; ++j) {
    const std::string_view name = vmc::arkit_name(j);
    const auto c = static_cast<std::size_t>(std::find(facecam::arkit_names.begin(), facecam::arkit_names.end(), name) -
                                            facecam::arkit_names.begin());
    const float v = std::min(1.0f, scale * planted_gain(c) * motion(c, t - lag, kAmp));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(v));
    out += std::string(name) + "&" + buf + "|";
  }
  return out;
}

struct Phone {
  platform::UdpSocket socket;
  static std::optional<Phone> at(std::uint8_t n) {
    auto s = platform::UdpSocket::bind(platform::SocketAddr::v4(127, 0, 0, n, 0));
    if (!s) return std::nullopt;
    return Phone{std::move(*s)};
  }
  void send(const std::string& text, std::uint16_t port) {
    ASSERT_TRUE(socket.send_to(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                               platform::SocketAddr::v4_loopback(port)));
  }
};

core::FaceSettings face_settings(std::uint16_t port, int devices = 1) {
  core::FaceSettings s;
  s.listen_port = port;
  s.processing.smoothing = false;
  s.processing.spike_clamp = false;
  for (int i = 1; i <= devices; ++i) {
    core::FaceDevice d;
    d.id = static_cast<std::uint32_t>(i);
    d.ip = "";
    d.app = core::FaceApp::Passive;
    s.devices.push_back(d);
  }
  return s;
}

// The real phone source on the manual clock; every face event it sends is counted on the way, so
// the test moves the clock only once a datagram has been stamped.
struct PhoneSide {
  base::ManualClock* clock = nullptr;
  std::shared_ptr<std::atomic<std::uint64_t>> faces = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> listening = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Failures the sources reported, counted once passed on.
  std::shared_ptr<std::atomic<std::uint64_t>> failures = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::shared_ptr<base::NamedThread>> forwarders;

  sources::SourceHandle spawn(const core::FaceSettings& face, sources::EventSender events) {
    auto [tx, rx] = base::channel_unbounded<sources::SourceEvent>();
    auto counter = faces;
    auto bound = listening;
    auto failed = failures;
    auto rx_holder = std::make_shared<sources::EventReceiver>(std::move(rx));
    auto t = base::NamedThread::spawn("facecal-forward", [rx_holder, counter, bound, failed, events]() mutable {
      while (auto e = rx_holder->recv()) {
        if (std::holds_alternative<sources::ev::Face>(*e)) ++*counter;
        if (const auto* st = std::get_if<sources::ev::Status>(&*e);
            st != nullptr && st->state.kind == sources::SourceStateKind::Connected) {
          ++*bound;
        }
        const auto* st = std::get_if<sources::ev::Status>(&*e);
        const bool failure = st != nullptr && st->state.is_error();
        (void)events.send(std::move(*e));
        if (failure) ++*failed;
      }
    });
    if (t) forwarders.push_back(std::make_shared<base::NamedThread>(std::move(*t)));
    return sources::spawn_face_source(face, std::move(tx), *clock);
  }
  bool wait_faces(std::uint64_t n) const { return wait(*faces, n); }
  // Sends until the source has passed the datagram on (the clock stands still meanwhile, so a
  // repeat carries the same time).
  bool deliver(Phone& phone, const std::string& text, std::uint16_t port, std::uint64_t n) const {
    for (int attempt = 0; attempt < 5; ++attempt) {
      phone.send(text, port);
      if (wait(*faces, n, 2s)) return true;
    }
    return false;
  }
  // The n-th phone source started listening.
  bool wait_listening(std::uint64_t n) const { return wait(*listening, n); }
  static bool wait(const std::atomic<std::uint64_t>& count, std::uint64_t n, std::chrono::milliseconds patience = 10s) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (count.load() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

class FacecalSessions : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    phone_side.clock = &clock;
    services.camera_running = [this] { return camera_on.load(); };
    services.spawn_phone = [this](const core::FaceSettings& f, sources::EventSender e) {
      return phone_side.spawn(f, std::move(e));
    };
    services.clock = &clock;
    services.wall_ms = [] { return kWallMs; };
  }
  void TearDown() override {
    // Every recorder (asleep on this clock) sees its stop flag and ends before the clock goes.
    face_calibration_cancel();
    EXPECT_TRUE(recorders_end());
    TempDirTest::TearDown();
  }

  // Moves the clock on in recorder steps until every recorder thread has ended.
  bool recorders_end() {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!face_calibration_recorders_ended() && std::chrono::steady_clock::now() < end) {
      clock.advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
    return face_calibration_recorders_ended();
  }

  // Waits (in real time) until the recorder sleeps on the clock for the n-th time.
  bool recorder_sleeps(unsigned long n) const {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (clock.sleeps() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Moves the clock on in recorder steps until the calibration has published its end.
  FaceCalibrationStatus finish() {
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      FaceCalibrationStatus s = face_calibration_status(dir_);
      if (s.phase != "recording" || std::chrono::steady_clock::now() > end) return s;
      clock.advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
  }

  base::ManualClock clock;
  std::atomic<bool> camera_on{true};
  PhoneSide phone_side;
  FacecalServices services;
  std::uint16_t port = testsupport::free_port();
};

facecam::FaceTrackOutput webcam_face(std::uint32_t id, double t, bool with_landmarks) {
  facecam::FaceTrackOutput o;
  o.track_id = id;
  static const std::vector<float> landmarks = canonical_landmarks();
  o.landmarks = with_landmarks ? landmarks : std::vector<float>{};
  for (std::size_t i = 0; i < 52; ++i) {
    o.blendshapes[i] = motion(i, t, kAmp);
    o.raw[i] = 0.5f;
  }
  return o;
}

TEST_F(FacecalSessions, APhoneAndTheWebcamGiveThePlantedLagAndGainsAndASessionThatReadsBack) {
  auto phone = Phone::at(1);
  ASSERT_TRUE(phone);
  auto second_phone = Phone::at(3);  // another device: its stream is ignored
  ASSERT_TRUE(face_calibration_start(20, face_settings(port, 2), dir_, services));
  ASSERT_TRUE(recorder_sleeps(1));
  ASSERT_TRUE(phone_side.wait_listening(1));
  const base::MonoTime t0 = clock.now();
  EXPECT_EQ(face_calibration_status(dir_).phase, "recording");
  EXPECT_EQ(face_calibration_status(dir_).seconds, 20.0f);

  std::uint64_t sent = 0;
  std::size_t cam_with_features = 0;
  for (int k = 0; k < 20 * 60; ++k) {
    const double t = std::chrono::duration<double>(clock.now() - t0).count();
    ASSERT_TRUE(phone_side.deliver(*phone, phone_packet(t), port, ++sent)) << k;
    if (k == 3 && second_phone) {
      ASSERT_TRUE(phone_side.deliver(*second_phone, phone_packet(t, 0.2f), port, ++sent));
    }
    if (k % 2 == 0) {
      // The person, without usable landmarks on every tenth frame; a second face now and then;
      // a value that is not a number once.
      const bool with_landmarks = (k / 2) % 10 != 5;
      std::vector outputs = {webcam_face(7, t, with_landmarks)};
      if (k == 200) outputs[0].blendshapes[4] = std::numeric_limits<float>::quiet_NaN();
      if (t < 20 && with_landmarks && k != 200) ++cam_with_features;
      if (k % 12 == 0) outputs.push_back(webcam_face(9, t + 5, true));
      facecam::facecal_feed_offer(outputs, clock.now());
    }
    clock.advance(std::chrono::nanoseconds(1'000'000'000 / 60));
  }
  const FaceCalibrationStatus done = finish();
  ASSERT_EQ(done.phase, "done") << done.error.value_or("");
  // The rates and the time of the last pass stay on display.
  EXPECT_NEAR(done.phone_hz, 60, 3);
  EXPECT_NEAR(done.cam_hz, 30, 2);
  EXPECT_GT(done.elapsed, 19.8f);
  ASSERT_TRUE(done.fit);
  EXPECT_EQ(done.fit->lag_ms, static_cast<float>((-0.5 + 21 / 30.0) * 1000));
  for (std::size_t i = 0; i < 52; ++i) {
    const facecam::FitChannel& c = done.fit->channels[i];
    EXPECT_TRUE(c.used) << c.name;
    EXPECT_NEAR(c.gain, planted_gain(i), 0.03f * planted_gain(i)) << c.name;
  }
  EXPECT_FALSE(done.error);
  const fs::path folder = facecal_sessions_dir(dir_) / std::to_string(kWallMs);
  EXPECT_EQ(done.saved, folder.string());
  EXPECT_EQ(done.sessions, 1u);
  EXPECT_FALSE(fs::exists(facecal_sessions_dir(dir_) / (std::to_string(kWallMs) + ".part")));

  // numpy reads the session back.
  {
    std::ofstream planted(dir_ / "planted.json");
    planted << "{\"lag\": " << kLag << ", \"cam_offset\": 0, \"gains\": [";
    for (std::size_t i = 0; i < 52; ++i) planted << (i ? ", " : "") << planted_gain(i);
    planted << "], \"amp\": [";
    for (std::size_t i = 0; i < 52; ++i) planted << (i ? ", " : "") << kAmp;
    planted << "]}";
  }
  const auto r = testsupport::run_program(
      {"/usr/bin/python3", (fs::path(PLIMO_SOURCE_DIR) / "plimo-app/runtime/tests/tools/facecal_session.py").string(),
       folder.string(), (dir_ / "planted.json").string()},
      dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto v = json::parse(r.out);
  ASSERT_TRUE(v.has_value()) << r.out;
  const json::Object& o = *v->if_object();
  auto num = [&](std::string_view k) { return o.find(k)->as_f64(); };
  auto flag = [&](std::string_view k) { return *o.find(k)->if_bool(); };
  EXPECT_EQ(num("cam_bytes"), num("cam_records") * 2172);
  EXPECT_EQ(num("phone_bytes"), num("phone_records") * 212);
  // Every webcam sample of the person with its features, in 20 s at 30 Hz; none of the other
  // face or of the value that is not a number.
  // (The recorder's last pass ends the recording before it drains, so the last 50 ms may be missing.)
  EXPECT_LE(num("cam_records"), static_cast<double>(cam_with_features));
  EXPECT_GE(num("cam_records"), static_cast<double>(cam_with_features) - 6);
  EXPECT_LE(num("phone_records"), 20 * 60);
  EXPECT_GE(num("phone_records"), 20 * 60 - 12);
  EXPECT_TRUE(flag("cam_t_increasing"));
  EXPECT_TRUE(flag("phone_t_increasing"));
  EXPECT_TRUE(flag("features_finite"));
  EXPECT_LT(num("cam_max_err"), 1e-5);
  EXPECT_GT(num("phone_min_corr"), 0.99);  // through the phone's text and dead zones
  EXPECT_FALSE(flag("meta_trailing_newline"));
  EXPECT_TRUE(flag("meta_indent_two"));
  EXPECT_TRUE(flag("lag_is_float"));
  json::Array keys;
  for (const char* k : {"format", "feature_version", "cam_cols", "phone_cols", "names", "lag_ms", "created_ms"}) {
    keys.emplace_back(k);
  }
  EXPECT_EQ(*o.find("meta_keys"), json::Value(keys));
  const json::Object& meta = *o.find("meta")->if_object();
  EXPECT_EQ(meta.find("format")->as_f64(), 1);
  EXPECT_EQ(meta.find("feature_version")->as_f64(), 1);
  EXPECT_EQ(meta.find("cam_cols")->as_f64(), 543);
  EXPECT_EQ(meta.find("phone_cols")->as_f64(), 53);
  EXPECT_FLOAT_EQ(static_cast<float>(meta.find("lag_ms")->as_f64()), done.fit->lag_ms);
  EXPECT_EQ(*meta.find("created_ms")->if_uint(), static_cast<std::uint64_t>(kWallMs));
  const json::Array& names = *meta.find("names")->if_array();
  ASSERT_EQ(names.size(), 52u);
  for (std::size_t i = 0; i < 52; ++i) EXPECT_EQ(*names[i].if_string(), facecam::arkit_names[i]);
  for (const auto& m : *o.find("modes")->if_object()) EXPECT_EQ(*m.value.if_string(), "0o600") << m.key;

  // A start with the camera off fails and leaves the result on display.
  camera_on = false;
  auto refused = face_calibration_start(30, face_settings(port), dir_, services);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "얼굴 카메라를 먼저 켜 주세요");
  EXPECT_EQ(face_calibration_status(dir_).phase, "done");

  // The clock set back: the next session gets the next free name, the first stays as it was.
  camera_on = true;
  const unsigned long sleeps = clock.sleeps();
  ASSERT_TRUE(face_calibration_start(kFacecalMinSeconds, face_settings(port), dir_, services));
  ASSERT_TRUE(recorder_sleeps(sleeps + 1));
  ASSERT_TRUE(phone_side.wait_listening(2));
  const base::MonoTime t1 = clock.now();
  for (int k = 0; k < 40; ++k) {
    const double t = std::chrono::duration<double>(clock.now() - t1).count();
    ASSERT_TRUE(phone_side.deliver(*phone, phone_packet(t), port, ++sent));
    facecam::facecal_feed_offer(std::vector{webcam_face(7, t, true)}, clock.now());
    clock.advance(std::chrono::nanoseconds(1'000'000'000 / 30));
  }
  const FaceCalibrationStatus short_one = finish();
  EXPECT_EQ(short_one.phase, "error");
  ASSERT_TRUE(short_one.error);
  EXPECT_TRUE(short_one.error->starts_with("두 기기가 같이 잡힌 시간이 ")) << *short_one.error;
  EXPECT_TRUE(short_one.error->ends_with("초뿐이에요. 15초 이상 필요해요")) << *short_one.error;
  EXPECT_EQ(short_one.saved, (facecal_sessions_dir(dir_) / std::to_string(kWallMs + 1)).string());
  EXPECT_EQ(short_one.sessions, 2u);
  std::ifstream meta2(facecal_sessions_dir(dir_) / std::to_string(kWallMs + 1) / "meta.json");
  const std::string meta2_text((std::istreambuf_iterator<char>(meta2)), std::istreambuf_iterator<char>());
  EXPECT_NE(meta2_text.find("\"lag_ms\": null,"), std::string::npos) << meta2_text;
  EXPECT_NE(meta2_text.find("\"created_ms\": 1700000000124"), std::string::npos) << meta2_text;
}

// The shortest calibration allowed can succeed: both devices at 30 Hz and the phone as far behind
// as the lag search looks (0.5 s). The clock moves on only once the recorder has taken what came,
// so every sample offered before the end is recorded however slowly the recorder runs.
TEST_F(FacecalSessions, TheShortestCalibrationAllowedEndsDoneAtTheLargestLag) {
  auto phone = Phone::at(1);
  ASSERT_TRUE(phone);
  constexpr double kFarLag = 0.5;
  ASSERT_TRUE(face_calibration_start(kFacecalMinSeconds, face_settings(port), dir_, services));
  EXPECT_EQ(face_calibration_status(dir_).seconds, kFacecalMinSeconds);
  unsigned long sleeps = 1;
  ASSERT_TRUE(recorder_sleeps(sleeps));
  ASSERT_TRUE(phone_side.wait_listening(1));
  const base::MonoTime t0 = clock.now();
  base::MonoTime wake = t0 + 50ms;
  std::uint64_t sent = 0;
  for (int k = 0;; ++k) {
    const base::MonoTime now = t0 + std::chrono::nanoseconds(1'000'000'000LL * k / 30);
    clock.set(now);
    const double t = std::chrono::duration<double>(now - t0).count();
    if (t >= kFacecalMinSeconds) break;  // the recorder's last pass ends it
    if (now >= wake) {
      ASSERT_TRUE(recorder_sleeps(++sleeps)) << k;
      wake = now + 50ms;
    }
    ASSERT_TRUE(phone_side.deliver(*phone, phone_packet(t, 1, kFarLag), port, ++sent)) << k;
    facecam::facecal_feed_offer(std::vector{webcam_face(7, t, true)}, now);
  }
  const FaceCalibrationStatus done = finish();
  ASSERT_EQ(done.phase, "done") << done.error.value_or("");
  ASSERT_TRUE(done.fit);
  EXPECT_NEAR(done.fit->lag_ms, 500, 1);
  EXPECT_GE(done.fit->seconds, 15.0f);
}

TEST_F(FacecalSessions, StartChecksClampsAndCancels) {
  // Before any calibration: idle, zeros, and the sessions on disk (a folder counts only with a
  // regular meta.json).
  face_calibration_cancel();
  const fs::path sessions = facecal_sessions_dir(dir_);
  fs::create_directories(sessions / "1");
  std::ofstream(sessions / "1" / "meta.json") << "{}";
  fs::create_directories(sessions / "2");
  std::ofstream(sessions / "2" / "cam.f32") << "x";
  fs::create_directories(sessions / "3" / "meta.json");
  const FaceCalibrationStatus idle = face_calibration_status(dir_);
  EXPECT_EQ(idle.phase, "idle");
  EXPECT_EQ(idle.elapsed, 0.0f);
  EXPECT_EQ(idle.seconds, 0.0f);
  EXPECT_FALSE(idle.error || idle.fit || idle.saved);
  EXPECT_EQ(idle.sessions, 1u);

  struct Case {
    std::string name;
    bool camera;
    core::FaceSettings face;
    float seconds;
    std::string error;  // empty: starts
    float clamped;
  };
  core::FaceSettings disabled = face_settings(port);
  disabled.devices[0].enabled = false;
  const std::vector<Case> cases = {
      {"no camera", false, face_settings(port), 30, "얼굴 카메라를 먼저 켜 주세요", 0},
      {"no camera, no phone", false, core::FaceSettings{}, 30, "얼굴 카메라를 먼저 켜 주세요", 0},
      {"no phone device", true, core::FaceSettings{}, 30,
       "얼굴 설정의 iPhone 목록에 기기를 하나 추가해 주세요 (보정 동안만 같이 받아요)", 0},
      {"all devices disabled", true, disabled, 30,
       "얼굴 설정의 iPhone 목록에 기기를 하나 추가해 주세요 (보정 동안만 같이 받아요)", 0},
      {"5 s", true, face_settings(port), 5, "보정 시간(seconds)은 16초부터 300초까지예요", 0},
      {"15 s", true, face_settings(port), 15, "보정 시간(seconds)은 16초부터 300초까지예요", 0},
      {"1000 s", true, face_settings(port), 1000, "보정 시간(seconds)은 16초부터 300초까지예요", 0},
      {"not a number", true, face_settings(port), std::numeric_limits<float>::quiet_NaN(),
       "보정 시간(seconds)은 16초부터 300초까지예요", 0},
      {"16 s", true, face_settings(port), 16, "", 16},
      {"300 s", true, face_settings(port), 300, "", 300},
      {"30 s", true, face_settings(port), 30, "", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    camera_on = c.camera;
    auto r = face_calibration_start(c.seconds, c.face, dir_, services);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    const FaceCalibrationStatus s = face_calibration_status(dir_);
    EXPECT_EQ(s.phase, "recording");
    EXPECT_EQ(s.seconds, c.clamped);
    EXPECT_EQ(s.elapsed, 0.0f);
  }
  // The last start ended the one before it; cancelling twice, and before any sample, leaves
  // idle at once and nothing on disk.
  face_calibration_cancel();
  EXPECT_EQ(face_calibration_status(dir_).phase, "idle");
  face_calibration_cancel();
  EXPECT_EQ(face_calibration_status(dir_).phase, "idle");
  clock.advance(400s);
  // The recorder ends on its own thread: once it has, the feed is closed and nothing was saved.
  EXPECT_TRUE(recorders_end());
  EXPECT_EQ(face_calibration_status(dir_).phase, "idle");
  EXPECT_EQ(face_calibration_status(dir_).sessions, 1u);
  EXPECT_FALSE(facecam::facecal_feed_open_now());
}

TEST_F(FacecalSessions, TooFewSamplesOnEitherSideSaveNothing) {
  auto phone = Phone::at(1);
  ASSERT_TRUE(phone);
  struct Case {
    std::string name;
    int cam_samples;
    int phone_samples;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no webcam face", 29, 100, "카메라에서 이 사람의 얼굴이 거의 안 잡혔어요. 카메라를 보고 다시 해 주세요"},
      {"no phone data", 100, 29, "iPhone에서 얼굴 데이터가 안 들어왔어요. 앱이 이 PC로 보내고 있는지 확인해 주세요"},
  };
  std::uint64_t sent = 0;
  std::uint64_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned long sleeps = clock.sleeps();
    ASSERT_TRUE(face_calibration_start(kFacecalMinSeconds, face_settings(port), dir_, services));
    ASSERT_TRUE(recorder_sleeps(sleeps + 1));
    ASSERT_TRUE(phone_side.wait_listening(++runs));
    for (int k = 0; k < std::max(c.cam_samples, c.phone_samples); ++k) {
      if (k < c.phone_samples) {
        ASSERT_TRUE(phone_side.deliver(*phone, phone_packet(k / 30.0), port, ++sent));
      }
      if (k < c.cam_samples) facecam::facecal_feed_offer(std::vector{webcam_face(7, k / 30.0, true)}, clock.now());
      clock.advance(33ms);
    }
    const FaceCalibrationStatus s = finish();
    EXPECT_EQ(s.phase, "error");
    EXPECT_EQ(s.error, c.error);
    EXPECT_FALSE(s.saved);
    EXPECT_EQ(s.sessions, 0u);
  }
  EXPECT_FALSE(fs::exists(facecal_sessions_dir(dir_)));
}

// The phone's port held by another program: the calibration ends naming the port rather than
// blaming the phone.
TEST_F(FacecalSessions, APhonePortHeldByAnotherProgramIsNamed) {
  const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_TRUE(face_calibration_start(kFacecalMinSeconds, face_settings(port), dir_, services));
  ASSERT_TRUE(recorder_sleeps(1));
  ASSERT_TRUE(PhoneSide::wait(*phone_side.failures, 1, 60s));
  for (int k = 0; k < 60; ++k) {
    facecam::facecal_feed_offer(std::vector{webcam_face(7, k / 30.0, true)}, clock.now());
    clock.advance(33ms);
  }
  const FaceCalibrationStatus s = finish();
  ::close(other);
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.error, "iPhone 얼굴 데이터를 받을 수 없었어요: 포트 " + std::to_string(port) +
                         "을(를) 다른 프로그램이 쓰고 있어요");
  EXPECT_FALSE(s.saved);
}

TEST_F(FacecalSessions, ManyPassingFacesNeverPushTheSteadyOneOut) {
  auto phone = Phone::at(1);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(face_calibration_start(kFacecalMinSeconds, face_settings(port), dir_, services));
  ASSERT_TRUE(recorder_sleeps(1));
  ASSERT_TRUE(phone_side.wait_listening(1));
  std::uint64_t sent = 0;
  for (int k = 0; k < 60; ++k) {
    const double t = k / 30.0;
    ASSERT_TRUE(phone_side.deliver(*phone, phone_packet(t), port, ++sent));
    // The person, and each frame a face never seen before (a crowd walking by).
    facecam::facecal_feed_offer(
        std::vector{webcam_face(100 + static_cast<std::uint32_t>(k), t, true), webcam_face(7, t, true)}, clock.now());
    clock.advance(33ms);
  }
  const FaceCalibrationStatus s = finish();
  EXPECT_EQ(s.phase, "error");  // too short to fit, but saved
  ASSERT_TRUE(s.saved);
  // The session holds the person's 60 samples.
  EXPECT_EQ(fs::file_size(fs::path(*s.saved) / "cam.f32"), 60u * 2172);
}

TEST_F(FacecalSessions, AnOlderRecorderNeverTouchesANewerCalibration) {
  auto phone = Phone::at(1);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(face_calibration_start(kFacecalMinSeconds, face_settings(port), dir_, services));
  ASSERT_TRUE(recorder_sleeps(1));
  // A second start while the first records: the first is told to stop but still sleeps.
  ASSERT_TRUE(face_calibration_start(40, face_settings(port), dir_, services));
  EXPECT_EQ(face_calibration_status(dir_).seconds, 40.0f);
  // Both wake; the older one ends without closing the newer feed or writing into its state.
  clock.advance(60ms);
  ASSERT_TRUE(testsupport::wait_until([] { return face_calibration_recorders_running() == 1; }, 20s));
  EXPECT_TRUE(facecam::facecal_feed_open_now());
  const FaceCalibrationStatus s = face_calibration_status(dir_);
  EXPECT_EQ(s.phase, "recording");
  EXPECT_EQ(s.seconds, 40.0f);
}

// Callers that start at the same moment (API connections, the window) leave one calibration:
// every other one is told to stop, so a cancel ends them all long before their 15 s, and the
// webcam feed belongs to the one that stays.
TEST_F(FacecalSessions, StartsAtTheSameMomentLeaveOneCalibrationThatOwnsTheFeed) {
  constexpr int kCallers = 8;
  std::atomic<int> arrived{0};
  // Each caller waits for the others here, so they all go on to end the live calibration
  // together.
  services.camera_running = [&] {
    arrived.fetch_add(1);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (arrived.load() < kCallers && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    return true;
  };
  services.spawn_phone = [](const core::FaceSettings&, sources::EventSender e) {
    return sources::spawn_supervised_source(sources::kSourceFace, std::move(e),
                                            [](sources::SourceContext&) { return sources::RunOutcome::Finished; });
  };
  // Wakes every recorder, moving the clock far less than 15 s in all.
  auto wake_all = [&] {
    clock.advance(60ms);
    std::this_thread::sleep_for(20ms);
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    arrived = 0;
    std::vector<std::thread> callers;
    std::atomic<int> started{0};
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        if (face_calibration_start(kFacecalMinSeconds, face_settings(port), dir_, services)) started.fetch_add(1);
      });
    }
    for (auto& t : callers) t.join();
    ASSERT_EQ(started.load(), kCallers);
    wake_all();
    wake_all();
    EXPECT_TRUE(facecam::facecal_feed_open_now());
    EXPECT_EQ(face_calibration_status(dir_).phase, "recording");

    face_calibration_cancel();
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (int woken = 0; !face_calibration_recorders_ended() && std::chrono::steady_clock::now() < end; ++woken) {
      if (woken < 40) clock.advance(60ms);
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(face_calibration_recorders_ended());
  }
}

// A recorder whose body throws (here its clock) ends as an error with the exception's text and
// gives the webcam feed back, instead of showing "recording" for good.
TEST_F(FacecalSessions, ARecorderThatThrowsEndsAsAnError) {
  struct BrokenClock : base::Clock {
    base::MonoTime now() const override { return std::chrono::steady_clock::now(); }
    void sleep_until(base::MonoTime) override { throw std::runtime_error("clock broke"); }
  } broken;
  services.clock = &broken;
  services.spawn_phone = [](const core::FaceSettings&, sources::EventSender e) {
    return sources::spawn_supervised_source(sources::kSourceFace, std::move(e),
                                            [](sources::SourceContext&) { return sources::RunOutcome::Finished; });
  };
  ASSERT_TRUE(face_calibration_start(kFacecalMinSeconds, face_settings(port), dir_, services));
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!face_calibration_recorders_ended() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(face_calibration_recorders_ended());
  const FaceCalibrationStatus s = face_calibration_status(dir_);
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.error, "clock broke");
  EXPECT_FALSE(facecam::facecal_feed_open_now());
}

}  // namespace
}  // namespace plimo::app
