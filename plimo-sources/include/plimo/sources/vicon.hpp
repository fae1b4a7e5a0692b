#pragma once
// Vicon DataStream through the vendor's C library (ViconDataStreamSDK_C.dll on Windows;
// libViconDataStreamSDK_C.so here). The library is not linked: every run of the source finds
// the file, loads it, resolves its sixteen functions and releases it when the run ends.
//
// "plimo-src-vicon" connects through it, polls frames, lists the subjects the server streams
// (optionally narrowed by a name filter), maps each subject's segment tree onto the humanoid
// with a SegmentSkeleton and sends one Pose per mapped subject and new frame, a Discovered list
// at most every 2 s and its connection status.
//
// Whatever the library hands back is checked: names are read from zeroed 256-byte buffers up to
// the first zero byte (or all 256), counts are capped, and non-finite values never reach a pose.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/platform/dynlib.hpp"
#include "plimo/sources/events.hpp"
#include "plimo/sources/supervise.hpp"
#include "plimo/vmc/bones.hpp"

namespace plimo::sources {

// ---- The library ---------------------------------------------------------------------------------

// The file name the searched folders are looked at for (a configured dll_dir naming a file is
// used as given, whatever its name).
inline constexpr std::string_view kViconLibraryFile = "libViconDataStreamSDK_C.so";
inline constexpr std::string_view kViconNotFound =
    "ViconDataStreamSDK_C.dll을 찾지 못했어요 (SDK 폴더를 지정해 주세요)";
inline constexpr std::string_view kViconCreateFailed = "Client_Create 실패";
inline constexpr std::string_view kViconLogTarget = "plimo_sources::vicon";

// Result codes the program gives a meaning to; every other value is a failure of that call.
inline constexpr std::uint32_t kViconSuccess = 2;
inline constexpr std::uint32_t kViconNotConnected = 9;
inline constexpr std::uint32_t kViconNoFrame = 10;

// Name buffers handed to the library.
inline constexpr std::size_t kViconNameBytes = 256;
// The most subjects, and segments per subject, read from one list; a larger count is read as
// this many (a library claiming billions must not make us call it billions of times).
inline constexpr std::uint32_t kViconMaxSubjects = 1024;
inline constexpr std::uint32_t kViconMaxSegments = 1024;

// Output records, little-endian, packed on 4-byte boundaries (the 64-bit floats start at 4).
struct ViconFrameNumberOut {
  std::uint32_t result = 0;
  std::uint32_t frame = 0;
};
struct ViconCountOut {
  std::uint32_t result = 0;
  std::uint32_t count = 0;
};
#pragma pack(push, 4)
struct ViconTranslationOut {
  std::uint32_t result = 0;
  double x = 0, y = 0, z = 0;  // millimetres, relative to the parent segment
  std::int32_t occluded = 0;
};
struct ViconRotationOut {
  std::uint32_t result = 0;
  double x = 0, y = 0, z = 0, w = 0;  // relative to the parent segment
  std::int32_t occluded = 0;
};
#pragma pack(pop)
static_assert(sizeof(ViconFrameNumberOut) == 8 && sizeof(ViconCountOut) == 8);
static_assert(sizeof(ViconTranslationOut) == 32 && offsetof(ViconTranslationOut, x) == 4 &&
              offsetof(ViconTranslationOut, occluded) == 28);
static_assert(sizeof(ViconRotationOut) == 40 && offsetof(ViconRotationOut, x) == 4 &&
              offsetof(ViconRotationOut, occluded) == 36);

using ViconClient = void*;
using ViconCreateFn = ViconClient (*)();
using ViconDestroyFn = void (*)(ViconClient);
using ViconConnectFn = std::int32_t (*)(ViconClient, const char* address);
using ViconResultFn = std::int32_t (*)(ViconClient);  // Disconnect, IsConnected, EnableSegmentData, GetFrame
using ViconSetStreamModeFn = std::int32_t (*)(ViconClient, std::int32_t mode);
using ViconFrameNumberFn = void (*)(ViconClient, ViconFrameNumberOut*);
using ViconSubjectCountFn = void (*)(ViconClient, ViconCountOut*);
using ViconSubjectNameFn = std::int32_t (*)(ViconClient, std::uint32_t index, std::int32_t size, char* name);
using ViconSegmentCountFn = void (*)(ViconClient, const char* subject, ViconCountOut*);
using ViconSegmentNameFn = std::int32_t (*)(ViconClient, const char* subject, std::uint32_t index, std::int32_t size,
                                            char* name);
using ViconSegmentParentNameFn = std::int32_t (*)(ViconClient, const char* subject, const char* segment,
                                                  std::int32_t size, char* name);
using ViconTranslationFn = void (*)(ViconClient, const char* subject, const char* segment, ViconTranslationOut*);
using ViconRotationFn = void (*)(ViconClient, const char* subject, const char* segment, ViconRotationOut*);

// The loaded library and its sixteen functions (all present). Released when destroyed.
struct ViconSdk {
  std::filesystem::path path;
  platform::DynLib library;

  ViconCreateFn create = nullptr;
  ViconDestroyFn destroy = nullptr;
  ViconConnectFn connect = nullptr;
  ViconResultFn disconnect = nullptr;
  ViconResultFn is_connected = nullptr;
  ViconSetStreamModeFn set_stream_mode = nullptr;
  ViconResultFn enable_segment_data = nullptr;
  ViconResultFn get_frame = nullptr;
  ViconFrameNumberFn get_frame_number = nullptr;
  ViconSubjectCountFn get_subject_count = nullptr;
  ViconSubjectNameFn get_subject_name = nullptr;
  ViconSegmentCountFn get_segment_count = nullptr;
  ViconSegmentNameFn get_segment_name = nullptr;
  ViconSegmentParentNameFn get_segment_parent_name = nullptr;
  ViconTranslationFn get_segment_local_translation = nullptr;
  ViconRotationFn get_segment_local_rotation_quaternion = nullptr;
};

// The sixteen export names, in the order they are resolved.
extern const std::array<const char*, 16> kViconFunctionNames;

// Folder searched after dll_dir and the data folder; may be unknown. The working folder is never
// searched: whoever can put a file there would get it loaded.
struct ViconSearchBases {
  std::optional<std::filesystem::path> program_dir;
  static ViconSearchBases of_process();
};

// The files tried, in order: the trimmed dll_dir (the library file in it when it is a folder,
// else the path itself; nothing when blank), data/sdk/vicon (unless the data folder is empty),
// the program's folder and its sdk/vicon.
std::vector<std::filesystem::path> vicon_find_dll(std::string_view dll_dir, const std::filesystem::path& data_dir,
                                                  const ViconSearchBases& bases = ViconSearchBases::of_process());

// Loads the first candidate that is an existing file (links followed, folders skipped) and
// resolves the functions. Errors: kViconNotFound; "<path>: <loader's reason>"; for a missing
// function "<name>: <loader's reason>" (the library is released again).
base::Result<ViconSdk, std::string> vicon_sdk_load_from(std::span<const std::filesystem::path> candidates);

// vicon_sdk_load_from(vicon_find_dll(dll_dir, data_dir, bases)).
base::Result<ViconSdk, std::string> vicon_sdk_load(std::string_view dll_dir, const std::filesystem::path& data_dir,
                                                   const ViconSearchBases& bases = ViconSearchBases::of_process());

// A name the library wrote into a name buffer: the bytes up to the first zero (all of them when
// there is none), as UTF-8 with invalid sequences replaced by U+FFFD.
std::string vicon_name_from_buffer(std::span<const char> buffer);

// Names for the indices 0 .. count - 1 (count capped as above), in index order; an index whose
// call does not return 2 is skipped.
std::vector<std::string> vicon_subject_names(const ViconSdk& sdk, ViconClient client, std::uint32_t count);
std::vector<std::string> vicon_segment_names(const ViconSdk& sdk, ViconClient client, const char* subject,
                                             std::uint32_t count);

// ---- The source ----------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kViconBackoffFirst{1};
inline constexpr std::chrono::seconds kViconBackoffCap{5};  // the next wait is 2 x min(wait, this)
inline constexpr std::chrono::milliseconds kViconWaitSlice{50};
inline constexpr std::chrono::seconds kViconSubjectRefresh{2};
inline constexpr std::chrono::seconds kViconSilentAfter{5};
inline constexpr std::chrono::milliseconds kViconSameFramePause{1};
inline constexpr std::chrono::milliseconds kViconNoFramePause{2};
inline constexpr std::chrono::milliseconds kViconPullPause{1};
// A subject is humanoid with at least this many mapped bones.
inline constexpr int kViconMinHumanoidBones = 5;

// "<trimmed server_ip>:<port>".
std::string vicon_server_address(const core::ViconSettings& settings);

// subject_filter split at ",", each piece trimmed and lower-cased, empty pieces dropped.
std::vector<std::string> vicon_filter_terms(std::string_view filter);
// True without terms, else when the lower-cased name contains one of them.
bool vicon_filter_keeps(std::span<const std::string> terms, std::string_view name);

// A segment's local transform in our axes from the library's records: position
// (-y, z, x) x 0.001 m; rotation (y, -z, -x, w) normalised. None when the rule every capture
// input shares refuses it (core::capture_bone_pose: a rotation of no length, a value not finite,
// a position beyond the capture reach).
std::optional<vmc::BonePose> vicon_local_transform(double tx, double ty, double tz, double qx, double qy, double qz,
                                                   double qw);

// New counts of refused segments show in the status at most this often.
inline constexpr std::chrono::seconds kViconDropReportPeriod{1};

// The Connected detail: "<ip>:<port>", with " (버린 본 {n}개)" once segments were refused.
std::string vicon_connected_detail(std::string_view address, std::uint64_t dropped);

// One run: loads the library, connects with back-off, polls until the stop flag is seen or an
// Error was reported (library not loaded, Client_Create null). The library is released on return.
void vicon_run(SourceContext& ctx, const core::ViconSettings& settings, const std::filesystem::path& data_dir,
               base::Clock& clock = base::system_clock());

// "plimo-src-vicon" (2 MiB stack) running vicon_run under run_supervised with copies of
// `settings` and `data_dir` for every run. `clock` must outlive the thread. A thread that cannot
// be started throws std::runtime_error "spawn source thread: <system text>".
SourceHandle spawn_vicon_source(const core::ViconSettings& settings, const std::filesystem::path& data_dir,
                                EventSender events, base::Clock& clock = base::system_clock());

}  // namespace plimo::sources
