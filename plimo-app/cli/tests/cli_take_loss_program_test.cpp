// Takes that did not come out whole, made by real failures of a real `plimo headless` fed VMC over
// loopback: a disk that fills up while it records (the instance's file size limit, set and lifted
// from outside with prlimit) and a kill before the take's first frame reached its file. What the
// stop, the take list and the exports say is read through the real program's commands.
#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "cli_live_scene_support.hpp"
#include "plimo/app/testsupport/take_files.hpp"
#include "plimo/core/recording/ptk.hpp"
#include "plimo/core/recording/session.hpp"
#include "plimo/core/recording/take_manifest.hpp"

namespace plimo::app::test {
namespace {

using testsupport::wait_until;

// The length of a working file's header while its take records. The working file lists every
// channel the actor can send, so its header is longer than the finished file's: room for it and
// not for a record keeps every frame of a later take out of its file.
std::uint64_t working_header_length(const fs::path& raw) {
  const std::string working = testsupport::slurp(raw);
  if (working.size() <= 8) return 0;
  const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<std::uint8_t>(working[i])}; };
  return 8 + ((byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7));
}

class CliTakeLossProgram : public LiveSceneProgramTest {
 protected:
  void SetUp() override {
    // A write past the limit fails with EFBIG instead of ending the process: the signal it
    // raises is ignored here, and so in the instance started from here.
    old_xfsz_ = std::signal(SIGXFSZ, SIG_IGN);
    LiveSceneProgramTest::SetUp();
  }
  void TearDown() override {
    LiveSceneProgramTest::TearDown();
    std::signal(SIGXFSZ, old_xfsz_);
  }

  // The instance's own file size limit ("unlimited" or bytes); its hard limit stays.
  void limit_files(const std::string& soft) {
    auto r = run_command("prlimit --pid " + std::to_string(instance.pid()) + " --fsize=" + soft + ":");
    ASSERT_EQ(r.status, 0) << r.out;
  }

  std::uint64_t recorded_frames() const {
    const std::string n = data_at("/v1/recording", {"recording", "frames"});
    return n.find_first_not_of("0123456789") == std::string::npos && !n.empty() ? std::stoull(n) : 0;
  }
  std::string last_error() const { return data_at("/v1/recording", {"recording", "last_error"}); }
  bool writes_failing() const { return last_error().find("파일에 쓰지 못하고 있어요") != std::string::npos; }

  // Starts a take of actor 1 alone and waits for its working file.
  fs::path record_actor_1(const std::string& name) {
    ProgramRun started = plimo({"record", "start", "--name", name, "--actors", "1"});
    EXPECT_EQ(started.status, 0) << started.err;
    const fs::path raw = data / "recordings" / name / "Actor 1_1.ptk.raw";
    EXPECT_TRUE(wait_until([&] { return fs::exists(raw); }, 60s)) << raw;
    return raw;
  }

  // A first take gives the length of this actor's working file header (in `head`); the file size
  // limit then leaves room for that and not for a record, which keeps every frame of the next take
  // out of its file, however the writes are timed.
  void limit_files_to_a_working_header(std::uint64_t& head) {
    const fs::path probe = record_actor_1("probe");
    ASSERT_TRUE(wait_until([&] { return !core::ptk_file_holds_no_frame(probe); }, 60s));
    head = working_header_length(probe);
    ASSERT_EQ(plimo({"record", "stop"}).status, 0);
    ASSERT_GT(head, 8u);
    // A few bytes to spare, fewer than any record takes, in case this header comes out longer.
    ASSERT_NO_FATAL_FAILURE(limit_files(std::to_string(head + 8)));
  }

 private:
  void (*old_xfsz_)(int) = SIG_DFL;
};

TEST_F(CliTakeLossProgram, FramesLostOnAFullDiskStayWithTheTakeAndEveryAnswerSaysSo) {
  start();
  const fs::path raw = record_actor_1("full");
  const fs::path folder = raw.parent_path();
  // Some frames are in the file before the disk fills up.
  ASSERT_TRUE(wait_until([&] { return !core::ptk_file_holds_no_frame(raw); }, 60s));
  auto before = core::ptk_load(raw);
  ASSERT_TRUE(before && !before->frames.empty());
  const std::uint64_t record_len = 9 + 4 * core::ptk_value_count(before->header.tracks, before->frames.front().flags);
  const std::uint64_t full_at = fs::file_size(raw);
  ASSERT_NO_FATAL_FAILURE(limit_files(std::to_string(full_at)));

  // Told while the take runs.
  ASSERT_TRUE(wait_until([&] { return writes_failing(); }, 60s)) << last_error();
  // More frames than the writer's buffer can keep go by: those beyond it are lost for good.
  const std::uint64_t lose_from = recorded_frames() + core::kPtkWriteBuffer / record_len + 1;
  ASSERT_TRUE(wait_until([&] { return recorded_frames() > lose_from + 30; }, 120s));
  ASSERT_NO_FATAL_FAILURE(limit_files("unlimited"));
  // Space is back: the file grows again, and the take goes on for a while after the hole.
  const std::uint64_t back_at = recorded_frames();
  ASSERT_TRUE(wait_until([&] { return fs::file_size(raw) > full_at && recorded_frames() > back_at + 30; }, 120s));

  ProgramRun stopped = plimo({"--json", "record", "stop"});
  // Not a clean save: the exit status says so, the answer still carries the take.
  EXPECT_EQ(stopped.status, 1) << stopped.err;
  auto envelope = LiveSceneProgramTest::indented_envelope(stopped.out);
  ASSERT_TRUE(envelope) << stopped.out;
  EXPECT_EQ(json_text(envelope, {"ok"}), "true");
  EXPECT_EQ(json_text(envelope, {"data", "message"}), "\"" + std::string(core::kTakeSavedIncomplete) + "\"");
  EXPECT_EQ(json_text(envelope, {"data", "saved", "files"}), "1");
  const std::string lost_text = json_text(envelope, {"data", "saved", "lost_frames"});
  ASSERT_TRUE(std::regex_match(lost_text, std::regex("[1-9][0-9]*"))) << stopped.out;
  const std::uint64_t lost = std::stoull(lost_text);
  const std::string errors = json_text(envelope, {"data", "saved", "errors"});
  EXPECT_NE(errors.find("Actor 1_1.ptk: 프레임 " + lost_text + "개를 저장하지 못했어요 ("), std::string::npos)
      << errors;

  // The manifest keeps the stretches; the take file holds every frame but those.
  auto manifest = core::take_manifest_load(folder / "full.ptks");
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->tracks.size(), 1u);
  const std::vector<core::LostSpan>& spans = manifest->tracks[0].lost;
  ASSERT_FALSE(spans.empty());
  EXPECT_EQ(core::lost_frames(spans), lost);
  auto take = core::ptk_load(folder / "Actor 1_1.ptk");
  ASSERT_TRUE(take) << take.error().text();
  ASSERT_GE(take->frames.size(), 2u);
  for (const core::LostSpan& s : spans) {
    // A real hole: frames on both sides, none inside it.
    EXPECT_LT(take->frames.front().time, s.fromMs);
    EXPECT_GT(take->frames.back().time, s.toMs);
    for (const auto& f : take->frames) EXPECT_FALSE(f.time >= s.fromMs && f.time <= s.toMs) << f.time;
  }

  // The recording status does not call it a plain save either.
  ProgramRun status;
  EXPECT_TRUE(wait_until(
      [&] {
        status = plimo({"record", "status"});
        return status.out.find("마지막 녹화 (일부만 저장): " + folder.string() + " (파일 1개, 프레임 " + lost_text +
                               "개가 빠졌어요)\n") != std::string::npos;
      },
      30s))
      << status.out;
  EXPECT_EQ(status.out.find("마지막 저장:"), std::string::npos) << status.out;

  // The list says it, in the text form and the API's.
  ProgramRun list = plimo({"takes", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  const std::string line = "'full': 프레임 " + lost_text + "개가 빠졌어요 (Actor 1 ";
  EXPECT_NE(list.out.find(line), std::string::npos) << list.out;
  auto takes = api("GET", "/v1/takes");
  const json::Value* listed = takes.at({"data", "takes"});
  ASSERT_TRUE(listed && listed->if_array() && listed->if_array()->size() == 1u) << takes.raw;
  const json::Value* lost_list = json_at(listed->if_array()->at(0), {"lost"});
  ASSERT_TRUE(lost_list && lost_list->if_array() && !lost_list->if_array()->empty()) << takes.raw;
  EXPECT_EQ(compact_at(lost_list->if_array()->at(0), {"track"}), "\"Actor 1\"") << takes.raw;

  // Every export says which stretch holds no data, beside the file it wrote.
  const std::string note = "  Actor 1_1.ptk: 데이터가 없는 구간이 있어요: ";
  for (const char* format : {"bvh", "fbx", "anim"}) {
    ProgramRun out = plimo({"takes", "export", "full", "--format", format, "--mesh-path", "Face"});
    EXPECT_EQ(out.status, 0) << format << out.err;
    EXPECT_NE(out.out.find(note), std::string::npos) << format << "\n" << out.out;
    EXPECT_NE(out.out.find("(프레임 " + lost_text + "개가 저장되지 못했어요)"), std::string::npos) << out.out;
  }
}

// A recording killed before a single frame reached its file leaves a working file with only its
// header: the instance started again offers no take for it (it could neither play nor export),
// and the file stays.
TEST_F(CliTakeLossProgram, AKillBeforeTheFirstFrameLeavesNoTakeToOffer) {
  start();
  std::uint64_t head = 0;
  ASSERT_NO_FATAL_FAILURE(limit_files_to_a_working_header(head));

  const fs::path raw = record_actor_1("killed");
  ASSERT_TRUE(wait_until([&] { return writes_failing(); }, 60s)) << last_error();
  EXPECT_LE(fs::file_size(raw), head + 8);
  ASSERT_EQ(::kill(instance.pid(), SIGKILL), 0);
  EXPECT_NE(instance.stop(), std::optional<int>(0));
  ASSERT_TRUE(core::ptk_file_holds_no_frame(raw));

  // The new instance's address line, not the old one's.
  fs::remove(dir_ / "headless.out");
  ASSERT_EQ(instance.start(dir_, data, {"--scene", "Stage"}), "");
  ProgramRun list = plimo({"takes", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.find("killed"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("probe"), std::string::npos) << list.out;
  auto takes = api("GET", "/v1/takes");
  const json::Value* listed = takes.at({"data", "takes"});
  ASSERT_TRUE(listed && listed->if_array()) << takes.raw;
  EXPECT_EQ(listed->if_array()->size(), 1u) << takes.raw;
  EXPECT_TRUE(fs::exists(raw));
  // Named all the same, its export is refused with the reason.
  ProgramRun exported = plimo({"--json", "takes", "export", raw.string()});
  EXPECT_EQ(exported.status, 1);
  EXPECT_NE(exported.out.find("테이크에 프레임이 하나도 없어요"), std::string::npos) << exported.out;
}

// A take belongs to the scene it started in: opening another scene, from the command line or
// through the API (which MCP's tool shares), ends it and saves it first, and the answer says so.
TEST_F(CliTakeLossProgram, OpeningAnotherSceneEndsTheTakeAndSavesItFirst) {
  core::Scene other;
  other.name = "Other";
  other.actors = {actor_on(1, core::SourceBackend::VmcIn, 1, {out.addr.port()})};
  other.actors[0].name = "다른배우";
  ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Other"), other));
  start();

  const fs::path raw = record_actor_1("first");
  ASSERT_TRUE(wait_until([&] { return !core::ptk_file_holds_no_frame(raw); }, 60s));
  ProgramRun opened = plimo({"scenes", "open", "Other"});
  EXPECT_EQ(opened.status, 0) << opened.err;
  const fs::path folder = raw.parent_path();
  EXPECT_EQ(opened.out, "'Other' 씬을 열었어요. 진행 중이던 녹화를 저장했어요: " + folder.string() + "\n");
  // Finished before the scene changed: the file is whole, no working file is left, and nothing
  // records any more.
  auto take = core::ptk_load(folder / "Actor 1_1.ptk");
  ASSERT_TRUE(take) << take.error().text();
  EXPECT_FALSE(take->frames.empty());
  EXPECT_EQ(take->header.performerName.value_or(""), "Actor 1");
  EXPECT_FALSE(fs::exists(raw));
  EXPECT_EQ(data_at("/v1/recording", {"recording", "active"}), "false");
  EXPECT_EQ(data_at("/v1/recording", {"last", "folder"}), "\"" + folder.string() + "\"");
  ProgramRun stop = plimo({"record", "stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_NE(stop.err.find("녹화 중이 아니에요."), std::string::npos) << stop.err;

  // The API's open (the MCP tool is the same route) answers with the take it saved: Other's,
  // under its own actor's name.
  ASSERT_EQ(plimo({"record", "start", "--name", "second", "--actors", "1"}).status, 0);
  const fs::path second = data / "recordings" / "second" / "다른배우_1.ptk.raw";
  ASSERT_TRUE(wait_until([&] { return fs::exists(second) && !core::ptk_file_holds_no_frame(second); }, 60s));
  auto answer = api("POST", "/v1/scenes/Stage/open", "{}");
  ASSERT_TRUE(answer.json) << answer.raw;
  EXPECT_EQ(compact_at(*answer.json, {"data", "name"}), "\"Stage\"") << answer.raw;
  EXPECT_EQ(compact_at(*answer.json, {"data", "saved", "folder"}), "\"" + second.parent_path().string() + "\"")
      << answer.raw;
  EXPECT_EQ(compact_at(*answer.json, {"data", "saved", "files"}), "1") << answer.raw;
  EXPECT_EQ(data_at("/v1/recording", {"recording", "active"}), "false");

  // Opening the scene that is open already is no change of scene: the take goes on.
  ASSERT_EQ(plimo({"record", "start", "--name", "third", "--actors", "1"}).status, 0);
  ProgramRun again = plimo({"scenes", "open", "Stage"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "'Stage' 씬을 열었어요.\n");
  EXPECT_EQ(data_at("/v1/recording", {"recording", "active"}), "true");
  ASSERT_TRUE(wait_until(
      [&] { return !core::ptk_file_holds_no_frame(data / "recordings" / "third" / "Actor 1_1.ptk.raw"); }, 60s));

  // An agent's open through MCP ends it the same way.
  ProgramRun mcp = plimo(
      {"mcp"},
      std::string(
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"open_scene","arguments":{"name":"Other"}}})") +
          "\n");
  EXPECT_EQ(mcp.status, 0) << mcp.err;
  auto reply = json::parse(mcp.out);
  ASSERT_TRUE(reply) << mcp.out;
  EXPECT_EQ(compact_at(*reply, {"result", "structuredContent", "data", "saved", "folder"}),
            "\"" + (data / "recordings" / "third").string() + "\"")
      << mcp.out;
  EXPECT_EQ(compact_at(*reply, {"result", "structuredContent", "data", "saved", "files"}), "1") << mcp.out;
  EXPECT_EQ(data_at("/v1/recording", {"recording", "active"}), "false");
}

// With a full recordings folder no frame reaches a file: every way that ends the take says that
// nothing was saved, in its own words, and none of them says it is still trying.
TEST_F(CliTakeLossProgram, ATakeThatSavedNothingIsSaidSoByEveryEnd) {
  core::Scene other;
  other.name = "Other";
  ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Other"), other));
  start();
  std::uint64_t head = 0;
  ASSERT_NO_FATAL_FAILURE(limit_files_to_a_working_header(head));

  auto told_nothing = [](const ProgramRun& r) {
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err.find("다시 시도"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("(INTERNAL)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('{'), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("저장했어요"), std::string::npos) << r.out;
  };

  record_actor_1("big1");
  ASSERT_TRUE(wait_until([&] { return writes_failing(); }, 60s));
  ProgramRun stopped = plimo({"record", "stop"});
  told_nothing(stopped);
  EXPECT_EQ(stopped.err.rfind("녹화를 저장하지 못했어요: Actor 1_1.ptk: 파일에 쓰지 못했어요 (", 0), 0u) << stopped.err;
  EXPECT_NE(stopped.err.find("\n오류: Actor 1_1.ptk: 프레임 "), std::string::npos) << stopped.err;

  record_actor_1("big2");
  ASSERT_TRUE(wait_until([&] { return writes_failing(); }, 60s));
  ProgramRun closed = plimo({"scenes", "close"});
  told_nothing(closed);
  EXPECT_EQ(closed.out, "씬을 닫았어요. 진행 중이던 녹화는 저장하지 못했어요.\n");
  EXPECT_NE(closed.err.find("오류: Actor 1_1.ptk: 파일에 쓰지 못했어요 ("), std::string::npos) << closed.err;

  // So does opening another scene while such a take runs.
  ASSERT_EQ(plimo({"scenes", "open", "Stage"}).status, 0);
  record_actor_1("big3");
  ASSERT_TRUE(wait_until([&] { return writes_failing(); }, 60s));
  ProgramRun opened = plimo({"scenes", "open", "Other"});
  told_nothing(opened);
  EXPECT_EQ(opened.out, "'Other' 씬을 열었어요. 진행 중이던 녹화는 저장하지 못했어요.\n");
  ASSERT_NO_FATAL_FAILURE(limit_files("unlimited"));
}

// An actor whose source never sends is said as such while the take runs, each actor's frames are
// counted apart (the total says it is one), and the stop names the actor that got no file.
TEST_F(CliTakeLossProgram, AnActorThatGotNothingIsNamedWhileAndAfterTheTake) {
  auto scene = core::scene_load(core::scene_file_path(data / "scenes", "Stage"));
  ASSERT_TRUE(scene);
  core::Actor quiet = actor_on(2, core::SourceBackend::VmcIn, 2, {testsupport::free_port()});
  quiet.name = "조용한배우";
  scene->actors.push_back(quiet);
  ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), *scene));
  start();

  ASSERT_EQ(plimo({"record", "start", "--name", "둘"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return recorded_frames() > 10; }, 60s));
  ProgramRun status = plimo({"record", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(std::regex_search(status.out, std::regex("^'둘' 녹화 중, [0-9.]+초, 프레임 [0-9]+ \\(액터 2명 합계\\)\n"
                                                       "  1번 액터: 프레임 [1-9][0-9]*\n"
                                                       "  2번 액터: 받은 데이터가 없어서 녹화하지 못하고 있어요\n")))
      << status.out;
  // The API gives each actor's count beside the total.
  const std::string per_actor = data_at("/v1/recording", {"recording", "actor_frames"});
  EXPECT_TRUE(std::regex_match(per_actor, std::regex("\\[[1-9][0-9]*,0\\]"))) << per_actor;

  ProgramRun stopped = plimo({"record", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "녹화를 저장했어요: " + (data / "recordings" / "둘").string() +
                             " (파일 1개)\n파일이 없는 액터: 조용한배우 (녹화하는 동안 받은 데이터가 없었어요)\n");
}

// A take without a single frame leaves no folder behind, so the next take gets its name.
TEST_F(CliTakeLossProgram, AnEmptyTakeLeavesNoFolder) {
  start(false);
  ASSERT_EQ(plimo({"record", "start", "--name", "take1", "--actors", "1"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return fs::is_directory(data / "recordings" / "take1"); }, 60s));
  ProgramRun stopped = plimo({"record", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, std::string(core::kNothingRecorded) + "\n");
  EXPECT_FALSE(fs::exists(data / "recordings" / "take1"));
  ProgramRun again = plimo({"record", "start", "--name", "take1", "--actors", "1"});
  EXPECT_EQ(again.out, "'take1' 녹화를 시작했어요.\n");
  EXPECT_EQ(plimo({"record", "stop"}).status, 0);
}

}  // namespace
}  // namespace plimo::app::test
