#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "plimo/base/log.hpp"
#include "plimo/core/recording/session.hpp"
#include "plimo/core/recording/take_manifest.hpp"
#include "ptk_write_hook.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace plimo::core;
using plimo::base::channel_bounded;

namespace {

using test::TempDir;

PtkHeader header_for(std::int64_t id, std::string name) {
  PtkHeader h;
  h.fps = 120.0;
  h.tracks.boneNames = {"Hips", "Spine"};
  h.tracks.blendshapeNames = {"jawOpen"};
  h.performerId = id;
  h.performerName = std::move(name);
  h.recordedAt = utc_now_iso8601();
  return h;
}

RecFrame frame(std::size_t track, int i) {
  RecFrame f;
  f.track = track;
  f.time = i * 8.25;
  f.flags = FLAG_BODY | FLAG_BLENDSHAPES;
  for (int k = 0; k < 14; ++k) f.body.push_back(static_cast<float>(i) + static_cast<float>(k) / 16.0f);
  f.blendshapes.push_back(static_cast<float>(i) / 1000.0f);
  return f;
}

RecOpenTrack open_msg(const fs::path& folder, std::size_t track, std::int64_t id, const std::string& name,
                      std::optional<std::uint16_t> port = {}) {
  return RecOpenTrack{track, folder / (name + "_" + std::to_string(id) + ".ptk"), header_for(id, name), port};
}

// Runs the writer body on this thread over the queued messages.
SavedTake run_writer(std::vector<RecWriterMsg> msgs, const fs::path& folder, std::uint64_t limit = kRecByteLimit,
                     FirstError* first = nullptr) {
  auto [tx, rx] = channel_bounded<RecWriterMsg>(msgs.size() + 1);
  for (auto& m : msgs) EXPECT_TRUE(tx.try_send(std::move(m)));
  tx = {};  // closes the channel after the queued messages unless a Stop came first
  FirstError own;
  return session_writer_thread(rx, folder, "Scene", limit, first ? *first : own);
}

}  // namespace

TEST(RecordingSession, TakeWrittenThroughThreadsLoadsBackFrameForFrame) {
  TempDir dir;
  fs::path folder = dir.path / "Take 7";
  fs::create_directories(folder);
  auto w = session_writer_spawn(folder, "무대");
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(w->sender.send(open_msg(folder, 0, 3, "Alice", 39539)));
  ASSERT_TRUE(w->sender.send(open_msg(folder, 1, -2, "Bob")));
  // Thousands of frames queued right before the stop all reach the files.
  int sent = 0;
  for (int i = 0; i < 3000; ++i) {
    for (std::size_t t = 0; t < 2; ++t) ASSERT_TRUE(w->sender.send(frame(t, i)));
    ++sent;
  }
  auto [reply_tx, reply_rx] = plimo::base::oneshot<SavedTake>();
  auto saver = rec_save_spawn(RecSaveStart{std::move(*w), std::move(reply_tx), "Take 7", 1234.5});
  ASSERT_TRUE(saver) << saver.error();
  auto take = reply_rx.recv();
  ASSERT_TRUE(take);
  saver->join();
  EXPECT_TRUE(take->errors.empty());
  ASSERT_EQ(take->files.size(), 2u);
  EXPECT_EQ(take->files[0], folder / "Alice_3.ptk");
  ASSERT_EQ(take->manifest, folder / "Take 7.ptks");

  auto m = take_manifest_load(*take->manifest);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->scene, "무대");
  EXPECT_EQ(m->durationMs, 1234.5);
  ASSERT_EQ(m->tracks.size(), 2u);
  EXPECT_EQ(m->tracks[0], (ManifestTrack{3, "Alice", "Alice_3.ptk", 39539}));
  EXPECT_EQ(m->tracks[1], (ManifestTrack{-2, "Bob", "Bob_-2.ptk", std::nullopt}));

  for (std::size_t t = 0; t < 2; ++t) {
    auto path = manifest_track_path(folder, m->tracks[t]);
    ASSERT_TRUE(path);
    auto ptk = ptk_load(*path);
    ASSERT_TRUE(ptk) << ptk.error().text();
    ASSERT_EQ(ptk->frames.size(), static_cast<std::size_t>(sent));
    for (int i = 0; i < sent; ++i) {
      RecFrame want = frame(t, i);
      PtkFrame got = ptk_frame_view(*ptk, static_cast<std::size_t>(i));
      ASSERT_EQ(got.time, want.time);
      ASSERT_EQ(std::vector<float>(got.body.begin(), got.body.end()), want.body);
      ASSERT_EQ(std::vector<float>(got.blendshapes.begin(), got.blendshapes.end()), want.blendshapes);
    }
  }
}

TEST(RecordingSession, EmptyTakeLeavesNoFilesAndIsReportedEmpty) {
  TempDir dir;
  auto take = run_writer({open_msg(dir.path, 0, 1, "A"), RecStop{50.0}}, dir.path);
  EXPECT_TRUE(take.is_empty());
  EXPECT_FALSE(take.manifest);
  EXPECT_TRUE(take.errors.empty());
  EXPECT_TRUE(fs::exists(dir.path));
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(RecordingSession, FailedOpenOnlyLosesThatTrack) {
  TempDir dir;
  fs::create_directories(dir.path / "Bad_2.ptk.raw" / "x");  // the working file cannot be created
  FirstError first;
  auto take = run_writer({open_msg(dir.path, 0, 1, "Good"), open_msg(dir.path, 1, 2, "Bad"), frame(0, 0), frame(1, 0),
                          frame(0, 1), RecStop{10.0}},
                         dir.path, kRecByteLimit, &first);
  ASSERT_EQ(take.files.size(), 1u);
  ASSERT_EQ(take.errors.size(), 1u);
  EXPECT_EQ(take.errors[0].rfind((dir.path / "Bad_2.ptk").string() + ": ", 0), 0u) << take.errors[0];
  EXPECT_EQ(first.get(), take.errors[0]);
  auto m = take_manifest_load(*take.manifest);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->tracks.size(), 1u);
  EXPECT_EQ(m->tracks[0].file, "Good_1.ptk");
}

TEST(RecordingSession, SizeLimitKeepsFramesUpToIt) {
  TempDir dir;
  std::vector<RecWriterMsg> msgs = {open_msg(dir.path, 0, 1, "A")};
  for (int i = 0; i < 10; ++i) msgs.push_back(frame(0, i));
  msgs.push_back(RecStop{1.0});
  // The header area is a few hundred bytes; each record is 9 + 4 * 15 = 69 bytes.
  std::uint64_t limit = 0;
  {
    auto probe = ptk_writer_open(dir.path / "probe.ptk", header_for(1, "A"));
    ASSERT_TRUE(probe);
    limit = probe->offset() + 3 * 69;  // records 0..3 may start
  }
  fs::remove(ptk_raw_path(dir.path / "probe.ptk"));

  FirstError first;
  auto take = run_writer(std::move(msgs), dir.path, limit, &first);
  ASSERT_EQ(take.files.size(), 1u);
  ASSERT_EQ(take.errors.size(), 1u);  // recorded once, later frames silently dropped
  EXPECT_EQ(take.errors[0], "A_1.ptk: 녹화가 형식 한도(4 GB)를 넘었어요. 여기까지만 저장해요");
  auto ptk = ptk_load(take.files[0]);
  ASSERT_TRUE(ptk);
  EXPECT_EQ(ptk->frames.size(), 4u);
  EXPECT_TRUE(take.manifest);
}

TEST(RecordingSession, ClosedChannelSavesWithZeroDurationAndSkipsUnknownTracks) {
  TempDir dir;
  fs::path folder = dir.path / "T";
  auto take = run_writer({frame(0, 0), open_msg(folder, 5, 9, "Z"), frame(2, 0), frame(9, 0), frame(5, 0)}, folder);
  EXPECT_TRUE(take.errors.empty());
  ASSERT_EQ(take.files.size(), 1u);
  auto m = take_manifest_load(*take.manifest);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->durationMs, 0.0);
  EXPECT_EQ(m->tracks.size(), 1u);
}

TEST(RecordingSession, FinishFailureIsRecordedAndRawFileKept) {
  TempDir dir;
  fs::create_directories(dir.path / "A_1.ptk.gztmp" / "x");
  auto take = run_writer({open_msg(dir.path, 0, 1, "A"), frame(0, 0), frame(0, 1), RecStop{2.0}}, dir.path);
  EXPECT_TRUE(take.is_empty());
  EXPECT_FALSE(take.manifest);
  ASSERT_EQ(take.errors.size(), 1u);
  EXPECT_EQ(take.errors[0].rfind("A_1.ptk: ", 0), 0u);
  auto ptk = ptk_load(dir.path / "A_1.ptk");  // falls back to the working file
  ASSERT_TRUE(ptk);
  EXPECT_EQ(ptk->frames.size(), 2u);
}

TEST(RecordingSession, WriteFailureDropsOnlyThatTrack) {
  TempDir dir;
  // The disk fills up after the first 4 KiB of that working file.
  test::FullDisk::suffix = "Full_2.ptk.raw";
  test::FullDisk::fail_all = false;
  test::FullDisk::fail_pwrite = false;
  test::FullDisk::room = 4096;
  test::WriteHookGuard hook(&test::FullDisk::write);
  std::vector<RecWriterMsg> msgs = {open_msg(dir.path, 0, 1, "Ok"), open_msg(dir.path, 1, 2, "Full")};
  for (int i = 0; i < 2000; ++i) {  // more than one write buffer of records
    msgs.push_back(frame(0, i));
    msgs.push_back(frame(1, i));
  }
  msgs.push_back(RecStop{5.0});
  auto take = run_writer(std::move(msgs), dir.path);
  ASSERT_EQ(take.files.size(), 1u);
  EXPECT_EQ(take.files[0], dir.path / "Ok_1.ptk");
  ASSERT_EQ(take.errors.size(), 1u);  // the dropped writer gets no more frames
  EXPECT_EQ(take.errors[0].rfind("Full_2.ptk: ", 0), 0u) << take.errors[0];
  auto ok = ptk_load(take.files[0]);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->frames.size(), 2000u);
}

namespace {

// While the first write to A's compressed file happens, the size of B's working file.
struct WatchSecondTrack {
  static inline fs::path b_raw;
  static inline std::optional<std::uintmax_t> seen;
  static ssize_t write(int fd, const void* data, std::size_t n, off_t at) {
    if (!seen && test::FullDisk::is_target(fd)) {
      std::error_code ec;
      seen = fs::file_size(b_raw, ec);
    }
    return at < 0 ? ::write(fd, data, n) : ::pwrite(fd, data, n, at);
  }
};

}  // namespace

TEST(RecordingSession, EveryTrackIsOnDiskBeforeTheFirstIsCompressed) {
  TempDir dir;
  const int n = 50;  // far less than a write buffer: nothing is written before the stop
  std::vector<RecWriterMsg> msgs = {open_msg(dir.path, 0, 1, "A"), open_msg(dir.path, 1, 2, "B")};
  for (int i = 0; i < n; ++i) {
    msgs.push_back(frame(0, i));
    msgs.push_back(frame(1, i));
  }
  msgs.push_back(RecStop{1.0});
  test::FullDisk::suffix = "A_1.ptk.gztmp";
  WatchSecondTrack::b_raw = dir.path / "B_2.ptk.raw";
  WatchSecondTrack::seen.reset();
  std::uint64_t header_end = 0;
  {
    auto probe = ptk_writer_open(dir.path / "probe.ptk", header_for(2, "B"));
    ASSERT_TRUE(probe);
    header_end = probe->offset();
  }
  fs::remove(ptk_raw_path(dir.path / "probe.ptk"));
  SavedTake take;
  {
    test::WriteHookGuard hook(&WatchSecondTrack::write);
    take = run_writer(std::move(msgs), dir.path);
  }
  ASSERT_EQ(take.files.size(), 2u);
  ASSERT_TRUE(WatchSecondTrack::seen);
  EXPECT_EQ(*WatchSecondTrack::seen, header_end + n * (9 + 4 * 15));
}

TEST(RecordingSession, FinishRemovesCompressedFilesAKilledFinishLeft) {
  TempDir dir;
  const std::string precious = "keep me";
  fs::path outside = test::write_file(dir.path, "outside", precious);
  fs::path take_dir = dir.path / "T";
  test::write_file(take_dir, "Old_9.ptk.gztmp", "half a gzip");
  fs::create_symlink(outside, take_dir / "A_1.ptk.gztmp");
  fs::create_directories(take_dir / "Dir_4.ptk.gztmp");
  auto take = run_writer({open_msg(take_dir, 0, 1, "A"), frame(0, 0), RecStop{1.0}}, take_dir);
  ASSERT_EQ(take.files.size(), 1u) << (take.errors.empty() ? "" : take.errors[0]);
  EXPECT_FALSE(fs::exists(fs::symlink_status(take_dir / "Old_9.ptk.gztmp")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(take_dir / "A_1.ptk.gztmp")));
  EXPECT_TRUE(fs::is_directory(take_dir / "Dir_4.ptk.gztmp"));  // not ours to remove
  EXPECT_EQ(test::slurp(outside), precious);
}

TEST(RecordingSession, SaveLogSaysNoFramesOnlyWhenNoneWereSaved) {
  struct Case {
    const char* what;
    bool frames;
    bool finish_fails;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no frames", false, false, "녹화 'K'에 저장된 프레임이 없어요: "},
      {"finish failed", true, true, "녹화 'K'을(를) 마무리하지 못했어요. 프레임은 작업 파일 1개에 남아 있어요: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.finish_fails) fs::create_directories(dir.path / "A_1.ptk" / "x");  // a folder holds the take's name
    std::vector<std::string> warnings;
    std::mutex mu;
    auto sink = plimo::base::add_log_sink([&](const plimo::base::LogRecord& r) {
      if (r.level != plimo::base::LogLevel::Warn) return;
      std::lock_guard lock(mu);
      warnings.emplace_back(r.message);
    });
    auto w = session_writer_spawn(dir.path, "S");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->sender.send(open_msg(dir.path, 0, 1, "A")));
    if (c.frames) {
      ASSERT_TRUE(w->sender.send(frame(0, 0)));
    }
    auto [reply_tx, reply_rx] = plimo::base::oneshot<SavedTake>();
    rec_save_thread_main(RecSaveStart{std::move(*w), std::move(reply_tx), "K", 1.0});
    plimo::base::remove_log_sink(sink);
    auto take = reply_rx.recv();
    ASSERT_TRUE(take);
    EXPECT_TRUE(take->is_empty()) << c.what;
    EXPECT_EQ(take->unfinished.size(), c.frames ? 1u : 0u) << c.what;
    ASSERT_EQ(warnings.size(), 1u) << c.what;
    EXPECT_EQ(warnings[0].rfind(c.want, 0), 0u) << c.what << ": " << warnings[0];
  }
}

TEST(RecordingSession, ManifestSaveFailureIsRecorded) {
  TempDir dir;
  fs::create_directories(dir.path / "D" / "D.ptks" / "x");  // a folder holds the manifest's name
  auto take = run_writer({open_msg(dir.path / "D", 0, 1, "A"), frame(0, 0), RecStop{2.0}}, dir.path / "D");
  EXPECT_EQ(take.files.size(), 1u);
  EXPECT_FALSE(take.manifest);
  ASSERT_EQ(take.errors.size(), 1u);
  EXPECT_EQ(take.errors[0].rfind((dir.path / "D" / "D.ptks").string() + ": ", 0), 0u) << take.errors[0];
}

TEST(RecordingSession, JoinOfAFailedThreadGivesTheFallbackTake) {
  SessionWriter w;
  w.result = std::make_shared<std::optional<SavedTake>>();
  w.first_error = std::make_shared<FirstError>();
  auto t = plimo::base::NamedThread::spawn("plimo-rec-writer", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t);
  w.thread = std::move(t).value();
  SavedTake take = session_writer_join(std::move(w));
  EXPECT_TRUE(take.folder.empty());
  EXPECT_TRUE(take.files.empty());
  EXPECT_FALSE(take.manifest);
  EXPECT_EQ(take.errors, std::vector<std::string>{"녹화 저장 스레드가 비정상 종료했어요"});
}

TEST(RecordingSession, DroppedHandleStillSavesTheTake) {
  TempDir dir;
  {
    auto w = session_writer_spawn(dir.path, "S");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->sender.send(open_msg(dir.path, 0, 1, "A")));
    ASSERT_TRUE(w->sender.send(frame(0, 0)));
  }  // no Stop: closing the channel ends the writer, which saves with duration 0
  auto m = take_manifest_load(take_manifest_path(dir.path));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->tracks.size(), 1u);
  EXPECT_EQ(m->durationMs, 0.0);
}

TEST(RecordingSession, UtcTimeForm) {
  std::string s = utc_now_iso8601();
  ASSERT_EQ(s.size(), 20u);
  EXPECT_EQ(s[4], '-');
  EXPECT_EQ(s[10], 'T');
  EXPECT_EQ(s[19], 'Z');
}
