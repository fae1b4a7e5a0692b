/*
 * Turns a recorded take into an FBX, either as bytes in memory or as a file on disk. Both ways go
 * through prepare, which first selects the recorded bones as a tree rooted at Hips and lays out a
 * timeline of sample and key times. It then either retargets the motion onto a character FBX or
 * generates a new scene, sampling the take bone by bone. The finished document goes to the FBX
 * writer, and a failure at any step comes back as an FbxExportError that can be turned into text
 * for the user.
 */
#include "plimo/core/recording/fbx/take_export.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <variant>

#include "plimo/core/recording/fbx/binary.hpp"
#include "plimo/core/recording/fbx/generate.hpp"
#include "plimo/core/recording/fbx/retarget.hpp"
#include "plimo/platform/files.hpp"

namespace plimo::core {

namespace {

constexpr std::string_view kNeedHips = "FBX로 내보내려면 Hips가 들어 있는 몸 녹화가 필요해요";
constexpr std::string_view kNotReachingHips = "골반(Hips)에 이어지지 않는 녹화 본이 있어요";
constexpr std::string_view kEmptyTake = "빈 녹화예요";
constexpr std::string_view kTimesNotForward =
    "녹화 프레임 시간이 앞으로 가지 않는 구간이 있어요. fps를 지정해 다시 내보내 주세요";
constexpr std::string_view kNothingForCharacter = "캐릭터에 적용할 몸이나 얼굴 녹화가 없어요";
constexpr std::string_view kNeedBody =
    "FBX로 내보내려면 몸(Body) 녹화가 필요해요. 얼굴만 녹화했다면 표정이 있는 캐릭터 FBX에 적용해 주세요";
constexpr std::string_view kPropsNote = "소품 모션은 FBX에 넣지 않았어요";
// This text and the next two end in a colon and a space because the two-argument fail appends the
// bone name.
constexpr std::string_view kNoBoneData = "본 데이터가 없는 녹화예요: ";
constexpr std::string_view kBadValue = "본 데이터에 올바르지 않은 값이 있어요: ";
constexpr std::string_view kEmptyRotation = "회전 값이 비어 있는 본이 있어요: ";

base::Unexpected<FbxExportError> fail(std::string_view text) { return base::unexpected(FbxExportError::message(text)); }

base::Unexpected<FbxExportError> fail(std::string_view text, std::string_view name) {
  return base::unexpected(FbxExportError::message(std::string(text) + std::string(name)));
}

// Half away from zero; saturating; 0 for a value that is not a number.
std::int64_t to_ticks(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // As a double this literal is 2^63, one more than the largest int64, so the test must be >=. A
  // cast of 2^63 itself would be undefined.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// A recorded bone and where its data lies: index is its place in the name list of its track, which
// is also its place among the 7-float records of a frame.
struct Selected {
  vmc::HumanBone bone;
  TakeTrack track;
  std::size_t index;
};

// Appends `at` and, depth first in selection order, the selected bones hanging from it.
void collect(std::size_t at, std::optional<std::size_t> parent, const std::vector<Selected>& selected,
             const std::vector<vmc::HumanBone>& parents, std::vector<TakeSkeletonBone>& out) {
  const Selected& s = selected[at];
  // The position is taken before the push, so it is the index of this bone in out. Children
  // receive it as their parent, which puts a parent ahead of its children.
  const std::size_t self = out.size();
  out.push_back(TakeSkeletonBone{parent, s.track, s.index, std::string(vmc::human_bone_name(s.bone)), s.bone});
  for (std::size_t i = 0; i < selected.size(); ++i) {
    // The i != at test keeps a bone whose resolved parent is itself from recursing forever.
    if (i != at && parents[i] == s.bone) collect(i, self, selected, parents, out);
  }
}

std::span<const float> track_slice(const PtkFrame& f, TakeTrack track) {
  return track == TakeTrack::Body ? f.body : f.fingers;
}

FbxRotation slerp(const FbxRotation& a, FbxRotation b, double f) {
  double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  // q and -q are the same rotation; flipping b makes the blend take the shorter arc. b is a copy,
  // so the caller's value stays as it was.
  if (dot < 0) {
    for (double& v : b) v = -v;
    dot = -dot;
  }
  double wa = 1 - f, wb = f;
  // For almost equal rotations sin(theta) goes to zero, and rounding can push dot above 1, where
  // acos gives NaN; the plain linear weights are kept then. Otherwise, with theta at 90 degrees
  // and f = 0.25, the weights are about 0.924 and 0.383.
  if (dot <= 1.0 - 0x1p-52) {
    const double theta = std::acos(dot);
    const double s = std::sin(theta);
    wa = std::sin((1 - f) * theta) / s;
    wb = std::sin(f * theta) / s;
  }
  FbxRotation q{};
  double len = 0;
  for (std::size_t n = 0; n < 4; ++n) {
    q[n] = a[n] * wa + b[n] * wb;
    len += q[n] * q[n];
  }
  // The linear weights do not keep unit length, so the result is normalised; a zero sum stays zero
  // instead of being divided.
  len = std::sqrt(len);
  if (len > 0)
    for (double& v : q) v /= len;
  return q;
}

// What both roads of the export share up to the document: the skeleton, the keys and the notes.
struct Prepared {
  FbxDoc doc;
  // Stays 0 when a scene is generated without a character.
  std::uint64_t face_channels = 0;
  std::vector<std::string> notes;
  std::uint64_t frames = 0;
  std::uint64_t bones = 0;
};

// Every array of the character goes into the export as stored: one that does not read back
// (a damaged compressed stream, a wrong length) would make an unreadable file, so it is refused
// here with the rig reader's own words for it.
base::Status<std::string> check_arrays(const std::vector<FbxDocNode>& nodes, FbxInflateBudget& budget) {
  for (const FbxDocNode& node : nodes) {
    for (const FbxDocValue& v : node.properties) {
      const auto* array = std::get_if<FbxArray>(&v);
      if (array == nullptr) continue;
      const std::uint64_t size = std::uint64_t{array->count} * fbx_array_element_size(array->type_code);
      // Compressed arrays share the inflate budget of the file, as the rig reader counts it.
      if (array->encoding == 1 && size > budget.left())
        return base::unexpected(std::string("FBX 배열이 크기 한도를 넘어요"));
      // The decoded bytes are thrown away; only whether decoding succeeds matters here.
      if (!fbx_array_bytes(*array, budget))
        return base::unexpected(std::string("FBX의 압축된 배열을 풀지 못했어요 (손상된 파일)"));
    }
    // Children draw on the same budget, so the limit covers the whole tree and not each node
    // separately.
    PLIMO_TRY(check_arrays(node.children, budget));
  }
  return base::Ok{};
}

// The character file, parsed; its bytes stay only as far as the document's arrays share them.
base::Result<FbxDoc, FbxExportError> read_character(const std::filesystem::path& path) {
  // Filled in as the read goes on: a set e.io is the sign of failure that stops the loop and
  // selects the error return below.
  FbxExportError e;
  e.kind = FbxExportError::Kind::Io;
  auto opened = platform::open_regular_file(path, kFbxCharacterMaxBytes);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  if (opened) {
    try {
      bytes->resize(static_cast<std::size_t>(opened->size));
    } catch (const std::bad_alloc&) {
      e.io = std::make_error_code(std::errc::not_enough_memory);
    }
    std::size_t at = 0;
    // read may return fewer bytes than asked for, so it is repeated from the current offset. An
    // interrupted call is retried, and a return of 0 ends the loop without an error.
    while (!e.io && at < bytes->size()) {
      const ssize_t n = ::read(opened->fd.get(), bytes->data() + at, bytes->size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) e.io = std::error_code(errno, std::generic_category());
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    // A file that shrank while being read is read as what was there.
    bytes->resize(at);
  } else {
    e.io = opened.error();
  }
  if (e.io) {
    std::string reason = platform::read_error_text(e.io);
    if (e.io == platform::make_error_code(platform::FileErrc::too_large))
      reason += " (" + std::to_string(kFbxCharacterMaxBytes >> 20) + "MB까지 읽어요)";
    e.text = "캐릭터 FBX " + path.string() + "을(를) 읽지 못했어요: " + reason;
    return base::unexpected(std::move(e));
  }
  auto doc = fbx_read_file(std::shared_ptr<const std::vector<std::uint8_t>>(std::move(bytes)));
  // A parse failure and a refused array both end up here and leave as CharacterFbx errors, which
  // are worded apart from failures to read the file.
  std::string refused;
  if (!doc) {
    refused = std::move(doc).error();
  } else {
    // Made once per document and handed by reference through the whole check.
    FbxInflateBudget budget = FbxInflateBudget::for_doc(*doc);
    if (auto checked = check_arrays(doc->nodes, budget); !checked) refused = std::move(checked).error();
  }
  if (!refused.empty()) {
    FbxExportError c;
    c.kind = FbxExportError::Kind::CharacterFbx;
    c.text = std::move(refused);
    return base::unexpected(std::move(c));
  }
  return std::move(*doc);
}

// Builds the document without writing anything. Skeleton and timeline come first because both
// roads need them, and a take that fails there is refused before the character file is opened.
base::Result<Prepared, FbxExportError> prepare(const PtkTake& take, const FbxExportOptions& options) {
  PLIMO_TRY_ASSIGN(skeleton, take_skeleton_select(take));
  PLIMO_TRY_ASSIGN(timeline, fbx_timeline_build(take, options.fps));
  const TrackInfo& tracks = take.header.tracks;
  if (options.character) {
    // A character can take a face recording alone, so this road gives up only when there are
    // neither bones nor blendshapes. Without a character, bones are required.
    if (skeleton.bones.empty() && tracks.blendshapeNames.empty()) {
      FbxExportError e = FbxExportError::message(kNothingForCharacter);
      e.skip_reason = kExportSkippedNothingForCharacter;
      return base::unexpected(std::move(e));
    }
    Prepared out;
    PLIMO_TRY_ASSIGN(doc, read_character(*options.character));
    out.doc = std::move(doc);
    // Works on the character document already placed in out, which is why that move has to come
    // before this call.
    PLIMO_TRY_ASSIGN(done, fbx_retarget_document(take, timeline, skeleton, out.doc, out.notes));
    if (skeleton.unsent_note) out.notes.push_back(*skeleton.unsent_note);
    if (!tracks.propNames.empty()) out.notes.emplace_back(kPropsNote);
    out.frames = timeline.key_times.size();
    out.bones = done.bones;
    out.face_channels = done.face_channels;
    return out;
  }
  if (skeleton.bones.empty()) {
    FbxExportError e = FbxExportError::message(kNeedBody);
    e.skip_reason = kExportSkippedNoBody;
    return base::unexpected(std::move(e));
  }
  Prepared out;
  // All dropped names share one note: Tail and Ear are listed as "Tail, Ear".
  if (!skeleton.dropped_names.empty()) {
    std::string note(kExportDroppedNote);
    for (std::size_t i = 0; i < skeleton.dropped_names.size(); ++i) {
      if (i > 0) note += ", ";
      note += skeleton.dropped_names[i];
    }
    out.notes.push_back(std::move(note));
  }
  if (skeleton.unsent_note) out.notes.push_back(*skeleton.unsent_note);
  if (!tracks.blendshapeNames.empty()) out.notes.emplace_back(kExportFaceNote);
  // Planned at the first bone, after the size of the file was checked.
  std::optional<TakeSampler> sampler;
  // Passed to the scene generator, which asks for motion by index into skeleton.bones. One sampler
  // serves all the bones, since its plan depends on the track and the timeline, not on the bone.
  auto sample = [&](std::size_t i, std::vector<FbxPosition>& pos, std::vector<FbxRotation>& rot) {
    if (!sampler) sampler.emplace(take, timeline);
    return sampler->sample(skeleton.bones[i], pos, rot);
  };
  auto doc = fbx_generate_scene_sampled(skeleton, timeline, sample);
  if (!doc) return base::unexpected(std::move(doc).error());
  out.doc = std::move(*doc);
  if (!tracks.propNames.empty()) out.notes.emplace_back(kPropsNote);
  out.frames = timeline.key_times.size();
  out.bones = skeleton.bones.size();
  return out;
}

}  // namespace

std::string fbx_export_error_text(const FbxExportError& error) {
  using Kind = FbxExportError::Kind;
  switch (error.kind) {
    case Kind::Io:
      // An Io error made with only a code falls back to the system's message for it.
      return error.text.empty() ? error.io.message() : error.text;
    case Kind::Take:
      return "녹화를 읽지 못했어요: " + error.take.text();
    case Kind::CharacterFbx:
      return "캐릭터 FBX를 읽지 못했어요: " + error.text;
    case Kind::Message:
      return error.text;
    case Kind::Mismatch: {
      std::string out = "캐릭터 FBX가 녹화와 맞지 않아요: ";
      // At most three issues are spelled out and the rest counted: with 5 issues, three are joined
      // by " / " and the ending says 2 more.
      for (std::size_t i = 0; i < error.issues.size() && i < 3; ++i) {
        if (i > 0) out += " / ";
        out += error.issues[i].message;
      }
      if (error.issues.size() > 3) out += " 외 " + std::to_string(error.issues.size() - 3) + "개";
      return out;
    }
  }
  return error.text;
}

// Picks the bones by name, finds a selected parent for each, then flattens the tree from Hips.
// Names that match no bone are reported in dropped_names and do not fail the selection.
base::Result<TakeSkeleton, FbxExportError> take_skeleton_select(const PtkTake& take) {
  TakeSkeleton out;
  std::vector<Selected> selected;
  // One bit per bone number, which therefore has to stay below 64. It rejects duplicates here and
  // later tells whether a possible parent was recorded.
  std::uint64_t seen = 0;
  const std::vector<bool> unsent = take_finger_bones_unsent(take);
  auto pick = [&](const std::vector<std::string>& names, TakeTrack track) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::optional<vmc::HumanBone> b = vmc::human_bone_from_name(names[i]);
      // A finger bone marked as unsent is left out without being listed as dropped;
      // take_unsent_fingers_note covers it instead.
      if (b && track == TakeTrack::Fingers && unsent[i]) continue;
      if (!b) {
        out.dropped_names.push_back(names[i]);
      } else if (((seen >> *b) & 1u) == 0) {
        seen |= std::uint64_t{1} << *b;
        // i counts every name in the list, skipped ones included, because the frame data has a
        // record for each. Renumbering the kept bones would read the wrong records.
        selected.push_back(Selected{*b, track, i});
      }
    }
  };
  // Body goes first, so a bone named in both tracks is read from Body; within a track the first
  // occurrence wins.
  pick(take.header.tracks.boneNames, TakeTrack::Body);
  pick(take.header.tracks.fingerBoneNames, TakeTrack::Fingers);
  out.unsent_note = take_unsent_fingers_note(take, unsent);
  // No bones is not an error here. The caller decides, since a face recording may still suit a
  // character, and the note about unsent fingers is kept.
  if (selected.empty()) return out;
  const auto hips = std::find_if(selected.begin(), selected.end(), [](const Selected& s) { return s.bone == 0; });
  if (hips == selected.end()) return fail(kNeedHips);

  // Stays null when meta is absent or either level is not an object, and the standard parents are
  // used then.
  const base::json::Object* overrides = nullptr;
  if (take.header.meta) {
    if (const base::json::Object* meta = take.header.meta->if_object()) {
      if (const base::json::Value* v = meta->find("skeletonParents")) overrides = v->if_object();
    }
  }
  std::vector<vmc::HumanBone> parents(selected.size(), vmc::kNoBone);
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const vmc::HumanBone b = selected[i].bone;
    if (b == 0) continue;
    // The standard parent is the default, and an override replaces it only if it is a string
    // naming a known bone other than this one. Parents that were not selected are then skipped
    // upwards along the standard hierarchy, so a hand recorded without its lower arm hangs from
    // the upper arm.
    vmc::HumanBone candidate = vmc::human_bone_parent(b);
    if (overrides) {
      if (const base::json::Value* v = overrides->find(vmc::human_bone_name(b))) {
        if (const std::string* name = v->if_string()) {
          const std::optional<vmc::HumanBone> named = vmc::human_bone_from_name(*name);
          if (named && *named != b) candidate = *named;
        }
      }
    }
    while (candidate != vmc::kNoBone && ((seen >> candidate) & 1u) == 0) candidate = vmc::human_bone_parent(candidate);
    parents[i] = candidate;
  }
  // The recursion ends because Hips has no parent and every other bone has at most one, so a loop
  // made by overrides cannot be reached from here.
  collect(static_cast<std::size_t>(hips - selected.begin()), std::nullopt, selected, parents, out.bones);
  // Fewer bones out than in means some never led to Hips, either because the walk up found no
  // selected parent or because overrides form a loop.
  if (out.bones.size() < selected.size()) return fail(kNotReachingHips);
  return out;
}

// Pairs each sample time, in the take's milliseconds, with a key time in FBX ticks counted from
// the time base. A finite, positive fps gives an even grid; a missing or unusable one keeps the
// recorded frame times.
base::Result<FbxTimeline, FbxExportError> fbx_timeline_build(const PtkTake& take, std::optional<double> fps) {
  if (take.frames.empty()) return fail(kEmptyTake);
  // Every export of one take keeps its time base, so its actors' files stay in step.
  const double t0 = take_time_base(take);
  const double tn = take.frames.back().time;
  FbxTimeline out;
  if (fps && std::isfinite(*fps) && *fps > 0) {
    // Frame times lie on the take's grid of whole nanoseconds, its interval rounded to them
    // (1/30 s a hair short): a span short of a whole number of keys by no more than that
    // rounding (half a nanosecond a frame) still ends on its last key.
    const double take_fps = std::isfinite(take.header.fps) && take.header.fps > 0 ? take.header.fps : 0.0;
    const double span = std::max(0.0, tn - t0) / 1000.0 * *fps;
    // For example, a 30 fps take ending 999.99999 ms after its base, exported at 60 fps, has a
    // span of 59.9999994. The factor lifts it just past 60, giving 61 keys; the bare floor would
    // give 60 and lose the last one.
    const double keys = std::floor(span * (1.0 + 1e-9 * take_fps)) + 1.0;
    // Written as a negated <= so that NaN is refused too, and placed before the cast and the
    // reserves, which need a bounded count.
    if (!(keys <= static_cast<double>(kFbxMaxKeys))) return fail(kFbxTooManyFramesMessage);
    const auto n = static_cast<std::size_t>(keys);
    out.sample_times.reserve(n);
    out.key_times.reserve(n);
    // Each time is computed from the key number, not by adding steps, so rounding errors do not
    // pile up over a long take.
    for (std::size_t i = 0; i < n; ++i) {
      const double k = static_cast<double>(i);
      out.sample_times.push_back(t0 + k * 1000.0 / *fps);
      out.key_times.push_back(to_ticks(k / *fps * kFbxTicksPerSecond));
    }
    out.fps = *fps;
    out.resampled = true;
    return out;
  }
  out.sample_times.reserve(take.frames.size());
  out.key_times.reserve(take.frames.size());
  for (const PtkFrameEntry& f : take.frames) {
    const std::int64_t key = to_ticks((f.time - t0) / 1000.0 * kFbxTicksPerSecond);
    // Compared after rounding to ticks: two frames that land on the same tick are refused just
    // like a step backwards, because key times here must strictly increase.
    if (!out.key_times.empty() && key <= out.key_times.back()) return fail(kTimesNotForward);
    out.sample_times.push_back(f.time);
    out.key_times.push_back(key);
  }
  const double header_fps = take.header.fps;
  // Only the rate stored with the timeline falls back to 60; the keys above come from the frame
  // times and do not move.
  out.fps = std::isfinite(header_fps) && header_fps > 0 ? header_fps : 60.0;
  out.resampled = false;
  return out;
}

// Reads one bone in one frame and converts it to the FBX axes and scale, refusing missing records,
// non-finite numbers and empty rotations with the bone's name in the error.
base::Result<std::pair<FbxPosition, FbxRotation>, FbxExportError> fbx_check_frames(const PtkTake& take,
                                                                                   const TakeSkeletonBone& bone,
                                                                                   std::size_t frame) {
  if (frame >= take.frames.size()) return fail(kNoBoneData, bone.name);
  const std::span<const float> slice = track_slice(ptk_frame_view(take, frame), bone.track);
  // A record is 7 floats, three of position and four of rotation. The division rounds down, so a
  // cut-off last record counts as missing.
  if (bone.index >= slice.size() / 7) return fail(kNoBoneData, bone.name);
  const float* v = slice.data() + 7 * bone.index;
  for (std::size_t n = 0; n < 7; ++n) {
    if (!std::isfinite(v[n])) return fail(kBadValue, bone.name);
  }
  // The position's z changes sign below, a mirroring. To match it, the rotation's x and y are
  // negated while z and w stay: turns about z keep their direction, and turns about x or y
  // reverse.
  FbxRotation q{-static_cast<double>(v[3]), -static_cast<double>(v[4]), static_cast<double>(v[5]),
                static_cast<double>(v[6])};
  const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // Checked before the division, which a zero quaternion would turn into NaN.
  if (len < 1e-8) return fail(kEmptyRotation, bone.name);
  for (double& c : q) c /= len;
  // A stored position of (0.5, 1, 2) becomes (50, 100, -200).
  const FbxPosition p{100.0 * static_cast<double>(v[0]), 100.0 * static_cast<double>(v[1]),
                      -100.0 * static_cast<double>(v[2])};
  return std::pair{p, q};
}

// Works out once per track which frames feed each sample time and with what weight, so sampling a
// bone only has to follow the plan.
TakeSampler::TakeSampler(const PtkTake& take, const FbxTimeline& timeline) : take_(take) {
  for (const TakeTrack track : {TakeTrack::Body, TakeTrack::Fingers}) {
    // A take's records start below 4 GiB, so its frames number fewer than 2^32.
    std::vector<std::uint32_t> listed;
    std::vector<double> times;
    for (std::size_t i = 0; i < take.frames.size(); ++i) {
      // Frames that carry nothing for this track are left out, so its gaps are bridged from the
      // neighbouring frames that do.
      if (track_slice(ptk_frame_view(take, i), track).empty()) continue;
      listed.push_back(static_cast<std::uint32_t>(i));
      times.push_back(take.frames[i].time);
    }
    // Not an error yet, as the skeleton may use no bone of this track; sample reports the empty
    // plan if one is asked for.
    if (listed.empty()) continue;
    std::vector<Key>& plan = plan_[static_cast<std::size_t>(track)];
    plan.reserve(timeline.sample_times.size());
    for (const double t : timeline.sample_times) {
      // c is the number of listed frames at or before t. With times 0, 40 and 80 and t = 50, c is
      // 2, so the key blends the second and third frames with f = 10 / 40 = 0.25.
      const auto c = static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), t) - times.begin());
      Key k;
      // Before the first frame with data, that frame's pose is held.
      if (c == 0) {
        k.a = k.b = listed.front();
      } else if (c < listed.size() && timeline.resampled) {
        k.a = listed[c - 1];
        k.b = listed[c];
        const double ta = times[c - 1], tb = times[c];
        k.f = ta < tb ? (t - ta) / (tb - ta) : 0.0;
      } else {
        // Holds the latest listed frame: past the end of the data, or on recorded times, where it
        // is the frame itself or, if that one is empty, the last before it.
        k.a = k.b = listed[c - 1];
      }
      plan.push_back(k);
    }
  }
}

// Appends one position and one rotation per timeline key to what the vectors already hold. On
// failure the keys added so far remain in them.
base::Status<FbxExportError> TakeSampler::sample(const TakeSkeletonBone& bone, std::vector<FbxPosition>& positions,
                                                 std::vector<FbxRotation>& rotations) const {
  const std::vector<Key>& plan = plan_[static_cast<std::size_t>(bone.track)];
  if (plan.empty()) return fail(kNoBoneData, bone.name);
  positions.reserve(positions.size() + plan.size());
  rotations.reserve(rotations.size() + plan.size());
  // Neighbouring keys mostly read the same frames: the last two read are kept.
  std::size_t cached[2] = {SIZE_MAX, SIZE_MAX};
  std::pair<FbxPosition, FbxRotation> values[2];
  std::size_t next_slot = 0;
  auto read = [&](std::size_t frame) -> base::Result<std::pair<FbxPosition, FbxRotation>, FbxExportError> {
    for (std::size_t s = 0; s < 2; ++s) {
      if (cached[s] == frame) return values[s];
    }
    PLIMO_TRY_ASSIGN(v, fbx_check_frames(take_, bone, frame));
    cached[next_slot] = frame;
    values[next_slot] = v;
    next_slot ^= 1;
    return v;
  };
  for (const Key& k : plan) {
    PLIMO_TRY_ASSIGN(a, read(k.a));
    // With no weight on the second frame it is not read at all, so bad data there cannot fail this
    // key.
    if (k.a == k.b || !(k.f > 0)) {
      positions.push_back(a.first);
      rotations.push_back(a.second);
      continue;
    }
    PLIMO_TRY_ASSIGN(b, read(k.b));
    FbxPosition p{};
    for (std::size_t n = 0; n < 3; ++n) p[n] = a.first[n] * (1 - k.f) + b.first[n] * k.f;
    positions.push_back(p);
    rotations.push_back(slerp(a.second, b.second, k.f));
  }
  return base::Ok{};
}

// Samples every bone through one shared plan. Entry i of both outputs belongs to bones[i], and the
// first bone that fails ends the build.
base::Result<TakeMotion, FbxExportError> take_skeleton_build(const PtkTake& take, const FbxTimeline& timeline,
                                                             const std::vector<TakeSkeletonBone>& bones) {
  const TakeSampler sampler(take, timeline);
  TakeMotion out;
  out.positions.resize(bones.size());
  out.rotations.resize(bones.size());
  for (std::size_t i = 0; i < bones.size(); ++i)
    PLIMO_TRY(sampler.sample(bones[i], out.positions[i], out.rotations[i]));
  return out;
}

base::Result<FbxExport, FbxExportError> take_to_fbx(const PtkTake& take, const FbxExportOptions& options) {
  PLIMO_TRY_ASSIGN(p, prepare(take, options));
  auto bytes = fbx_write_file(p.doc);
  if (!bytes) return fail(bytes.error());
  FbxExport out;
  out.data = std::move(*bytes);
  out.notes = std::move(p.notes);
  out.frames = p.frames;
  out.bones = p.bones;
  out.face_channels = p.face_channels;
  return out;
}

// Loads the take, prepares the document, and only then creates the output, so a refused take or
// character never reaches that step.
base::Result<FbxExportDone, FbxExportError> fbx_export_take(const std::filesystem::path& take_path,
                                                            const FbxExportOptions& options,
                                                            const std::filesystem::path& output) {
  // Tested before anything is opened, because writing the output would otherwise replace one of
  // its own inputs.
  if (same_file_path(take_path, output) || (options.character && same_file_path(*options.character, output)))
    return fail(kFbxExportSameFileMessage);
  // Declared outside the block so that it outlives the take, which is freed at the closing brace.
  Prepared p;
  {
    auto take = ptk_load(take_path);
    if (!take) {
      FbxExportError e;
      e.kind = FbxExportError::Kind::Take;
      e.take = std::move(take.error());
      return base::unexpected(std::move(e));
    }
    // The document holds everything the file needs: the take goes before the file is written.
    auto prepared = prepare(*take, options);
    if (!prepared) return base::unexpected(std::move(prepared).error());
    p = std::move(*prepared);
  }
  auto io_error = [&](std::error_code ec) {
    FbxExportError e;
    e.kind = FbxExportError::Kind::Io;
    e.io = ec;
    e.text = export_write_error_text(output, ec);
    return base::unexpected(std::move(e));
  };
  auto out = ExportOutput::create(output);
  if (!out) return io_error(out.error());
  // Receives the file piece by piece; returning false tells the writer to stop once the output has
  // failed.
  auto sink = [&](std::span<const std::uint8_t> piece) {
    out->buf().append(reinterpret_cast<const char*>(piece.data()), piece.size());
    out->spill();
    return !out->error();
  };
  auto written = fbx_write_file_to(p.doc, sink);
  // Asked before the writer's result: a failed write also makes the sink return false, and the
  // output's error holds the actual cause.
  if (out->error()) return io_error(out->error());
  if (!written) return fail(written.error());
  // Last step, after every piece has been accepted; a failure here is still reported as a write
  // error and not as success.
  if (auto done = out->commit(); !done) return io_error(done.error());
  FbxExportDone done;
  done.frames = p.frames;
  done.notes = std::move(p.notes);
  done.bones = p.bones;
  done.face_channels = p.face_channels;
  return done;
}

}  // namespace plimo::core
