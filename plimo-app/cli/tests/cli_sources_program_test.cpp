// `plimo sources`, `settings` and `output` run as the real program against a real `plimo
// headless` whose VMC input is fed over loopback: exact texts, the envelopes of --json, patches
// refused before anything is sent, inputs that get nothing and bone values the input drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli_live_scene_support.hpp"
#include "natnet_sim/natnet_sim.hpp"
#include "plimo/testsupport/child.hpp"

namespace plimo::app::test {
namespace {

using testsupport::wait_until;

class CliSourcesProgram : public LiveSceneProgramTest {};

// The row of a listing that starts with `row_start` (which begins with the line break before it),
// up to its end.
std::optional<std::string> row_of(const std::string& text, const std::string& row_start) {
  const std::size_t at = text.find(row_start);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t end = text.find('\n', at + 1);
  return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

TEST_F(CliSourcesProgram, SourcesListReconnectAndOutputPause) {
  start();
  // The listener tells where it receives, then (once frames came) that it receives, with the
  // frames it had to drop when a busy machine let them pile up: any of these can stand in the
  // last cell, which sets that column's width (a Hangul syllable takes two columns).
  auto table = [](const std::string& detail, std::size_t width) {
    return "  키         소스       설정  상태       내용\n"
           "  ---------  ---------  ----  ---------  " +
           std::string(width, '-') +
           "\n"
           "  chingmu    ChingMu    꺼짐  stopped\n"
           "  optitrack  OptiTrack  꺼짐  stopped\n"
           "  vicon      Vicon      꺼짐  stopped\n"
           "  vmc_in     VMC 입력   켜짐  connected  " +
           detail +
           "\n"
           "  face       얼굴       꺼짐  stopped\n"
           "  fingers    손가락     꺼짐  stopped\n";
  };
  const std::string listening = "In: UDP " + std::to_string(vmc_port) + "에서 받는 중";
  auto listed = [&](const std::string& text) {
    if (text == table(listening, 20 + std::to_string(vmc_port).size())) return true;
    std::smatch m;
    static const std::regex row(
        "\n  vmc_in     VMC 입력   켜짐  connected  (In: 받는 중(?: \\(버린 프레임 ([0-9]+)개\\))?)\n");
    if (!std::regex_search(text, m, row)) return false;
    const std::size_t width = m[2].matched ? 11 + 17 + static_cast<std::size_t>(m[2].length()) : 11;
    return text == table(m[1].str(), width);
  };
  ProgramRun list;
  EXPECT_TRUE(wait_until(
      [&] {
        list = plimo({"sources", "list"});
        return listed(list.out);
      },
      30s))
      << list.out << list.err;
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err, "");
  // `sources` alone lists them too.
  ProgramRun bare = plimo({"sources"});
  EXPECT_TRUE(listed(bare.out)) << bare.out;
  ProgramRun as_json;
  EXPECT_TRUE(wait_until(
      [&] {
        as_json = plimo({"--json", "sources", "list"});
        return without_ts(as_json.out) == pretty_answer("/v1/sources");
      },
      30s))
      << as_json.out;
  EXPECT_EQ(as_json.status, 0);

  ProgramRun reconnect = plimo({"sources", "reconnect", "vmc_in"});
  EXPECT_EQ(reconnect.status, 0) << reconnect.err;
  EXPECT_EQ(reconnect.out, "vmc_in 소스를 다시 연결했어요.\n");
  EXPECT_EQ(reconnect.err, "");
  EXPECT_TRUE(wait_until([&] { return out.recv().has_value(); }, 30s)) << "no frames after the reconnect";
  ProgramRun reconnect_json = plimo({"sources", "reconnect", "vmc_in", "--json"});
  EXPECT_EQ(reconnect_json.status, 0);
  EXPECT_EQ(without_ts(reconnect_json.out),
            "{\n  \"ok\": true,\n  \"data\": {\n    \"reconnected\": \"vmc_in\"\n  }\n}\n");
  // A key that is no source: the instance's refusal, the key reaching it whole.
  ProgramRun unknown = plimo({"sources", "reconnect", "no such/source"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  auto refusal = api("POST", "/v1/sources/no%20such%2Fsource/reconnect", "{}");
  ASSERT_TRUE(refusal.json) << refusal.raw;
  EXPECT_NE(refusal.message(), "");
  EXPECT_EQ(unknown.err, refusal.message() + " (" + refusal.code() + ")\n");
  // ChingMu is off in these settings: nothing starts, and every face says so (the MCP server asks
  // the instance as the command line does).
  const std::string off = "chingmu 소스가 꺼져 있어서 다시 연결하지 않았어요. 설정에서 먼저 켜 주세요.";
  ProgramRun chingmu = plimo({"sources", "reconnect", "chingmu"});
  EXPECT_EQ(chingmu.status, 1);
  EXPECT_EQ(chingmu.out, "");
  EXPECT_EQ(chingmu.err, off + " (NOT_RUNNING)\n");
  ProgramRun mcp = plimo(
      {"mcp"},
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"reconnect_source","arguments":{"key":"chingmu"}}})"
      "\n");
  EXPECT_EQ(mcp.status, 0) << mcp.err;
  auto mcp_answer = json::parse(mcp.out);
  ASSERT_TRUE(mcp_answer) << mcp.out;
  EXPECT_EQ(compact_at(*mcp_answer, {"result", "isError"}), "true") << mcp.out;
  EXPECT_EQ(compact_at(*mcp_answer, {"result", "structuredContent", "error", "message"}),
            json::to_compact(json::Value(off)));
  EXPECT_TRUE(listed(plimo({"sources", "list"}).out));

  ProgramRun pause = plimo({"output", "pause"});
  EXPECT_EQ(pause.status, 0) << pause.err;
  EXPECT_EQ(pause.out, "VMC 출력을 멈췄어요.\n");
  EXPECT_TRUE(wait_until([&] { return data_at("/v1/state", {"output_paused"}) == "true"; }, 30s));
  // Nothing reaches the receiver while paused.
  EXPECT_TRUE(wait_until([&] { return !out.recv().has_value(); }, 30s));
  ProgramRun resume = plimo({"output", "resume"});
  EXPECT_EQ(resume.status, 0) << resume.err;
  EXPECT_EQ(resume.out, "VMC 출력을 다시 보내요.\n");
  EXPECT_TRUE(wait_until([&] { return out.recv().has_value(); }, 30s)) << "no frames after the resume";
  EXPECT_TRUE(wait_until([&] { return data_at("/v1/state", {"output_paused"}) == "false"; }, 30s));

  ProgramRun pause_json = plimo({"--json", "output", "pause"});
  EXPECT_EQ(without_ts(pause_json.out), "{\n  \"ok\": true,\n  \"data\": {\n    \"paused\": true\n  }\n}\n");
  ProgramRun resume_json = plimo({"--json", "output", "resume"});
  EXPECT_EQ(without_ts(resume_json.out), "{\n  \"ok\": true,\n  \"data\": {\n    \"paused\": false\n  }\n}\n");
  EXPECT_EQ(resume_json.err, "");
  EXPECT_TRUE(wait_until([&] { return data_at("/v1/state", {"output_paused"}) == "false"; }, 30s));
}

// Every number narrowed to 32 bits: two documents that agree here hold the same 32-bit values.
json::Value narrowed(const json::Value& v) {
  if (const double* d = v.if_float()) return json::Value(static_cast<double>(static_cast<float>(*d)));
  if (const json::Array* items = v.if_array()) {
    json::Array out;
    for (const json::Value& item : *items) out.push_back(narrowed(item));
    return json::Value(std::move(out));
  }
  if (const json::Object* members = v.if_object()) {
    json::Object out;
    for (const json::Member& m : *members) out.insert_or_assign(m.key, narrowed(m.value));
    return json::Value(std::move(out));
  }
  return v;
}

TEST_F(CliSourcesProgram, SettingsGetAndSet) {
  // A rate an earlier version saved: it stays until the field is changed to one that works.
  {
    auto old = core::settings_load(data / "settings.json");
    ASSERT_TRUE(old);
    old->recording.fps = 0.0f;
    ASSERT_TRUE(core::settings_save(data / "settings.json", *old));
  }
  start(false);
  ProgramRun wrong = plimo({"settings", "set", R"({"recording":{"fps":100000}})"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "'recording.fps' fps는 1에서 240 사이여야 해요. (VALIDATION_ERROR)\n");
  EXPECT_EQ(data_at("/v1/settings", {"settings", "recording", "fps"}), "0.0");
  auto revision = [&] {
    const std::string r = data_at("/v1/settings", {"revision"});
    return r.size() >= 2 ? r.substr(1, r.size() - 2) : r;
  };
  // The text mode prints the settings as indented JSON, each 32-bit value in its shortest form:
  // read back and narrowed, the same values the instance holds.
  auto expect_settings_shown = [&](const ProgramRun& r, std::initializer_list<std::string_view> keys,
                                   const std::string& rev) {
    auto answer = api("GET", "/v1/settings");
    const json::Value* sent = answer.at({"data", "settings"});
    for (auto k : keys) sent = sent && sent->if_object() ? sent->if_object()->find(k) : nullptr;
    ASSERT_TRUE(sent);
    const std::string tail = "리비전: " + rev + "\n";
    ASSERT_TRUE(r.out.ends_with(tail)) << r.out;
    const std::string text = r.out.substr(0, r.out.size() - tail.size());
    auto shown = json::parse(text);
    ASSERT_TRUE(shown) << text;
    EXPECT_EQ(text, json::to_pretty(*shown) + "\n");
    EXPECT_EQ(json::to_compact(narrowed(*shown)), json::to_compact(narrowed(*sent)));
  };
  const std::string rev0 = revision();

  ProgramRun whole = plimo({"settings", "get"});
  EXPECT_EQ(whole.status, 0) << whole.err;
  expect_settings_shown(whole, {}, rev0);
  EXPECT_EQ(plimo({"settings"}).out, whole.out);
  ProgramRun section = plimo({"settings", "get", "output"});
  EXPECT_EQ(section.status, 0);
  expect_settings_shown(section, {"output"}, rev0);
  EXPECT_TRUE(section.out.starts_with("{\n  \"")) << section.out;
  // 0.9 as it was set, where the instance sends the 32-bit value widened.
  EXPECT_EQ(data_at("/v1/settings", {"settings", "decision", "auto_apply"}), "0.8999999761581421");
  ProgramRun decision = plimo({"settings", "get", "decision"});
  EXPECT_EQ(decision.status, 0);
  expect_settings_shown(decision, {"decision"}, rev0);
  EXPECT_NE(decision.out.find("\"auto_apply\": 0.9"), std::string::npos) << decision.out;
  EXPECT_EQ(whole.out.find("0.8999999761581421"), std::string::npos) << whole.out;
  ProgramRun missing = plimo({"settings", "get", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "'nope' 항목은 없어요. 있는 항목: version, output, chingmu, optitrack, vicon, vmc_in, face, preview, "
            "fingers, props, vrchat, recording, api, update, decision, lab\n");
  // In JSON mode the section is not looked up.
  ProgramRun missing_json = plimo({"--json", "settings", "get", "nope"});
  EXPECT_EQ(missing_json.status, 0);
  EXPECT_EQ(without_ts(missing_json.out), pretty_answer("/v1/settings"));
  EXPECT_EQ(missing_json.err, "");

  // Inline, from a file (with byte-order marks) and from standard input.
  ProgramRun inline_set = plimo({"settings", "set", R"({"recording":{"fps":50}})"});
  EXPECT_EQ(inline_set.status, 0) << inline_set.err;
  const std::string rev1 = revision();
  EXPECT_NE(rev1, rev0);
  EXPECT_EQ(inline_set.out, "설정을 바꿨어요. revision: " + rev1 + "\n");
  EXPECT_EQ(data_at("/v1/settings", {"settings", "recording", "fps"}), "50.0");

  const fs::path patch = write("patch.json", "\xEF\xBB\xBF\xEF\xBB\xBF{\"recording\": {\"fps\": 40}}\n");
  ProgramRun file_set = plimo({"settings", "set", "@" + patch.string(), "--revision", rev1});
  EXPECT_EQ(file_set.status, 0) << file_set.err;
  const std::string rev2 = revision();
  EXPECT_EQ(file_set.out, "설정을 바꿨어요. revision: " + rev2 + "\n");
  EXPECT_EQ(data_at("/v1/settings", {"settings", "recording", "fps"}), "40.0");

  ProgramRun stdin_set = plimo({"--json", "settings", "set", "-"}, R"({"recording": {"fps": 30}})");
  EXPECT_EQ(stdin_set.status, 0) << stdin_set.err;
  const std::string rev3 = revision();
  auto envelope = LiveSceneProgramTest::indented_envelope(stdin_set.out);
  ASSERT_TRUE(envelope) << stdin_set.out;
  EXPECT_EQ(json_text(envelope, {"ok"}), "true");
  EXPECT_EQ(json_text(envelope, {"data", "revision"}), "\"" + rev3 + "\"");
  EXPECT_EQ(data_at("/v1/settings", {"settings", "recording", "fps"}), "30.0");

  // A stale revision is the instance's refusal, with its details.
  ProgramRun stale = plimo({"settings", "set", R"({"recording":{"fps":60}})", "--revision", rev1});
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.out, "");
  EXPECT_EQ(stale.err,
            "그사이 내용이 바뀌었어요. 다시 읽고 고쳐 주세요. (REVISION_CONFLICT)\n{\"revision\":\"" + rev3 + "\"}\n");
  ProgramRun stale_json = plimo({"--json", "settings", "set", R"({"recording":{"fps":60}})", "--revision", rev1});
  EXPECT_EQ(stale_json.status, 1);
  EXPECT_EQ(stale_json.err, "");
  EXPECT_EQ(json_text(LiveSceneProgramTest::indented_envelope(stale_json.out), {"error", "code"}),
            "\"REVISION_CONFLICT\"");
  EXPECT_EQ(revision(), rev3);

  // Patches that cannot be read are refused before any request: with an address where nothing
  // listens the status is still 1, not the 2 of an unreachable instance.
  const fs::path huge = dir_ / "huge.json";
  {
    std::ofstream f(huge);
    f << "{}";
  }
  fs::resize_file(huge, 17u << 20);
  const fs::path missing_file = dir_ / "no-such.json";
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testsupport::free_port());
  struct Bad {
    std::vector<std::string> args;
    std::string err_start;
    std::optional<std::string> input;
  } bad[] = {
      {{"@" + huge.string()}, huge.string() + " 파일을 읽지 못했어요: ", std::nullopt},
      {{"@" + missing_file.string()}, missing_file.string() + " 파일을 읽지 못했어요: ", std::nullopt},
      {{"{\"recording\": "}, "JSON을 읽지 못했어요: ", std::nullopt},
      {{"not json"}, "JSON을 읽지 못했어요: ", std::nullopt},
      {{"{} {}"}, "JSON을 읽지 못했어요: ", std::nullopt},
      {{"-"}, "JSON을 읽지 못했어요: ", std::string()},
      {{"-"}, "표준 입력을 읽지 못했어요: ", std::string("{\"a\":\"\xff\"}")},
  };
  for (const auto& b : bad) {
    for (bool reachable : {true, false}) {
      std::vector<std::string> args{"settings", "set"};
      args.insert(args.end(), b.args.begin(), b.args.end());
      if (!reachable) args.insert(args.end(), {"--url", nowhere});
      ProgramRun r = plimo(args, b.input);
      EXPECT_EQ(r.status, 1) << b.args[0] << "\n" << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with(b.err_start)) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  EXPECT_EQ(revision(), rev3);
}

// A settings file where the glove input has the port of a VMC listener (earlier versions saved
// such files) still runs as it did, and `sources`, `status` and `actors` say which input gets
// nothing and why, where the listener row would show only the other listener receiving.
TEST_F(CliSourcesProgram, AnInputWhosePortAnotherInputHoldsSaysSo) {
  const std::uint16_t shared = testsupport::free_port();
  {
    auto s = core::settings_load(data / "settings.json");
    ASSERT_TRUE(s);
    // The listeners start once the glove input holds the port, so it is theirs that fails.
    s->vmc_in.enabled = false;
    s->vmc_in.listeners.push_back({2, "In2", shared});
    s->fingers.enabled = true;
    s->fingers.listen_port = shared;
    ASSERT_TRUE(core::settings_save(data / "settings.json", *s));
    const fs::path stage = core::scene_file_path(data / "scenes", "Stage");
    auto scene = core::scene_load(stage);
    ASSERT_TRUE(scene);
    scene->actors.push_back(actor_on(2, core::SourceBackend::VmcIn, 2, {testsupport::free_port()}));
    ASSERT_TRUE(core::scene_save(stage, *scene));
  }
  start(false);
  const std::string port = std::to_string(shared);
  ASSERT_TRUE(wait_until(
      [&] {
        return plimo({"sources"}).out.find("  fingers    손가락     켜짐  connected  UDP " + port + "에서 받는 중\n") !=
               std::string::npos;
      },
      30s));
  // Nothing in the port fields changes: the clash the file holds is kept.
  ProgramRun on = plimo({"settings", "set", R"({"vmc_in":{"enabled":true}})"});
  ASSERT_EQ(on.status, 0) << on.err;
  auto sig = vmc::spawn_test_signal(platform::SocketAddr::v4_loopback(vmc_port), 60.0f);
  ASSERT_TRUE(sig);
  signal.emplace(std::move(*sig));
  ASSERT_TRUE(wait_until([&] { return out.recv().has_value(); }, 30s));

  const std::string why = "VMC 입력 'In2'은(는) 받지 못해요: 포트 " + port +
                          "은(는) 글러브 입력도 쓰고 있어요. 입력마다 다른 포트를 골라 주세요.";
  // The listener row, whichever listener spoke last: the working one's detail then this, or the
  // refused one's error.
  auto row_says = [&](const std::string& text, const std::string& row_start) {
    const std::optional<std::string> row = row_of(text, row_start);
    return row && (row->ends_with("  " + why) || row->ends_with(" · " + why));
  };
  ProgramRun sources;
  EXPECT_TRUE(wait_until(
      [&] {
        sources = plimo({"sources"});
        return row_says(sources.out, "\n  vmc_in     VMC 입력   켜짐  ");
      },
      30s))
      << sources.out;
  ProgramRun status = plimo({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(row_says(status.out, "\n  vmc_in ")) << status.out;
  ProgramRun actors = plimo({"actors"});
  EXPECT_EQ(actors.status, 0) << actors.err;
  EXPECT_TRUE(actors.out.ends_with("\n  2번 액터 'Actor 2': " + why + "\n")) << actors.out;
  EXPECT_EQ(actors.out.find("1번 액터 '"), std::string::npos) << actors.out;
  EXPECT_EQ(data_at("/v1/actors/2", {"live", "not_receiving"}), "[\"" + why + "\"]");
  EXPECT_EQ(data_at("/v1/actors/1", {"live", "not_receiving"}), "<missing>");
}

// A settings file written by hand with two VMC listeners on one port: the first in the list
// holds the port, whatever the threads' timing and however often the input is reconnected, and
// `sources`, `status` and `actors` say that the second gets nothing and why.
TEST_F(CliSourcesProgram, TwoListenersOnOnePortSayWhichGetsNothing) {
  const std::uint16_t second_out = testsupport::free_port();
  {
    auto s = core::settings_load(data / "settings.json");
    ASSERT_TRUE(s);
    s->vmc_in.listeners.push_back({2, "In2", vmc_port});
    ASSERT_TRUE(core::settings_save(data / "settings.json", *s));
    const fs::path stage = core::scene_file_path(data / "scenes", "Stage");
    auto scene = core::scene_load(stage);
    ASSERT_TRUE(scene);
    scene->actors.push_back(actor_on(2, core::SourceBackend::VmcIn, 2, {second_out}));
    ASSERT_TRUE(core::scene_save(stage, *scene));
  }
  // The first listener's actor gets the test signal.
  start();
  const std::string why = "VMC 입력 'In2'은(는) 받지 못해요: 포트 " + std::to_string(vmc_port) +
                          "은(는) VMC 입력 'In'도 쓰고 있어요. 입력마다 다른 포트를 골라 주세요.";
  // The listener row, whichever listener spoke last: the first one's detail then this, or the
  // refused one's bind error then this.
  const std::string refused =
      "포트 " + std::to_string(vmc_port) + "을(를) 이 프로그램의 다른 입력이나 모니터가 이미 쓰고 있어요";
  auto row_says = [&](const std::string& text, const std::string& row_start) {
    const std::optional<std::string> row = row_of(text, row_start);
    return row && (row->ends_with("  In: 받는 중 · " + why) || row->ends_with("  " + refused + " · " + why));
  };
  const auto sent = [&](const char* actor) {
    const std::string n = data_at(std::string("/v1/actors/") + actor, {"live", "frames_sent"});
    return n.find_first_not_of("0123456789") == std::string::npos ? std::stoull(n) : 0ull;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ProgramRun reconnect = plimo({"sources", "reconnect", "vmc_in"});
      ASSERT_EQ(reconnect.status, 0) << reconnect.err;
    }
    ProgramRun sources;
    EXPECT_TRUE(wait_until(
        [&] {
          sources = plimo({"sources"});
          return row_says(sources.out, "\n  vmc_in     VMC 입력   켜짐  ");
        },
        30s))
        << sources.out;
    // The first listener holds the port: its actor goes on (a second of the signal); the
    // second's never sent a frame.
    const unsigned long long before = sent("1");
    EXPECT_TRUE(wait_until([&] { return sent("1") > before + 60; }, 30s)) << sent("1");
    ProgramRun status = plimo({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(row_says(status.out, "\n  vmc_in ")) << status.out;
    ProgramRun actors = plimo({"actors"});
    EXPECT_EQ(actors.status, 0) << actors.err;
    EXPECT_TRUE(actors.out.ends_with("\n  2번 액터 'Actor 2': " + why + "\n")) << actors.out;
    EXPECT_EQ(data_at("/v1/actors/2", {"live", "not_receiving"}), "[\"" + why + "\"]");
    EXPECT_EQ(data_at("/v1/actors/2", {"live", "frames_sent"}), "0");
    EXPECT_EQ(data_at("/v1/actors/1", {"live", "not_receiving"}), "<missing>");
  }
}

// Bone values the VMC input cannot use are counted whatever their address or number type, as
// liblo's oscsend sends them: hips that a root of 1e30 or 3e38 puts beyond any capture volume
// (once per pose that loses them), bones and a root of doubles holding NaN or 1e300.
TEST_F(CliSourcesProgram, UnusableBoneValuesAreCountedWhateverTheirAddressOrType) {
  if (!testsupport::find_program("oscsend")) GTEST_SKIP() << "oscsend (liblo-tools) is not installed";
  start(false);
  const std::string port = std::to_string(vmc_port);
  ASSERT_TRUE(wait_until(
      [&] { return plimo({"sources"}).out.find("In: UDP " + port + "에서 받는 중\n") != std::string::npos; }, 30s));
  const std::vector<std::vector<std::string>> sends = {
      {"/VMC/Ext/Root/Pos", "sfffffff", "root", "1e30", "0", "0", "0", "0", "0", "1"},
      {"/VMC/Ext/Bone/Pos", "sfffffff", "Hips", "0", "1", "0", "0", "0", "0", "1"},
      {"/VMC/Ext/Root/Pos", "sfffffff", "root", "0", "3e38", "0", "0", "0", "0", "1"},
      {"/VMC/Ext/Bone/Pos", "sfffffff", "Hips", "0", "1", "0", "0", "0", "0", "1"},
      {"/VMC/Ext/Bone/Pos", "sddddddd", "Spine", "nan", "0", "0", "0", "0", "0", "1"},
      {"/VMC/Ext/Bone/Pos", "sddddddd", "Chest", "0", "1e300", "0", "0", "0", "0", "1"},
      {"/VMC/Ext/Root/Pos", "sddddddd", "root", "0", "0", "0", "0", "0", "nan", "1"},
      // No bone of ours: nothing to count.
      {"/VMC/Ext/Bone/Pos", "sddddddd", "Tail", "nan", "0", "0", "0", "0", "0", "1"},
  };
  for (const auto& m : sends) {
    std::vector<std::string> argv = {"oscsend", "127.0.0.1", port};
    argv.insert(argv.end(), m.begin(), m.end());
    const auto sent = testsupport::run_program(argv, dir_);
    ASSERT_EQ(sent.status, 0) << sent.err;
  }
  ProgramRun sources;
  EXPECT_TRUE(wait_until(
      [&] {
        sources = plimo({"sources"});
        // The counts show while data comes in: on a slow machine the input may already have
        // fallen silent, and a datagram that carries no bone brings them back.
        if (sources.out.find("In: 데이터 없음\n") != std::string::npos) {
          (void)testsupport::run_program({"oscsend", "127.0.0.1", port, "/VMC/Ext/OK", "i", "1"}, dir_);
        }
        return sources.out.find("  vmc_in     VMC 입력   켜짐  connected  In: 받는 중 (버린 본 5개)\n") !=
               std::string::npos;
      },
      60s))
      << sources.out;
}

// A NatNet frame of bones beyond the capture reach, sent into the stream of a real server: the
// instance's OptiTrack input refuses every bone of it and says how many in its status.
TEST_F(CliSourcesProgram, NatNetBonesBeyondReachAreCountedInTheStatus) {
  natnet_sim::Options o;
  o.port = 0;
  o.bind_ip = "127.0.0.1";
  o.version = {4, 1};
  o.fps = 60;
  o.time = 0.8;
  o.scene.skeletons = {{1, "Skeleton1", natnet_sim::Naming::Motive, true}};
  const std::uint16_t data_port = testsupport::free_port();
  o.data_port = data_port;
  std::string error;
  auto sim = natnet_sim::Server::start(o, &error);
  ASSERT_TRUE(sim) << error;
  {
    auto s = core::settings_load(data / "settings.json");
    ASSERT_TRUE(s);
    s->optitrack.enabled = true;
    s->optitrack.server_ip = "127.0.0.1";
    s->optitrack.command_port = sim->port();
    s->optitrack.data_port = data_port;
    s->optitrack.multicast = false;
    ASSERT_TRUE(core::settings_save(data / "settings.json", *s));
  }
  start(false);
  ProgramRun sources;
  ASSERT_TRUE(wait_until(
      [&] {
        sources = plimo({"sources"});
        return sources.out.find("connected  127.0.0.1 (unicast)\n") != std::string::npos;
      },
      60s))
      << sources.out;

  // The simulator's own frame, every bone position set to 1e30 where the frame holds it, and a
  // number far ahead of the stream's so that it is not taken for a late one.
  const auto bones = natnet_sim::skeleton_bones(o.scene.skeletons[0]);
  auto frame = natnet_sim::frame_of_data(o.scene, o.version, 1'000'000, *o.time);
  std::size_t spoilt = 0;
  for (std::size_t i = 0; i < bones.size(); ++i) {
    const auto tr = natnet_sim::bone_local(bones, i, *o.time);
    const std::int32_t id = (1 << 16) | bones[i].id;
    const float xyz[3] = {static_cast<float>(tr.x), static_cast<float>(tr.y), static_cast<float>(tr.z)};
    std::uint8_t head[16];
    std::memcpy(head, &id, 4);
    std::memcpy(head + 4, xyz, 12);
    const auto at = std::search(frame.begin(), frame.end(), std::begin(head), std::end(head));
    if (at == frame.end()) continue;
    const float far[3] = {1e30f, 1e30f, 1e30f};
    std::memcpy(&*(at + 4), far, 12);
    ++spoilt;
  }
  ASSERT_EQ(spoilt, bones.size());
  auto tx = platform::UdpSocket::bind(platform::SocketAddr::v4_loopback(0));
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->send_to(frame, platform::SocketAddr::v4_loopback(data_port)));
  const std::string counted = "connected  127.0.0.1 (unicast, 버린 본 " + std::to_string(bones.size()) + "개)\n";
  EXPECT_TRUE(wait_until(
      [&] {
        sources = plimo({"sources"});
        return sources.out.find(counted) != std::string::npos;
      },
      60s))
      << sources.out;
}

}  // namespace
}  // namespace plimo::app::test
