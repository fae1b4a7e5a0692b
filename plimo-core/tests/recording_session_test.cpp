#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "file_size_limit.hpp"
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

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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
  auto saver = rec_save_spawn(RecSaveStart{std::move(*w), std::move(reply_tx), "Take 7", 1234.5, {}});
  ASSERT_TRUE(saver) << saver.error();
  auto take = reply_rx.recv();
  ASSERT_TRUE(take);
  saver->join();
  EXPECT_TRUE(take->errors.empty());
  EXPECT_TRUE(take->complete());
  EXPECT_EQ(take->lost_frames, 0u);
  ASSERT_EQ(take->files.size(), 2u);
  EXPECT_EQ(take->files[0], folder / "Alice_3.ptk");
  // A whole take's manifest has no loss to carry.
  EXPECT_EQ(read_text(*take->manifest).find("\"lost\""), std::string::npos);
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

// A track opened with every channel its performer could send keeps, once finished, those the
// frames received: a bone that started later holds its first position at rest before, a channel
// never sent is gone, frames without data stay as they are. A prop its layout could not take is
// named in the errors and among the track's missing stretches.
TEST(RecordingSession, NarrowedTrackKeepsWhatWasReceivedAndNamesWhatDidNotFit) {
  TempDir dir;
  RecOpenTrack open = open_msg(dir.path, 0, 1, "A");
  open.narrow = true;
  open.header.tracks.boneNames = {"Hips", "Spine", "LeftUpperArm"};
  open.header.tracks.blendshapeNames = {"jawOpen", "jawLeft"};
  open.header.tracks.fingerBoneNames = {"LeftThumbProximal", "LeftThumbIntermediate"};
  open.header.tracks.propNames = {"bat"};
  auto pose = [](float v) { return std::vector<float>{v, v + 1, v + 2, 0.5f, 0.5f, 0.5f, 0.5f}; };
  auto cat = [](std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<float> rest = {0, 0, 0, 0, 0, 0, 1};
  RecFrame f0{0, 0.0, FLAG_BODY, cat({pose(1), rest, rest}), {}, {}, {}, 0b001, 0};
  RecFrame f1{0,     16.5, FLAG_BODY | FLAG_FINGERS, cat({pose(2), rest, pose(30)}), {}, cat({rest, pose(40)}), {},
              0b101, 0b10};
  RecFrame f2{0, 33.0, 0, {}, {}, {}, {}, 0, 0};
  RecFrame f3{0, 49.5, FLAG_PROPS, {}, {}, {}, pose(9), 0, 0};
  RecStop stop{60.0, {RecLeftOut{0, {"cone"}, {LostSpan{20.0, 40.0, 2}}}}};
  auto take = run_writer({open, f0, f1, f2, f3, stop}, dir.path);
  ASSERT_EQ(take.files.size(), 1u);
  ASSERT_EQ(take.errors.size(), 1u);
  EXPECT_EQ(take.errors[0],
            "A_1.ptk: 녹화를 시작한 뒤에 추가된 소품 cone은(는) 테이크에 담지 못했어요 (0.020초~0.040초)");
  EXPECT_FALSE(take.complete());
  auto m = take_manifest_load(*take.manifest);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->tracks.size(), 1u);
  EXPECT_EQ(m->tracks[0].lost, (std::vector<LostSpan>{{20.0, 40.0, 2}}));

  // The finished stream, read as bytes: its index points at its records and it ends after it.
  std::ifstream in(take.files[0], std::ios::binary);
  const std::vector<std::uint8_t> gz((std::istreambuf_iterator<char>(in)), {});
  auto bytes = ptk_gunzip(gz, 1 << 20);
  ASSERT_TRUE(bytes) << bytes.error();
  auto ptk = ptk_parse(*bytes);
  ASSERT_TRUE(ptk) << ptk.error().text();
  const PtkHeader& h = ptk->header;
  EXPECT_EQ(h.tracks.boneNames, (std::vector<std::string>{"Hips", "LeftUpperArm"}));
  EXPECT_TRUE(h.tracks.blendshapeNames.empty());
  EXPECT_EQ(h.tracks.fingerBoneNames, (std::vector<std::string>{"LeftThumbIntermediate"}));
  EXPECT_EQ(h.tracks.propNames, (std::vector<std::string>{"bat"}));
  EXPECT_EQ(h.totalFrames, 4u);
  EXPECT_EQ(h.durationMs, 49.5);
  ASSERT_TRUE(h.frameIndexOffset);
  EXPECT_EQ(h.dataEndOffset, h.frameIndexOffset);
  ASSERT_EQ(bytes->size(), *h.frameIndexOffset + 16);
  EXPECT_FALSE(ptk->no_index);
  ASSERT_EQ(ptk->frames.size(), 4u);
  std::uint64_t at = *h.frameIndexOffset;
  for (std::size_t i = 0; i < 4; ++i, at += 4) {
    const std::uint32_t start = (std::uint32_t{(*bytes)[at]} << 24) | (std::uint32_t{(*bytes)[at + 1]} << 16) |
                                (std::uint32_t{(*bytes)[at + 2]} << 8) | (*bytes)[at + 3];
    std::uint64_t t = 0;
    for (int b = 0; b < 8; ++b) t = (t << 8) | (*bytes)[start + static_cast<std::uint32_t>(b)];
    EXPECT_EQ(std::bit_cast<double>(t), ptk->frames[i].time) << i;
  }

  auto values = [](std::span<const float> v) { return std::vector<float>(v.begin(), v.end()); };
  PtkFrame r0 = ptk_frame_view(*ptk, 0);
  EXPECT_EQ(r0.flags, FLAG_BODY);
  EXPECT_EQ(values(r0.body), cat({pose(1), {30, 31, 32, 0, 0, 0, 1}}));
  PtkFrame r1 = ptk_frame_view(*ptk, 1);
  EXPECT_EQ(r1.flags, FLAG_BODY | FLAG_FINGERS);
  EXPECT_EQ(values(r1.body), cat({pose(2), pose(30)}));
  EXPECT_EQ(values(r1.fingers), pose(40));
  EXPECT_EQ(ptk_frame_view(*ptk, 2).flags, 0);
  PtkFrame r3 = ptk_frame_view(*ptk, 3);
  EXPECT_EQ(r3.flags, FLAG_PROPS);
  EXPECT_EQ(values(r3.props), pose(9));
}

// A glove's joints ride in the body's values of their bone while the body source's own finger
// bones give way to them; when the glove goes quiet and the body source's fingers come back, the
// take keeps the glove's frames of that bone rather than putting it at rest before then.
TEST(RecordingSession, NarrowedTrackKeepsGloveFramesOfABoneTheBodySourceSendsLater) {
  TempDir dir;
  RecOpenTrack open = open_msg(dir.path, 0, 1, "A");
  open.narrow = true;
  open.header.tracks.boneNames = {"Hips", "LeftThumbProximal"};
  open.header.tracks.blendshapeNames = {};
  open.header.tracks.fingerBoneNames = {"LeftThumbProximal"};
  auto pose = [](float v) { return std::vector<float>{v, v + 1, v + 2, 0.5f, 0.5f, 0.5f, 0.5f}; };
  auto cat = [](const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  // Body and glove, then the body source's own thumb once the glove went quiet.
  RecFrame f0{0, 0.0, FLAG_BODY | FLAG_FINGERS, cat(pose(1), pose(50)), {}, pose(50), {}, 0b01, 0b1};
  RecFrame f1{0, 16.5, FLAG_BODY | FLAG_FINGERS, cat(pose(2), pose(51)), {}, pose(51), {}, 0b01, 0b1};
  RecFrame f2{0, 33.0, FLAG_BODY, cat(pose(3), pose(60)), {}, {}, {}, 0b11, 0};
  auto take = run_writer({open, f0, f1, f2, RecStop{40.0}}, dir.path);
  ASSERT_EQ(take.files.size(), 1u);
  EXPECT_TRUE(take.complete());
  auto ptk = ptk_load(take.files[0]);
  ASSERT_TRUE(ptk) << ptk.error().text();
  EXPECT_EQ(ptk->header.tracks.boneNames, (std::vector<std::string>{"Hips", "LeftThumbProximal"}));
  EXPECT_TRUE(ptk->header.tracks.fingerBoneNames.empty());
  ASSERT_EQ(ptk->frames.size(), 3u);
  auto body = [&](std::size_t i) {
    const PtkFrame f = ptk_frame_view(*ptk, i);
    return std::vector<float>(f.body.begin(), f.body.end());
  };
  EXPECT_EQ(body(0), cat(pose(1), pose(50)));
  EXPECT_EQ(body(1), cat(pose(2), pose(51)));
  EXPECT_EQ(body(2), cat(pose(3), pose(60)));
}

TEST(RecordingSession, EmptyTakeLeavesNoFilesAndIsReportedEmpty) {
  TempDir dir;
  auto take = run_writer({open_msg(dir.path, 0, 1, "A"), RecStop{50.0}}, dir.path);
  EXPECT_TRUE(take.is_empty());
  EXPECT_FALSE(take.manifest);
  EXPECT_TRUE(take.errors.empty());
  // Nothing is left behind, not even the folder: the next take may have its name.
  EXPECT_FALSE(fs::exists(dir.path));
}

TEST(RecordingSession, AFolderWithOtherFilesIsKeptWhenNothingWasRecorded) {
  TempDir dir;
  std::ofstream(dir.path / "notes.txt") << "kept";
  auto take = run_writer({open_msg(dir.path, 0, 1, "A"), RecStop{50.0}}, dir.path);
  EXPECT_TRUE(take.nothing_recorded());
  EXPECT_TRUE(fs::exists(dir.path / "notes.txt"));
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

namespace {

std::uint64_t header_end_of(const fs::path& dir, std::int64_t id, const std::string& name) {
  std::uint64_t end = 0;
  {
    auto probe = ptk_writer_open(dir / "probe.ptk", header_for(id, name));
    EXPECT_TRUE(probe);
    if (probe) end = probe->offset();
  }
  fs::remove(ptk_raw_path(dir / "probe.ptk"));
  return end;
}

constexpr std::uint64_t kRecordLen = 9 + 4 * 15;

// The frame numbers i of frame() in a loaded track, in file order.
std::vector<int> frame_numbers(const PtkTake& take) {
  std::vector<int> out;
  for (std::size_t k = 0; k < take.frames.size(); ++k) {
    PtkFrame f = ptk_frame_view(take, k);
    const int i = static_cast<int>(f.body[0]);
    EXPECT_EQ(std::vector<float>(f.body.begin(), f.body.end()), frame(0, i).body) << k;
    EXPECT_EQ(f.time, frame(0, i).time) << k;
    out.push_back(i);
  }
  return out;
}

// The error a stop gives for the frames 0..sent-1 of file that are not in kept (frame i at
// i * 8.25 ms), or empty when none is missing.
std::string lost_message(const std::string& file, const std::vector<int>& kept, int sent) {
  std::vector<bool> have(static_cast<std::size_t>(sent), false);
  for (int i : kept) have[static_cast<std::size_t>(i)] = true;
  auto secs = [](int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f초", i * 8.25 / 1000.0);
    return std::string(buf);
  };
  std::string ranges;
  int missing = 0;
  for (int i = 0; i < sent;) {
    if (have[static_cast<std::size_t>(i)]) {
      ++i;
      continue;
    }
    int j = i;
    while (j + 1 < sent && !have[static_cast<std::size_t>(j + 1)]) ++j;
    if (!ranges.empty()) ranges += ", ";
    ranges += secs(i);
    if (j > i) ranges += "~" + secs(j);
    missing += j - i + 1;
    i = j + 1;
  }
  if (missing == 0) return {};
  return file + ": 프레임 " + std::to_string(missing) + "개를 저장하지 못했어요 (" + ranges + ")";
}

bool wait_for(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace

TEST(RecordingSession, WriteFailureLosesFramesOnlyOfThatTrackAndSaysWhich) {
  TempDir dir;
  // The disk fills up after the first 4 KiB of that working file, and stays full.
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
  FirstError first;
  auto take = run_writer(std::move(msgs), dir.path, kRecByteLimit, &first);
  ASSERT_EQ(take.files.size(), 1u);
  EXPECT_EQ(take.files[0], dir.path / "Ok_1.ptk");
  auto ok = ptk_load(take.files[0]);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->frames.size(), 2000u);

  // The track that could not be finished keeps whole records only, from its first frame on.
  const fs::path raw = ptk_raw_path(dir.path / "Full_2.ptk");
  ASSERT_EQ(take.unfinished, std::vector<fs::path>{raw});
  auto full = ptk_load(dir.path / "Full_2.ptk");
  ASSERT_TRUE(full) << full.error().text();
  const std::vector<int> kept = frame_numbers(*full);
  ASSERT_FALSE(kept.empty());
  for (std::size_t k = 0; k < kept.size(); ++k) ASSERT_EQ(kept[k], static_cast<int>(k));
  EXPECT_EQ(fs::file_size(raw), header_end_of(dir.path / "probe", 2, "Full") + kept.size() * kRecordLen);

  ASSERT_EQ(take.errors.size(), 3u);
  // Told as it happened while the take ran; the stopped take says it in the past.
  EXPECT_EQ(take.errors[0].rfind("Full_2.ptk: 파일에 쓰지 못했어요 (", 0), 0u) << take.errors[0];
  EXPECT_EQ(take.errors[0].find("다시 시도"), std::string::npos) << take.errors[0];
  ASSERT_TRUE(first.get());
  EXPECT_EQ(first.get()->rfind("Full_2.ptk: 파일에 쓰지 못하고 있어요 (", 0), 0u) << *first.get();
  EXPECT_EQ(take.errors[1], lost_message("Full_2.ptk", kept, 2000));
  EXPECT_EQ(take.errors[2].rfind("Full_2.ptk: ", 0), 0u) << take.errors[2];  // the finish
}

// Channels whose first values were only in frames a full disk kept out of the working file are
// not in the finished take: it holds no channel that none of its frames carries.
TEST(RecordingSession, NarrowedTrackLeavesOutChannelsOnlyLostFramesCarried) {
  TempDir dir;
  // The disk fills up when the last write at the stop has put the first 1990 frames in the file.
  constexpr std::uint64_t kBodyRecordLen = 9 + 4 * 14;
  test::FullDisk::suffix = "A_1.ptk.raw";
  test::FullDisk::fail_all = false;
  test::FullDisk::fail_pwrite = false;
  test::FullDisk::room = header_end_of(dir.path, 1, "A") + 1990 * kBodyRecordLen + 20;
  test::WriteHookGuard hook(&test::FullDisk::write);
  RecOpenTrack open = open_msg(dir.path, 0, 1, "A");
  open.narrow = true;
  std::vector<RecWriterMsg> msgs = {open};
  for (int i = 0; i < 2000; ++i) {  // more than one write buffer of records
    RecFrame f = frame(0, i);
    // Spine and the face come in only with the last frames.
    const bool late = i >= 1990;
    f.flags = late ? FLAG_BODY | FLAG_BLENDSHAPES : FLAG_BODY;
    if (!late) f.blendshapes.clear();
    f.body_seen = late ? 0b11 : 0b01;
    msgs.push_back(std::move(f));
  }
  msgs.push_back(RecStop{5.0});
  auto take = run_writer(std::move(msgs), dir.path);
  ASSERT_EQ(take.files.size(), 1u) << (take.errors.empty() ? "" : take.errors.back());
  EXPECT_GT(take.lost_frames, 0u);
  auto ptk = ptk_load(take.files[0]);
  ASSERT_TRUE(ptk) << ptk.error().text();
  EXPECT_EQ(ptk->frames.size(), 1990u);
  EXPECT_EQ(ptk->header.tracks.boneNames, (std::vector<std::string>{"Hips"}));
  EXPECT_TRUE(ptk->header.tracks.blendshapeNames.empty());
}

// A full disk made by the system (the file size limit) while the writer thread runs.
TEST(RecordingSession, FullDiskIsReportedAtOnceAndATakeGoesOnWhenSpaceReturns) {
  TempDir dir;
  const std::uint64_t head = header_end_of(dir.path, 1, "A");
  auto w = session_writer_spawn(dir.path, "S");
  ASSERT_TRUE(w) << w.error();
  std::shared_ptr<FirstError> first = w->first_error;
  const fs::path raw = ptk_raw_path(dir.path / "A_1.ptk");
  int sent = 0;
  {
    test::FileSizeLimit full(head + 1500 * kRecordLen + kRecordLen / 2);
    ASSERT_TRUE(full.ok());
    ASSERT_TRUE(w->sender.send(open_msg(dir.path, 0, 1, "A")));
    // Far more than the room and the write buffer hold: frames are refused.
    for (; sent < 3000; ++sent) ASSERT_TRUE(w->sender.send(frame(0, sent)));
    // A second track opened after them shows that the writer has dealt with every one.
    ASSERT_TRUE(w->sender.send(open_msg(dir.path, 1, 9, "Marker")));
    ASSERT_TRUE(wait_for([&] { return fs::exists(ptk_raw_path(dir.path / "Marker_9.ptk")); }));
    // Told while the take runs, not at its stop.
    ASSERT_TRUE(wait_for([&] { return first->get().has_value(); }));
    EXPECT_EQ(first->get()->rfind("A_1.ptk: 파일에 쓰지 못하고 있어요 (", 0), 0u) << *first->get();
    EXPECT_NE(first->get()->find("녹화하는 동안 계속 다시 시도해요"), std::string::npos) << *first->get();
    full.lift();
    for (; sent < 4000; ++sent) ASSERT_TRUE(w->sender.send(frame(0, sent)));
    auto [reply_tx, reply_rx] = plimo::base::oneshot<SavedTake>();
    rec_save_thread_main(RecSaveStart{std::move(*w), std::move(reply_tx), "K", 1.0, {}});
    auto take = reply_rx.recv();
    ASSERT_TRUE(take);
    ASSERT_EQ(take->files.size(), 1u);
    auto ptk = ptk_load(take->files[0]);
    ASSERT_TRUE(ptk) << ptk.error().text();
    const std::vector<int> kept = frame_numbers(*ptk);
    EXPECT_LT(kept.size(), 4000u);
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
    EXPECT_EQ(kept.back(), 3999);
    EXPECT_EQ(ptk->header.totalFrames, kept.size());
    // Exactly the frames missing from the file are named, and nothing else went wrong.
    ASSERT_EQ(take->errors.size(), 2u);
    // Said as it happened while the take ran; the stopped take tells it as past.
    EXPECT_EQ(take->errors[0], "A_1.ptk: 파일에 쓰지 못했어요 (File too large)");
    EXPECT_NE(first->get()->find("녹화하는 동안 계속 다시 시도해요"), std::string::npos);
    EXPECT_EQ(take->errors[1], lost_message("A_1.ptk", kept, 4000));
    EXPECT_FALSE(fs::exists(raw));
    // The loss stays with the take: its manifest names the same stretches beside the track, so
    // the list and the exports can say them long after the stop.
    EXPECT_EQ(take->lost_frames, 4000u - kept.size());
    EXPECT_FALSE(take->complete());
    ASSERT_TRUE(take->manifest);
    auto manifest = take_manifest_load(*take->manifest);
    ASSERT_TRUE(manifest);
    ASSERT_EQ(manifest->tracks.size(), 1u);
    EXPECT_EQ(lost_frames_text("A_1.ptk", manifest->tracks[0].lost), lost_message("A_1.ptk", kept, 4000));
    EXPECT_EQ(take_file_lost_spans(take->files[0]), manifest->tracks[0].lost);
  }
}

TEST(RecordingSession, StopOnAStillFullDiskKeepsWholeRecordsAndNamesTheRest) {
  TempDir dir;
  const std::uint64_t head = header_end_of(dir.path, 1, "A");
  const fs::path raw = ptk_raw_path(dir.path / "A_1.ptk");
  SavedTake take;
  {
    test::FileSizeLimit full(head + 1200 * kRecordLen + 20);
    ASSERT_TRUE(full.ok());
    std::vector<RecWriterMsg> msgs = {open_msg(dir.path, 0, 1, "A")};
    for (int i = 0; i < 2500; ++i) msgs.push_back(frame(0, i));
    msgs.push_back(RecStop{5.0});
    take = run_writer(std::move(msgs), dir.path);
  }
  EXPECT_TRUE(take.files.empty());
  ASSERT_EQ(take.unfinished, std::vector<fs::path>{raw});
  // No stretch of zeros after the records: the file ends where its last whole record does.
  EXPECT_EQ(fs::file_size(raw), head + 1200 * kRecordLen);
  auto ptk = ptk_load(dir.path / "A_1.ptk");
  ASSERT_TRUE(ptk) << ptk.error().text();
  const std::vector<int> kept = frame_numbers(*ptk);
  ASSERT_EQ(kept.size(), 1200u);
  EXPECT_EQ(kept.back(), 1199);
  ASSERT_EQ(take.errors.size(), 3u);
  EXPECT_EQ(take.errors[1], lost_message("A_1.ptk", kept, 2500));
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
    rec_save_thread_main(RecSaveStart{std::move(*w), std::move(reply_tx), "K", 1.0, {}});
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
