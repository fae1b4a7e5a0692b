#include "plimo/core/recording/session.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <utility>

#include "plimo/base/log.hpp"
#include "plimo/core/recording/take_manifest.hpp"

namespace plimo::core {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "plimo_core::recording::session";
}

std::optional<std::string> FirstError::get() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void FirstError::offer(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!text_) text_ = text;
}

std::string utc_now_iso8601() { return detail::utc_iso8601_at(std::time(nullptr)); }

std::string detail::utc_iso8601_at(std::time_t t) {
  // A clock before 1970 (or one that cannot be read) stamps the epoch.
  if (t < 0) t = 0;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void session_record_error(const std::string& message, FirstError& first_error, std::vector<std::string>& errors) {
  base::log_error(kLogTarget, "녹화 오류: " + message);
  first_error.offer(message);
  errors.push_back(message);
}

namespace {

struct TrackSlot {
  std::optional<PtkWriter> writer;
  std::string file;
  std::string name;
  std::int64_t performer_id = 0;
  std::optional<std::uint16_t> vmc_port;
  bool full = false;
  // The last write or flush failed; cleared once everything taken is in the file again.
  bool failing = false;
  // The previous frame given to this track was refused.
  bool last_refused = false;
  std::vector<LostSpan> lost;
  // A track opened with every channel its performer could send: the first frame in which each
  // bone and finger bone entry held a received value, and the first that carried blendshapes
  // (none yet: kNever).
  bool narrow = false;
  std::vector<std::uint64_t> body_first;
  std::vector<std::uint64_t> fingers_first;
  std::uint64_t face_first = kNever;

  static constexpr std::uint64_t kNever = UINT64_MAX;

  void note_seen(std::uint64_t frame, const RecFrame& f) {
    auto mark = [frame](std::vector<std::uint64_t>& first, std::uint64_t seen) {
      for (std::size_t i = 0; i < first.size() && i < 64; ++i) {
        if (((seen >> i) & 1u) != 0 && first[i] == kNever) first[i] = frame;
      }
    };
    if (f.flags & FLAG_BODY) mark(body_first, f.body_seen);
    if (f.flags & FLAG_FINGERS) mark(fingers_first, f.finger_seen);
    if ((f.flags & FLAG_BLENDSHAPES) && face_first == kNever) face_first = frame;
  }

  // The channels the take keeps of its first `frames` frames (those its file holds): bones that
  // received a value, finger bones that did and are not among those bones already, the
  // blendshapes when a frame had them.
  PtkNarrowing narrowing(const TrackInfo& wide, std::uint64_t frames) const {
    PtkNarrowing n;
    for (std::size_t i = 0; i < body_first.size(); ++i) {
      if (body_first[i] >= frames) continue;
      n.body.push_back(static_cast<std::uint32_t>(i));
      n.body_first.push_back(body_first[i]);
    }
    for (std::size_t i = 0; i < fingers_first.size(); ++i) {
      if (fingers_first[i] >= frames) continue;
      const std::string& name = wide.fingerBoneNames[i];
      const auto in_body =
          std::find_if(n.body.begin(), n.body.end(), [&](std::uint32_t b) { return wide.boneNames[b] == name; });
      if (in_body != n.body.end()) {
        // A glove's joints ride in the body's values of that bone (the body source's own come in
        // once the glove goes quiet): the bone holds them from the glove's first frame on.
        std::uint64_t& first = n.body_first[static_cast<std::size_t>(in_body - n.body.begin())];
        first = std::min(first, fingers_first[i]);
        continue;
      }
      n.fingers.push_back(static_cast<std::uint32_t>(i));
      n.fingers_first.push_back(fingers_first[i]);
    }
    n.blendshapes = face_first < frames;
    return n;
  }

  void lose(double time) {
    if (last_refused && !lost.empty()) {
      lost.back().toMs = time;
      ++lost.back().frames;
    } else {
      lost.push_back({time, time, 1});
    }
    last_refused = true;
  }

  // Every frame after the last one the file keeps is lost: the ones given up now and the ones
  // refused since.
  void lose_tail(const PtkDropped& d) {
    if (d.frames == 0) return;
    LostSpan tail{d.first_time, d.last_time, d.frames};
    while (!lost.empty() && (!d.kept_last_time || lost.back().fromMs > *d.kept_last_time)) {
      tail.fromMs = std::min(tail.fromMs, lost.back().fromMs);
      tail.toMs = std::max(tail.toMs, lost.back().toMs);
      tail.frames += lost.back().frames;
      lost.pop_back();
    }
    lost.push_back(tail);
  }
};

}  // namespace

SavedTake session_writer_thread(base::Receiver<RecWriterMsg>& rx, const fs::path& folder, const std::string& scene_name,
                                std::uint64_t byte_limit, FirstError& first_error, base::Sender<RecFrame>* recycle) {
  using Clock = std::chrono::steady_clock;
  const std::string recorded_at = utc_now_iso8601();
  auto last_flush = Clock::now();
  std::vector<std::optional<TrackSlot>> slots;
  SavedTake out;
  out.folder = folder;
  std::vector<ManifestTrack> manifest_tracks;
  auto record = [&](const std::string& msg) { session_record_error(msg, first_error, out.errors); };
  // Said at once, when a track starts failing; the frames it loses are listed at the stop. The
  // stopped take tells it as past: nothing is tried again once the recording has ended.
  auto write_failed = [&](TrackSlot& slot, const PtkError& e) {
    if (slot.failing) return;
    slot.failing = true;
    const std::string live =
        slot.file + ": 파일에 쓰지 못하고 있어요 (" + e.text() + "). 녹화하는 동안 계속 다시 시도해요";
    base::log_error(kLogTarget, "녹화 오류: " + live);
    first_error.offer(live);
    out.errors.push_back(slot.file + ": 파일에 쓰지 못했어요 (" + e.text() + ")");
  };
  auto flush = [&](TrackSlot& slot) {
    auto r = ptk_writer_flush(*slot.writer);
    if (!r) {
      write_failed(slot, r.error());
    } else if (slot.failing) {
      slot.failing = false;
      base::log_info(kLogTarget, "녹화: " + slot.file + "을(를) 다시 저장하고 있어요");
    }
  };

  double duration = 0.0;
  std::vector<RecLeftOut> left_out;
  for (;;) {
    auto got = rx.recv_timeout(std::chrono::milliseconds(500));
    if (got) {
      RecWriterMsg& msg = *got;
      if (auto* stop = std::get_if<RecStop>(&msg)) {
        duration = stop->duration_ms;
        left_out = std::move(stop->left_out);
        break;
      }
      if (auto* open = std::get_if<RecOpenTrack>(&msg)) {
        if (open->track >= slots.size()) slots.resize(open->track + 1);
        TrackSlot slot;
        slot.file = open->path.filename().string();
        slot.name = open->header.performerName.value_or("");
        slot.performer_id = open->header.performerId;
        slot.vmc_port = open->vmc_port;
        slot.narrow = open->narrow;
        if (slot.narrow) {
          slot.body_first.assign(open->header.tracks.boneNames.size(), TrackSlot::kNever);
          slot.fingers_first.assign(open->header.tracks.fingerBoneNames.size(), TrackSlot::kNever);
        }
        auto w = ptk_writer_open(open->path, std::move(open->header));
        if (w) {
          w->set_record_start_limit(std::min(byte_limit, PTK_MAX_RECORD_START));
          slot.writer.emplace(std::move(w).value());
        } else {
          record(open->path.string() + ": " + w.error().text());
        }
        slots[open->track] = std::move(slot);
      } else if (auto* frame = std::get_if<RecFrame>(&msg)) {
        if (frame->track < slots.size() && slots[frame->track] && slots[frame->track]->writer &&
            !slots[frame->track]->full) {
          TrackSlot& slot = *slots[frame->track];
          const std::uint64_t at = slot.writer->frame_count();
          auto r = ptk_writer_write_frame(*slot.writer, frame->time, frame->flags, frame->body, frame->blendshapes,
                                          frame->fingers, frame->props);
          if (!r) {
            if (r.error().kind == PtkError::Kind::TooLarge) {
              slot.full = true;
              record(slot.file + ": " + r.error().text() + ". 여기까지만 저장해요");
            } else {
              // The frame is lost; the writer keeps what it took and tries again with the next.
              slot.lose(frame->time);
              write_failed(slot, r.error());
            }
          } else {
            slot.last_refused = false;
            if (slot.narrow) slot.note_seen(at, *frame);
          }
        }
        // Never waits: when the sampler has enough spare frames this one is simply freed.
        if (recycle != nullptr) (void)recycle->try_send(std::move(*frame));
      }
    } else if (got.error() == base::RecvError::Disconnected) {
      duration = 0.0;
      break;
    }
    if (Clock::now() - last_flush >= std::chrono::seconds(1)) {
      last_flush = Clock::now();
      for (auto& slot : slots) {
        if (slot && slot->writer) flush(*slot);
      }
    }
  }

  // Every track's frames reach its working file before the first (possibly long) compression,
  // so a kill during the finish loses none of the later tracks.
  for (auto& slot : slots) {
    if (!slot || !slot->writer) continue;
    flush(*slot);
    // What still cannot be written is given up, so the take is finished from what the file holds.
    if (slot->writer->unwritten() > 0) slot->lose_tail(ptk_writer_drop_unwritten(*slot->writer));
  }
  for (auto& slot : slots) {
    if (slot && !slot->lost.empty()) {
      record(lost_frames_text(slot->file, slot->lost));
      out.lost_frames += lost_frames(slot->lost);
    }
  }
  // What came in but did not fit a track's layout is named with the track's missing stretches.
  for (RecLeftOut& l : left_out) {
    if (l.track >= slots.size() || !slots[l.track] || l.spans.empty()) continue;
    TrackSlot& slot = *slots[l.track];
    std::string names;
    for (const std::string& n : l.names) names += (names.empty() ? "" : ", ") + n;
    record(slot.file + ": 녹화를 시작한 뒤에 추가된 소품 " + names + "은(는) 테이크에 담지 못했어요 (" +
           lost_spans_text(l.spans) + ")");
    slot.lost.insert(slot.lost.end(), l.spans.begin(), l.spans.end());
    std::stable_sort(slot.lost.begin(), slot.lost.end(),
                     [](const LostSpan& a, const LostSpan& b) { return a.fromMs < b.fromMs; });
  }
  // Compressed files of a finish that was killed part-way; unlink leaves folders alone.
  {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() > 10 && name.ends_with(".ptk.gztmp")) (void)::unlink(it->path().c_str());
    }
  }

  for (auto& slot : slots) {
    if (!slot || !slot->writer) continue;
    if (slot->writer->frame_count() > 0) {
      const fs::path raw = slot->writer->raw_path();
      const std::uint64_t head = 8 + std::uint64_t{slot->writer->header_len()};
      auto done = slot->narrow ? ptk_writer_finish_narrowed(
                                     std::move(*slot->writer),
                                     slot->narrowing(slot->writer->header().tracks, slot->writer->frame_count()))
                               : ptk_writer_finish(std::move(*slot->writer));
      slot->writer.reset();
      if (done) {
        out.files.push_back(*done);
        manifest_tracks.push_back(
            ManifestTrack{slot->performer_id, slot->name, slot->file, slot->vmc_port, std::move(slot->lost)});
      } else {
        record(slot->file + ": " + done.error().text());
        std::error_code ec;
        const auto size = fs::file_size(raw, ec);
        if (!ec && size > head) out.unfinished.push_back(raw);
      }
    } else {
      slot->writer.reset();
      std::error_code ec;
      fs::remove(folder / (slot->file + ".raw"), ec);
    }
  }

  if (!manifest_tracks.empty()) {
    TakeManifest m{scene_name, recorded_at, duration, std::move(manifest_tracks)};
    fs::path path = take_manifest_path(folder);
    if (auto r = take_manifest_save(path, m); r) {
      out.manifest = path;
    } else {
      record(r.error().text());
    }
  }
  // A take that left nothing leaves no folder, so the next take may have its name; remove only
  // takes an empty folder, and anything else in it keeps it.
  if (out.files.empty() && out.unfinished.empty() && !out.manifest) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(folder, ec)) && fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
  }
  return out;
}

base::Result<SessionWriter, std::string> session_writer_spawn(const fs::path& folder, const std::string& scene_name) {
  auto [tx, rx] = base::channel_bounded<RecWriterMsg>(kRecWriterCapacity);
  auto [back_tx, back_rx] = base::channel_bounded<RecFrame>(kRecRecycleCapacity);
  SessionWriter w;
  w.sender = std::move(tx);
  w.recycled = std::move(back_rx);
  w.first_error = std::make_shared<FirstError>();
  w.result = std::make_shared<std::optional<SavedTake>>();
  auto body = [rx = std::make_shared<base::Receiver<RecWriterMsg>>(std::move(rx)), back = std::move(back_tx), folder,
               scene_name, first = w.first_error, result = w.result]() mutable {
    SavedTake take = session_writer_thread(*rx, folder, scene_name, kRecByteLimit, *first, &back);
    rx.reset();
    *result = std::move(take);
  };
  auto thread = base::NamedThread::spawn(std::string(kRecWriterThreadName), std::move(body), kRecThreadStack);
  if (!thread) return base::unexpected("spawn writer thread: " + thread.error());
  w.thread = std::move(thread).value();
  return w;
}

SavedTake session_writer_join(SessionWriter&& writer) {
  SessionWriter w = std::move(writer);
  if (w.thread.joinable()) w.thread.join();
  if (w.result && *w.result) return std::move(**w.result);
  SavedTake failed;
  failed.errors.push_back("녹화 저장 스레드가 비정상 종료했어요");
  return failed;
}

void rec_save_thread_main(RecSaveStart start) {
  (void)start.writer.sender.send(RecStop{start.duration_ms, std::move(start.left_out)});  // a gone writer discards it
  SavedTake take = session_writer_join(std::move(start.writer));
  take.without_file = std::move(start.without_file);
  if (take.is_empty() && take.unfinished.empty()) {
    // Nothing reached a track file: say so instead of reporting a saved take.
    base::log_warn(kLogTarget, "녹화 '" + start.take_name + "'에 저장된 프레임이 없어요: " + take.folder.string());
  } else if (take.is_empty()) {
    // The frames are on disk, in working files the finish could not turn into takes.
    base::log_warn(kLogTarget, "녹화 '" + start.take_name + "'을(를) 마무리하지 못했어요. 프레임은 작업 파일 " +
                                   std::to_string(take.unfinished.size()) +
                                   "개에 남아 있어요: " + take.folder.string());
  } else {
    base::log_info(kLogTarget, "녹화 '" + start.take_name + "'을(를) 저장했어요: 파일 " +
                                   std::to_string(take.files.size()) + "개, " + take.folder.string());
  }
  if (start.reply) (void)start.reply->send(std::move(take));
}

base::Result<base::NamedThread, std::string> rec_save_spawn(RecSaveStart start) {
  auto package = std::make_shared<RecSaveStart>(std::move(start));
  auto thread = base::NamedThread::spawn(
      std::string(kRecSaveThreadName), [package] { rec_save_thread_main(std::move(*package)); }, kRecThreadStack);
  if (!thread) return base::unexpected("spawn save thread: " + thread.error());
  return std::move(thread).value();
}

}  // namespace plimo::core
