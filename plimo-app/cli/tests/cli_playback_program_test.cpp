// `plimo play`, `stop` and `playback` run as the real program against a real `plimo headless`:
// a take written beforehand played, paused, moved, sped up, looped over a section, a track
// muted, shown as a value tree, and stopped; by name and by a path relative to the current
// folder; refusals of the instance as the client prints them.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "cli_live_scene_support.hpp"
#include "plimo/app/testsupport/take_files.hpp"

namespace plimo::app::test {
namespace {

using testsupport::wait_until;

class CliPlaybackProgram : public LiveSceneProgramTest {};

TEST_F(CliPlaybackProgram, PlayStopAndSteer) {
  const fs::path recordings = data / "recordings";
  // A minute at 60 frames a second: it plays on while a slow run steers it.
  ASSERT_TRUE(write_take(recordings / "fixed.ptk", 3601));
  start(false);

  // Nothing loaded yet.
  for (auto args : {std::vector<std::string>{"playback", "status"}, std::vector<std::string>{"playback"},
                    std::vector<std::string>{"stop"}}) {
    ProgramRun r = plimo(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "재생 중인 테이크가 없어요.\n") << args[0];
    EXPECT_EQ(r.err, "");
  }
  ProgramRun stop_json = plimo({"--json", "stop"});
  EXPECT_EQ(without_ts(stop_json.out), "{\n  \"ok\": true,\n  \"data\": {\n    \"stopped\": false\n  }\n}\n");
  ProgramRun nothing = plimo({"playback", "pause"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.out, "");
  EXPECT_EQ(nothing.err, "재생 중인 테이크가 없어요. (NOT_RUNNING)\n");
  ProgramRun too_fast = plimo({"play", "fixed", "--speed", "9"});
  EXPECT_EQ(too_fast.status, 1);
  EXPECT_EQ(too_fast.err, "speed는 0.1에서 4 사이여야 해요. (VALIDATION_ERROR)\n");
  ProgramRun unknown = plimo({"play", "no-such-take"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_TRUE(unknown.err.ends_with(")\n")) << unknown.err;

  ProgramRun play = plimo({"play", "fixed"});
  ASSERT_EQ(play.status, 0) << play.err;
  EXPECT_EQ(play.out, "'fixed' 재생을 시작했어요.\n");
  EXPECT_EQ(play.err, "");

  // A player command answers with the player after it; the commands below are repeated until
  // the player has taken them (each is idempotent).
  auto settles = [&](const std::vector<std::string>& args, const std::string& line) {
    ProgramRun r;
    const bool ok = wait_until(
        [&] {
          r = plimo(args);
          return r.status == 0 && r.out == line;
        },
        30s);
    EXPECT_TRUE(ok) << args[1] << ": " << r.out << r.err;
    EXPECT_EQ(r.err, "");
  };
  ProgramRun pause = plimo({"playback", "pause"});
  EXPECT_EQ(pause.status, 0) << pause.err;
  EXPECT_TRUE(std::regex_match(pause.out, std::regex("(일시정지|재생 중) [0-9]+\\.[0-9]/60\\.0초, 속도 1\\.0\n")))
      << pause.out;
  ASSERT_TRUE(wait_until([&] { return data_at("/v1/playback", {"player", "playing"}) == "false"; }, 30s));
  settles({"playback", "seek", "1500"}, "일시정지 1.5/60.0초, 속도 1.0\n");
  settles({"playback", "pause"}, "일시정지 1.5/60.0초, 속도 1.0\n");
  // A 32-bit speed as it was set, where the answer holds it widened.
  settles({"playback", "speed", "0.1"}, "일시정지 1.5/60.0초, 속도 0.1\n");
  EXPECT_EQ(data_at("/v1/playback", {"player", "speed"}), "0.10000000149011612");
  settles({"playback", "speed", "2"}, "일시정지 1.5/60.0초, 속도 2.0\n");
  settles({"playback", "loop", "on"}, "일시정지 1.5/60.0초, 속도 2.0, 반복\n");
  EXPECT_EQ(data_at("/v1/playback", {"player", "loop_range"}), "null");
  // One end alone is checked as a pair is, never dropped without a word: refused, nothing set.
  const std::string pair = "구간은 start_ms와 end_ms를 함께, end_ms가 더 크게 적어 주세요. (VALIDATION_ERROR)\n";
  const std::string within = "구간은 테이크 안(0:00.00–1:00.00)에서 골라 주세요. (VALIDATION_ERROR)\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> lone_ends = {
      {{"--from", "100"}, pair},
      {{"--to", "100000000"}, pair},
      {{"--from", "0", "--to", "100000000"}, within},
  };
  for (const auto& [ends, refusal] : lone_ends) {
    std::vector<std::string> args = {"playback", "loop", "on"};
    args.insert(args.end(), ends.begin(), ends.end());
    ProgramRun r = plimo(args);
    EXPECT_EQ(r.status, 1) << ends.front();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(data_at("/v1/playback", {"player", "loop_range"}), "null");
  }
  settles({"playback", "loop", "yes", "--from", "1000", "--to", "3000"}, "일시정지 1.5/60.0초, 속도 2.0, 반복\n");
  EXPECT_EQ(data_at("/v1/playback", {"player", "loop_range"}), "[1000.0,3000.0]");
  settles({"playback", "mute", "0", "on"}, "일시정지 1.5/60.0초, 속도 2.0, 반복\n");
  ProgramRun bad_track = plimo({"playback", "mute", "5", "on"});
  EXPECT_EQ(bad_track.status, 1);
  EXPECT_EQ(bad_track.err, "track은 0에서 0 사이여야 해요. (VALIDATION_ERROR)\n");
  ProgramRun bad_loop = plimo({"playback", "loop", "on", "--from", "3000", "--to", "1000"});
  EXPECT_EQ(bad_loop.status, 1);
  EXPECT_EQ(bad_loop.err, "구간은 start_ms와 end_ms를 함께, end_ms가 더 크게 적어 주세요. (VALIDATION_ERROR)\n");

  // The player as a value tree, and as the envelope in JSON mode.
  const std::string take_path = (recordings / "fixed.ptk").string();
  ProgramRun status = plimo({"playback", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out,
            "take: fixed\n"
            "path: " +
                take_path +
                "\n"
                "playing: false\n"
                "finished: false\n"
                "position_ms: 1500.0\n"
                "start_ms: 0.0\n"
                "end_ms: 60000.0\n"
                "speed: 2.0\n"
                "looping: true\n"
                "loop_range: 1000.0, 3000.0\n"
                "tracks:\n"
                "  [0]\n"
                "    name: \n"
                "    performer_id: 1\n"
                "    frames: 3601\n"
                "    targets: 127.0.0.1:" +
                std::to_string(out.addr.port()) +
                "\n"
                "    muted: true\n"
                "    error: -\n");
  EXPECT_EQ(plimo({"playback"}).out, status.out);
  EXPECT_EQ(without_ts(plimo({"--json", "playback", "status"}).out), pretty_answer("/v1/playback"));
  ProgramRun seek_json = plimo({"--json", "playback", "seek", "2000"});
  EXPECT_EQ(seek_json.status, 0);
  auto seek_envelope = LiveSceneProgramTest::indented_envelope(seek_json.out);
  ASSERT_TRUE(seek_envelope) << seek_json.out;
  EXPECT_EQ(json_text(seek_envelope, {"data", "player", "take"}), "\"fixed\"");

  ProgramRun resume = plimo({"playback", "resume"});
  EXPECT_EQ(resume.status, 0) << resume.err;
  EXPECT_TRUE(
      std::regex_match(resume.out, std::regex("(일시정지|재생 중) [0-9]+\\.[0-9]/60\\.0초, 속도 2\\.0, 반복\n")))
      << resume.out;
  ASSERT_TRUE(wait_until([&] { return data_at("/v1/playback", {"player", "playing"}) == "true"; }, 30s));
  ProgramRun playing = plimo({"playback", "resume"});
  EXPECT_TRUE(std::regex_match(playing.out, std::regex("재생 중 [0-9]+\\.[0-9]/60\\.0초, 속도 2\\.0, 반복\n")))
      << playing.out;

  ProgramRun stop = plimo({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "재생을 멈췄어요.\n");
  EXPECT_EQ(plimo({"playback", "status"}).out, "재생 중인 테이크가 없어요.\n");

  // By a path relative to the current folder; the confirmation shows the instance's take name.
  {
    InFolder in(data);
    ProgramRun relative = plimo({"play", "recordings/fixed.ptk", "--loop", "--speed", "1.5"});
    EXPECT_EQ(relative.status, 0) << relative.err;
    EXPECT_EQ(relative.out, "'fixed' 재생을 시작했어요.\n");
  }
  EXPECT_EQ(data_at("/v1/playback", {"player", "looping"}), "true");
  EXPECT_EQ(data_at("/v1/playback", {"player", "speed"}), "1.5");
  ProgramRun stop_again = plimo({"--json", "stop"});
  EXPECT_EQ(without_ts(stop_again.out), "{\n  \"ok\": true,\n  \"data\": {\n    \"stopped\": true\n  }\n}\n");

  ProgramRun play_json = plimo({"--json", "play", "fixed"});
  EXPECT_EQ(play_json.status, 0) << play_json.err;
  auto play_envelope = LiveSceneProgramTest::indented_envelope(play_json.out);
  ASSERT_TRUE(play_envelope) << play_json.out;
  EXPECT_EQ(json_text(play_envelope, {"data", "player", "looping"}), "false");
  EXPECT_EQ(plimo({"stop"}).out, "재생을 멈췄어요.\n");
}

}  // namespace
}  // namespace plimo::app::test
