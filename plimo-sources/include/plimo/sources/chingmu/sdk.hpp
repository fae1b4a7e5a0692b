#pragma once
// The ChingMu SDK library (CMVrpn.dll on Windows; libCMVrpn.so here), the program's only contact
// with ChingMu servers: finding the file, loading it at most once per process into a function
// table, starting and quitting the SDK, and the skeleton hierarchy the SDK pushes through three
// callbacks on threads of its own into one process-wide store.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/platform/dynlib.hpp"

namespace plimo::sources::chingmu {

// The library's file name in folders the program searches (a configured dll_path is used as
// given, whatever its file name).
inline constexpr std::string_view kCmLibraryFile = "libCMVrpn.so";
inline constexpr std::size_t kCmSegments = 150;
inline constexpr std::string_view kCmLogTarget = "plimo_sources::chingmu";
inline constexpr std::string_view kCmNotFound = "CMVrpn.dll을 찾지 못했어요 (ChingMu 설정에서 경로를 지정해 주세요)";

// ---- The function table ------------------------------------------------------------------------

using CmBool = std::uint8_t;  // 0 false, anything else true
using CmHierarchyCallback = void (*)(void* context, const void* record);

using CmStartFn = void (*)();
using CmQuitFn = void (*)();
using CmEnableLogFn = void (*)(CmBool on);
using CmConnectFn = CmBool (*)(const char* address);
using CmRetargetFn = CmBool (*)(const char* address, std::uint32_t human, std::uint32_t counter, std::int32_t* tc,
                                double* pos450, double* rot600, std::int32_t* det150);
using CmRawFn = CmBool (*)(const char* address, std::uint32_t human, std::int32_t* tc, double* pos450, double* rot600,
                           std::int32_t* det150);
using CmTrackerFn = double (*)(const char* address, std::uint32_t tracker, std::uint32_t component, std::uint32_t tick,
                               CmBool flag);
using CmTrackerDetectedFn = CmBool (*)(const char* address, std::uint32_t tracker, std::uint32_t tick);
using CmRegisterFn = CmBool (*)(const char* address, void* context, CmHierarchyCallback cb);
using CmUnregisterFn = void (*)(const char* address, void* context, CmHierarchyCallback cb);

// The SDK's functions; optional ones may be null. Built once per process and never unloaded.
struct CmVrpnApi {
  std::filesystem::path path;
  platform::DynLib library;

  CmStartFn start = nullptr;                       // required
  CmQuitFn quit = nullptr;                         // required
  CmEnableLogFn enable_log = nullptr;              // optional
  CmConnectFn connect = nullptr;                   // optional: missing counts as connected
  CmRetargetFn retarget = nullptr;                 // required
  CmRawFn raw = nullptr;                           // optional: raw skeletons, arm blending
  CmTrackerFn tracker = nullptr;                   // optional
  CmTrackerDetectedFn tracker_detected = nullptr;  // optional
  CmRegisterFn register_update = nullptr;          // required
  CmRegisterFn register_reset = nullptr;           // required
  CmRegisterFn register_end = nullptr;             // required
  CmUnregisterFn unregister_update = nullptr;      // optional, either spelling
  CmUnregisterFn unregister_reset = nullptr;       // optional
  CmUnregisterFn unregister_end = nullptr;         // optional

  bool has_trackers() const { return tracker != nullptr && tracker_detected != nullptr; }
};

// ---- Finding and loading -----------------------------------------------------------------------

// Folders searched after a configured path; may be unknown. The working folder is never one:
// whoever can put a file there would get it loaded.
struct CmSearchBases {
  std::optional<std::filesystem::path> program_dir;
  static CmSearchBases of_process();
};

// The files tried, in order: the trimmed dll_path (joined with the library file name when it
// is a folder), then for the data folder (unless empty), the program's folder and the folder two
// above it: the library file name directly and in "sdk/chingmu", "VRPN_VMC_Standalone (2)/dll"
// and "ChingMuPythonSDKs-main".
std::vector<std::filesystem::path> cmvrpn_find_dll(std::string_view dll_path, const std::filesystem::path& data_dir,
                                                   const CmSearchBases& bases = CmSearchBases::of_process());

// Loads the library and resolves the table. Errors: "<path>: <loader's reason>", or for a
// missing required function "<export name>: <lookup error>" (the library is released again).
base::Result<CmVrpnApi, std::string> cmvrpn_load(const std::filesystem::path& path);

// The once-only load cell with the SDK start lock. The program has one (cm_process_cell); tests
// make their own to load several libraries in one process.
class CmLoadCell {
 public:
  CmLoadCell() = default;
  // Quits the SDK when this cell started it; the library stays loaded.
  ~CmLoadCell();
  CmLoadCell(const CmLoadCell&) = delete;
  CmLoadCell& operator=(const CmLoadCell&) = delete;

  // The loaded table at once when there is one; else loads the first candidate that is an
  // existing file (symbolic links followed, folders and unreadable paths skipped) when nothing
  // was tried yet, and gives that outcome (a failure stays for the cell's life); the not-found
  // text when no candidate exists.
  base::Result<const CmVrpnApi*, std::string> pick(std::span<const std::filesystem::path> candidates);
  // The loaded table, or null.
  const CmVrpnApi* loaded() const;

  // Under the start lock: CMVrpnStartExtern once (until quit), then CMVrpnEnableLog(dll_log)
  // when the library has it.
  void start(const CmVrpnApi& api, bool dll_log);
  // Under the start lock: CMVrpnQuitExtern when this cell started the SDK. Nothing without a
  // loaded library.
  void quit();

 private:
  mutable std::mutex load_mu_;
  bool tried_ = false;
  std::unique_ptr<CmVrpnApi> api_;
  std::string error_;

  std::mutex start_mu_;
  bool started_ = false;
};

// The program's load cell (never destroyed).
CmLoadCell& cm_process_cell();

// cm_process_cell().pick(candidates).
base::Result<const CmVrpnApi*, std::string> cmvrpn_pick_dll(std::span<const std::filesystem::path> candidates);
// cm_process_cell().quit(): called when the program ends.
void cmvrpn_quit();

// ---- The hierarchy -----------------------------------------------------------------------------

// Segment ids of human h run from 300 + 150·h to 449 + 150·h.
inline constexpr std::int64_t kCmSegmentIdBase = 300;

struct CmSegment {
  std::uint32_t parent = 0;  // a segment id; outside the human's range means none
  std::string name;
  friend bool operator==(const CmSegment&, const CmSegment&) = default;
};

struct CmHierarchySnapshot {
  std::map<std::int32_t, CmSegment> bones;
  std::uint64_t generation = 0;  // raised by every reset and every end of a hierarchy
  std::uint64_t revision = 0;    // raised by every change: equal revisions hold equal bones
};

struct CmHierarchyStamp {
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
};

// The three callbacks given to the SDK. The record of an update holds the segment id (bytes 8
// to 11), the parent id (12 to 15) and the name (16 to 143, NUL-terminated, at most 127 bytes
// used); the others' records are not read. Safe to call from any thread.
void cm_on_update_hierarchy(void* context, const void* record);
void cm_on_reset_hierarchy(void* context, const void* record);
void cm_on_end_hierarchy(void* context, const void* record);

// A copy of the bones with their generation, taken in one hold of the lock.
CmHierarchySnapshot cm_hierarchy_take();
// The generation and revision alone (no copy).
CmHierarchyStamp cm_hierarchy_stamp();

// A segment name's bytes as text: valid UTF-8 as it is; otherwise decoded as the web's GBK
// (gb18030) decoder does, a UTF-8 or UTF-16 byte-order mark choosing that encoding instead;
// undecodable sequences become U+FFFD. Never fails.
std::string cm_decode_segment_name(std::string_view bytes);

}  // namespace plimo::sources::chingmu
