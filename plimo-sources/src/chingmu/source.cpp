/*
 * Polls the CMVrpn library at a fixed rate and turns its frames into pose, prop, discovery and
 * status events. A tick polls the humans seen lately plus one probe id, reads raw skeletons,
 * blends arms if that is enabled, reads props, then updates status and discovery. Poses to be
 * blended wait as pending until all humans of the tick are read, because one human's blending may
 * look at the others. The frame buffers are shared and overwritten by the next read, so their
 * content must be used or copied first. Hierarchy changes reach a tick through the stamp taken at
 * its start.
 */
#include "plimo/sources/chingmu/source.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "plimo/base/log.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/sources/chingmu/bonemap.hpp"

namespace plimo::sources::chingmu {

namespace fs = std::filesystem;
using base::MonoTime;
using std::chrono::seconds;

namespace {

// Rounds down, so 4.9 s counts as 4 and a limit of 5 is met at the full fifth second.
std::int64_t whole_seconds(base::Nanos d) { return std::chrono::floor<seconds>(d).count(); }

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// What the library is given for an address: the text, or nothing for a text it would read cut
// short.
std::string c_address(const std::string& text) { return text.find('\0') == std::string::npos ? text : std::string(); }

void warn(const std::string& message) { base::log_warn(kCmLogTarget, message); }

}  // namespace

// Ignores arrival time, frame number and rates, which differ even for a repeated frame. Comparing
// bits makes a NaN equal to the same NaN, where == would call every such frame new.
bool rigwise_frame_same_content(const RigwiseInputFrame& a, const RigwiseInputFrame& b) {
  const auto same_bits = [](const auto& x, const auto& y) { return std::memcmp(x.data(), y.data(), sizeof x) == 0; };
  return a.tc == b.tc && same_bits(a.pos, b.pos) && same_bits(a.quat, b.quat) && a.det == b.det;
}

// Compares with the last differing frame of the same human. For contents A, A, B, A the answers
// are false, true, false, false.
bool RigwiseRepeatFilter::repeat(const RigwiseInputFrame& f) {
  auto [it, fresh] = last_.try_emplace(f.human, f);
  if (fresh) return false;
  if (rigwise_frame_same_content(it->second, f)) return true;
  it->second = f;
  return false;
}

// Builds kind@host:port: host " studio " with port 1234 gives MCAvatar@studio:1234 for a server
// other than CmTracker.
std::string chingmu_address(core::ChingMuServer server, std::string_view host, std::uint16_t port) {
  const std::string_view kind = server == core::ChingMuServer::CmTracker ? "MCServer" : "MCAvatar";
  std::string out(kind);
  out += '@';
  out += base::unicode::trim(host);
  out += ':';
  out += std::to_string(port);
  return out;
}

// 60 fps gives about 16.67 ms, 0 gives 1 s and 5000 gives 1 ms. NaN needs its own case because
// clamp() would pass it through.
base::Nanos chingmu_period(float fps) {
  const double f = std::isnan(fps) ? 1.0 : std::clamp(static_cast<double>(fps), 1.0, 1000.0);
  return std::chrono::duration_cast<base::Nanos>(std::chrono::duration<double>(1.0 / f));
}

// ---- Start-up and exit ---------------------------------------------------------------------------

ChingMuRun::ChingMuRun(SourceContext& ctx, const core::ChingMuSettings& settings, ChingMuInputs inputs,
                       CmLoadCell& cell, const CmVrpnApi& api, base::Clock& clock)
    : ctx_(ctx), settings_(settings), inputs_(std::move(inputs)), api_(api), clock_(clock) {
  // Comes first, so the library is started before the connect, register and read calls that
  // follow.
  cell.start(api_, settings_.dll_log);

  main_text_ = chingmu_address(settings_.server, settings_.server_ip, settings_.port);
  skel_text_ = chingmu_address(settings_.server, settings_.server_ip, settings_.skeleton_port);
  // The text forms go into messages, the _c_ forms to the library. They differ when the host
  // contains a NUL character, in which case the library gets an empty address.
  main_c_ = c_address(main_text_);
  skel_c_ = c_address(skel_text_);
  // With equal ports both addresses are the same, and a second connection or tracker read would
  // only repeat the first.
  skel_differs_ = skel_text_ != main_text_;

  goldilocks_on_ = settings_.goldilocks.enabled && api_.raw != nullptr;
  if (settings_.goldilocks.enabled && api_.raw == nullptr) {
    warn("chingmu: 이 CMVrpn.dll에는 원본 스켈레톤 함수가 없어서 Goldilocks를 꺼요");
  }

  source_report_status(ctx_, SourceState::connecting(), main_text_);

  // A failed connection does not end the run; status_step() tries again.
  if (api_.connect != nullptr && !connect(main_c_.c_str())) {
    warn("chingmu: 아직 " + main_text_ + "에 연결되지 않아요. 계속 다시 시도해요");
  }
  if (inputs_.raw_sender && !inputs_.raw_humans.empty() && api_.raw == nullptr) {
    warn("chingmu: 이 CMVrpn.dll에는 원본 스켈레톤 함수가 없어서 Rigwise을 쓸 수 없어요");
  }
  if (api_.raw != nullptr && skel_differs_) (void)connect(skel_c_.c_str());

  registered_ = register_callbacks();
  if (!registered_) {
    // Some of the three may have registered. Removing them lets the retry start from nothing
    // instead of registering those twice.
    unregister_callbacks();
    warn("chingmu: 계층 구조 콜백을 아직 등록하지 못했어요. 다시 시도해요");
  }

  period_ = chingmu_period(settings_.fps);
  // Taken from the clamped period, not from the setting: a setting of 5000 fps is reported as
  // 1000.
  poll_hz_ = static_cast<float>(1.0 / std::chrono::duration<double>(period_).count());
  bone_map_dir_ = inputs_.data_dir.empty() ? fs::path(kBoneMapFolder) : inputs_.data_dir / kBoneMapFolder;
  probe_cap_ = std::min(settings_.discover_max_human, kCmMaxProbe);
  cross_raw_ = settings_.goldilocks.cross_human && goldilocks_on_;
  rigwise_on_ = inputs_.raw_sender.has_value() && !inputs_.raw_humans.empty();

  frame_ = std::make_unique<CmFrameBuffers>();
  raw_ = std::make_unique<CmFrameBuffers>();
  // Probing visits ids 0 to probe_cap_, at most kCmMaxProbe + 1 of them, so the lists filled from
  // polled ids do not grow during a tick.
  poll_.reserve(kCmMaxProbe + 2);
  raw_candidates_.reserve(kCmMaxProbe + 2 + inputs_.raw_humans.size());
  kept_.resize(cross_raw_ ? inputs_.raw_humans.size() : 0);
  // Parallel to inputs_.raw_humans: the same index belongs to the same human.
  raw_tracks_.resize(inputs_.raw_humans.size());
  inputs_raw_.reserve(kCmMaxProbe + 2 + kept_.size());
  others_.reserve(kCmMaxProbe + 2 + kept_.size());
  labels_.reserve(kCmMaxProbe + 2);

  // The timers share one start time, so the first discovery comes a second later and the first
  // retry no sooner than five.
  start_ = clock_.now();
  next_deadline_ = start_;
  last_retry_ = start_;
  last_discovery_ = start_;
  last_goldilocks_report_ = start_;
}

ChingMuRun::~ChingMuRun() {
  // Also after a failure inside a tick: the SDK must not call back into a run that is gone.
  unregister_callbacks();
}

// A library without a connect function counts as connected, so no connection failure is reported
// for it.
bool ChingMuRun::connect(const char* address) const { return api_.connect == nullptr || api_.connect(address) != 0; }

// Tries all three even if one fails, and is true only if all succeeded. On false the caller has to
// unregister whatever did get through.
bool ChingMuRun::register_callbacks() const {
  const char* a = main_c_.c_str();
  const bool u = api_.register_update(a, nullptr, &cm_on_update_hierarchy) != 0;
  const bool r = api_.register_reset(a, nullptr, &cm_on_reset_hierarchy) != 0;
  const bool e = api_.register_end(a, nullptr, &cm_on_end_hierarchy) != 0;
  return u && r && e;
}

// Passes the same address, user pointer and functions as register_callbacks(). It is also called
// after a partial registration, and the unregister functions are optional, hence the null checks.
void ChingMuRun::unregister_callbacks() const {
  const char* a = main_c_.c_str();
  if (api_.unregister_update != nullptr) api_.unregister_update(a, nullptr, &cm_on_update_hierarchy);
  if (api_.unregister_reset != nullptr) api_.unregister_reset(a, nullptr, &cm_on_reset_hierarchy);
  if (api_.unregister_end != nullptr) api_.unregister_end(a, nullptr, &cm_on_end_hierarchy);
}

// ---- The loop ------------------------------------------------------------------------------------

void ChingMuRun::run() {
  while (!ctx_.stopped()) {
    tick();
    // Advances from the old deadline, not from the present time, so the length of a tick does not
    // add up as drift: with 10 ms and a 3 ms tick, the ticks start at 0, 10 and 20.
    next_deadline_ += period_;
    const MonoTime now = clock_.now();
    if (now >= next_deadline_) {
      next_deadline_ = now + period_;  // late: start again from here, no burst
      continue;
    }
    if (next_deadline_ - now <= kCmSleepSlice) {
      clock_.sleep_until(next_deadline_);
      continue;
    }
    // Long waits, up to 1 s at 1 fps, are cut into slices so that a stop request is noticed within
    // about one slice.
    for (;;) {
      if (ctx_.stopped()) return;
      const MonoTime t = clock_.now();
      if (t >= next_deadline_) break;
      clock_.sleep_until(std::min<MonoTime>(next_deadline_, t + kCmSleepSlice));
    }
  }
}

void ChingMuRun::tick() { (void)tick_body(clock_.now()); }

// Uses one `now` throughout, so events and timers of the same tick agree. The result says whether
// usable data arrived.
bool ChingMuRun::tick_body(MonoTime now) {
  // 1. Humans: the ones seen lately and one probe id, ascending.
  stamp_ = cm_hierarchy_stamp();
  poll_.clear();
  for (const auto& entry : humans_) {
    const ChingMuHuman& h = *entry.second;
    // A human unseen for kCmSeenFor drops out here and comes back when the probe reaches its id.
    if (h.last_seen && now - *h.last_seen < kCmSeenFor) poll_.push_back(h.id);
  }
  // Moves one id per tick and wraps after the cap: with a cap of 3 it runs 1, 2, 3, 0. A new human
  // is thus found within cap + 1 ticks.
  human_probe_ = human_probe_ + 1 > probe_cap_ ? 0 : human_probe_ + 1;
  if (!contains(poll_, human_probe_)) poll_.push_back(human_probe_);
  std::sort(poll_.begin(), poll_.end());
  bool had_data = false;
  // The call stands left of || on purpose: the other way round, the first human with data would
  // keep the rest from being polled.
  for (std::uint32_t h : poll_) had_data = poll_human(h, now) || had_data;

  // 2. Humans whose raw skeleton alone is streamed (retargeting off on the server).
  if (api_.raw != nullptr) {
    // Ids are collected first because the loop that reads them inserts into raw_seen_, which must
    // not change while it is being walked.
    raw_candidates_.clear();
    for (const auto& [id, at] : raw_seen_) {
      if (now - at < kCmSeenFor && !contains(inputs_.raw_humans, id)) raw_candidates_.push_back(id);
    }
    if (!contains(inputs_.raw_humans, human_probe_) && !contains(raw_candidates_, human_probe_)) {
      raw_candidates_.push_back(human_probe_);
    }
    for (std::uint32_t id : raw_candidates_) {
      if (raw_read(id) && raw_->detected(kRigwiseJoints) >= kCmMinDetected) {
        raw_seen_.insert_or_assign(id, now);
        had_data = true;
      }
    }
  }

  // 3. Raw frames for the self-retargeting runtime, offered without waiting.
  kept_count_ = 0;
  if (rigwise_on_ && api_.raw != nullptr) {
    for (std::size_t k = 0; k < inputs_.raw_humans.size(); ++k) {
      const std::uint32_t id = inputs_.raw_humans[k];
      RawTrack& track = raw_tracks_[k];
      if (!raw_read(id)) {
        track.last_tc.reset();  // absent: the time codes it misses meanwhile are no lost frames
        continue;
      }
      const int detected = raw_->detected(kRigwiseJoints);
      if (detected >= kCmMinDetected) raw_seen_.insert_or_assign(id, now);
      // Must run before the frame is filled, since number, skipped and capture_hz come from the
      // track.
      track_time_code(track, raw_->tc, now);
      RigwiseInputFrame f;
      f.received = now;
      f.human = id;
      f.tc = raw_->tc;
      f.number = track.number;
      f.skipped = track.skipped;
      f.poll_hz = poll_hz_;
      f.capture_hz = track.capture_hz;
      // The counts come from the destination, so the frame takes just the joints it has room for.
      std::copy_n(raw_->pos.begin(), f.pos.size(), f.pos.begin());
      std::copy_n(raw_->rot.begin(), f.quat.size(), f.quat.begin());
      std::copy_n(raw_->det.begin(), f.det.size(), f.det.begin());
      (void)inputs_.raw_sender->try_send(std::move(f));  // full or closed: dropped
      // A partial skeleton is still sent and marks the human as seen, but here only a complete one
      // counts as data for the status.
      if (detected == static_cast<int>(kRigwiseJoints)) had_data = true;
      // Kept for the blending of the others; a human whose own raw skeleton the blending has
      // already takes part with that one, so this copy would go unused.
      const auto polled = humans_.find(id);
      const bool has_own = polled != humans_.end() && polled->second->pending && polled->second->raw;
      if (cross_raw_ && !has_own && kept_count_ < kept_.size()) {
        // Converted to a copy of its own, because the next raw_read() overwrites raw_.
        kept_[kept_count_++] = RawKept{id, goldilocks_raw_from_sdk(raw_->pos, raw_->rot, raw_->det)};
      }
    }
  }

  // 4. Arm blending of the poses held back in step 1.
  if (goldilocks_on_) goldilocks_pass(now);

  // 5. Props.
  if (api_.has_trackers()) props_step(now);

  // 6. Status, 7. discovery.
  status_step(had_data, now);
  discovery_step(now);
  return had_data;
}

// Derives frame number, skipped frames and capture rate from the time codes. Codes 100, 101, 104
// give numbers 1, 2, 3 and skipped 0, 0, 2; a fall back to 50 gives number 4 and skipped 0 and
// starts a new rate window.
void ChingMuRun::track_time_code(RawTrack& track, std::int32_t tc, MonoTime now) {
  if (track.last_tc && *track.last_tc == tc) return;  // the same frame again
  // Subtracted in 64 bits, since two distant 32-bit codes could overflow.
  const std::int64_t step = track.last_tc ? std::int64_t{tc} - *track.last_tc : 0;
  track.number += 1;
  if (step < 1 || step > kCmMaxTimeCodeStep) {
    // The first frame, after an absence or a jump: a new count of time codes.
    track.skipped = 0;
    track.window_tc = tc;
    track.window_start = now;
    // A jump makes the old rate meaningless. After an absence last_tc is empty, and the previous
    // rate stands until a new window is full.
    if (track.last_tc) track.capture_hz = 0.0f;
  } else {
    track.skipped = static_cast<std::uint32_t>(step - 1);
    const double span = std::chrono::duration<double>(now - track.window_start).count();
    if (now - track.window_start >= kCmCaptureRateWindow) {
      // Counts time codes rather than received frames, so missed frames do not lower the rate: 240
      // codes in 2 s give 120.
      track.capture_hz = static_cast<float>(static_cast<double>(std::int64_t{tc} - track.window_tc) / span);
      track.window_tc = tc;
      track.window_start = now;
    }
  }
  track.last_tc = tc;
}

// Also creates entries for probed ids that have no data; their last_seen stays empty. The entry is
// held by pointer, so the reference survives growth of the map.
ChingMuHuman& ChingMuRun::human(std::uint32_t h, MonoTime now) {
  auto it = humans_.find(h);
  if (it == humans_.end()) it = humans_.emplace(h, std::make_unique<ChingMuHuman>(h, now)).first;
  return *it->second;
}

// True means that a usable frame arrived, not that a pose went out: without a skeleton or with an
// empty pose it is still true. The pose is sent at once, or left pending for goldilocks_pass().
bool ChingMuRun::poll_human(std::uint32_t h, MonoTime now) {
  ChingMuHuman& hu = human(h, now);
  ++hu.poll_counter;  // wraps at 2^32
  CmFrameBuffers& f = *frame_;
  if (api_.retarget(main_c_.c_str(), h, hu.poll_counter, &f.tc, f.pos.data(), f.rot.data(), f.det.data()) == 0) {
    return false;
  }
  // Too few detected segments count as absence: last_seen is not renewed, so the human ages out of
  // the poll list.
  if (f.detected() < kCmMinDetected) return false;
  if (!hu.last_seen) hu.first_seen = now;
  hu.last_seen = now;

  // Repeats on each poll until apply_hierarchy() has found enough named segments.
  if (hu.generation_applied != stamp_.generation) apply_hierarchy(hu, now);

  // The saved map is a fallback, tried once per human after the server has had kCmBoneMapDelay to
  // send a hierarchy. A hierarchy that comes later is still applied.
  if (!hu.skeleton && !hu.bone_map_tried && now - hu.first_seen > kCmBoneMapDelay) {
    hu.bone_map_tried = true;
    if (auto rows = bone_map_load(bone_map_dir_, main_text_, h)) {
      base::log_info(kCmLogTarget, "chingmu: Human " + std::to_string(h) + ": 저장해 둔 본 매핑을 써요");
      chingmu_skeleton_order(hu, *rows, settings_.fingers);
    } else {
      warn("chingmu: Human " + std::to_string(h) + ": 서버에서 계층 구조를 받지 못했고 저장해 둔 본 매핑도 없어요");
    }
  }
  if (!hu.skeleton) return true;

  const double scale = chingmu_unit_scale(hu, f, settings_.local_scale);
  // A pose to be blended must outlive the polling of the other humans, so it goes into the human's
  // own storage. Otherwise one scratch pose is enough, because send_pose() copies it.
  vmc::HumanoidPose& pose = goldilocks_on_ ? hu.pending_pose : scratch_;
  const std::uint64_t refused_before = hu.refused_values;
  chingmu_build_pose(hu, f, scale, pose);
  // Warns at the first refusal and whenever the total passes another thousand: 0 to 3 warns, 3 to
  // 900 is silent, 998 to 1003 warns.
  if (hu.refused_values != refused_before &&
      (refused_before == 0 || refused_before / 1000 != hu.refused_values / 1000)) {
    warn("chingmu: Human " + std::to_string(h) + ": 쓸 수 없는 세그먼트 값 " + std::to_string(hu.refused_values) +
         "개를 버렸어요");
  }
  if (pose.mask == 0) return true;
  if (!goldilocks_on_) {
    send_pose(pose, h, now);
    return true;
  }
  CmFrameBuffers& r = *raw_;
  if (api_.raw(skel_c_.c_str(), h, &r.tc, r.pos.data(), r.rot.data(), r.det.data()) != 0) {
    hu.raw = goldilocks_raw_from_sdk(r.pos, r.rot, r.det);
  } else {
    // Drops the skeleton of an earlier tick, so the new pose is not blended with old data; it then
    // goes out unblended.
    hu.raw.reset();
  }
  hu.pending = true;
  return true;
}

// Rebuilds name and bone order from the hierarchy. With too few named segments it returns without
// recording the generation, so the next poll tries again and the present skeleton stays in use
// meanwhile.
void ChingMuRun::apply_hierarchy(ChingMuHuman& hu, MonoTime) {
  // One copy serves every human until the hierarchy changes again.
  if (!hierarchy_ || hierarchy_->revision < stamp_.revision) hierarchy_ = cm_hierarchy_take();
  if (hierarchy_named_count(*hierarchy_, hu.id) < kCmMinNamedSegments) return;
  CmHumanRows rows = hierarchy_human_rows(*hierarchy_, hu.id);
  hu.name = rows.name;
  chingmu_skeleton_order(hu, rows.rows, settings_.fingers);
  // Records the generation of the copy, not of the stamp: a callback may have come in between, and
  // the copy is then the newer one.
  hu.generation_applied = hierarchy_->generation;
  // The generation is already recorded, so rows that give no skeleton are neither saved nor tried
  // again before the next generation.
  if (!hu.skeleton) return;
  (void)bone_map_save(bone_map_dir_, main_text_, hu.id, rows.rows);  // the next rebuild tries again
  base::log_info(kCmLogTarget, "chingmu: Human " + std::to_string(hu.id) + " '" + hu.name + "'에서 휴머노이드 본 " +
                                   std::to_string(std::popcount(hu.skeleton->bone_mask)) + "개를 찾았어요");
}

// Overwrites raw_, which is meaningful only if this returns true. Callers must have checked that
// api_.raw exists.
bool ChingMuRun::raw_read(std::uint32_t h) {
  CmFrameBuffers& r = *raw_;
  return api_.raw(skel_c_.c_str(), h, &r.tc, r.pos.data(), r.rot.data(), r.det.data()) != 0;
}

void ChingMuRun::send_pose(const vmc::HumanoidPose& pose, std::uint32_t id, MonoTime now) {
  auto box = std::make_unique<vmc::HumanoidPose>(pose);
  // The pose is built finite; blending keeps it so. A last look at the present bones only.
  for (std::uint64_t m = box->mask; m != 0; m &= m - 1) {
    const auto b = static_cast<vmc::HumanBone>(std::countr_zero(m));
    const vmc::BonePose& p = box->bones[b];
    // One test covers seven values, since a NaN or an infinity in any of them makes the sum
    // non-finite.
    if (!std::isfinite(p.px + p.py + p.pz + p.rx + p.ry + p.rz + p.rw)) box->clear(b);
  }
  source_send(ctx_, ev::Pose{std::move(box), PropSourceId{SourceBackend::Chingmu, id}, now});
}

// Gathers the raw skeletons first and blends afterwards, so that every human sees the same set
// whatever the order. The list holds pointers into humans_ and kept_, which must not be
// restructured during the pass.
void ChingMuRun::goldilocks_pass(MonoTime now) {
  inputs_raw_.clear();
  for (const auto& entry : humans_) {
    const ChingMuHuman& h = *entry.second;
    if (h.pending && h.raw) inputs_raw_.emplace_back(h.id, &*h.raw);
  }
  if (cross_raw_) {
    for (std::size_t k = 0; k < kept_count_; ++k) {
      const std::uint32_t id = kept_[k].id;
      const bool known =
          std::any_of(inputs_raw_.begin(), inputs_raw_.end(), [id](const auto& in) { return in.first == id; });
      // A human with its own raw skeleton is already listed; adding the kept copy would count it
      // twice.
      if (!known) inputs_raw_.emplace_back(id, &kept_[k].raw);
    }
  }
  labels_.clear();
  for (auto& entry : humans_) {
    ChingMuHuman& h = *entry.second;
    if (!h.pending) continue;
    // Cleared before sending, so a human not polled in the next tick does not have its old pose
    // sent again.
    h.pending = false;
    if (h.raw) {
      others_.clear();
      for (const auto& in : inputs_raw_) {
        if (in.first != h.id) others_.push_back(in.second);
      }
      // The order matters: the targets are computed from the pose before blending changes it, and
      // the snap works on the blended result.
      const core::GlobalPose global = chingmu_global_pose(h, h.pending_pose);
      const GoldilocksTargets targets =
          goldilocks_update(h.goldilocks, settings_.goldilocks, *h.raw, global, std::span(others_));
      goldilocks_blend(h.goldilocks, settings_.goldilocks, targets, *h.raw, h.pending_pose, now);
      const GoldilocksSnapped snapped = goldilocks_snap(h.goldilocks, settings_.goldilocks, *h.raw, h.pending_pose);
      labels_.push_back(Label{h.id, h.goldilocks.left, h.goldilocks.right, snapped});
    }
    send_pose(h.pending_pose, h.id, now);
  }
  // Leaves the labels unreported until the period has passed; they are built afresh in each pass.
  if (labels_.empty() || now - last_goldilocks_report_ <= kCmGoldilocksReportPeriod) return;
  last_goldilocks_report_ = now;
  std::sort(labels_.begin(), labels_.end(), [](const Label& a, const Label& b) { return a.id < b.id; });
  std::string detail = main_text_ + " · Goldilocks 원본 비중 ";
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    const Label& l = labels_[i];
    char buf[96];
    const char* snap = l.snapped.left && l.snapped.right ? " snap LR"
                       : l.snapped.left                  ? " snap L"
                       : l.snapped.right                 ? " snap R"
                                                         : "";
    // Yields entries such as "#3 L0.50 R0.00 snap L"; snprintf() cuts the text rather than overrun
    // the buffer.
    std::snprintf(buf, sizeof buf, "%s#%u L%.2f R%.2f%s", i == 0 ? "" : ", ", static_cast<unsigned>(l.id),
                  static_cast<double>(l.left), static_cast<double>(l.right), snap);
    detail += buf;
  }
  source_report_status(ctx_, SourceState::connected(), std::move(detail));
}

// ---- Props -----------------------------------------------------------------------------------------

bool ChingMuRun::tracker_read(std::uint32_t id, std::array<double, 7>& c) {
  // Fills c with position in 0 to 2 and rotation in 3 to 6. It is filled even when the tracker is
  // not detected, so callers use c only after a true result.
  auto read = [&](const char* address) {
    for (std::uint32_t i = 0; i < 7; ++i) c[i] = api_.tracker(address, id, i, tracker_tick_, 0);
    return api_.tracker_detected(address, id, tracker_tick_) != 0;
  };
  // The skeleton address is asked first when it is a separate one; the main address answers if the
  // tracker is not detected there.
  if (api_.raw != nullptr && skel_differs_ && read(skel_c_.c_str())) return true;
  return read(main_c_.c_str());
}

void ChingMuRun::props_step(MonoTime now) {
  // Raised once per tick, so all reads in this tick pass the same number to the library.
  ++tracker_tick_;
  std::array<double, 7> c{};
  for (std::uint32_t id : inputs_.prop_ids) {
    // Starts out as untracked. Each configured prop sends an event per tick, so a lost one is
    // reported as well.
    ev::Prop prop{now, core::Quat{}, core::Vec3{}, false, PropSourceId{SourceBackend::Chingmu, id}};
    if (tracker_read(id, c)) {
      trackers_seen_.insert_or_assign(id, now);
      const double n = c[3] * c[3] + c[4] * c[4] + c[5] * c[5] + c[6] * c[6];
      // A rotation of nearly zero length cannot be normalised; the default rotation stays and the
      // position still counts.
      if (std::isfinite(n) && n >= 1e-12) {
        const double len = std::sqrt(n);
        // Swapping y and z mirrors space, which reverses the sense of rotation; hence the vector
        // part is negated as well as swapped.
        prop.rotation = core::Quat{static_cast<float>(-c[3] / len), static_cast<float>(-c[5] / len),
                                   static_cast<float>(-c[4] / len), static_cast<float>(c[6] / len)};
      }
      // Scaled by 0.001 with y and z swapped: (1000, 2000, 3000) becomes (1, 3, 2).
      const core::Vec3 p{static_cast<float>(c[0] * 0.001), static_cast<float>(c[2] * 0.001),
                         static_cast<float>(c[1] * 0.001)};
      // A position that is not finite goes out as an untracked prop rather than as garbage.
      if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) {
        prop.position = p;
        prop.tracked = true;
      } else {
        prop.rotation = core::Quat{};
      }
    }
    source_send(ctx_, std::move(prop));
  }
  // Looks at one further id per tick, from 0 to kCmTrackerProbes - 1. A hit feeds the discovery
  // list and sends no prop event.
  tracker_probe_ = (tracker_probe_ + 1) % kCmTrackerProbes;
  if (!contains(inputs_.prop_ids, tracker_probe_) && tracker_read(tracker_probe_, c)) {
    trackers_seen_.insert_or_assign(tracker_probe_, now);
  }
}

// ---- Status and discovery --------------------------------------------------------------------------

void ChingMuRun::status_step(bool had_data, MonoTime now) {
  if (had_data) {
    last_data_ = now;
    failures_ = 0;
    // Reported on the change alone, which is why connected_ is set afterwards.
    if (!connected_) source_report_status(ctx_, SourceState::connected(), main_text_);
    connected_ = true;
    return;
  }
  const std::int64_t quiet = whole_seconds(now - (last_data_ ? *last_data_ : start_));
  const std::int64_t since_retry = whole_seconds(now - last_retry_);
  // Nothing happens before 5 s of silence. Then retries come every 2 s if data ever arrived, else
  // every 5 s: data ending at 100 s gives retries at 105, 107 and 109.
  if (quiet < 5 || since_retry < (last_data_ ? 2 : 5)) return;
  last_retry_ = now;
  // connected_ is cleared below, so this message appears once per loss.
  if (connected_) {
    source_report_status(ctx_, SourceState::retrying(), main_text_ + ": " + std::to_string(quiet) + "초째 데이터 없음");
  }
  const bool ok = connect(main_c_.c_str());
  if (api_.raw != nullptr && skel_differs_) (void)connect(skel_c_.c_str());
  ++failures_;
  // Registers again at once if that is still outstanding, and otherwise on failures 6, 12 and so
  // on. Unregistering first avoids having the callbacks in twice.
  if (!registered_ || failures_ % 6 == 0) {
    unregister_callbacks();
    registered_ = register_callbacks();
    if (!registered_) unregister_callbacks();
  }
  connected_ = false;
  // A connection that succeeds is not reported here: the state turns to connected when data
  // arrives.
  if (!ok) {
    source_report_status(ctx_, SourceState::retrying(),
                         main_text_ + ": 연결 실패 (" + std::to_string(failures_) + "번째)");
  }
}

void ChingMuRun::discovery_step(MonoTime now) {
  if (now - last_discovery_ < seconds(1)) return;
  last_discovery_ = now;

  std::vector<Discovered> items = chingmu_discovered_humans(humans_, now);
  // Old entries go first, so the marks and the skeleton-only humans below rest on recent
  // sightings.
  std::erase_if(raw_seen_, [now](const auto& e) { return now - e.second >= kCmSeenFor; });
  for (Discovered& d : items) {
    if (raw_seen_.contains(d.id)) d.detail += " · 스켈레톤";
  }
  if (!raw_seen_.empty()) {
    // Copying the hierarchy has a cost, so it is done only when skeleton-only humans may need a
    // name from it.
    const CmHierarchySnapshot h = cm_hierarchy_take();
    for (const auto& [id, at] : raw_seen_) {
      if (std::any_of(items.begin(), items.end(), [id = id](const Discovered& d) { return d.id == id; })) continue;
      std::string name = hierarchy_human_name(h, id);
      if (name.empty()) name = "Human " + std::to_string(id);
      items.push_back(Discovered{id, std::move(name), "스켈레톤만 (CM 리타겟 꺼짐) · 자체 리타겟용"});
    }
  }
  // The skeleton-only humans were appended at the end, so the joined list needs sorting by id.
  std::sort(items.begin(), items.end(), [](const Discovered& a, const Discovered& b) { return a.id < b.id; });
  // Goes out even when empty, so a listener also learns that nobody is left.
  source_send(ctx_, ev::Discovered{std::move(items), kSourceChingmu, DiscoveryKind::subjects(SourceBackend::Chingmu)});

  std::erase_if(trackers_seen_, [now](const auto& e) { return now - e.second >= kCmTrackerSeenFor; });
  std::vector<Discovered> props;
  props.reserve(trackers_seen_.size());
  for (const auto& entry : trackers_seen_)
    props.push_back(Discovered{entry.first, "Tracker " + std::to_string(entry.first), ""});
  std::sort(props.begin(), props.end(), [](const Discovered& a, const Discovered& b) { return a.id < b.id; });
  source_send(ctx_, ev::Discovered{std::move(props), kSourceChingmu, DiscoveryKind::props(SourceBackend::Chingmu)});
}

// ---- Entry points ----------------------------------------------------------------------------------

void chingmu_run(SourceContext& ctx, const core::ChingMuSettings& settings, const ChingMuInputs& inputs,
                 base::Clock& clock, CmLoadCell& cell) {
  const std::vector<fs::path> candidates = cmvrpn_find_dll(settings.dll_path, inputs.data_dir);
  // The cell keeps its first library, so on a later run this may return one that is not in
  // `candidates`.
  auto picked = cell.pick(candidates);
  if (!picked) {
    source_report_status(ctx, SourceState::failed(std::move(picked).error()), {});
    return;
  }
  const CmVrpnApi& api = **picked;
  const std::string_view trimmed = base::unicode::trim(settings.dll_path);
  if (!trimmed.empty()) {
    const fs::path wanted{std::string(trimmed)};
    std::error_code ec;
    // Tells the user that another existing file was chosen but is not used, since the cell does
    // not swap a loaded library. A folder as the setting gives no warning.
    if (wanted != api.path && fs::is_regular_file(wanted, ec)) {
      warn("chingmu: 이미 " + api.path.string() + "을(를) 쓰고 있어요. DLL을 바꾸려면 앱을 다시 시작해 주세요");
    }
  }
  // The destructor of `run` unregisters the callbacks on return and on an exception. The library
  // itself stays started for a later run.
  ChingMuRun run(ctx, settings, inputs, cell, api, clock);
  run.run();
}

SourceHandle spawn_chingmu_source(const core::ChingMuSettings& settings, ChingMuInputs inputs, EventSender events,
                                  base::Clock& clock) {
  return spawn_supervised_source(
      kSourceChingmu, std::move(events),
      [settings, inputs = std::move(inputs), &clock](SourceContext& ctx) {
        chingmu_run(ctx, settings, inputs, clock);
        return RunOutcome::Finished;
      },
      clock);
}

}  // namespace plimo::sources::chingmu
