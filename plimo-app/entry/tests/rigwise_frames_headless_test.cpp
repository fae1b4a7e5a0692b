// Every frame accounted for end to end: a real `plimo headless` whose ChingMu source (the
// stand-in SDK of tools/sim-chingmu) plays two performers of tools/rigwise-performer at 120 Hz, one
// standing still and one moving, onto two Rigwise actors of a Blender character. Once both
// stream, the standing start ends and the stand-in holds still until the pipeline is idle; then a
// stretch of frames follows, and every one of them must come out of its actor's VMC stream or be
// counted in the actor's `dropped`, whatever the machine's speed (counted from frames, never from
// the clock). At the default poll rate on a quiet machine that is every frame out; polled at the
// capture rate, the frames the source misses show up in `dropped`. A performer whose capture
// holds a NaN or a position no volume produces for a while has those frames rejected and
// counted in `rejected`, each once, however often the source reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "plimo/app/testsupport/headless_instance.hpp"
#include "plimo/app/testsupport/runtime_test_support.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/testsupport/blender.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::app::test {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

const std::string kSource = PLIMO_SOURCE_DIR;

fs::path plain_character() {
  static const testsupport::BlenderOutput made = testsupport::blender_output_once(
      {kSource + "/plimo-rigwise/tests/tools/make-rigwise.py", kSource + "/plimo-fbx/tests/tools/make_character.py"},
      {"plain", "many:bones=70", "nohands:nohands"}, fs::path(PLIMO_BINARY_DIR) / "plimo-rigwise", "blender-rigwise");
  return made.dir / "plain.fbx";
}

// Counts the VMC frames (one "/VMC/Ext/T" each) that reach one port, on a thread of its own.
class FrameCounter {
 public:
  FrameCounter() {
    (void)rx_.socket.set_recv_buffer(8 << 20);  // room for a stalled reader; the system may give less
    thread_ = std::thread([this] {
      while (!stop_) {
        auto d = rx_.recv();
        if (!d) continue;
        for (const Message& m : messages_of(*d)) {
          if (m.address == "/VMC/Ext/T") frames_.fetch_add(1);
        }
      }
    });
  }
  ~FrameCounter() {
    stop_ = true;
    thread_.join();
  }
  FrameCounter(const FrameCounter&) = delete;
  FrameCounter& operator=(const FrameCounter&) = delete;
  std::uint16_t port() const { return rx_.port; }
  std::uint64_t frames() const { return frames_.load(); }

 private:
  VmcReceiver rx_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::thread thread_;
};

struct ActorStatus {
  std::string state;
  std::string message;
  std::uint64_t accepted = 0;
  std::uint64_t dropped = 0;
  std::uint64_t rejected = 0;
  double input_age_ms = 0.0;  // 0 before the first input
};

class RigwiseFramesHeadless : public testsupport::TempDirTest {
 protected:
  // GET /v1/rigwise by actor id.
  std::map<std::uint32_t, ActorStatus> status() {
    std::map<std::uint32_t, ActorStatus> out;
    auto v =
        json::parse(run_plimo(dir_, {"--data-dir", data_.string(), "--json", "request", "GET", "/v1/rigwise"}).out);
    const json::Object* top = v && v->if_object() ? v->if_object() : nullptr;
    const json::Value* body = top ? top->find("data") : nullptr;
    const json::Value* actors = body && body->if_object() ? body->if_object()->find("actors") : nullptr;
    if (!actors || !actors->if_array()) return out;
    for (const json::Value& a : *actors->if_array()) {
      const json::Object* o = a.if_object();
      if (!o || !o->find("actor")) continue;
      ActorStatus s;
      if (const json::Value* x = o->find("state"); x && x->if_string()) s.state = *x->if_string();
      if (const json::Value* x = o->find("message"); x && x->if_string()) s.message = *x->if_string();
      if (const json::Value* x = o->find("accepted"); x && x->is_number()) {
        s.accepted = static_cast<std::uint64_t>(x->as_f64());
      }
      if (const json::Value* x = o->find("dropped"); x && x->is_number()) {
        s.dropped = static_cast<std::uint64_t>(x->as_f64());
      }
      if (const json::Value* x = o->find("rejected"); x && x->is_number()) {
        s.rejected = static_cast<std::uint64_t>(x->as_f64());
      }
      if (const json::Value* x = o->find("inputAgeMs"); x && x->is_number()) s.input_age_ms = x->as_f64();
      out[static_cast<std::uint32_t>(o->find("actor")->as_f64())] = s;
    }
    return out;
  }
  // True once neither actor has taken a frame for two seconds: what came in has come out.
  bool idle() {
    const auto s = status();
    return s.size() == 2 &&
           std::all_of(s.begin(), s.end(), [](const auto& e) { return e.second.input_age_ms >= 2000.0; });
  }

  // A data folder whose ChingMu source (the stand-in SDK) plays human 0 standing for ten minutes
  // after one calibration frame, with the performer tool's `extra` options (a later option
  // overrides an earlier one), polled at `fps` when given.
  void play_standing(const std::vector<std::string>& extra, std::optional<float> fps = std::nullopt) {
    data_ = dir_ / "data";
    prepare_data_dir(data_, testsupport::free_port());
    std::vector<std::string> performer = {"/usr/bin/python3", kSource + "/tools/rigwise-performer/rigwise-performer",
                                          "--motion",         "standing",
                                          "--calibrate",      "1",
                                          "--seconds",        "600"};
    performer.insert(performer.end(), extra.begin(), extra.end());
    const auto script = testsupport::run_program(performer, dir_);
    ASSERT_EQ(script.status, 0) << script.err;
    fs::create_directories(dir_ / "cm");
    fs::copy_file(fs::path(PLIMO_BINARY_DIR) / "tools" / "sim-chingmu" / "libCMVrpn.so", dir_ / "cm" / "libCMVrpn.so");
    std::ofstream(dir_ / "cm" / "sim-chingmu.script", std::ios::binary) << script.out;
    core::Settings s = *core::settings_load(data_ / "settings.json");
    s.chingmu.enabled = true;
    s.chingmu.dll_path = (dir_ / "cm" / "libCMVrpn.so").string();
    if (fps) s.chingmu.fps = *fps;
    ASSERT_TRUE(core::settings_save(data_ / "settings.json", s));
  }

  // Plays the performers with the source polling at `fps` (in the cm-host child when `isolated`)
  // and checks that each of the stretch's frames came out or was counted. `faults` are the
  // performer tool's, spoiling `faulty` of the standing performer's frames in the stretch.
  void run(float fps, bool isolated, const std::vector<std::string>& faults = {}, std::uint64_t faulty = 0) {
    const fs::path fbx = plain_character();
    EXPECT_TRUE(fs::exists(fbx)) << fbx;
    data_ = dir_ / "data";
    prepare_data_dir(data_, testsupport::free_port());

    // A standing start of up to two minutes (ended once both actors stream), then, once the test
    // lets it go, two seconds at 120 Hz: human 0 standing still, human 1 raising its arms.
    const fs::path until = dir_ / "streaming";
    const fs::path hold = dir_ / "go";
    std::vector<std::string> performer = {"/usr/bin/python3", kSource + "/tools/rigwise-performer/rigwise-performer",
                                          "--motion",         "standing",
                                          "--second-human",   "1",
                                          "--second-motion",  "arms",
                                          "--second-scale",   "1.0",
                                          "--calibrate",      "120",
                                          "--seconds",        "122",
                                          "--until",          until.string(),
                                          "--hold",           hold.string()};
    for (const std::string& f : faults) performer.insert(performer.end(), {"--fault", f});
    const auto script = testsupport::run_program(performer, dir_);
    EXPECT_EQ(script.status, 0) << script.err;
    // The stretch: the frames after the hold.
    std::uint64_t stretch = 0;
    {
      std::istringstream lines(script.out);
      std::string line;
      bool after = false;
      while (std::getline(lines, line)) {
        if (line.rfind("wait ", 0) == 0) after = true;
        if (after && line.rfind("tc 0 ", 0) == 0) ++stretch;
      }
    }
    EXPECT_EQ(stretch, 240u);
    fs::create_directories(dir_ / "cm");
    fs::copy_file(fs::path(PLIMO_BINARY_DIR) / "tools" / "sim-chingmu" / "libCMVrpn.so", dir_ / "cm" / "libCMVrpn.so");
    std::ofstream(dir_ / "cm" / "sim-chingmu.script", std::ios::binary) << script.out;

    auto settings = core::settings_load(data_ / "settings.json");
    EXPECT_TRUE(settings);
    core::Settings s = settings ? *settings : core::settings_default();
    s.chingmu.enabled = true;
    s.chingmu.dll_path = (dir_ / "cm" / "libCMVrpn.so").string();
    s.chingmu.fps = fps;
    s.chingmu.isolated = isolated;
    s.output.hold_last_pose = false;  // only new poses make frames
    EXPECT_TRUE(core::settings_save(data_ / "settings.json", s));

    FrameCounter still, moving;
    core::Scene scene;
    scene.name = "Stage";
    for (std::uint32_t id : {1u, 2u}) {
      core::Actor a = core::actor_default();
      a.id = id;
      a.name = "Actor" + std::to_string(id);
      a.body = core::BodySource{core::SourceBackend::Rigwise, id, ""};
      a.outputs = {core::OutputTarget{std::string("127.0.0.1"), id == 1 ? still.port() : moving.port()}};
      core::RigwiseActor r;
      r.human = id - 1;
      r.character = fbx.string();
      r.controls = rig::controls_to_value(rig::controls_default());
      a.rigwise = r;
      scene.actors.push_back(a);
    }
    EXPECT_TRUE(core::scene_files_add(data_ / "scenes", scene));

    HeadlessInstance instance;
    EXPECT_EQ(instance.start(dir_, data_, {"--scene", "Stage"}), "");
    const auto streaming = [&] {
      const auto st = status();
      return st.size() == 2 && st.at(1).state == "streaming" && st.at(2).state == "streaming";
    };
    EXPECT_TRUE(testsupport::wait_until(streaming, 300s)) << instance.output();

    // Idle, and nothing more reaches either receiver for two seconds: a busy machine can hold
    // frames already taken on their way out for longer than the input has been quiet.
    const auto drained = [&] {
      if (!idle()) return false;
      const std::uint64_t still_at = still.frames(), moving_at = moving.frames();
      std::this_thread::sleep_for(2s);
      return still.frames() == still_at && moving.frames() == moving_at && idle();
    };

    // The standing start ends; once the last of it has come out, the counts before the stretch.
    testsupport::write_file(dir_, until.filename().string(), "");
    EXPECT_TRUE(testsupport::wait_until(drained, 120s));
    const auto before = status();
    const std::uint64_t out_before[3] = {0, still.frames(), moving.frames()};

    struct Counts {
      std::uint64_t out = 0, dropped = 0, rejected = 0;
      std::uint64_t sum() const { return out + dropped + rejected; }
    };
    std::map<std::uint32_t, Counts> result;
    const auto settled = [&] {
      const auto now = status();
      if (now.size() != 2 || before.size() != 2) return false;
      for (std::uint32_t id : {1u, 2u}) {
        const std::uint64_t out = (id == 1 ? still.frames() : moving.frames()) - out_before[id];
        result[id] = {out, now.at(id).dropped - before.at(id).dropped, now.at(id).rejected - before.at(id).rejected};
      }
      return result[1].sum() >= stretch && result[2].sum() >= stretch;
    };
    testsupport::write_file(dir_, hold.filename().string(), "");
    EXPECT_TRUE(testsupport::wait_until(settled, 300s));
    // Nothing more comes after: no frame twice, no loss counted twice.
    EXPECT_TRUE(testsupport::wait_until(drained, 120s));
    (void)settled();
    for (std::uint32_t id : {1u, 2u}) {
      EXPECT_EQ(result[id].sum(), stretch) << "actor " << id << ": " << result[id].out << " out, " << result[id].dropped
                                           << " counted lost, " << result[id].rejected << " rejected";
      std::printf("actor %u at %.0f Hz polling: %llu frames out of %llu in, %llu counted lost, %llu rejected\n", id,
                  static_cast<double>(fps), static_cast<unsigned long long>(result[id].out),
                  static_cast<unsigned long long>(stretch), static_cast<unsigned long long>(result[id].dropped),
                  static_cast<unsigned long long>(result[id].rejected));
    }
    // Only the spoilt frames are rejected (a spoilt frame the source missed is counted lost).
    EXPECT_EQ(result[2].rejected, 0u);
    EXPECT_LE(result[1].rejected, faulty);
    if (faulty > 0) {
      EXPECT_GE(result[1].rejected, 1u);
      const std::string log = testsupport::slurp(data_ / "logs" / "plimo.log");
      EXPECT_NE(log.find("Rigwise 액터 1: 프레임 "), std::string::npos) << log;
      // The reason of the spoilt frames it got: a loaded machine's source can miss one whole kind.
      EXPECT_TRUE(log.find("개를 받아들이지 못했어요: 추적된 관절에 숫자가 아니거나 무한한 값이 있어요") !=
                      std::string::npos ||
                  log.find("개를 받아들이지 못했어요: 추적된 관절이 캡처 공간에서 10 km 넘게 떨어져 있어요") !=
                      std::string::npos)
          << log;
    }
    EXPECT_EQ(instance.stop(), std::optional<int>(0)) << instance.output();
  }

  fs::path data_;
};

TEST_F(RigwiseFramesHeadless, AtTheDefaultPollRateEveryFrameComesOutOrIsCounted) {
  run(core::ChingMuSettings{}.fps, true);
}

TEST_F(RigwiseFramesHeadless, PolledAtTheCaptureRateTheMissingFramesAreCounted) { run(120.0f, false); }

// Read twice a frame by the default poll rate, through the cm-host child: a NaN stretch and a
// stretch of 1e300 are rejected once per frame, and the output never runs faster than the input.
TEST_F(RigwiseFramesHeadless, FramesHoldingNaNOrFarPositionsAreRejectedOnceEach) {
  run(core::ChingMuSettings{}.fps, true, {"60:30:nan", "150:30:1e300"}, 60);
}

// A performer whose every frame after the standing start holds a NaN: the actor solves nothing,
// and `plimo status`, `plimo metrics` and `plimo actors` say why beside its rates, in the words
// of its Rigwise status, as the API answers behind them do.
TEST_F(RigwiseFramesHeadless, AnActorWhoseFramesAreAllRejectedSaysWhyWhereItsRatesAre) {
  const fs::path fbx = plain_character();
  ASSERT_TRUE(fs::exists(fbx)) << fbx;
  ASSERT_NO_FATAL_FAILURE(play_standing({"--fault", "0:1000000:nan"}));
  FrameCounter out;
  core::Scene scene;
  scene.name = "Stage";
  core::Actor a = core::actor_default();
  a.id = 1;
  a.name = "Actor1";
  a.body = core::BodySource{core::SourceBackend::Rigwise, 1, ""};
  a.outputs = {core::OutputTarget{std::string("127.0.0.1"), out.port()}};
  core::RigwiseActor r;
  r.human = 0;
  r.character = fbx.string();
  r.controls = rig::controls_to_value(rig::controls_default());
  a.rigwise = r;
  scene.actors.push_back(a);
  ASSERT_TRUE(core::scene_files_add(data_ / "scenes", scene));

  HeadlessInstance instance;
  ASSERT_EQ(instance.start(dir_, data_, {"--scene", "Stage"}), "");
  const std::string why = "1번 액터 'Actor1': 프레임을 받아들이지 못하고 있어요: " +
                          std::string("추적된 관절에 숫자가 아니거나 무한한 값이 있어요");
  const auto plimo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data_.string()});
    return run_plimo(dir_, std::move(args));
  };
  ProgramRun shown;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        const auto st = this->status();
        if (st.size() != 1 || st.at(1).state != "invalid" || st.at(1).rejected == 0) return false;
        shown = plimo({"status"});
        return shown.out.find("\n  " + why + "\n") != std::string::npos;
      },
      300s))
      << shown.out << shown.err << instance.output();
  const ProgramRun metrics = plimo({"metrics"});
  EXPECT_NE(metrics.out.find("rigwise_problem: 프레임을 받아들이지 못하고 있어요: 추적된 관절에"), std::string::npos)
      << metrics.out;
  const ProgramRun actors = plimo({"actors"});
  EXPECT_NE(actors.out.find("\n  " + why + "\n"), std::string::npos) << actors.out;
  for (const char* route : {"/v1/state", "/v1/metrics", "/v1/actors"}) {
    const ProgramRun answer = plimo({"--json", "request", "GET", route});
    EXPECT_NE(answer.out.find(R"("rigwise_problem": "프레임을 받아들이지 못하고 있어요: 추적된 관절에)"),
              std::string::npos)
        << route << answer.out;
  }
  EXPECT_EQ(instance.stop(), std::optional<int>(0)) << instance.output();
}

// Three actors that never solve while ChingMu plays its one performer: one whose character file
// is missing, one whose character is no FBX, one that follows a performer who sends nothing.
// `plimo status`, `plimo actors`, `plimo metrics`, the state and the actor list each say why
// beside the rates, in the words of the Rigwise status, and the log says it once per actor. A
// fourth, switched off and following the performer who plays onto a usable character, is silent
// by choice and costs nothing: nothing asks why, nothing is solved, while the Rigwise status
// still lists it. The source polls slower than the capture, so it skips time codes: none of the
// four logs those as lost frames, as none of them could have made a pose of them.
TEST_F(RigwiseFramesHeadless, ActorsThatNeverSolveSayWhyWhereTheirRatesAre) {
  const fs::path fbx = plain_character();
  ASSERT_TRUE(fs::exists(fbx)) << fbx;
  ASSERT_NO_FATAL_FAILURE(play_standing({}, 30.0f));
  const fs::path missing = dir_ / "missing.fbx";
  const fs::path broken = dir_ / "broken.fbx";
  std::ofstream(broken, std::ios::binary) << "no FBX at all\n";
  FrameCounter out;
  core::Scene scene;
  scene.name = "Stage";
  const std::pair<std::uint32_t, fs::path> followed[] = {{0, missing}, {0, broken}, {5, fbx}, {0, fbx}};
  for (std::uint32_t id = 1; id <= 4; ++id) {
    core::Actor a = core::actor_default();
    a.id = id;
    a.name = "Actor" + std::to_string(id);
    a.enabled = id != 4;
    a.body = core::BodySource{core::SourceBackend::Rigwise, id, ""};
    a.outputs = {core::OutputTarget{std::string("127.0.0.1"), out.port()}};
    core::RigwiseActor r;
    r.human = followed[id - 1].first;
    r.character = followed[id - 1].second.string();
    r.controls = rig::controls_to_value(rig::controls_default());
    a.rigwise = r;
    scene.actors.push_back(a);
  }
  ASSERT_TRUE(core::scene_files_add(data_ / "scenes", scene));

  HeadlessInstance instance;
  ASSERT_EQ(instance.start(dir_, data_, {"--scene", "Stage"}), "");
  const auto plimo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data_.string()});
    return run_plimo(dir_, std::move(args));
  };
  // Each line as `status` and `actors` print it below their tables (the reason's own tail, the
  // system's text for a missing file or the reader's for a broken one, is not pinned).
  const std::string heads[] = {
      "\n  1번 액터 'Actor1': 캐릭터를 쓸 수 없어요: " + missing.string() + "을(를) 읽을 수 없어요: ",
      "\n  2번 액터 'Actor2': 캐릭터를 쓸 수 없어요: ",
      "\n  3번 액터 'Actor3': ChingMu 퍼포머 5의 body-23 프레임을 기다리는 중이에요\n"};
  const auto says_all = [&](const std::string& text) {
    return std::all_of(std::begin(heads), std::end(heads),
                       [&](const std::string& h) { return text.find(h) != std::string::npos; });
  };
  ProgramRun shown;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        shown = plimo({"status"});
        return shown.out.find("  chingmu ") != std::string::npos && says_all(shown.out);
      },
      300s))
      << shown.out << shown.err << instance.output();
  const ProgramRun actors = plimo({"actors"});
  EXPECT_TRUE(says_all(actors.out)) << actors.out;
  const ProgramRun metrics = plimo({"metrics"});
  EXPECT_NE(metrics.out.find("rigwise_problem: 캐릭터를 쓸 수 없어요: " + missing.string() + "을(를) 읽을 수 없어요: "),
            std::string::npos)
      << metrics.out;
  EXPECT_NE(metrics.out.find("rigwise_problem: ChingMu 퍼포머 5의 body-23 프레임을 기다리는 중이에요"),
            std::string::npos)
      << metrics.out;
  const std::string off = "4번 액터 'Actor4'";
  for (const ProgramRun& run : {shown, actors}) EXPECT_EQ(run.out.find(off), std::string::npos) << run.out;
  // Its performer sends: were it asked about, it would be as the one it follows.
  const std::string heard = "ChingMu 퍼포머 0의";
  EXPECT_EQ(metrics.out.find(heard), std::string::npos) << metrics.out;
  for (const char* route : {"/v1/state", "/v1/metrics", "/v1/actors"}) {
    const ProgramRun answer = plimo({"--json", "request", "GET", route});
    EXPECT_NE(answer.out.find(R"("rigwise_problem": "ChingMu 퍼포머 5의 body-23 프레임을 기다리는 중이에요")"),
              std::string::npos)
        << route << answer.out;
    EXPECT_NE(answer.out.find(R"("rigwise_problem": "캐릭터를 쓸 수 없어요: )"), std::string::npos)
        << route << answer.out;
    EXPECT_EQ(answer.out.find(heard), std::string::npos) << route << answer.out;
  }
  // Switched off, as elsewhere: `plimo actors` says so, and the Rigwise status keeps its actor,
  // which has solved nothing of the performer the others hear.
  EXPECT_NE(actors.out.find("꺼짐"), std::string::npos) << actors.out;
  const auto st = this->status();
  ASSERT_EQ(st.count(4), 1u);
  EXPECT_EQ(st.at(4).accepted, 0u);
  EXPECT_EQ(st.at(4).message, "액터가 꺼져 있어요");
  EXPECT_GT(st.at(1).input_age_ms, 0.0);  // the performer is heard

  // The log says each once, and no more while the reasons stay: eleven seconds of the instance's
  // time later (two more status lines, which the log folds into a repeat note when they are the
  // same) each is still there once.
  const fs::path log_file = data_ / "logs" / "plimo.log";
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const auto uptime_ms = [&]() -> double {
    auto v = json::parse(plimo({"--json", "request", "GET", "/v1/metrics"}).out);
    const json::Object* top = v && v->if_object() ? v->if_object() : nullptr;
    const json::Value* data = top ? top->find("data") : nullptr;
    const json::Value* ms = data && data->if_object() ? data->if_object()->find("uptime_ms") : nullptr;
    return ms && ms->is_number() ? ms->as_f64() : -1.0;
  };
  const std::string logged[] = {
      "1번 액터 'Actor1': 캐릭터를 쓸 수 없어요: " + missing.string() + "을(를) 읽을 수 없어요: ",
      "2번 액터 'Actor2': 캐릭터를 쓸 수 없어요: ",
      "3번 액터 'Actor3': ChingMu 퍼포머 5의 body-23 프레임을 기다리는 중이에요\n"};
  std::string log;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        log = testsupport::slurp(log_file);
        return std::all_of(std::begin(logged), std::end(logged),
                           [&](const std::string& l) { return count(log, l) >= 1; });
      },
      120s))
      << log;
  const double then = uptime_ms();
  ASSERT_GE(then, 0.0);
  EXPECT_TRUE(testsupport::wait_until([&] { return uptime_ms() >= then + 11000.0; }, 120s));
  EXPECT_EQ(instance.stop(), std::optional<int>(0)) << instance.output();
  log = testsupport::slurp(log_file);
  for (const std::string& l : logged) EXPECT_EQ(count(log, l), 1u) << l << "\n" << log;
  EXPECT_EQ(log.find("4번 액터 'Actor4'"), std::string::npos) << log;
  EXPECT_EQ(log.find("Rigwise 액터 "), std::string::npos) << log;
}

// A performer who streams and then stops (the stand-in's script ends, so its time code stops
// and the source reads the same frame again): once nothing new has come in for a short while,
// `plimo status`, `plimo actors`, `plimo metrics`, the state, the actor list and the Rigwise
// status say the actor waits for its performer, as before its first frame, and the log says so.
TEST_F(RigwiseFramesHeadless, APerformerThatStopsIsWaitedForWhereTheRatesAre) {
  const fs::path fbx = plain_character();
  ASSERT_TRUE(fs::exists(fbx)) << fbx;
  const fs::path until = dir_ / "stop";
  // It stands until the test has seen it streaming, then moves for a second and stops.
  ASSERT_NO_FATAL_FAILURE(play_standing({"--calibrate", "600", "--seconds", "601", "--until", until.string()}));
  FrameCounter out;
  core::Scene scene;
  scene.name = "Stage";
  core::Actor a = core::actor_default();
  a.id = 1;
  a.name = "Actor1";
  a.body = core::BodySource{core::SourceBackend::Rigwise, 1, ""};
  a.outputs = {core::OutputTarget{std::string("127.0.0.1"), out.port()}};
  core::RigwiseActor r;
  r.human = 0;
  r.character = fbx.string();
  r.controls = rig::controls_to_value(rig::controls_default());
  a.rigwise = r;
  scene.actors.push_back(a);
  ASSERT_TRUE(core::scene_files_add(data_ / "scenes", scene));

  HeadlessInstance instance;
  ASSERT_EQ(instance.start(dir_, data_, {"--scene", "Stage"}), "");
  const auto plimo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data_.string()});
    return run_plimo(dir_, std::move(args));
  };
  const std::string why = "ChingMu 퍼포머 0의 body-23 프레임을 기다리는 중이에요";
  const std::string line = "1번 액터 'Actor1': " + why;
  ProgramRun shown;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        const auto st = this->status();
        if (st.size() != 1 || st.at(1).state != "streaming") return false;
        shown = plimo({"status"});
        return shown.out.find(line) == std::string::npos;
      },
      300s))
      << shown.out << instance.output();
  testsupport::write_file(dir_, until.filename().string(), "");
  std::map<std::uint32_t, ActorStatus> st;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        st = this->status();
        if (st.size() != 1 || st.at(1).state != "waiting") return false;
        shown = plimo({"status"});
        return shown.out.find("\n  " + line + "\n") != std::string::npos;
      },
      120s))
      << shown.out << instance.output();
  EXPECT_EQ(st.at(1).message, why);
  EXPECT_GT(st.at(1).accepted, 0u);
  EXPECT_GE(st.at(1).input_age_ms, 1000.0);
  const ProgramRun actors = plimo({"actors"});
  EXPECT_NE(actors.out.find("\n  " + line + "\n"), std::string::npos) << actors.out;
  const ProgramRun metrics = plimo({"metrics"});
  EXPECT_NE(metrics.out.find("rigwise_problem: " + why), std::string::npos) << metrics.out;
  for (const char* route : {"/v1/state", "/v1/metrics", "/v1/actors"}) {
    const ProgramRun answer = plimo({"--json", "request", "GET", route});
    EXPECT_NE(answer.out.find("\"rigwise_problem\": \"" + why + "\""), std::string::npos) << route << answer.out;
  }
  const fs::path log_file = data_ / "logs" / "plimo.log";
  std::string log;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        log = testsupport::slurp(log_file);
        return log.find(line) != std::string::npos;
      },
      120s))
      << log;
  EXPECT_EQ(instance.stop(), std::optional<int>(0)) << instance.output();
}

}  // namespace
}  // namespace plimo::app::test
