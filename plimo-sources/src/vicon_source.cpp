/*
 * Runs the Vicon input source: it connects to a server through the loaded library, polls frames
 * and sends one humanoid pose per mapped subject. ViconRun holds the state of a run, with an outer
 * loop that connects and backs off and an inner one that polls a single connection until it is
 * lost, silent or stopped. Subjects are listed again at intervals, and each one with enough
 * recognised bones gets a skeleton that is solved anew for each frame. Subject ids and the count
 * of refused segments outlast a connection, while the mapped subjects do not. The whole run sits
 * on a supervised thread.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plimo/base/log.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/core/pose.hpp"
#include "plimo/core/skeleton.hpp"
#include "plimo/sources/segment_map.hpp"
#include "plimo/sources/vicon.hpp"

namespace plimo::sources {

namespace fs = std::filesystem;

std::string vicon_server_address(const core::ViconSettings& settings) {
  return std::string(base::unicode::trim(settings.server_ip)) + ":" + std::to_string(settings.port);
}

// Splits at commas, trims and lowercases each piece and drops the blank ones, so "Actor, ,B" gives
// "actor" and "b". A filter of nothing but commas and spaces therefore gives no terms, which keeps
// every subject.
std::vector<std::string> vicon_filter_terms(std::string_view filter) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = filter.find(',', start);
    const std::string_view piece = filter.substr(start, comma == std::string_view::npos ? filter.npos : comma - start);
    const std::string_view trimmed = base::unicode::trim(piece);
    if (!trimmed.empty()) out.push_back(base::unicode::to_lower(trimmed));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool vicon_filter_keeps(std::span<const std::string> terms, std::string_view name) {
  if (terms.empty()) return true;
  // The terms must already be lowercase, as vicon_filter_terms leaves them; only the name is
  // folded here. One term found anywhere in the name is enough.
  const std::string lower = base::unicode::to_lower(name);
  return std::any_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return lower.find(t) != std::string::npos; });
}

std::string vicon_connected_detail(std::string_view address, std::uint64_t dropped) {
  std::string out(address);
  if (dropped > 0) out += " (버린 본 " + std::to_string(dropped) + "개)";
  return out;
}

std::optional<vmc::BonePose> vicon_local_transform(double tx, double ty, double tz, double qx, double qy, double qz,
                                                   double qw) {
  // Position axes become x = -ty, y = tz, z = tx, scaled by a thousandth, so tx = 1000 ends up as
  // z = 1. That axis change mirrors the space, so the quaternion's vector part takes the same swap
  // with the opposite sign: (qy, -qz, -qx). Changing one mapping without the other would turn
  // bones the wrong way. The result is empty when capture_bone_pose refuses the values.
  return core::capture_bone_pose(qy, -qz, -qx, qw, -ty * 0.001, tz * 0.001, tx * 0.001);
}

namespace {

constexpr std::string_view kNotHumanoid = "휴머노이드 아님";

// One mapped subject of the current connection.
struct ViconSubject {
  SegmentSkeleton skeleton;
  // This list and local, valid and world share one index per segment, the same one the skeleton
  // uses, and have equal length.
  std::vector<std::string> segment_names;
  // Holds the last accepted transform of each segment, identity-like defaults until one arrives;
  // it is not reset between frames.
  std::vector<vmc::BonePose> local;
  std::vector<std::uint8_t> valid;
  std::vector<vmc::BonePose> world;
  std::string name;
  std::uint32_t id = 0;
  int bones = 0;
};

bool ok(std::int32_t r) { return r == static_cast<std::int32_t>(kViconSuccess); }

// The client of one attempt or connection: disconnected and destroyed once, however it is left.
class ClientGuard {
 public:
  // Keeps a reference to the sdk, which must outlive the guard because the destructor calls
  // through it.
  ClientGuard(const ViconSdk& sdk, ViconClient client) : sdk_(sdk), client_(client) {}
  ~ClientGuard() { close(); }
  ClientGuard(const ClientGuard&) = delete;
  ClientGuard& operator=(const ClientGuard&) = delete;
  ViconClient get() const { return client_; }
  void close() {
    if (client_ == nullptr) return;
    // The member is emptied first, so a second close, such as the destructor's after an explicit
    // one, does nothing.
    ViconClient c = std::exchange(client_, nullptr);
    (void)sdk_.disconnect(c);
    sdk_.destroy(c);
  }

 private:
  const ViconSdk& sdk_;
  ViconClient client_;
};

// State and loops of one run. Apart from the context, everything is used from the thread that
// calls run, and nothing here takes a lock.
class ViconRun {
 public:
  // Settings, sdk, context and clock are kept as references, so they must outlive this object.
  ViconRun(SourceContext& ctx, const core::ViconSettings& settings, const ViconSdk& sdk, base::Clock& clock)
      : ctx_(ctx), settings_(settings), sdk_(sdk), clock_(clock) {
    address_ = vicon_server_address(settings);
    // The library takes a C string; an address with a NUL inside is given as the empty text.
    if (address_.find('\0') != std::string::npos)
      address_c_.clear();
    else
      address_c_ = address_;
    terms_ = vicon_filter_terms(settings.subject_filter);
  }

  void run() {
    base::Nanos delay = kViconBackoffFirst;
    for (;;) {
      if (ctx_.stopped()) return;
      source_report_status(ctx_, SourceState::connecting(), address_);
      ViconClient raw = sdk_.create();
      if (raw == nullptr) {
        // Failing to create a client ends the run, unlike a failed connection, which is tried
        // again.
        source_report_status(ctx_, SourceState::failed(std::string(kViconCreateFailed)), {});
        return;
      }
      ClientGuard client(sdk_, raw);
      const std::int32_t code = sdk_.connect(client.get(), address_c_.c_str());
      // An error code is overridden when the library nevertheless reports a connection.
      const bool stands = ok(code) || sdk_.is_connected(client.get()) != 0;
      if (!stands) {
        // Closed before the wait, so no client is held through the backoff.
        client.close();
        source_report_status(ctx_, SourceState::retrying(),
                             address_ + ": 연결 실패 (코드 " + std::to_string(code) + ")");
        if (!wait(delay)) return;
        // The cap applies before doubling, so the longest wait is twice the cap. With a first wait
        // of 1 s and a cap of 4 s the waits would be 1, 2, 4, 8, 8 s.
        delay = 2 * std::min<base::Nanos>(delay, kViconBackoffCap);
        continue;
      }
      (void)sdk_.set_stream_mode(client.get(), static_cast<std::int32_t>(settings_.stream_mode));
      (void)sdk_.enable_segment_data(client.get());
      source_report_status(ctx_, SourceState::connected(), vicon_connected_detail(address_, dropped_));
      dropped_shown_ = dropped_;
      const bool go_on = frame_loop(client.get());
      // The skeletons and segment names describe this connection's subjects; the next connection
      // maps them afresh.
      subjects_.clear();
      client.close();
      if (!go_on) return;
      // A connection that stood resets the backoff, and the next attempt follows without a wait.
      delay = kViconBackoffFirst;
    }
  }

 private:
  // Waits `d` in slices, looking at the stop flag before each; false once it is set.
  bool wait(base::Nanos d) {
    const base::MonoTime end = clock_.now() + d;
    for (;;) {
      if (ctx_.stopped()) return false;
      const base::MonoTime now = clock_.now();
      if (now >= end) return true;
      clock_.sleep_until(std::min<base::MonoTime>(end, now + kViconWaitSlice));
    }
  }

  // Sleeps in one piece without looking at the stop flag; frame_loop checks that flag at the top
  // of each turn, so a long pause here would delay stopping.
  void pause(base::Nanos d) { clock_.sleep_until(clock_.now() + d); }

  // Polls one connection. False when the run is to end (stopped), true when the connection was
  // left (lost or silent) and a new one is to be made at once.
  bool frame_loop(ViconClient client) {
    subjects_.clear();
    // Set back so that the first frame triggers a refresh, which holds as long as
    // kViconSubjectRefresh is below ten seconds.
    last_refresh_ = clock_.now() - std::chrono::seconds(10);
    // Starts the silence limit at the connection, so a server that never delivers a frame is left
    // as well.
    last_frame_ = clock_.now();
    pose_ = vmc::HumanoidPose{};
    have_previous_ = false;
    previous_ = 0;
    for (;;) {
      if (ctx_.stopped()) return false;
      const std::int32_t g = sdk_.get_frame(client);
      if (ok(g)) {
        ViconFrameNumberOut number{};
        sdk_.get_frame_number(client, &number);
        const bool number_ok = number.result == kViconSuccess;
        // A poll can return the frame already handled. It is skipped only when both numbers were
        // read successfully; otherwise the frame is treated as new.
        if (number_ok && have_previous_ && number.frame == previous_) {
          pause(kViconSameFramePause);
          continue;
        }
        // One time stamp serves all subjects of the frame.
        const base::MonoTime t = clock_.now();
        last_frame_ = t;
        // Refreshing before the poses are sent lets a newly found subject send from this very
        // frame.
        if (t - last_refresh_ > kViconSubjectRefresh) {
          refresh(client);
          last_refresh_ = t;
        }
        for (auto& [name, subject] : subjects_) {
          if (ctx_.stopped()) break;
          send_pose(client, subject, t);
        }
        show_drops(t);
        if (settings_.stream_mode == core::ViconStreamMode::ClientPull) pause(kViconPullPause);
        have_previous_ = number_ok;
        previous_ = number.frame;
        continue;
      }
      if (g == static_cast<std::int32_t>(kViconNotConnected)) {
        source_report_status(ctx_, SourceState::retrying(), address_ + ": 연결 끊김");
        return true;
      }
      if (g != static_cast<std::int32_t>(kViconNoFrame) && base::log_enabled(base::LogLevel::Debug)) {
        base::log_debug(kViconLogTarget, "vicon: GetFrame 결과 " + std::to_string(g));
      }
      // Other failures, a missing frame among them, are tolerated until this long has passed since
      // the last new frame.
      if (clock_.now() - last_frame_ > kViconSilentAfter) {
        source_report_status(ctx_, SourceState::retrying(), address_ + ": 프레임 없음");
        return true;
      }
      pause(kViconNoFramePause);
    }
  }

  std::uint32_t id_of(const std::string& name) {
    const auto it = subject_ids_.find(name);
    if (it != subject_ids_.end()) return it->second;
    // Names are never removed, so the map's size is the next free id: the first name gets 0, the
    // second 1. A subject that vanishes and returns keeps its id.
    const auto id = static_cast<std::uint32_t>(subject_ids_.size());
    subject_ids_.emplace(name, id);
    return id;
  }

  void refresh(ViconClient client) {
    ViconCountOut count{};
    sdk_.get_subject_count(client, &count);
    std::vector<std::string> names;
    // A failed count leaves the list empty, which removes all mapped subjects below and sends an
    // empty discovery list.
    if (count.result == kViconSuccess) names = vicon_subject_names(sdk_, client, count.count);
    std::erase_if(names, [&](const std::string& n) { return !vicon_filter_keeps(terms_, n); });

    for (auto it = subjects_.begin(); it != subjects_.end();) {
      if (std::find(names.begin(), names.end(), it->first) == names.end())
        it = subjects_.erase(it);
      else
        ++it;
    }

    std::vector<Discovered> items;
    items.reserve(names.size());
    for (const std::string& name : names) {
      const std::uint32_t id = id_of(name);
      auto it = subjects_.find(name);
      // An already mapped subject keeps its skeleton while its name stays listed. One that was not
      // humanoid is not stored, so mapping is tried again at each refresh.
      if (it == subjects_.end()) {
        if (auto mapped = map_subject(client, name, id)) {
          base::log_info(kViconLogTarget, "vicon: 서브젝트 '" + name + "'에서 휴머노이드 본 " +
                                              std::to_string(mapped->bones) + "개를 찾았어요");
          it = subjects_.emplace(name, std::move(*mapped)).first;
        }
      }
      // Subjects that could not be mapped are listed too, with a label in place of the bone count.
      items.push_back(Discovered{
          id, name, it != subjects_.end() ? std::to_string(it->second.bones) + " bones" : std::string(kNotHumanoid)});
    }
    source_send(ctx_, ev::Discovered{std::move(items), kSourceVicon, DiscoveryKind::subjects(SourceBackend::Vicon)});
  }

  // The subject's segment tree as a skeleton; none when it maps fewer than 5 bones.
  std::optional<ViconSubject> map_subject(ViconClient client, const std::string& name, std::uint32_t id) {
    ViconSubject s;
    s.name = name;
    s.id = id;
    ViconCountOut count{};
    sdk_.get_segment_count(client, s.name.c_str(), &count);
    if (count.result == kViconSuccess && count.count > 0) {
      s.segment_names = vicon_segment_names(sdk_, client, s.name.c_str(), count.count);
    }
    const std::size_t n = s.segment_names.size();
    // The first segment of each name, for the parent links.
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(n);
    // emplace leaves an existing key alone, so the first of several equal names wins. The keys are
    // views into segment_names, which must not change while this map is in use.
    for (std::size_t i = 0; i < n; ++i) first.emplace(s.segment_names[i], i);

    std::vector<SegmentInput> inputs(n);
    std::array<char, kViconNameBytes> buf;
    for (std::size_t i = 0; i < n; ++i) {
      buf.fill(0);
      const std::int32_t r = sdk_.get_segment_parent_name(client, s.name.c_str(), s.segment_names[i].c_str(),
                                                          static_cast<std::int32_t>(buf.size()), buf.data());
      if (ok(r)) {
        const std::string parent = vicon_name_from_buffer(buf);
        // A segment whose parent name can't be read or matches no segment keeps an empty parent
        // and becomes a root.
        if (const auto it = first.find(parent); it != first.end()) inputs[i].parent = it->second;
      }
      inputs[i].name = core::normalize_bone_name(s.segment_names[i], s.name);
    }
    s.skeleton = segment_skeleton_build(inputs, settings_.fingers);
    s.bones = std::popcount(s.skeleton.mask);
    // Too few bones means the subject is not treated as a humanoid; the buffers are sized only
    // after this test.
    if (s.bones < kViconMinHumanoidBones) return std::nullopt;
    s.local.assign(n, vmc::BonePose{});
    s.valid.assign(n, 0);
    s.world.assign(n, vmc::BonePose{});
    return s;
  }

  // Reads each segment, solves the skeleton and sends what is left of the pose. Segments that
  // fail, are occluded or are refused are marked invalid, but their previous local transform stays
  // in place for their children.
  void send_pose(ViconClient client, ViconSubject& s, base::MonoTime t) {
    const char* subject = s.name.c_str();
    for (std::size_t i = 0; i < s.segment_names.size(); ++i) {
      const char* segment = s.segment_names[i].c_str();
      ViconTranslationOut tr{};
      ViconRotationOut rot{};
      sdk_.get_segment_local_translation(client, subject, segment, &tr);
      sdk_.get_segment_local_rotation_quaternion(client, subject, segment, &rot);
      if (tr.result != kViconSuccess || rot.result != kViconSuccess) {
        s.valid[i] = 0;
        continue;
      }
      // Counts as unseen only when translation and rotation are both occluded; with just one of
      // them occluded the values are still used.
      const bool seen = !(tr.occluded != 0 && rot.occluded != 0);
      s.valid[i] = 0;
      if (!seen) continue;
      // A segment refused for its values leaves only its own bone out: its children go on
      // hanging from its last transform.
      const auto local = vicon_local_transform(tr.x, tr.y, tr.z, rot.x, rot.y, rot.z, rot.w);
      if (!local) {
        note_dropped(s, i);
        continue;
      }
      s.local[i] = *local;
      s.valid[i] = 1;
    }
    // pose_ is shared by all subjects; the solve clears its mask first, so no bone carries over
    // from the previous subject.
    segment_skeleton_solve(s.skeleton, s.local, s.valid, s.world, pose_);
    // Removes bones whose rotation had no usable length and came out of the solve as NaN.
    core::humanoid_pose_drop_non_finite(pose_);
    if (pose_.mask == 0) return;
    // The event gets its own copy of the pose, since pose_ is overwritten by the next subject.
    source_send(ctx_,
                ev::Pose{std::make_unique<vmc::HumanoidPose>(pose_), PropSourceId{SourceBackend::Vicon, s.id}, t});
  }

  // One segment refused for its values: counted for the status, logged at the first and every
  // 1000th.
  void note_dropped(const ViconSubject& s, std::size_t segment) {
    ++dropped_;
    if (dropped_ == 1 || dropped_ % 1000 == 0) {
      base::log_warn(kViconLogTarget, "vicon: 쓸 수 없는 세그먼트 값 " + std::to_string(dropped_) + "개를 버렸어요 (" +
                                          base::escape_controls(s.name) + " / " +
                                          base::escape_controls(s.segment_names[segment]) + ")");
    }
  }

  // The status of a standing connection, with the segments refused so far, at most once a
  // second when only the count moved.
  void show_drops(base::MonoTime now) {
    // Called after each new frame. A count held back by the period still differs from
    // dropped_shown_, so a later call reports it. The first change is shown at once because
    // drops_shown_at_ is still empty.
    if (dropped_ == dropped_shown_) return;
    if (drops_shown_at_ && now - *drops_shown_at_ < kViconDropReportPeriod) return;
    dropped_shown_ = dropped_;
    drops_shown_at_ = now;
    source_report_status(ctx_, SourceState::connected(), vicon_connected_detail(address_, dropped_shown_));
  }

  SourceContext& ctx_;
  const core::ViconSettings& settings_;
  const ViconSdk& sdk_;
  base::Clock& clock_;
  std::string address_;
  // What the library is given; empty when address_ contains a NUL, while status texts go on using
  // address_.
  std::string address_c_;
  std::vector<std::string> terms_;
  std::map<std::string, std::uint32_t> subject_ids_;  // kept across connections of the run

  std::map<std::string, ViconSubject> subjects_;  // one connection
  base::MonoTime last_refresh_{};
  // Time of the last new frame, or of the connection's start before one arrives; repeated frames
  // don't move it.
  base::MonoTime last_frame_{};
  bool have_previous_ = false;
  std::uint32_t previous_ = 0;
  vmc::HumanoidPose pose_;
  std::uint64_t dropped_ = 0;  // segments refused for their values, over the run
  std::uint64_t dropped_shown_ = 0;
  std::optional<base::MonoTime> drops_shown_at_;
};

}  // namespace

void vicon_run(SourceContext& ctx, const core::ViconSettings& settings, const fs::path& data_dir, base::Clock& clock) {
  // Loaded once per run and kept alive here until ViconRun is gone. A load failure is reported and
  // ends the run without a retry.
  auto sdk = vicon_sdk_load(settings.dll_dir, data_dir);
  if (!sdk) {
    source_report_status(ctx, SourceState::failed(std::move(sdk).error()), {});
    return;
  }
  ViconRun(ctx, settings, *sdk, clock).run();
}

SourceHandle spawn_vicon_source(const core::ViconSettings& settings, const fs::path& data_dir, EventSender events,
                                base::Clock& clock) {
  return spawn_supervised_source(
      kSourceVicon, std::move(events),
      [settings, data_dir, &clock](SourceContext& ctx) {
        vicon_run(ctx, settings, data_dir, clock);
        // Returning normally tells the supervisor not to restart, whether the run was stopped or
        // failed. Only an exception leads to a restart, which loads the library again and starts
        // ids and drop counts from zero.
        return RunOutcome::Finished;
      },
      clock);
}

}  // namespace plimo::sources
