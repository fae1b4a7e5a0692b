/*
 * Writes the blendshape values of a recorded take as the text of a Unity AnimationClip, one curve
 * per blendshape and one key per face frame. anim_plan makes the checks and gathers frames and key
 * times, and write_clip then formats without checking again, so a plan must come first. anim_write
 * returns the clip as text, while anim_export loads a take from disk and writes to a path. Both
 * share the same plan and writer, and output goes through ExportOutput, which also copies the
 * curve text into its second place.
 */
#include "plimo/core/recording/anim.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "plimo/base/float_text.hpp"
#include "plimo/base/utf8.hpp"

namespace plimo::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMeshPathMessage =
    "Unity 메시 경로는 Animator 기준 상대 경로로 넣어 주세요. 구분자는 / 예요";
// anim_export compares the plan's error with this text to set the skip reason, so anim_plan must
// return it unaltered.
constexpr std::string_view kNoFaceMessage = "얼굴 표정이 들어 있는 녹화를 골라 주세요";
constexpr std::string_view kMissingFramesMessage = "녹화 프레임 일부가 빠져 있어요";
constexpr std::string_view kBadNamesMessage = "녹화 표정 이름이 비어 있거나 겹쳐서 Unity 커브를 만들 수 없어요";
constexpr std::string_view kTimeMessage = "녹화 프레임 시간이 앞으로 가지 않는 구간이 있어요";
constexpr std::string_view kBadValueMessage = "올바르지 않은 표정값이 있어서 .anim으로도 저장할 수 없어요: ";
constexpr std::string_view kNoteAsRecorded =
    "표정 이름과 값을 녹화된 그대로 저장했어요. 0~100 배율 변환도 하지 않았어요";
constexpr std::string_view kNoteMeshPath =
    "Unity에서 Animator 기준 메시 경로와 실제 블렌드셰이프 이름이 같아야 재생돼요. 몸 모션은 이 파일에 들어가지 않아요";
constexpr std::string_view kReadFailedPrefix = "녹화를 읽지 못했어요: ";

// The tag prefix of Unity's text-serialised assets.
constexpr std::string_view kHeadLines =
    "%YAML 1.1\n"
    "%TAG !u! tag:unity3d.com,2011:\n"
    "--- !u!74 &7400000\n"
    "AnimationClip:\n"
    "  m_ObjectHideFlags: 0\n"
    "  m_CorrespondingSourceObject: {fileID: 0}\n"
    "  m_PrefabInstance: {fileID: 0}\n"
    "  m_PrefabAsset: {fileID: 0}\n"
    "  m_Name: ";
// The head ends inside the m_Name line and this starts with the newline that closes it. The other
// fragments are cut the same way around their values, so their newlines and indentation are part
// of the YAML structure.
constexpr std::string_view kHeadLinesAfterName =
    "\n"
    "  serializedVersion: 6\n"
    "  m_Legacy: 0\n"
    "  m_Compressed: 0\n"
    "  m_UseHighQualityCurve: 1\n"
    "  m_RotationCurves: []\n"
    "  m_CompressedRotationCurves: []\n"
    "  m_EulerCurves: []\n"
    "  m_PositionCurves: []\n"
    "  m_ScaleCurves: []\n"
    "  m_FloatCurves:\n";
constexpr std::string_view kMiddleToRate =
    "  m_PPtrCurves: []\n"
    "  m_SampleRate: ";
constexpr std::string_view kMiddleToStop =
    "\n"
    "  m_WrapMode: 0\n"
    "  m_Bounds:\n"
    "    m_Center: {x: 0, y: 0, z: 0}\n"
    "    m_Extent: {x: 0, y: 0, z: 0}\n"
    "  m_ClipBindingConstant:\n"
    "    genericBindings: []\n"
    "    pptrCurveMapping: []\n"
    "  m_AnimationClipSettings:\n"
    "    serializedVersion: 2\n"
    "    m_AdditiveReferencePoseClip: {fileID: 0}\n"
    "    m_AdditiveReferencePoseTime: 0\n"
    "    m_StartTime: 0\n"
    "    m_StopTime: ";
constexpr std::string_view kMiddleAfterStop =
    "\n"
    "    m_OrientationOffsetY: 0\n"
    "    m_Level: 0\n"
    "    m_CycleOffset: 0\n"
    "    m_HasAdditiveReferencePose: 0\n"
    "    m_LoopTime: 0\n"
    "    m_LoopBlend: 0\n"
    "    m_LoopBlendOrientation: 0\n"
    "    m_LoopBlendPositionY: 0\n"
    "    m_LoopBlendPositionXZ: 0\n"
    "    m_KeepOriginalOrientation: 1\n"
    "    m_KeepOriginalPositionY: 1\n"
    "    m_KeepOriginalPositionXZ: 1\n"
    "    m_HeightFromFeet: 0\n"
    "    m_Mirror: 0\n"
    "  m_EditorCurves:\n";
// Follows directly after the second copy of the curves, so it relies on each curve block ending in
// a newline.
constexpr std::string_view kClosingLines =
    "  m_EulerEditorCurves: []\n"
    "  m_HasGenericRootTransform: 0\n"
    "  m_HasMotionFloatCurves: 0\n"
    "  m_Events: []\n";
constexpr std::string_view kCurveOpen =
    "  - curve:\n"
    "      serializedVersion: 2\n"
    "      m_Curve:\n";
constexpr std::string_view kCurveAfterKeys =
    "      m_PreInfinity: 2\n"
    "      m_PostInfinity: 2\n"
    "      m_RotationOrder: 4\n"
    "    attribute: ";
constexpr std::string_view kKeyToTime =
    "      - serializedVersion: 3\n"
    "        time: ";
constexpr std::string_view kKeyToValue = "\n        value: ";
constexpr std::string_view kKeyToInSlope = "\n        inSlope: ";
constexpr std::string_view kKeyToOutSlope = "\n        outSlope: ";
constexpr std::string_view kKeyClose =
    "\n"
    "        tangentMode: 69\n"
    "        weightedMode: 0\n"
    "        inWeight: 0.33333334\n"
    "        outWeight: 0.33333334\n";

// The shortest decimal that reads back to v, plainly: no exponent, no ".0" on whole numbers
// (60, 0.5, 0.0000001, -0).
template <class F>
void append_plain(std::string& out, F v) {
  // Below 10^15 the integer digits are exact, so the shortest fixed form has the shortest digits:
  // one call instead of the digits and their layout.
  if (std::fabs(v) < static_cast<F>(1e15)) {
    // Fixed notation of the smallest doubles needs more than 300 characters of leading zeros,
    // which still fit here.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec == std::errc()) {
      out.append(buf, r.ptr);
      return;
    }
  }
  // The digits stand without a point, and the exponent is the power of ten of the first one. For
  // 1.5e20 they are 15 with exponent 20, so 19 zeros follow.
  const base::ShortestDecimal d = base::shortest_decimal(v);
  const int n = d.count;
  const int e = d.exponent;
  if (d.negative) out += '-';
  if (e >= n - 1) {
    out.append(d.digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(e - n + 1), '0');
  } else if (e >= 0) {
    // The point falls inside the digits: 1234567890123456.5 has 17 digits and exponent 15, so 16
    // go before the point and one after it.
    out.append(d.digits, static_cast<std::size_t>(e + 1));
    out += '.';
    out.append(d.digits + e + 1, static_cast<std::size_t>(n - e - 1));
  } else {
    // Values below 1 come here only if to_chars failed above. Digits 15 with exponent -3 get two
    // zeros after the point: 0.0015.
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(d.digits, static_cast<std::size_t>(n));
  }
}

// The face frames and key times of a take that passed every check.
struct AnimPlan {
  std::vector<std::size_t> face;  // frames carrying blendshapes, in file order
  std::vector<double> times;      // key time of each, seconds
};

// Index in take.values of the frame's first blendshape value. A frame with body data stores 7
// floats per bone ahead of it: start 100 with 20 bones gives 240.
std::size_t shapes_at(const PtkTake& take, std::size_t frame) {
  const PtkFrameEntry& f = take.frames[frame];
  return f.start + ((f.flags & FLAG_BODY) ? 7 * take.header.tracks.boneNames.size() : 0);
}

// Returns the message of the first check that fails. On success there is at least one face frame,
// face and times run in parallel, and each blendshape value of those frames is finite.
base::Result<AnimPlan, std::string> anim_plan(const PtkTake& take, std::string_view mesh_path) {
  if (auto ok = anim_mesh_path_check(mesh_path); !ok) return base::unexpected(std::move(ok).error());
  if (take.frames.empty()) return base::unexpected(std::string(kExportEmptyTakeMessage));
  const auto& names = take.header.tracks.blendshapeNames;
  AnimPlan plan;
  if (!names.empty()) {
    // A record whose values would run past the take's (never one the reader made) is no face frame.
    for (std::size_t i = 0; i < take.frames.size(); ++i) {
      if (!(take.frames[i].flags & FLAG_BLENDSHAPES)) continue;
      const std::size_t at = shapes_at(take, i);
      // Testing at first keeps the unsigned subtraction from wrapping, and subtracting avoids a
      // sum that could overflow.
      if (at <= take.values.size() && take.values.size() - at >= names.size()) plan.face.push_back(i);
    }
  }
  if (plan.face.empty()) return base::unexpected(std::string(kNoFaceMessage));
  // Counts all frames, not just those with a face, against the header's total. Takes marked
  // no_index skip the comparison.
  if (!take.no_index && take.frames.size() != take.header.totalFrames)
    return base::unexpected(std::string(kMissingFramesMessage));
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : names) {
    // The length 3 is needed because the set starts with a NUL, which would otherwise end the
    // literal at once. Names must be unique because each becomes the attribute of a curve on the
    // same mesh path, and two equal ones could not be told apart.
    if (name.empty() || name.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos ||
        !seen.insert(name).second)
      return base::unexpected(std::string(kBadNamesMessage));
  }
  // Every export of one take keeps its time base, so its actors' clips stay in step.
  const double t0 = take_time_base(take) / 1000.0;
  plan.times.reserve(plan.face.size());
  for (std::size_t frame : plan.face) {
    // Milliseconds to seconds from the take's base: a frame at 1500 with base 500 gets 1. The
    // first face key need not be at 0 if the face data starts later than the base.
    const double t = take.frames[frame].time / 1000.0 - t0;
    // Equal times are refused too, since the slope in write_curves divides by the gap between
    // neighbouring keys. The negated comparison also catches NaN.
    if (!plan.times.empty() && !(t > plan.times.back())) return base::unexpected(std::string(kTimeMessage));
    plan.times.push_back(t);
    const float* v = take.values.data() + shapes_at(take, frame);
    for (std::size_t b = 0; b < names.size(); ++b) {
      // A single bad value refuses the whole export and names its blendshape, as NaN or infinity
      // has no plain decimal form for append_plain to write.
      if (!std::isfinite(v[b])) return base::unexpected(std::string(kBadValueMessage) + names[b]);
    }
  }
  return plan;
}

// One curve block per blendshape, keys in face-frame order.
void write_curves(const PtkTake& take, const AnimPlan& plan, const std::string& quoted_mesh, ExportOutput& out) {
  const auto& names = take.header.tracks.blendshapeNames;
  const std::size_t n = plan.face.size();
  // Every curve has the same key times: their texts are made once.
  std::string time_text;
  // End of each time's text within time_text. Times 0, 0.5 and 1 are stored as 00.51 with ends 1,
  // 4 and 5, so the second key copies 3 characters from position 1.
  std::vector<std::size_t> time_end;
  time_end.reserve(n);
  for (double t : plan.times) {
    append_plain(time_text, t);
    time_end.push_back(time_text.size());
  }
  // Offsets of the face frames' values, worked out once; adding b gives the value of blendshape b.
  std::vector<std::size_t> at;
  at.reserve(n);
  for (std::size_t frame : plan.face) at.push_back(shapes_at(take, frame));
  const float* values = take.values.data();

  std::string slope_in, slope_out;
  for (std::size_t b = 0; b < names.size(); ++b) {
    out.buf() += kCurveOpen;
    // The first key has nothing before it, so its incoming tangent is flat, as is the outgoing one
    // of the last key.
    slope_in = "0";
    for (std::size_t j = 0; j < n; ++j) {
      const float v = values[at[j] + b];
      slope_out.clear();
      if (j + 1 < n) {
        // In 64-bit floats from the 32-bit values. Keys too close for the slope to be a number
        // get a flat tangent: the keys themselves are what matters.
        const double s =
            (static_cast<double>(values[at[j + 1] + b]) - static_cast<double>(v)) / (plan.times[j + 1] - plan.times[j]);
        if (std::isfinite(s)) {
          append_plain(slope_out, s);
        } else {
          slope_out = "0";
        }
      } else {
        slope_out = "0";
      }
      std::string& text = out.buf();
      text += kKeyToTime;
      const std::size_t from = j == 0 ? 0 : time_end[j - 1];
      text.append(time_text, from, time_end[j] - from);
      text += kKeyToValue;
      append_plain(text, v);
      text += kKeyToInSlope;
      text += slope_in;
      text += kKeyToOutSlope;
      text += slope_out;
      text += kKeyClose;
      // The outgoing slope of this key is the incoming one of the next, so its text is reused
      // instead of being formatted twice.
      std::swap(slope_in, slope_out);
      out.spill();
    }
    std::string& text = out.buf();
    text += kCurveAfterKeys;
    // Prefix and name are quoted as one string, so quotes, backslashes or colons in a name cannot
    // break the YAML.
    text += yaml_quote("blendShape." + names[b]);
    text += "\n    path: ";
    text += quoted_mesh;
    text += "\n    classID: 137\n    script: {fileID: 0}\n";
    out.spill();
    // Stops early once output has failed. Nothing is returned from here; anim_export learns of the
    // failure through commit.
    if (out.error()) return;
  }
}

// The whole clip; the curves text is written once and then copied.
void write_clip(const PtkTake& take, const AnimPlan& plan, std::string_view clip_name, std::string_view mesh_path,
                ExportOutput& out) {
  const std::string quoted_mesh = yaml_quote(mesh_path);
  std::string& head = out.buf();
  head += kHeadLines;
  head += yaml_quote(clip_name);
  head += kHeadLinesAfterName;
  // Both offsets must count text still waiting in buf(), as the head was only just appended. The
  // difference is then exactly the curve blocks, which go under m_FloatCurves and again under
  // m_EditorCurves.
  const std::uint64_t curves_from = out.offset();
  write_curves(take, plan, quoted_mesh, out);
  const std::uint64_t curves_len = out.offset() - curves_from;

  const double fps = take.header.fps;
  std::string& middle = out.buf();
  middle += kMiddleToRate;
  // A frame rate that is NaN, infinite, zero or negative is replaced by 60. It only fills
  // m_SampleRate; key times come from the frames.
  append_plain(middle, std::isfinite(fps) && fps > 0 ? fps : 60.0);
  middle += kMiddleToStop;
  // The clip stops at its last key. The plan holds at least one face frame, so back() is valid.
  append_plain(middle, plan.times.back());
  middle += kMiddleAfterStop;
  out.repeat(curves_from, curves_len);
  out.buf() += kClosingLines;
}

std::vector<std::string> anim_notes() { return {std::string(kNoteAsRecorded), std::string(kNoteMeshPath)}; }

}  // namespace

std::string AnimExportError::text() const {
  switch (kind) {
    case Kind::WriteFailed:
      return export_write_error_text(output, io);
    case Kind::ReadFailed:
      return std::string(kReadFailedPrefix) + read.text();
    case Kind::Refused:
      return message;
  }
  // Reached only if kind is none of the three cases above.
  return {};
}

// Accepts an empty path, which in Unity means the Animator's own object, or a relative one such as
// Body/Face. Over 1024 bytes, a backslash, a line break, a NUL, a slash at either end, or a part
// that is . or .. gets the same message.
base::Status<std::string> anim_mesh_path_check(std::string_view mesh_path) {
  auto refuse = [] { return base::unexpected(std::string(kMeshPathMessage)); };
  if (mesh_path.size() > 1024) return refuse();
  if (mesh_path.find_first_of(std::string_view("\0\n\r\\", 4)) != std::string_view::npos) return refuse();
  if (mesh_path.empty()) return base::Ok{};
  if (mesh_path.front() == '/' || mesh_path.back() == '/') return refuse();
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = mesh_path.find('/', start);
    // For the last part slash is npos, and passing that as the count takes the rest of the path.
    const std::string_view part = mesh_path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == "." || part == "..") return refuse();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return base::Ok{};
}

// Builds a double-quoted YAML scalar, quotes included. Printable ASCII and ordinary UTF-8 text
// pass through, while characters that could end the string, break the line or be unprintable are
// escaped.
std::string yaml_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  auto escape_u = [&](char32_t cp) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    // Writes exactly four hex digits, high one first, so cp must not exceed 0xFFFF; 0x1F becomes
    // 001f. The callers below pass only such values.
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            escape_u(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    const base::Utf8Char ch = base::utf8_decode_at(text, i);
    if (!ch.ok) {
      // Bytes that are not valid UTF-8 become the replacement character. The loop still moves on
      // by ch.len, so that must be at least 1 here too.
      escape_u(0xFFFD);
    } else if (ch.cp <= 0x9F || ch.cp == 0x2028 || ch.cp == 0x2029 || ch.cp == 0xFEFF || ch.cp == 0xFFFE ||
               ch.cp == 0xFFFF) {
      escape_u(ch.cp);
    } else {
      out.append(text.substr(i, ch.len));
    }
    i += ch.len;
  }
  out += '"';
  return out;
}

// The in-memory way: the caller supplies the clip name and an already loaded take, and the
// finished text comes back in the result.
base::Result<AnimClip, std::string> anim_write(const PtkTake& take, std::string_view clip_name,
                                               std::string_view mesh_path) {
  auto plan = anim_plan(take, mesh_path);
  if (!plan) return base::unexpected(std::move(plan).error());
  ExportOutput out;
  write_clip(take, *plan, clip_name, mesh_path, out);
  AnimClip clip;
  clip.text = out.text();
  clip.notes = anim_notes();
  clip.keys = plan->face.size();
  clip.curves = take.header.tracks.blendshapeNames.size();
  return clip;
}

// Everything that can refuse the take runs before the output is created, so a refusal leaves
// whatever is at that path as it was.
base::Result<AnimExportDone, AnimExportError> anim_export(const fs::path& take_path, std::string_view mesh_path,
                                                          const fs::path& output) {
  auto refused = [](std::string message) {
    AnimExportError e;
    e.kind = AnimExportError::Kind::Refused;
    e.message = std::move(message);
    return base::unexpected(std::move(e));
  };
  auto write_failed = [&](std::error_code ec) {
    AnimExportError e;
    e.kind = AnimExportError::Kind::WriteFailed;
    e.io = ec;
    e.output = output;
    return base::unexpected(std::move(e));
  };
  // Must come before any writing, or the export could overwrite the take it reads from.
  if (same_file_path(take_path, output)) return refused(std::string(kExportSameFileMessage));
  // anim_plan checks this again, but doing it here refuses a bad path without loading the take.
  if (auto ok = anim_mesh_path_check(mesh_path); !ok) return refused(std::move(ok).error());
  auto take = ptk_load(take_path);
  if (!take) {
    AnimExportError e;
    e.kind = AnimExportError::Kind::ReadFailed;
    e.read = std::move(take).error();
    return base::unexpected(std::move(e));
  }
  // The name follows the take, not the output, so renaming the exported file does not change the
  // clip inside it.
  const std::string clip_name = take_stem(take_path) + "_Face_Raw";
  auto plan = anim_plan(*take, mesh_path);
  if (!plan) {
    // Compared before the move on the next line, which leaves the error string unspecified.
    const bool no_face = plan.error() == kNoFaceMessage;
    auto e = refused(std::move(plan).error());
    if (no_face) e.error.skip_reason = kExportSkippedNoFace;
    return e;
  }
  auto out = ExportOutput::create(output);
  if (!out) return write_failed(out.error());
  write_clip(*take, *plan, clip_name, mesh_path, *out);
  // Success is reported only after the commit, because errors met while writing the curves are not
  // looked at before this point.
  if (auto committed = out->commit(); !committed) return write_failed(committed.error());
  AnimExportDone done;
  done.frames = plan->face.size();
  done.notes = anim_notes();
  done.curves = take->header.tracks.blendshapeNames.size();
  return done;
}

}  // namespace plimo::core
