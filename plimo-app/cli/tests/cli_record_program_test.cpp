// `plimo record` and `takes` run as the real program against a real `plimo headless` fed VMC
// over loopback: a take recorded into the data folder's recordings, listed beside takes written
// beforehand, exported to BVH and a Unity clip (FBX answers the instance's refusal), by name and
// by a path relative to the current folder.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "cli_live_scene_support.hpp"
#include "plimo/app/testsupport/take_files.hpp"

namespace plimo::app::test {
namespace {

// A frame count above zero (not an answer that has no count).
bool some_frames(const std::string& count) {
  return !count.empty() && count.find_first_not_of("0123456789") == std::string::npos && count != "0";
}

using testsupport::wait_until;

// A second actor on the same input, without a face: its Unity clip cannot be made.
class CliRecordProgram : public LiveSceneProgramTest {
 protected:
  void SetUp() override {
    LiveSceneProgramTest::SetUp();
    auto scene = core::scene_load(core::scene_file_path(data / "scenes", "Stage"));
    ASSERT_TRUE(scene);
    scene->actors.push_back(actor_on(2, core::SourceBackend::VmcIn, 1, {out2.addr.port()}));
    ASSERT_TRUE(core::scene_save(core::scene_file_path(data / "scenes", "Stage"), *scene));
  }
  testsupport::LoopbackReceiver out2;
};

// "MM-DD hh:mm:ss" in Seoul's standard time (UTC+9, no daylight saving).
std::string seoul_time(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds + 9 * 3600);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M:%S", &tm);
  return buf;
}

void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
  const auto since_epoch = std::chrono::seconds(unix_seconds);
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(since_epoch)));
}

// The lines of a --json export's files and notes as the text form prints them.
std::string export_lines(const std::optional<json::Value>& envelope) {
  std::string out;
  const json::Value* data = envelope && envelope->if_object() ? envelope->if_object()->find("data") : nullptr;
  for (const char* key : {"files", "notes"}) {
    const json::Value* list = data && data->if_object() ? data->if_object()->find(key) : nullptr;
    if (!list || !list->if_array()) continue;
    for (const json::Value& v : *list->if_array()) {
      out += std::string(key[0] == 'n' ? "  " : "") + (v.if_string() ? *v.if_string() : "") + "\n";
    }
  }
  return out;
}

// A take without input is not reported as saved, by the command line nor by the API's answer.
TEST_F(CliRecordProgram, AStopWithoutASingleFrameSaysNothingWasRecorded) {
  start(false);
  ProgramRun started = plimo({"record", "start", "--name", "empty"});
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_TRUE(wait_until([&] { return data_at("/v1/recording", {"recording", "active"}) == "true"; }, 30s));
  ProgramRun stopped = plimo({"record", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, std::string(core::kNothingRecorded) + "\n");
  EXPECT_EQ(stopped.err, "");

  ASSERT_EQ(plimo({"record", "start", "--name", "empty2"}).status, 0);
  ASSERT_TRUE(wait_until([&] { return data_at("/v1/recording", {"recording", "active"}) == "true"; }, 30s));
  auto r = api("POST", "/v1/recording/stop", "{}");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_TRUE(r.json) << r.raw;
  EXPECT_EQ(compact_at(*r.json, {"data", "message"}), "\"" + std::string(core::kNothingRecorded) + "\"") << r.raw;
  EXPECT_EQ(compact_at(*r.json, {"data", "saved", "files"}), "0") << r.raw;
}

TEST_F(CliRecordProgram, RecordStatusStartStopTakesListAndExport) {
  const fs::path recordings = data / "recordings";
  ASSERT_TRUE(write_take(recordings / "older.ptk", 91));
  ASSERT_TRUE(write_take(recordings / "crashed.ptk", 30, false));
  ASSERT_TRUE(write_take(recordings / "blip.ptk", 1));
  set_mtime(recordings / "older.ptk", 1709791509);  // 03-07 15:05:09 in Seoul
  set_mtime(recordings / "crashed.ptk.raw", 1709791449);
  set_mtime(recordings / "blip.ptk", 1709791389);
  start();
  ASSERT_EQ(data_at("/v1/recording", {"dir"}), "\"" + recordings.string() + "\"");

  ProgramRun idle = plimo({"record", "status"});
  EXPECT_EQ(idle.status, 0) << idle.err;
  EXPECT_EQ(idle.out, "녹화하고 있지 않아요.\n녹화 폴더: " + recordings.string() + "\n");
  EXPECT_EQ(plimo({"record"}).out, idle.out);
  EXPECT_EQ(without_ts(plimo({"--json", "record", "status"}).out), pretty_answer("/v1/recording"));

  // A rate that is not finite has no JSON number to go as, and one beyond a 32-bit float no stored
  // number: refused as the command line is read, and nothing starts.
  for (const char* rate : {"nan", "inf", "-Infinity", "1e39"}) {
    ProgramRun refused = plimo({"record", "start", "--name", "cli-take", std::string("--fps=") + rate});
    EXPECT_EQ(refused.status, 2) << rate;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(
        refused.err.substr(0, refused.err.find('\n')),
        std::string("error: invalid value '") + rate + "' for '--fps <FPS>': " +
            (std::string_view(rate) == "1e39" ? "32비트 실수의 범위(±3.4028235e38)를 넘어요" : "유한한 수여야 해요"));
  }
  EXPECT_EQ(plimo({"record", "status"}).out, idle.out);
  ProgramRun started = plimo({"record", "start", "--name", "cli-take", "--fps", "30", "--actors", "1,2"});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "'cli-take' 녹화를 시작했어요.\n");
  EXPECT_EQ(started.err, "");
  ProgramRun again = plimo({"record", "start"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "이미 녹화 중이에요. (ALREADY_RUNNING)\n");

  ASSERT_TRUE(wait_until([&] { return some_frames(data_at("/v1/recording", {"recording", "frames"})); }, 30s));
  ProgramRun recording = plimo({"record", "status"});
  EXPECT_EQ(recording.status, 0);
  // The total is said to be the two actors' sum, and each actor's own count follows.
  const std::string each = "(프레임 [0-9]+|받은 데이터가 없어서 녹화하지 못하고 있어요)\n";
  EXPECT_TRUE(std::regex_match(
      recording.out, std::regex("'cli-take' 녹화 중, [0-9]+\\.[0-9]초, 프레임 [1-9][0-9]* \\(액터 2명 합계\\)\n"
                                "  1번 액터: " +
                                each + "  2번 액터: " + each + "녹화 폴더: " + recordings.string() + "\n")))
      << recording.out;

  ProgramRun stopped = plimo({"record", "stop"});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  const fs::path folder = recordings / "cli-take";
  EXPECT_EQ(stopped.out, "녹화를 저장했어요: " + folder.string() + " (파일 2개)\n");
  EXPECT_EQ(stopped.err, "");
  EXPECT_TRUE(fs::is_directory(folder));
  // The status the instance shows catches up with the stop a moment later.
  const std::string idle_after = "녹화하고 있지 않아요.\n마지막 저장: " + folder.string() +
                                 " (파일 2개)\n녹화 폴더: " + recordings.string() + "\n";
  ProgramRun after;
  EXPECT_TRUE(wait_until(
      [&] {
        after = plimo({"record", "status"});
        return after.out == idle_after;
      },
      30s))
      << after.out;
  ProgramRun not_running = plimo({"record", "stop"});
  EXPECT_EQ(not_running.status, 1);
  EXPECT_EQ(not_running.out, "");
  EXPECT_TRUE(not_running.err.ends_with(")\n")) << not_running.err;

  // The table: the recorded take is the newest; takes without a length leave the cell empty.
  auto takes = api("GET", "/v1/takes");
  const json::Value* first = takes.at({"data", "takes"});
  ASSERT_TRUE(first && first->if_array() && first->if_array()->size() == 4) << takes.raw;
  const json::Object& newest = *first->if_array()->at(0).if_object();
  const std::string length = [&] {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f초", newest.find("duration_ms")->as_f64() / 1000.0);
    return std::string(buf);
  }();
  // The length column is as wide as its longest cell ("초" is one wide character, two columns);
  // a slow machine can record for more than ten seconds.
  ASSERT_GE(length.size(), 6u) << length;
  const std::size_t width = length.size() - 3 + 2;
  const std::string head = "길이" + std::string(width - 4, ' ');
  const std::string rule(width, '-');
  const std::string blank(width, ' ');
  const std::string when = seoul_time(static_cast<std::int64_t>(*newest.find("modified")->if_uint()));
  ProgramRun list = plimo({"takes", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "  테이크    종류      트랙              " + head + "  수정\n" +
                          "  --------  --------  ----------------  " + rule + "  --------------\n" +
                          "  cli-take  멀티트랙  Actor 1, Actor 2  " + length + "  " + when + "\n" +
                          "  older     단일                        " + blank + "  03-07 15:05:09\n" +
                          "  crashed   복구됨                      " + blank + "  03-07 15:04:09\n" +
                          "  blip      단일                        " + blank + "  03-07 15:03:09\n" +
                          "폴더: " + recordings.string() + "\n")
      << when << length;
  EXPECT_EQ(plimo({"takes"}).out, list.out);
  EXPECT_EQ(without_ts(plimo({"--json", "takes", "list"}).out), pretty_answer("/v1/takes"));

  // Exports: the text form lists what the --json form names.
  ProgramRun bvh_json = plimo({"--json", "takes", "export", "cli-take"});
  EXPECT_EQ(bvh_json.status, 0) << bvh_json.err;
  auto bvh_envelope = LiveSceneProgramTest::indented_envelope(bvh_json.out);
  ASSERT_TRUE(bvh_envelope) << bvh_json.out;
  EXPECT_EQ(json_text(bvh_envelope, {"data", "errors"}), "[]");
  const std::string bvh_lines = export_lines(bvh_envelope);
  EXPECT_TRUE(bvh_lines.starts_with(folder.string() + "/")) << bvh_lines;
  ProgramRun bvh = plimo({"takes", "export", "cli-take", "--format", "bvh"});
  EXPECT_EQ(bvh.status, 0) << bvh.err;
  EXPECT_EQ(bvh.out, bvh_lines);
  EXPECT_EQ(bvh.err, "");
  const std::string bvh_file = bvh_lines.substr(0, bvh_lines.find(" ("));
  ASSERT_TRUE(bvh_file.ends_with(".bvh")) << bvh_lines;
  auto assimp = run_command("assimp info " + shell_quote(bvh_file));
  EXPECT_EQ(assimp.status, 0) << assimp.out;

  // The second actor has no face: passed over with a note, a plain success.
  ProgramRun anim_json = plimo({"--json", "takes", "export", "cli-take", "--format", "anim", "--mesh-path", "Face"});
  EXPECT_EQ(anim_json.status, 0) << anim_json.err;
  EXPECT_EQ(anim_json.err, "");
  auto anim_envelope = LiveSceneProgramTest::indented_envelope(anim_json.out);
  const std::string anim_lines = export_lines(anim_envelope);
  EXPECT_NE(anim_lines.find(".anim ("), std::string::npos) << anim_lines;
  EXPECT_NE(anim_lines.find("  Actor 2_2.ptk: 얼굴 표정이 없는 트랙이라 건너뛰었어요\n"), std::string::npos)
      << anim_lines;
  EXPECT_EQ(json_text(anim_envelope, {"data", "errors"}), "[]");
  ProgramRun anim = plimo({"takes", "export", "cli-take", "--format", "anim", "--mesh-path", "Face"});
  EXPECT_EQ(anim.status, 0) << anim.err;
  EXPECT_EQ(anim.out, anim_lines);
  EXPECT_EQ(anim.err, "");

  // FBX beside each track file, read by assimp; the text form lists what the --json form names.
  ProgramRun fbx_json = plimo({"--json", "takes", "export", "cli-take", "--format", "fbx"});
  EXPECT_EQ(fbx_json.status, 0) << fbx_json.err;
  auto fbx_envelope = LiveSceneProgramTest::indented_envelope(fbx_json.out);
  ASSERT_TRUE(fbx_envelope) << fbx_json.out;
  EXPECT_EQ(json_text(fbx_envelope, {"data", "errors"}), "[]");
  const std::string fbx_lines = export_lines(fbx_envelope);
  ProgramRun fbx = plimo({"takes", "export", "cli-take", "--format", "fbx"});
  EXPECT_EQ(fbx.status, 0) << fbx.err;
  EXPECT_EQ(fbx.out, fbx_lines);
  EXPECT_EQ(fbx.err, "");
  const std::string fbx_file = fbx_lines.substr(0, fbx_lines.find(" ("));
  ASSERT_TRUE(fbx_file.ends_with(".fbx")) << fbx_lines;
  auto fbx_assimp = run_command("assimp info " + shell_quote(fbx_file));
  EXPECT_EQ(fbx_assimp.status, 0) << fbx_assimp.out;
  EXPECT_NE(fbx_assimp.out.find("'Take 001'"), std::string::npos) << fbx_assimp.out;
  // The character file is named by its absolute path, made against the current folder.
  ProgramRun character = plimo({"takes", "export", "cli-take", "--format", "fbx", "--character", "c.fbx"});
  EXPECT_EQ(character.status, 1);
  EXPECT_EQ(character.err, "캐릭터 FBX가 없어요: " + (fs::current_path() / "c.fbx").string() + " (FILE_NOT_FOUND)\n");

  // A take named by a path relative to the current folder goes out as its absolute path.
  {
    InFolder in(data);
    ProgramRun relative = plimo({"takes", "export", "recordings/cli-take/cli-take.ptks"});
    EXPECT_EQ(relative.status, 0) << relative.err;
    EXPECT_EQ(relative.out, bvh_lines);
    ProgramRun unknown = plimo({"takes", "export", "recordings/no-such-take.ptks"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
  }

  // A second take with every default, in JSON mode: only envelopes on standard output.
  ProgramRun start_json = plimo({"--json", "record", "start"});
  ASSERT_EQ(start_json.status, 0) << start_json.err;
  auto start_envelope = LiveSceneProgramTest::indented_envelope(start_json.out);
  ASSERT_TRUE(start_envelope) << start_json.out;
  EXPECT_EQ(json_text(start_envelope, {"data", "recording", "active"}), "true");
  EXPECT_TRUE(json_text(start_envelope, {"data", "recording", "take"}).starts_with("\"Stage")) << start_json.out;
  ASSERT_TRUE(wait_until([&] { return some_frames(data_at("/v1/recording", {"recording", "frames"})); }, 30s));
  ProgramRun stop_json = plimo({"--json", "record", "stop"});
  ASSERT_EQ(stop_json.status, 0) << stop_json.err;
  EXPECT_EQ(stop_json.err, "");
  auto stop_envelope = LiveSceneProgramTest::indented_envelope(stop_json.out);
  ASSERT_TRUE(stop_envelope) << stop_json.out;
  EXPECT_EQ(json_text(stop_envelope, {"data", "saved", "errors"}), "[]");
  EXPECT_EQ(json_text(stop_envelope, {"data", "saved", "files"}), "2");
}

}  // namespace
}  // namespace plimo::app::test
