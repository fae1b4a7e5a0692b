// A stand-in for the ChingMu motion-capture SDK library, written from what our binding
// (plimo-sources/src/chingmu) expects of it: the same exported C functions, argument layouts and
// results, and the three hierarchy callbacks called on a thread of its own. It serves what a
// small text script says (see README.md): hierarchies, retargeted and raw frames, detection
// flags and trackers, each from a given time after CMVrpnStartExtern. The lines due at one time
// take effect together, as one frame of the SDK: a caller never reads half of them.
//
// Variants are built from this one file: SIM_NO_<FUNCTION> leaves an export out, and
// SIM_UNREGISTER_UPPER / SIM_UNREGISTER_LOWER choose the spellings of the unregister functions.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef SIM_UNREGISTER_UPPER
#define SIM_UNREGISTER_UPPER 1  // CMPluginUnRegister...
#endif
#ifndef SIM_UNREGISTER_LOWER
#define SIM_UNREGISTER_LOWER 0  // CMPLuginUnRegister...
#endif
#ifndef SIM_UNREGISTER_END_UPPER
#define SIM_UNREGISTER_END_UPPER SIM_UNREGISTER_UPPER
#endif

namespace {

constexpr std::size_t kSegments = 150;
using Callback = void (*)(void* context, const void* record);

// A frame as the SDK hands it out: positions, rotations and detection values of 150 segments.
struct Frame {
  bool on = false;
  std::int32_t tc = 0;
  std::array<double, 3 * kSegments> pos{};
  std::array<double, 4 * kSegments> rot{};
  std::array<std::int32_t, kSegments> det{};
  Frame() {
    for (std::size_t i = 0; i < kSegments; ++i) rot[4 * i + 3] = 1.0;
  }
};

struct Tracker {
  bool on = false;
  double c[7] = {0, 0, 0, 0, 0, 0, 1};
};

// Every export, for the call counters and the last address each was given.
enum Fn : std::size_t {
  kStart,
  kQuit,
  kEnableLog,
  kConnect,
  kRetarget,
  kRaw,
  kTracker,
  kTrackerDetected,
  kRegUpdate,
  kRegReset,
  kRegEnd,
  kUnregUpdate,
  kUnregReset,
  kUnregEnd,
  kUnregUpdateLower,
  kUnregResetLower,
  kUnregEndLower,
  kFnCount
};
constexpr const char* kFnNames[kFnCount] = {"CMVrpnStartExtern",
                                            "CMVrpnQuitExtern",
                                            "CMVrpnEnableLog",
                                            "CMPluginConnectServer",
                                            "CMRetargetHumanExternTC",
                                            "CMHumanGlobalTLocalRTC",
                                            "CMTrackerExtern",
                                            "CMTrackerExternIsDetected",
                                            "CMPluginRegisterUpdateHierarchy",
                                            "CMPluginRegisterResetHierarchy",
                                            "CMPluginRegisterEndHierarchy",
                                            "CMPluginUnRegisterUpdateHierarchy",
                                            "CMPluginUnRegisterResetHierarchy",
                                            "CMPluginUnRegisterEndHierarchy",
                                            "CMPLuginUnRegisterUpdateHierarchy",
                                            "CMPLuginUnRegisterResetHierarchy",
                                            "CMPLuginUnRegisterEndHierarchy"};

// One script line, due `at_us` microseconds after the start.
struct Command {
  long long at_us = 0;
  std::vector<std::string> words;
  std::string rest;  // the text after the third word (a segment name)
  std::string tail;  // the text after the first word (a file name)
};

struct Sim {
  std::mutex mu;  // frames, trackers, results, last addresses
  std::map<std::uint32_t, Frame> humans;
  std::map<std::uint32_t, Frame> raws;
  std::map<std::uint32_t, Tracker> trackers;
  bool connect_ok = true;
  bool register_ok = true;
  std::array<std::array<char, 128>, kFnCount> last_address{};
  std::array<std::atomic<std::uint64_t>, kFnCount> calls{};

  // Held while a callback runs and while one is registered or removed: once an unregister
  // returns, that callback is never called again.
  std::mutex cb_mu;
  std::condition_variable cb_cv;
  std::array<Callback, 3> callbacks{};  // update, reset, end

  std::mutex run_mu;  // start and quit
  std::thread timeline;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stop = false;

  // Where the timeline notes when each time code became readable (`stamp`), on its thread only.
  std::FILE* stamps = nullptr;
};

Sim& sim() {
  static Sim* s = new Sim();  // never destroyed: a late call from a host thread finds it alive
  return *s;
}

// Counts a call; with `address`, also keeps it as the function's last one (the caller holds mu).
void count(Fn fn, const char* address = nullptr) {
  Sim& s = sim();
  s.calls[fn].fetch_add(1, std::memory_order_relaxed);
  if (address != nullptr) {
    auto& slot = s.last_address[fn];
    const std::size_t n = strnlen(address, slot.size() - 1);
    std::memcpy(slot.data(), address, n);
    slot[n] = '\0';
  }
}

// Counts a call and keeps its address under the lock.
[[maybe_unused]] void count_locked(Fn fn, const char* address) {
  std::lock_guard lock(sim().mu);
  count(fn, address);
}

[[maybe_unused]] std::string script_text() {
  // A script beside the library file comes first (each test copy of the library has its own),
  // then the one PLIMO_SIM_CHINGMU_SCRIPT names.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&script_text), &info) != 0 && info.dli_fname != nullptr) {
    std::string dir = info.dli_fname;
    const auto slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    std::ifstream f(dir + "/sim-chingmu.script");
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      return ss.str();
    }
  }
  if (const char* env = std::getenv("PLIMO_SIM_CHINGMU_SCRIPT"); env != nullptr && *env != '\0') {
    std::ifstream f(env);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  return {};
}

[[maybe_unused]] std::vector<Command> parse(const std::string& text) {
  std::vector<Command> out;
  long long at = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto hash = line.find('#');
    if (hash == 0) continue;
    Command c;
    c.at_us = at;
    std::istringstream words(line);
    std::string w;
    while (words >> w) c.words.push_back(w);
    if (c.words.empty()) continue;
    if (c.words[0] == "at" && c.words.size() >= 2) {
      // Milliseconds, fractions allowed (a 120 Hz frame lies 8.333 ms after the one before).
      at = std::llround(std::strtod(c.words[1].c_str(), nullptr) * 1000.0);
      continue;
    }
    // Text after the first and after the third word, for names with spaces.
    if (const auto op_end = line.find_first_of(" \t", line.find_first_not_of(" \t")); op_end != std::string::npos) {
      if (const auto from = line.find_first_not_of(" \t", op_end); from != std::string::npos)
        c.tail = line.substr(from);
    }
    std::size_t pos = 0;
    for (int i = 0; i < 3 && pos != std::string::npos; ++i) {
      pos = line.find_first_not_of(" \t", pos);
      if (pos == std::string::npos) break;
      pos = line.find_first_of(" \t", pos);
      if (pos != std::string::npos) pos = line.find_first_not_of(" \t", pos);
    }
    if (pos != std::string::npos) c.rest = line.substr(pos);
    out.push_back(std::move(c));
  }
  return out;
}

double num(const Command& c, std::size_t i) {
  return i < c.words.size() ? std::strtod(c.words[i].c_str(), nullptr) : 0.0;
}
std::uint32_t u32(const Command& c, std::size_t i) {
  return i < c.words.size() ? static_cast<std::uint32_t>(std::strtoul(c.words[i].c_str(), nullptr, 10)) : 0;
}
std::int32_t i32(const Command& c, std::size_t i) {
  return i < c.words.size() ? static_cast<std::int32_t>(std::strtol(c.words[i].c_str(), nullptr, 10)) : 0;
}

// Stops the timeline early; false once the library is being quit.
bool wait_until(Sim& s, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(s.stop_mu);
  return !s.stop_cv.wait_until(lock, until, [&] { return s.stop; });
}

bool stopping(Sim& s) {
  std::lock_guard lock(s.stop_mu);
  return s.stop;
}

// Calls hierarchy callback `which` with `record` once it is registered (waiting for that).
void call_back(Sim& s, std::size_t which, const void* record) {
  std::unique_lock lock(s.cb_mu);
  while (s.callbacks[which] == nullptr) {
    if (stopping(s)) return;
    s.cb_cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  s.callbacks[which](nullptr, record);
}

void set_row(Frame& f, std::size_t row, const Command& c, std::size_t first) {
  for (std::size_t i = 0; i < 3; ++i) f.pos[3 * row + i] = num(c, first + i);
  for (std::size_t i = 0; i < 4; ++i) f.rot[4 * row + i] = num(c, first + 3 + i);
  f.det[row] = i32(c, first + 7);
}

std::vector<unsigned char> hex_bytes(const std::string& h) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

bool is_hierarchy(const std::string& op) { return op == "seg" || op == "seghex" || op == "reset" || op == "end"; }

// A hierarchy line: calls its callback (no lock of the frame data held).
void run_hierarchy(Sim& s, const Command& c) {
  const std::string& op = c.words[0];
  if (op == "seg" || op == "seghex") {
    // The record: 8 unread bytes, the segment id, the parent id, 128 bytes of name.
    unsigned char record[144] = {};
    std::memset(record, 0xA5, 8);
    const std::int32_t id = i32(c, 1);
    const std::uint32_t parent =
        static_cast<std::uint32_t>(std::strtoll(c.words.size() > 2 ? c.words[2].c_str() : "0", nullptr, 10));
    std::memcpy(record + 8, &id, 4);
    std::memcpy(record + 12, &parent, 4);
    if (op == "seg") {
      std::memcpy(record + 16, c.rest.data(), std::min<std::size_t>(c.rest.size(), 127));
    } else {
      const auto bytes = hex_bytes(c.rest);
      std::memcpy(record + 16, bytes.data(), std::min<std::size_t>(bytes.size(), 128));
    }
    call_back(s, 0, record);
    return;
  }
  if (op == "reset" || op == "end") {
    const unsigned char record[144] = {};
    call_back(s, op == "reset" ? 1 : 2, record);
  }
}

// Any other line, under the frame data's lock (the caller holds s.mu).
void run_data(Sim& s, const Command& c) {
  const std::string& op = c.words[0];
  if (op == "human" || op == "raw") {
    auto& table = op == "human" ? s.humans : s.raws;
    Frame& f = table[u32(c, 1)];
    f.on = c.words.size() > 2 && c.words[2] == "on";
  } else if (op == "bone" || op == "rawj") {
    auto& table = op == "bone" ? s.humans : s.raws;
    const std::uint32_t row = u32(c, 2);
    if (row < kSegments) set_row(table[u32(c, 1)], row, c, 3);
  } else if (op == "tc") {
    s.humans[u32(c, 1)].tc = i32(c, 2);
    s.raws[u32(c, 1)].tc = i32(c, 2);
  } else if (op == "tracker") {
    Tracker& t = s.trackers[u32(c, 1)];
    t.on = true;
    for (int i = 0; i < 7; ++i) t.c[i] = num(c, 2 + static_cast<std::size_t>(i));
  } else if (op == "tracker_off") {
    s.trackers[u32(c, 1)].on = false;
  } else if (op == "connect") {
    s.connect_ok = c.words.size() > 1 && c.words[1] == "ok";
  } else if (op == "register") {
    s.register_ok = c.words.size() > 1 && c.words[1] == "ok";
  } else if (op == "stamp" && c.words.size() > 1) {
    if (s.stamps != nullptr) std::fclose(s.stamps);
    s.stamps = std::fopen(c.tail.c_str(), "w");
  }
}

// Notes "<human> <time code> <steady clock ns>" for every `tc` line of a group that just took
// effect.
void stamp_group(Sim& s, const std::vector<Command>& commands, std::size_t from, std::size_t to) {
  if (s.stamps == nullptr) return;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  bool wrote = false;
  for (std::size_t i = from; i < to; ++i) {
    const Command& c = commands[i];
    if (c.words[0] != "tc") continue;
    std::fprintf(s.stamps, "%u %d %lld\n", static_cast<unsigned>(u32(c, 1)), static_cast<int>(i32(c, 2)),
                 static_cast<long long>(ns));
    wrote = true;
  }
  if (wrote) std::fflush(s.stamps);
}

// Lines that run on the timeline alone, one at a time.
bool is_timeline_only(const std::string& op) { return is_hierarchy(op) || op == "wait" || op == "until"; }

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

[[maybe_unused]] void timeline_main(std::vector<Command> commands) {
  Sim& s = sim();
  // The first `until` line at or after each line.
  std::vector<std::size_t> next_until(commands.size() + 1, commands.size());
  for (std::size_t i = commands.size(); i-- > 0;) {
    next_until[i] = commands[i].words[0] == "until" ? i : next_until[i + 1];
  }
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < commands.size();) {
    const Command& c = commands[i];
    const auto due = start + std::chrono::microseconds(c.at_us);
    const std::size_t u = next_until[i];
    if (u < commands.size() && u != i) {
      // An `until` ahead: its file ends the wait and skips the lines before it.
      bool skip = false;
      for (auto now = std::chrono::steady_clock::now(); now < due; now = std::chrono::steady_clock::now()) {
        if (file_exists(commands[u].tail)) {
          skip = true;
          break;
        }
        if (!wait_until(s, std::min(due, now + std::chrono::milliseconds(2)))) return;
      }
      if (skip) {
        start = std::chrono::steady_clock::now() - std::chrono::microseconds(commands[u].at_us);
        i = u + 1;
        continue;
      }
    } else if (!wait_until(s, due)) {
      return;
    }
    if (c.words[0] == "until") {
      ++i;
      continue;
    }
    if (c.words[0] == "wait") {
      // Held until the file exists; the time of this line becomes the moment it appeared.
      while (!file_exists(c.tail)) {
        if (!wait_until(s, std::chrono::steady_clock::now() + std::chrono::milliseconds(2))) return;
      }
      start = std::chrono::steady_clock::now() - std::chrono::microseconds(c.at_us);
      ++i;
      continue;
    }
    if (is_hierarchy(c.words[0])) {
      run_hierarchy(s, c);
      ++i;
      continue;
    }
    // Every other line due at this time, at once.
    std::size_t end = i;
    {
      std::lock_guard lock(s.mu);
      for (; end < commands.size() && commands[end].at_us == c.at_us && !is_timeline_only(commands[end].words[0]);
           ++end) {
        run_data(s, commands[end]);
      }
    }
    stamp_group(s, commands, i, end);
    i = end;
  }
}

std::uint8_t register_cb(Fn fn, std::size_t which, const char* address, Callback cb) {
  Sim& s = sim();
  bool ok = false;
  {
    std::lock_guard lock(s.mu);
    count(fn, address);
    ok = s.register_ok;
  }
  if (!ok || cb == nullptr) return 0;
  std::lock_guard lock(s.cb_mu);
  s.callbacks[which] = cb;
  s.cb_cv.notify_all();
  return 1;
}

[[maybe_unused]] void unregister_cb(Fn fn, std::size_t which, const char* address) {
  count_locked(fn, address);
  Sim& s = sim();
  std::lock_guard lock(s.cb_mu);
  s.callbacks[which] = nullptr;
}

std::uint8_t copy_frame(const std::map<std::uint32_t, Frame>& table, std::uint32_t human, std::int32_t* tc, double* pos,
                        double* rot, std::int32_t* det) {
  const auto it = table.find(human);
  if (it == table.end() || !it->second.on) return 0;
  const Frame& f = it->second;
  if (tc != nullptr) *tc = f.tc;
  if (pos != nullptr) std::memcpy(pos, f.pos.data(), sizeof f.pos);
  if (rot != nullptr) std::memcpy(rot, f.rot.data(), sizeof f.rot);
  if (det != nullptr) std::memcpy(det, f.det.data(), sizeof f.det);
  return 1;
}

}  // namespace

// ---- Exports -------------------------------------------------------------------------------------

#ifndef SIM_NO_START
SIM_EXPORT void CMVrpnStartExtern() {
  count(kStart);
  Sim& s = sim();
  std::lock_guard lock(s.run_mu);
  if (s.timeline.joinable()) return;
  {
    std::lock_guard stop(s.stop_mu);
    s.stop = false;
  }
  // What the script sets at time 0 before its first hierarchy line holds from the start on (a
  // connection refused from the first call, say); the rest runs on the timeline thread.
  std::vector<Command> commands = parse(script_text());
  std::size_t first = 0;
  {
    std::lock_guard data(s.mu);
    for (; first < commands.size(); ++first) {
      const Command& c = commands[first];
      if (c.at_us != 0 || is_timeline_only(c.words[0])) break;
      run_data(s, c);
    }
  }
  commands.erase(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(first));
  s.timeline = std::thread(timeline_main, std::move(commands));
}
#endif

SIM_EXPORT void CMVrpnQuitExtern() {
  count(kQuit);
  Sim& s = sim();
  std::lock_guard lock(s.run_mu);
  {
    std::lock_guard stop(s.stop_mu);
    s.stop = true;
  }
  s.stop_cv.notify_all();
  if (s.timeline.joinable()) s.timeline.join();
}

#ifndef SIM_NO_ENABLE_LOG
SIM_EXPORT void CMVrpnEnableLog(std::uint8_t) { count(kEnableLog); }
#endif

#ifndef SIM_NO_CONNECT
SIM_EXPORT std::uint8_t CMPluginConnectServer(const char* address) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  count(kConnect, address);
  return s.connect_ok ? 1 : 0;
}
#endif

SIM_EXPORT std::uint8_t CMRetargetHumanExternTC(const char* address, std::uint32_t human, std::uint32_t,
                                                std::int32_t* tc, double* pos, double* rot, std::int32_t* det) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  count(kRetarget, address);
  return copy_frame(s.humans, human, tc, pos, rot, det);
}

#ifndef SIM_NO_RAW
SIM_EXPORT std::uint8_t CMHumanGlobalTLocalRTC(const char* address, std::uint32_t human, std::int32_t* tc, double* pos,
                                               double* rot, std::int32_t* det) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  count(kRaw, address);
  return copy_frame(s.raws, human, tc, pos, rot, det);
}
#endif

#ifndef SIM_NO_TRACKER
SIM_EXPORT double CMTrackerExtern(const char* address, std::uint32_t tracker, std::uint32_t component, std::uint32_t,
                                  std::uint8_t) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  count(kTracker, address);
  const auto it = s.trackers.find(tracker);
  if (it == s.trackers.end() || component > 6) return 0.0;
  return it->second.c[component];
}
#endif

#ifndef SIM_NO_TRACKER_DETECTED
SIM_EXPORT std::uint8_t CMTrackerExternIsDetected(const char* address, std::uint32_t tracker, std::uint32_t) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  count(kTrackerDetected, address);
  const auto it = s.trackers.find(tracker);
  return it != s.trackers.end() && it->second.on ? 1 : 0;
}
#endif

SIM_EXPORT std::uint8_t CMPluginRegisterUpdateHierarchy(const char* address, void*, Callback cb) {
  return register_cb(kRegUpdate, 0, address, cb);
}
SIM_EXPORT std::uint8_t CMPluginRegisterResetHierarchy(const char* address, void*, Callback cb) {
  return register_cb(kRegReset, 1, address, cb);
}
#ifndef SIM_NO_REGISTER_END
SIM_EXPORT std::uint8_t CMPluginRegisterEndHierarchy(const char* address, void*, Callback cb) {
  return register_cb(kRegEnd, 2, address, cb);
}
#endif

#if SIM_UNREGISTER_UPPER
SIM_EXPORT void CMPluginUnRegisterUpdateHierarchy(const char* address, void*, Callback) {
  unregister_cb(kUnregUpdate, 0, address);
}
SIM_EXPORT void CMPluginUnRegisterResetHierarchy(const char* address, void*, Callback) {
  unregister_cb(kUnregReset, 1, address);
}
#endif
#if SIM_UNREGISTER_END_UPPER
SIM_EXPORT void CMPluginUnRegisterEndHierarchy(const char* address, void*, Callback) {
  unregister_cb(kUnregEnd, 2, address);
}
#endif
#if SIM_UNREGISTER_LOWER
SIM_EXPORT void CMPLuginUnRegisterUpdateHierarchy(const char* address, void*, Callback) {
  unregister_cb(kUnregUpdateLower, 0, address);
}
SIM_EXPORT void CMPLuginUnRegisterResetHierarchy(const char* address, void*, Callback) {
  unregister_cb(kUnregResetLower, 1, address);
}
SIM_EXPORT void CMPLuginUnRegisterEndHierarchy(const char* address, void*, Callback) {
  unregister_cb(kUnregEndLower, 2, address);
}
#endif

// ---- Test hooks (not part of the vendor's surface) ----------------------------------------------

// How often the export of that name was called.
SIM_EXPORT std::uint64_t SimCmCallCount(const char* name) {
  for (std::size_t i = 0; i < kFnCount; ++i) {
    if (std::strcmp(kFnNames[i], name) == 0) return sim().calls[i].load(std::memory_order_relaxed);
  }
  return 0;
}

// The last address the export of that name was given, NUL-terminated in `out`; its length.
SIM_EXPORT std::uint32_t SimCmLastAddress(const char* name, char* out, std::uint32_t capacity) {
  for (std::size_t i = 0; i < kFnCount; ++i) {
    if (std::strcmp(kFnNames[i], name) != 0) continue;
    Sim& s = sim();
    std::lock_guard lock(s.mu);
    const std::size_t n = std::min<std::size_t>(std::strlen(s.last_address[i].data()), capacity - 1);
    std::memcpy(out, s.last_address[i].data(), n);
    out[n] = '\0';
    return static_cast<std::uint32_t>(n);
  }
  if (capacity > 0) out[0] = '\0';
  return 0;
}
