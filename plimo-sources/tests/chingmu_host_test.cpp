// The cm-host supervisor against children written as shell scripts: each prints prepared lines
// (good, malformed, overlong, not UTF-8, with values that are not finite) and ends the way the
// case needs. The real child, "plimo cm-host" with the stand-in SDK, is driven by the program's
// own tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "plimo/sources/chingmu/host.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"
#include "plimo/testsupport/temp_dir.hpp"
#include "sources_test_util.hpp"

namespace plimo::sources::chingmu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sources::test::EventLog;
using sources::test::LogCapture;

class CmHostSupervise : public testsupport::TempDirTest {
 protected:
  // A child that saves its configuration line, environment and process id, prints lines.txt,
  // writes `err` on standard error and then does `then`.
  fs::path child(const std::string& lines, const std::string& then, const std::string& err = "") {
    write("lines.txt", lines);
    write("err.txt", err);
    const fs::path script = write("child.sh",
                                  "#!/bin/sh\n"
                                  "dir=$(dirname \"$0\")\n"
                                  "echo $$ > \"$dir/pid.tmp\" && mv \"$dir/pid.tmp\" \"$dir/pid.txt\"\n"
                                  "[ \"$1\" = cm-host ] || exit 9\n"
                                  "IFS= read -r cfg\n"
                                  "printf '%s\\n' \"$cfg\" > \"$dir/config.txt\"\n"
                                  "env > \"$dir/env.txt\"\n"
                                  "cat \"$dir/err.txt\" >&2\n"
                                  "cat \"$dir/lines.txt\"\n" +
                                      then + "\n");
    ::chmod(script.c_str(), 0700);
    return script;
  }

  // One run on this thread; every event it sent.
  RunOutcome run(const fs::path& exe, EventLog& log, std::optional<RigwiseSender> raw = std::nullopt) {
    SourceContext ctx = context();
    ChingMuInputs inputs;
    inputs.raw_sender = std::move(raw);
    inputs.prop_ids = {2, 5};
    inputs.data_dir = dir_ / "데이터";
    inputs.raw_humans = {1};
    const RunOutcome out = cm_host_supervise(ctx, settings_, inputs, exe);
    errored_ = ctx.is_errored();
    log.drain(1ms);
    return out;
  }

  SourceContext context() {
    auto made = source_context_new(kSourceChingmu, tx_);
    stop_ = made.stop;
    made.context.share.reset();  // no limit on waiting events: the test reads them afterwards
    return made.context;
  }

  std::vector<std::string> status_texts(const EventLog& log) {
    std::vector<std::string> out;
    for (const ev::Status* s : log.statuses()) {
      out.push_back(std::string(kSourceStateNames[static_cast<int>(s->state.kind)]) + ":" + s->state.error + ":" +
                    s->detail);
    }
    return out;
  }

  core::ChingMuSettings settings_;
  bool errored_ = false;
  SharedFlag stop_;
  EventReceiver rx_;
  EventSender tx_;

  void SetUp() override {
    TempDirTest::SetUp();
    auto [tx, rx] = base::channel_unbounded<SourceEvent>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    settings_.enabled = true;
    settings_.server_ip = "127.0.0.9";
  }
};

const std::string kB7 = "[0,0,0,0,0,0,1]";

std::string raw_line(std::size_t pos_count) {
  std::string s = R"({"Raw":{"human":1,"tc":480,"pos":[)";
  for (std::size_t i = 0; i < pos_count; ++i) s += (i ? "," : "") + std::to_string(i);
  s += R"(],"quat":[)";
  for (int i = 0; i < 92; ++i) s += i ? ",0.5" : "null";
  s += R"(],"det":[)";
  for (int i = 0; i < 23; ++i) s += i ? ",1" : "1";
  return s + "]}}";
}

TEST_F(CmHostSupervise, LinesBecomeEventsAndTheEndIsReported) {
  const std::string lines =
      "not json\n"
      "{\"Face\":{}}\n"
      // Overlong: dropped whole, the next line is read normally.
      "{\"Status\":{\"state\":\"Connected\",\"detail\":\"" +
      std::string(kCmHostMaxLine + 10, 'x') +
      "\"}}\n"
      "{\"Status\":{\"state\":\"Connected\",\"detail\":\"\xff\xfe\"}}\n"
      "{\"Body\":{\"id\":1,\"bones\":[[0,[1,1,1,0,0,0,1]],[60," +
      kB7 +
      "],[0,[2,3,4,0,0,0,1]]]}}\n"
      // One value that was not finite costs only its bone.
      "{\"Body\":{\"id\":2,\"bones\":[[0," +
      kB7 + "],[1,[null,0,0,0,0,0,1]],[7," + kB7 +
      "]]}}\n"
      "{\"Body\":{\"id\":3,\"bones\":[]}}\n" +
      raw_line(68) + "\n" + raw_line(69) +
      "\n"
      "{\"Status\":{\"state\":\"Stopped\",\"detail\":\"\"}}\n"
      "{\"Prop\":{\"id\":2,\"p\":[null,1,2],\"q\":[0,0,0,1],\"tracked\":true}}\n"
      "{\"Prop\":{\"id\":5,\"p\":[1,2,3],\"q\":[0,0,1,0],\"tracked\":true}}\r\n"
      "\n"
      "{\"Discovered\":{\"kind\":{\"Props\":\"chingmu\"},\"items\":[{\"id\":2,\"name\":\"Tracker "
      "2\",\"detail\":\"\"}]}}\n"
      "{\"Status\":{\"state\":{\"Error\":\"x\"},\"detail\":\"d\"}}\n"
      "{\"Status\":{\"state\":\"Connected\",\"detail\":\"MCAvatar@127.0.0.9:3884\"}}\n";
  const fs::path exe = child(lines, "exit 3", "   \n\nchild log line\r\n");
  testsupport::ScopedEnv token("PLIMO_API_TOKEN", "secret-token");
  testsupport::ScopedEnv key("PLIMO_SUPABASE_ANON_KEY", "secret-key");
  testsupport::ScopedEnv filter("PLIMO_LOG", "debug");
  testsupport::ScopedEnv lang("LC_ALL", "C.UTF-8");
  LogCapture child_log{std::string(kCmLogTarget)};
  LogCapture host_log{std::string(kCmHostLogTarget)};
  auto [raw_tx, raw_rx] = rigwise_input_channel();
  EventLog log{rx_, {}};

  EXPECT_EQ(run(exe, log, raw_tx), RunOutcome::Restart);

  // The poses, in order.
  std::vector<const ev::Pose*> poses;
  std::vector<const ev::Prop*> props;
  for (const auto& e : log.seen) {
    if (const auto* p = std::get_if<ev::Pose>(&e)) poses.push_back(p);
    if (const auto* p = std::get_if<ev::Prop>(&e)) props.push_back(p);
  }
  ASSERT_EQ(poses.size(), 3u);
  EXPECT_EQ(poses[0]->source, (PropSourceId{SourceBackend::Chingmu, 1}));
  EXPECT_EQ(poses[0]->pose->mask, 1u);
  EXPECT_EQ(poses[0]->pose->bones[0].py, 3.0f);
  EXPECT_EQ(poses[1]->pose->mask, (1u << 0) | (1u << 7));
  EXPECT_EQ(poses[2]->source.id, 3u);
  EXPECT_EQ(poses[2]->pose->mask, 0u);
  // A prop that cannot be placed goes out untracked; the line with CR LF reads.
  ASSERT_EQ(props.size(), 2u);
  EXPECT_FALSE(props[0]->tracked);
  EXPECT_EQ(props[0]->position.x, 0.0f);
  EXPECT_TRUE(props[1]->tracked);
  EXPECT_EQ(props[1]->prop, (PropSourceId{SourceBackend::Chingmu, 5}));
  EXPECT_EQ(props[1]->position.z, 3.0f);
  EXPECT_EQ(props[1]->rotation.z, 1.0f);
  // The whole raw frame only; its non-finite value stays as it came.
  auto raw = raw_rx.try_recv();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->human, 1u);
  EXPECT_EQ(raw->tc, 480);
  EXPECT_EQ(raw->pos[68], 68.0);
  EXPECT_TRUE(std::isnan(raw->quat[0]));
  EXPECT_FALSE(raw_rx.try_recv());

  // Statuses: the child's own (Stopped left out), then the end of the child.
  EXPECT_EQ(status_texts(log), (std::vector<std::string>{"Error:x:d", "Connected::MCAvatar@127.0.0.9:3884",
                                                         "Error:ChingMu SDK 프로세스 종료 (코드 3), 다시 시작 중:"}));
  EXPECT_TRUE(errored_);
  for (const auto& e : log.seen) {
    if (const auto* d = std::get_if<ev::Discovered>(&e)) {
      EXPECT_EQ(d->source, kSourceChingmu);
      EXPECT_EQ(d->kind, DiscoveryKind::props(SourceBackend::Chingmu));
      EXPECT_EQ(d->items, (std::vector<Discovered>{{2, "Tracker 2", ""}}));
    }
  }
  EXPECT_EQ(host_log.messages(), std::vector<std::string>{"ChingMu 프로세스가 끝났어요 (코드 3). 다시 시작해요"});
  // The child's standard error: blank lines skipped, the rest as it was, without its line end.
  EXPECT_TRUE(testsupport::wait_until([&] { return !child_log.messages().empty(); }, 60s));
  EXPECT_EQ(child_log.messages(), std::vector<std::string>{"child log line"});

  // The configuration line the child was given.
  auto config = host_config_parse(slurp(dir_ / "config.txt"));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->settings, settings_);
  EXPECT_EQ(config->prop_ids, (std::vector<std::uint32_t>{2, 5}));
  EXPECT_EQ(config->data_dir, (dir_ / "데이터").string());
  EXPECT_EQ(config->raw_humans, std::vector<std::uint32_t>{1});
  // Its environment: what it needs, none of the secrets.
  const std::string env = slurp(dir_ / "env.txt");
  EXPECT_NE(env.find("PLIMO_LOG=debug\n"), std::string::npos) << env;
  EXPECT_NE(env.find("LC_ALL=C.UTF-8\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("secret"), std::string::npos) << env;
  EXPECT_EQ(env.find("PLIMO_API_TOKEN"), std::string::npos) << env;
}

TEST_F(CmHostSupervise, EnvironmentAllowList) {
  const std::vector<std::string> parent = {"PATH=/usr/bin",
                                           "HOME=/home/u",
                                           "LANG=ko_KR.UTF-8",
                                           "LC_CTYPE=C",
                                           "XDG_DATA_HOME=/x",
                                           "PLIMO_LOOPBACK_ONLY=1",
                                           "NO_COLOR=1",
                                           "PLIMO_LOG=info",
                                           "LD_LIBRARY_PATH=/sdk",
                                           "PLIMO_API_TOKEN=t",
                                           "PLIMO_SUPABASE_URL=u",
                                           "PLIMO_SUPABASE_ANON_KEY=k",
                                           "AWS_SECRET_ACCESS_KEY=s",
                                           "GITHUB_TOKEN=g",
                                           "LC_=x",
                                           "PATHX=1",
                                           "=odd",
                                           "noequals"};
  EXPECT_EQ(
      cm_host_environment(parent),
      (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "LANG=ko_KR.UTF-8", "LC_CTYPE=C", "XDG_DATA_HOME=/x",
                                "PLIMO_LOOPBACK_ONLY=1", "NO_COLOR=1", "PLIMO_LOG=info", "LD_LIBRARY_PATH=/sdk"}));
  EXPECT_EQ(cm_host_exit_text(3, std::nullopt), "코드 3");
  EXPECT_EQ(cm_host_exit_text(std::nullopt, 9), "신호 9");
  EXPECT_EQ(cm_host_exit_text(std::nullopt, std::nullopt), "코드 알 수 없음");
}

TEST_F(CmHostSupervise, AChildWhoseSourceGaveUpLeavesItsErrorShowing) {
  // As in process: the library cannot be loaded, the source reports it and ends, and so does the
  // child, in order. No restart, no second text over the first.
  const std::string missing =
      std::string(R"({"Status":{"state":{"Error":")") + std::string(kCmNotFound) + R"("},"detail":""}})" + "\n";
  EventLog log{rx_, {}};
  EXPECT_EQ(run(child(missing, "exit 0"), log), RunOutcome::Finished);
  EXPECT_EQ(status_texts(log), std::vector<std::string>{"Error:" + std::string(kCmNotFound) + ":"});
  EXPECT_TRUE(errored_);

  // The same end after a status that is no error, or with another exit code, is a crash.
  EventLog log2{rx_, {}};
  const std::string fine = R"({"Status":{"state":"Connecting","detail":"a"}})"
                           "\n";
  EXPECT_EQ(run(child(missing + fine, "exit 0"), log2), RunOutcome::Restart);
  EXPECT_EQ(status_texts(log2).back(), "Error:ChingMu SDK 프로세스 종료 (코드 0), 다시 시작 중:");
  EventLog log3{rx_, {}};
  EXPECT_EQ(run(child(missing, "kill -9 $$"), log3), RunOutcome::Restart);
  EXPECT_EQ(status_texts(log3).back(), "Error:ChingMu SDK 프로세스 종료 (신호 9), 다시 시작 중:");
}

TEST_F(CmHostSupervise, StopEndsTheRunAndTheChild) {
  const fs::path exe =
      child("", "while :; do echo '{\"Status\":{\"state\":\"Connected\",\"detail\":\"\"}}'; sleep 0.01; done");
  SourceContext ctx = context();
  ChingMuInputs inputs;
  std::atomic<bool> done{false};
  RunOutcome out = RunOutcome::Restart;
  std::thread t([&] {
    out = cm_host_supervise(ctx, settings_, inputs, exe);
    done = true;
  });
  EventLog log{rx_, {}};
  EXPECT_GE(log.wait([](const SourceEvent& e) { return sources::test::is_status(e, SourceStateKind::Connected); }), 0);
  const pid_t pid = std::stoi(slurp(dir_ / "pid.txt"));
  stop_->store(true);
  t.join();
  EXPECT_EQ(out, RunOutcome::Finished);
  // Terminated and reaped.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(CmHostSupervise, AProgramThatCannotStartIsRetriedWithTheBackoff) {
  base::ManualClock clock;
  SourceContext ctx = context();
  std::thread t([&] { chingmu_host_thread(ctx, settings_, ChingMuInputs{}, dir_ / "no-such-program", clock); });
  EventLog log{rx_, {}};
  const std::string text = "Error:ChingMu 프로세스를 시작하지 못했어요: No such file or directory:";
  unsigned long slept = 0;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    log.drain(1ms);
    if (status_texts(log).size() >= 3) break;
    if (clock.sleeps() != slept) {
      slept = clock.sleeps();
      clock.advance(kBackoffSlice);
    }
  }
  // Three attempts: at the start, 1 s and 3 s later (each a slice or so late at most).
  EXPECT_EQ(status_texts(log), (std::vector<std::string>{text, text, text}));
  stop_->store(true);
  clock.advance(kBackoffSlice);
  t.join();
  log.drain(1ms);
  EXPECT_EQ(status_texts(log).back(), "Stopped::");
}

}  // namespace
}  // namespace plimo::sources::chingmu
