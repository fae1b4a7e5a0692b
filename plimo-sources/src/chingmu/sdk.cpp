/*
 * Finds the CMVrpn library on disk, resolves its functions into a table, and stores the bone
 * hierarchy that the SDK reports through callbacks. A list of candidate paths goes to a load cell,
 * which loads one library and hands out a pointer to its table; the cell also pairs the SDK's
 * start and quit calls. The hierarchy sits in one process-wide store behind a mutex: the callbacks
 * write to it, and pollers compare its small stamp before they pay for a full copy.
 */
#include "plimo/sources/chingmu/sdk.hpp"

#include <cstring>
#include <system_error>
#include <utility>

#include "plimo/base/unicode.hpp"
#include "plimo/platform/known_folders.hpp"

namespace plimo::sources::chingmu {

namespace fs = std::filesystem;

// ---- Finding -------------------------------------------------------------------------------------

CmSearchBases CmSearchBases::of_process() { return {platform::executable_dir()}; }

// Lists paths by preference and leaves the check that they exist to CmLoadCell::pick(). The given
// path comes first, then four places in the data folder, four in the program folder and four two
// levels above that, so at most 13 entries.
std::vector<fs::path> cmvrpn_find_dll(std::string_view dll_path, const fs::path& data_dir, const CmSearchBases& bases) {
  std::vector<fs::path> out;
  const std::string_view trimmed = base::unicode::trim(dll_path);
  if (!trimmed.empty()) {
    const fs::path given{std::string(trimmed)};
    std::error_code ec;
    // A folder gets the library's file name appended. On an error is_directory() gives false, so a
    // path that does not exist is kept as typed.
    out.push_back(fs::is_directory(given, ec) ? given / kCmLibraryFile : given);
  }
  std::vector<fs::path> folders;
  // An empty data folder would mean the working folder.
  if (!data_dir.empty()) folders.push_back(data_dir);
  if (bases.program_dir && !bases.program_dir->empty()) {
    folders.push_back(*bases.program_dir);
    // Two levels up: /a/b/c gives /a.
    folders.push_back(bases.program_dir->parent_path().parent_path());
  }
  const std::string file(kCmLibraryFile);
  for (const fs::path& f : folders) {
    out.push_back(f / file);
    out.push_back(f / "sdk" / "chingmu" / file);
    out.push_back(f / "VRPN_VMC_Standalone (2)" / "dll" / file);
    out.push_back(f / "ChingMuPythonSDKs-main" / file);
  }
  return out;
}

// ---- Loading -------------------------------------------------------------------------------------

namespace {

// Writes `out` on success alone; on failure `error` names the function that could not be resolved.
template <class Fn>
bool resolve_required(const platform::DynLib& lib, const char* name, Fn& out, std::string& error) {
  auto f = lib.function<Fn>(name);
  if (!f) {
    error = std::string(name) + ": " + f.error();
    return false;
  }
  out = *f;
  return true;
}

// Leaves `out` as it was when the name is missing. Callers test the pointer for null before use,
// so it has to be null on entry.
template <class Fn>
void resolve_optional(const platform::DynLib& lib, const char* name, Fn& out) {
  if (auto f = lib.function<Fn>(name)) out = *f;
}

// The unregister functions come in two spellings; the first that exists is used.
void resolve_unregister(const platform::DynLib& lib, const char* upper, const char* lower, CmUnregisterFn& out) {
  resolve_optional(lib, upper, out);
  if (out == nullptr) resolve_optional(lib, lower, out);
}

}  // namespace

// Gives a table with every required function set, or an error and no table. Optional entries may
// stay null, and users of the table must check them.
base::Result<CmVrpnApi, std::string> cmvrpn_load(const fs::path& path) {
  auto lib = platform::DynLib::open(path);
  if (!lib) return base::unexpected(path.string() + ": " + lib.error());
  CmVrpnApi api;
  std::string error;
  const platform::DynLib& l = *lib;
  // In the order of the SDK's table: the first missing required function is the one reported.
  if (!resolve_required(l, "CMVrpnStartExtern", api.start, error) ||
      !resolve_required(l, "CMVrpnQuitExtern", api.quit, error)) {
    return base::unexpected(std::move(error));
  }
  resolve_optional(l, "CMVrpnEnableLog", api.enable_log);
  resolve_optional(l, "CMPluginConnectServer", api.connect);
  if (!resolve_required(l, "CMRetargetHumanExternTC", api.retarget, error)) return base::unexpected(std::move(error));
  resolve_optional(l, "CMHumanGlobalTLocalRTC", api.raw);
  resolve_optional(l, "CMTrackerExtern", api.tracker);
  resolve_optional(l, "CMTrackerExternIsDetected", api.tracker_detected);
  if (!resolve_required(l, "CMPluginRegisterUpdateHierarchy", api.register_update, error) ||
      !resolve_required(l, "CMPluginRegisterResetHierarchy", api.register_reset, error) ||
      !resolve_required(l, "CMPluginRegisterEndHierarchy", api.register_end, error)) {
    return base::unexpected(std::move(error));  // the library is closed with `lib`
  }
  resolve_unregister(l, "CMPluginUnRegisterUpdateHierarchy", "CMPLuginUnRegisterUpdateHierarchy",
                     api.unregister_update);
  resolve_unregister(l, "CMPluginUnRegisterResetHierarchy", "CMPLuginUnRegisterResetHierarchy", api.unregister_reset);
  resolve_unregister(l, "CMPluginUnRegisterEndHierarchy", "CMPLuginUnRegisterEndHierarchy", api.unregister_end);
  api.path = path;
  // Moved last: `l` refers to the object inside `lib`, so no lookup may follow this line.
  api.library = std::move(*lib);
  api.library.keep_loaded();
  return api;
}

CmLoadCell::~CmLoadCell() { quit(); }

// Loads at most once per cell. A search that finds no file does not use up the attempt, so a later
// call can still succeed; a failed load does, and its error is returned from then on even for
// other candidates. The lock is held through the load, so two callers cannot both load.
base::Result<const CmVrpnApi*, std::string> CmLoadCell::pick(std::span<const fs::path> candidates) {
  std::lock_guard lock(load_mu_);
  if (api_) return static_cast<const CmVrpnApi*>(api_.get());
  const fs::path* found = nullptr;
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec) && !ec) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) return base::unexpected(std::string(kCmNotFound));
  if (!tried_) {
    tried_ = true;
    auto loaded = cmvrpn_load(*found);
    if (loaded) {
      api_ = std::make_unique<CmVrpnApi>(std::move(*loaded));
      // The pointer stays valid as long as the cell, because api_ is not replaced once it is set.
      return static_cast<const CmVrpnApi*>(api_.get());
    }
    error_ = std::move(loaded).error();
  }
  return base::unexpected(error_);
}

const CmVrpnApi* CmLoadCell::loaded() const {
  std::lock_guard lock(load_mu_);
  return api_.get();
}

// The SDK's start runs once until quit() clears the flag, while the log switch is applied on each
// call so that a new run can change it.
void CmLoadCell::start(const CmVrpnApi& api, bool dll_log) {
  std::lock_guard lock(start_mu_);
  if (!started_) {
    api.start();
    started_ = true;
  }
  if (api.enable_log != nullptr) api.enable_log(dll_log ? 1 : 0);
}

void CmLoadCell::quit() {
  // loaded() releases load_mu_ before start_mu_ is taken, so the two locks are not held together
  // here.
  const CmVrpnApi* api = loaded();
  if (api == nullptr) return;
  std::lock_guard lock(start_mu_);
  if (started_) {
    api->quit();
    started_ = false;
  }
}

CmLoadCell& cm_process_cell() {
  // The destructor does not run for this cell, so stopping the library takes a call to
  // cmvrpn_quit().
  static CmLoadCell* cell = new CmLoadCell();  // lives until the process ends
  return *cell;
}

base::Result<const CmVrpnApi*, std::string> cmvrpn_pick_dll(std::span<const fs::path> candidates) {
  return cm_process_cell().pick(candidates);
}

void cmvrpn_quit() { cm_process_cell().quit(); }

// ---- The hierarchy -------------------------------------------------------------------------------

namespace {

// `mu` guards the other fields. `revision` moves on every callback, `generation` only on reset and
// end: a reset, 20 updates and an end add 22 and 2.
struct CmHierarchy {
  std::mutex mu;
  std::map<std::int32_t, CmSegment> bones;
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
};

CmHierarchy& hierarchy() {
  static CmHierarchy* h = new CmHierarchy();  // the SDK may call back until the process ends
  return *h;
}

// Byte offsets into the update record: a 4-byte id, a 4-byte parent, then the name.
constexpr std::size_t kRecordIdAt = 8;
constexpr std::size_t kRecordParentAt = 12;
constexpr std::size_t kRecordNameAt = 16;
constexpr std::size_t kRecordNameMax = 127;

}  // namespace

// Stores one segment; a repeated id replaces the earlier one. The generation stays put, so pollers
// do not rebuild skeletons from a half-sent hierarchy on account of an update. If decoding or
// storing throws, the record is dropped.
void cm_on_update_hierarchy(void*, const void* record) {
  if (record == nullptr) return;
  // No exception may leave a function the SDK calls.
  try {
    const auto* r = static_cast<const unsigned char*>(record);
    std::int32_t id = 0;
    std::uint32_t parent = 0;
    std::memcpy(&id, r + kRecordIdAt, sizeof id);  // little-endian, as this machine
    std::memcpy(&parent, r + kRecordParentAt, sizeof parent);
    const auto* name = reinterpret_cast<const char*>(r + kRecordNameAt);
    // The search is bounded: a name with no terminator within 127 bytes is cut there.
    const void* nul = std::memchr(name, 0, kRecordNameMax);
    const std::size_t len =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - name) : kRecordNameMax;
    CmSegment seg{parent, cm_decode_segment_name(std::string_view(name, len))};
    CmHierarchy& h = hierarchy();
    std::lock_guard lock(h.mu);
    h.bones.insert_or_assign(id, std::move(seg));
    ++h.revision;
  } catch (...) {
  }
}

// Raises the generation although the map is now empty. Pollers then find too few named segments
// and try again until the new ones arrive.
void cm_on_reset_hierarchy(void*, const void*) {
  CmHierarchy& h = hierarchy();
  std::map<std::int32_t, CmSegment> gone;
  {
    std::lock_guard lock(h.mu);
    gone.swap(h.bones);  // freed outside the lock
    ++h.generation;
    ++h.revision;
  }
}

void cm_on_end_hierarchy(void*, const void*) {
  CmHierarchy& h = hierarchy();
  std::lock_guard lock(h.mu);
  ++h.generation;
  ++h.revision;
}

// Copies bones and counters under one lock, so the counters describe exactly these bones.
CmHierarchySnapshot cm_hierarchy_take() {
  CmHierarchy& h = hierarchy();
  std::lock_guard lock(h.mu);
  return CmHierarchySnapshot{h.bones, h.generation, h.revision};
}

CmHierarchyStamp cm_hierarchy_stamp() {
  CmHierarchy& h = hierarchy();
  std::lock_guard lock(h.mu);
  return {h.generation, h.revision};
}

}  // namespace plimo::sources::chingmu
