// A stand-in for the Vicon DataStream C library, written from what our binding
// (plimo-sources/src/vicon_*.cpp) expects of it: sixteen C functions with the argument lists,
// result codes (2 success, 9 not connected, 10 no frame), 256-byte name buffers and the packed
// output records the binding reads. It talks to no server: it serves the subjects, segment trees
// and per-frame transforms of a small text script (see README.md), and counts how it is called
// so tests can check the calling contract.
//
// Variants are built from this one file: SIM_NO_<export name> leaves that export out.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// C linkage keeps the export names unmangled, so they can be looked up by plain name. Default
// visibility keeps them exported even when the library is built with hidden symbols.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSuccess = 2;
constexpr std::uint32_t kInvalidIndex = 5;
constexpr std::uint32_t kInvalidName = 6;
constexpr std::uint32_t kNotConnected = 9;
constexpr std::uint32_t kNoFrame = 10;
constexpr std::uint32_t kBadArgument = 12;

// ---- The script ----------------------------------------------------------------------------------

// A value that holds from a frame on.
template <class T>
struct Timeline {
  std::vector<std::pair<long, T>> steps;  // (from frame, value), in script order
  // Looks through the steps without needing them sorted: the largest start frame not above the
  // asked one wins, and on equal starts the later script line wins. With steps at 0 and 12, frame
  // 11 gets the first value and frame 12 the second. Before the first step, or with no steps, the
  // fallback is returned.
  T at(long frame, const T& fallback) const {
    const T* v = &fallback;
    long best = -1;
    for (const auto& [from, value] : steps) {
      if (from <= frame && from >= best) {
        best = from;
        v = &value;
      }
    }
    return *v;
  }
};

struct Vec3d {
  double v[3] = {0, 0, 0};
};
// The default is the identity rotation with the scalar part in the last slot, so a segment without
// an "r" line is unrotated.
struct Quatd {
  double v[4] = {0, 0, 0, 1};
};
// Separate flags for translation and rotation, since the two transform calls report occlusion on
// their own.
struct Occlusion {
  bool t = false, r = false;
};

struct Segment {
  std::string name;
  std::string parent;  // empty: a root
  bool parent_fails = false;
  // The parser only adds true steps here, so once a segment's transforms start failing they fail
  // for the rest of the frames.
  Timeline<bool> transform_fails;
  Timeline<Vec3d> translation;
  Timeline<Quatd> rotation;
  Timeline<Occlusion> occlusion;
  // Multiplied by the absolute frame, not by the frames since the last translation step: x = 10
  // with velocity 0.5 gives 20 at frame 20.
  Vec3d velocity;  // millimetres per frame, added to the translation
};

struct Subject {
  std::string name;
  std::vector<Segment> segments;
  // Several spans may be given, and the subject is listed when the frame falls into at least one.
  // The end is exclusive: 10 to 20 covers frames 10 through 19.
  std::vector<std::pair<long, long>> spans;  // listed in [from, to); none: always
  long segment_count = -1;                   // what the count claims; -1: the real one
  long from_connection = 0;                  // listed only from this connection on (0 is the first)

  // The connection test comes first, so a span cannot bring back a subject whose connection has
  // not come yet. With from_connection 1 the subject is missing on the first connection, index 0,
  // and appears after the next successful connect.
  bool listed_at(long frame, long connection) const {
    if (connection < from_connection) return false;
    if (spans.empty()) return true;
    return std::any_of(spans.begin(), spans.end(), [&](const auto& s) { return frame >= s.first && frame < s.second; });
  }
  const Segment* segment(const char* n) const {
    for (const auto& s : segments) {
      if (same_name(s.name, n)) return &s;
    }
    return nullptr;
  }
  // A name comes back as the buffer held it: cut to 256 bytes when it was longer.
  static bool same_name(const std::string& ours, const char* given) {
    const std::size_t len = std::strlen(given);
    return ours.compare(0, std::min<std::size_t>(ours.size(), 256), given, len) == 0 &&
           std::min<std::size_t>(ours.size(), 256) == len;
  }
};

struct Gap {
  long frame = 0;  // starts when the connection reaches this frame
  long calls = 0;  // this many GetFrame calls
  std::int32_t code = kNoFrame;
};

// The defaults describe a server that accepts the first connect, runs at 100 frames per second and
// lists no subjects. Each script line changes one part of that, so an empty or absent script is
// still a working server.
struct Script {
  bool create_null = false;
  long refuse = 0;  // the first n Client_Connect calls fail; -1: all
  std::int32_t refuse_code = 3;
  std::int32_t connect_code = kSuccess;  // other than 2: Client_IsConnected answers 1
  double fps = 100;                      // 0: every GetFrame call gives a new frame
  long repeat = 1;                       // step mode: each frame number this many times
  bool frame_number_fails = false;
  long after_frames = -1;  // then every GetFrame returns after_code ...
  std::int32_t after_code = kNotConnected;
  long after_connections = 1;  // ... in this many of the first connections (-1: all)
  std::vector<Gap> gaps;
  long stall_frame = -1;
  long stall_ms = 0;
  long slow_ms = 0;
  long subject_count = -1;
  bool ghosts = false;  // names of indices past the list succeed ("Ghost<i>")
  std::vector<Subject> subjects;
};

// Runs of blanks count as one separator, so segment names cannot hold blanks; subject names are
// cut from the raw line instead.
std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Text that does not start with a number becomes 0 and trailing characters are ignored; no error
// is raised. The same goes for whole below.
double num(const std::string& w) { return std::strtod(w.c_str(), nullptr); }
long whole(const std::string& w) { return std::strtol(w.c_str(), nullptr, 10); }

// "t@12" gives ("t", 12); "t" gives ("t", 0).
std::pair<std::string, long> verb_at(const std::string& w) {
  const auto at = w.find('@');
  if (at == std::string::npos) return {w, 0};
  return {w.substr(0, at), whole(w.substr(at + 1))};
}

// Reads line by line and keeps a current subject, to which the lines below it apply. Unknown verbs
// and lines with too few words are passed over without an error, so a misspelt line simply has no
// effect.
Script parse(std::istream& in) {
  Script s;
  Subject* subject = nullptr;
  // Finds a segment of the current subject, so a "seg" line must come before the lines that refer
  // to it. The pointer is used within one script line only, because a later push_back may move the
  // segments.
  auto seg = [&](const std::string& name) -> Segment* {
    if (subject == nullptr) return nullptr;
    for (auto& g : subject->segments) {
      if (g.name == name) return &g;
    }
    return nullptr;
  };
  for (std::string line; std::getline(in, line);) {
    // Scripts saved with CRLF line ends would otherwise leave a carriage return at the end of a
    // subject's name, which is taken from the raw line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto w = words_of(line);
    if (w.empty() || w[0][0] == '#') continue;
    const auto [verb, from] = verb_at(w[0]);
    const std::size_t n = w.size();
    if (verb == "create" && n >= 2) {
      s.create_null = w[1] == "null";
    } else if (verb == "refuse" && n >= 3) {
      s.refuse = w[1] == "all" ? -1 : whole(w[1]);
      s.refuse_code = static_cast<std::int32_t>(whole(w[2]));
    } else if (verb == "connect_code" && n >= 2) {
      s.connect_code = static_cast<std::int32_t>(whole(w[1]));
    } else if (verb == "fps" && n >= 2) {
      s.fps = num(w[1]);
    } else if (verb == "repeat" && n >= 2) {
      // At least 1, because Client_GetFrame divides by this value in step mode.
      s.repeat = std::max(1L, whole(w[1]));
    } else if (verb == "framenumber" && n >= 2) {
      s.frame_number_fails = w[1] == "fail";
    } else if (verb == "after" && n >= 3) {
      s.after_frames = whole(w[1]);
      s.after_code = static_cast<std::int32_t>(whole(w[2]));
      // Without a fourth word only the first connection ends, so a reconnect gets frames again.
      // "after 100 9 2" ends connections 0 and 1 at frame 100 and lets connection 2 run on.
      s.after_connections = n >= 4 ? (w[3] == "all" ? -1 : whole(w[3])) : 1;
    } else if (verb == "gap" && n >= 4) {
      s.gaps.push_back({whole(w[1]), whole(w[2]), static_cast<std::int32_t>(whole(w[3]))});
    } else if (verb == "stall" && n >= 3) {
      s.stall_frame = whole(w[1]);
      s.stall_ms = whole(w[2]);
    } else if (verb == "slow" && n >= 2) {
      s.slow_ms = whole(w[1]);
    } else if (verb == "subject_count" && n >= 2) {
      s.subject_count = whole(w[1]);
    } else if (verb == "ghosts") {
      s.ghosts = true;
    } else if (verb == "subject" && n >= 2) {
      // The rest of the line after "subject " is the name, blanks and all.
      const auto at = line.find("subject") + 8;
      s.subjects.push_back(Subject{line.substr(std::min(at, line.size())), {}, {}, -1, 0});
      // Taken again after each push_back, since growing the vector may move the subjects and leave
      // an older pointer dangling.
      subject = &s.subjects.back();
    } else if (subject == nullptr) {
      // Lines for a subject are skipped until the first "subject" line. This test guards the
      // direct uses of the pointer in the branches below.
      continue;
    } else if (verb == "span" && n >= 3) {
      // A "-" as the end stands for an open span; 1L << 60 is a frame number no run reaches.
      subject->spans.emplace_back(whole(w[1]), w[2] == "-" ? (1L << 60) : whole(w[2]));
    } else if (verb == "segment_count" && n >= 2) {
      subject->segment_count = whole(w[1]);
    } else if (verb == "from_connection" && n >= 2) {
      subject->from_connection = whole(w[1]);
    } else if (verb == "seg" && n >= 3) {
      Segment g;
      g.name = w[1];
      g.parent = w[2] == "-" ? std::string() : w[2];
      subject->segments.push_back(std::move(g));
    } else if (verb == "parent_fail" && n >= 2) {
      if (Segment* g = seg(w[1])) g->parent_fails = true;
    } else if (verb == "transform_fail" && n >= 2) {
      if (Segment* g = seg(w[1])) g->transform_fails.steps.push_back({from, true});
    } else if (verb == "t" && n >= 5) {
      if (Segment* g = seg(w[1])) g->translation.steps.push_back({from, Vec3d{{num(w[2]), num(w[3]), num(w[4])}}});
    } else if (verb == "r" && n >= 6) {
      if (Segment* g = seg(w[1])) {
        g->rotation.steps.push_back({from, Quatd{{num(w[2]), num(w[3]), num(w[4]), num(w[5])}}});
      }
    } else if (verb == "v" && n >= 5) {
      if (Segment* g = seg(w[1])) g->velocity = Vec3d{{num(w[2]), num(w[3]), num(w[4])}};
    } else if (verb == "occ" && n >= 3) {
      if (Segment* g = seg(w[1])) {
        // A word other than t, r or both clears both flags, so an occlusion can be ended: "occ@10
        // Hand t" and then "occ@20 Hand none" occludes the translation for frames 10 to 19.
        Occlusion o{w[2] == "t" || w[2] == "both", w[2] == "r" || w[2] == "both"};
        g->occlusion.steps.push_back({from, o});
      }
    }
  }
  return s;
}

// ---- The server ----------------------------------------------------------------------------------

struct Client {
  bool connected = false;
  long connection = -1;  // index among the successful connections
  Clock::time_point since{};
  long served = 0;  // GetFrame calls that returned a frame (step mode)
  long frame = -1;  // the frame handed out last; -1: none yet
  long calls = 0;   // GetFrame calls
  // One entry per scripted gap, sized at connect: -1 has not started, a positive value is the
  // failing calls left, 0 is used up and does not start again on this connection.
  std::vector<long> gap_left;
  bool stalled = false;
};

// State shared by all clients of the loaded library. The exports take mu before touching it, and
// the helpers below that take a Sim expect the caller to hold it.
struct Sim {
  std::mutex mu;
  bool loaded = false;
  Script script;
  // Handles are checked by membership here, so a pointer that was already destroyed can be refused
  // without reading its memory.
  std::set<const Client*> alive;
  long connects = 0;     // Client_Connect calls
  long connections = 0;  // successful ones
  int max_alive = 0;
  std::int32_t stream_mode = -1;
  std::int32_t last_size = 0;
  std::uint64_t bad_calls = 0;  // unknown handles, null pointers, buffer sizes other than 256
  std::string address;
  std::vector<std::string> trace;  // connection-level calls, in order
  // std::less<> allows lookups by string_view, which spares building a std::string for each
  // counted call.
  std::map<std::string, std::uint64_t, std::less<>> calls;
};

Sim& sim() {
  static Sim s;
  return s;
}

// Runs from Client_Create under the lock. The other client functions need a live handle, so the
// script is in place before they use it. A script next to the library wins over the environment
// variable, and with neither the defaults stay.
void load_script(Sim& s) {
  if (s.loaded) return;
  // Set before the search, so a run without a script does not look for one again at each
  // Client_Create.
  s.loaded = true;
  std::string path;
  Dl_info info{};
  // Asks the loader which file this function was loaded from, which gives the library's own
  // directory whatever the working directory is. A name without a slash makes the script path
  // relative to the working directory.
  if (dladdr(reinterpret_cast<void*>(&load_script), &info) != 0 && info.dli_fname != nullptr) {
    std::string lib = info.dli_fname;
    const auto slash = lib.rfind('/');
    const std::string beside =
        (slash == std::string::npos ? std::string() : lib.substr(0, slash + 1)) + "sim-vicon.script";
    if (std::ifstream(beside).good()) path = beside;
  }
  if (path.empty()) {
    if (const char* env = std::getenv("PLIMO_SIM_VICON_SCRIPT"); env != nullptr) path = env;
  }
  if (path.empty()) return;
  std::ifstream in(path);
  s.script = parse(in);
}

// Allocates only at an export's first call: the tests count the allocations of our side.
void count(Sim& s, const char* fn) {
  auto it = s.calls.find(std::string_view(fn));
  if (it == s.calls.end()) it = s.calls.emplace(fn, 0).first;
  ++it->second;
}

// Counts the call; false (and counted as a bad call) when the handle is not a live client.
bool enter(Sim& s, const char* fn, const void* client) {
  count(s, fn);
  // Compares pointer values only. The cast pointer must not be dereferenced before this test has
  // passed.
  if (client == nullptr || !s.alive.contains(static_cast<const Client*>(client))) {
    ++s.bad_calls;
    return false;
  }
  return true;
}

void note(Sim& s, const char* fn) {
  // The cap bounds memory in long runs that poll the connection. Calls beyond it are still counted
  // by count, but they no longer show in the trace.
  if (s.trace.size() < 100000) s.trace.emplace_back(fn);
}

// Looks only among the subjects listed at the client's current frame, so a name fetched earlier
// stops resolving once its span ends. With duplicate names the first listed one is returned.
const Subject* listed_subject(const Sim& s, const Client& c, const char* name) {
  if (name == nullptr) return nullptr;
  for (const auto& sub : s.script.subjects) {
    if (sub.listed_at(c.frame, c.connection) && Subject::same_name(sub.name, name)) return &sub;
  }
  return nullptr;
}

// Keeps script order, so an index is a position in this frame's list: when subject 0 leaves, the
// former subject 1 becomes 0. The pointers refer into the script, which does not change after
// loading.
std::vector<const Subject*> listed(const Sim& s, const Client& c) {
  std::vector<const Subject*> out;
  for (const auto& sub : s.script.subjects) {
    if (sub.listed_at(c.frame, c.connection)) out.push_back(&sub);
  }
  return out;
}

// Writes a name as the library does: as many bytes as fit, a zero after them when there is room.
std::int32_t write_name(Sim& s, const std::string& name, std::int32_t size, char* out) {
  s.last_size = size;
  // An unexpected size is counted but still honoured, so the call goes on with the room it was
  // given.
  if (size != 256) ++s.bad_calls;
  if (out == nullptr || size <= 0) return static_cast<std::int32_t>(kBadArgument);
  const std::size_t room = static_cast<std::size_t>(size);
  const std::size_t n = std::min(room, name.size());
  std::memcpy(out, name.data(), n);
  // A 5-byte name gets its zero at out[5]. A name of 256 bytes or more fills a 256-byte buffer
  // with no zero, and the reader has to supply the end itself.
  if (n < room) out[n] = '\0';
  return static_cast<std::int32_t>(kSuccess);
}

// Copies bytes instead of storing through a typed pointer, because the records are packed: a
// double at offset 4 is not aligned to 8.
void put_u32(void* rec, std::size_t at, std::uint32_t v) { std::memcpy(static_cast<char*>(rec) + at, &v, 4); }
void put_f64(void* rec, std::size_t at, double v) { std::memcpy(static_cast<char*>(rec) + at, &v, 8); }

// Some frame-level calls are only valid once a frame was fetched.
bool has_frame(const Client& c) { return c.connected && c.frame >= 0; }

}  // namespace

// ---- The sixteen functions -----------------------------------------------------------------------

#ifndef SIM_NO_Client_Create
SIM_EXPORT void* Client_Create() {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  load_script(s);
  count(s, "Client_Create");
  note(s, "Create");
  // Tested after the call was counted and traced, so tests still see the attempt. No client is
  // allocated, so there is nothing to destroy.
  if (s.script.create_null) return nullptr;
  auto* c = new Client();
  s.alive.insert(c);
  s.max_alive = std::max(s.max_alive, static_cast<int>(s.alive.size()));
  return c;
}
#endif

#ifndef SIM_NO_Client_Destroy
SIM_EXPORT void Client_Destroy(void* client) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  if (!enter(s, "Client_Destroy", client)) return;
  note(s, "Destroy");
  auto* c = static_cast<Client*>(client);
  // Leaves the set before the memory is freed, so a second destroy of the same handle is caught by
  // enter and counted as a bad call.
  s.alive.erase(c);
  delete c;
}
#endif

#ifndef SIM_NO_Client_Connect
SIM_EXPORT std::int32_t Client_Connect(void* client, const char* address) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  if (!enter(s, "Client_Connect", client)) return static_cast<std::int32_t>(kBadArgument);
  note(s, "Connect");
  s.address = address != nullptr ? address : "(null)";
  if (address == nullptr) ++s.bad_calls;
  auto* c = static_cast<Client*>(client);
  // Attempts are counted over all clients, refused ones included. With refuse 2, attempts 0 and 1
  // fail and the third call becomes connection 0.
  const long attempt = s.connects++;
  if (s.script.refuse < 0 || attempt < s.script.refuse) return s.script.refuse_code;
  // Marked connected before the scripted code is returned, so a connect_code other than success
  // still leaves a client that can fetch frames.
  c->connected = true;
  c->connection = s.connections++;
  c->since = Clock::now();
  // Gaps start afresh on each connection, while served, frame and stalled carry over when the same
  // client connects again.
  c->gap_left.assign(s.script.gaps.size(), -1);
  return s.script.connect_code;
}
#endif

#ifndef SIM_NO_Client_Disconnect
SIM_EXPORT std::int32_t Client_Disconnect(void* client) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  if (!enter(s, "Client_Disconnect", client)) return static_cast<std::int32_t>(kBadArgument);
  note(s, "Disconnect");
  // The client stays alive and may connect again, which then takes the next connection index.
  static_cast<Client*>(client)->connected = false;
  return static_cast<std::int32_t>(kSuccess);
}
#endif

#ifndef SIM_NO_Client_IsConnected
SIM_EXPORT std::int32_t Client_IsConnected(void* client) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  if (!enter(s, "Client_IsConnected", client)) return 0;
  note(s, "IsConnected");
  // Changes only through connect and disconnect. When "after" makes Client_GetFrame report 9, this
  // still answers 1.
  return static_cast<Client*>(client)->connected ? 1 : 0;
}
#endif

#ifndef SIM_NO_Client_SetStreamMode
SIM_EXPORT std::int32_t Client_SetStreamMode(void* client, std::int32_t mode) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  if (!enter(s, "Client_SetStreamMode", client)) return static_cast<std::int32_t>(kBadArgument);
  note(s, "SetStreamMode");
  // Recorded for SimViconStreamMode only; the way frames are served does not depend on it.
  s.stream_mode = mode;
  return static_cast<std::int32_t>(kSuccess);
}
#endif

#ifndef SIM_NO_Client_EnableSegmentData
SIM_EXPORT std::int32_t Client_EnableSegmentData(void* client) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  if (!enter(s, "Client_EnableSegmentData", client)) return static_cast<std::int32_t>(kBadArgument);
  note(s, "EnableSegmentData");
  // Counted and traced, with no further effect: segment queries answer the same whether or not it
  // was called.
  return static_cast<std::int32_t>(kSuccess);
}
#endif

#ifndef SIM_NO_Client_GetFrame
// Works out the frame due now, then lets "after", the gaps and the stall act on it in that order.
// A failing call leaves frame unchanged, so queries go on answering for the last frame fetched.
// These calls are counted but left out of the trace, which holds connection-level calls only.
SIM_EXPORT std::int32_t Client_GetFrame(void* client) {
  Sim& s = sim();
  std::unique_lock lock(s.mu);
  if (!enter(s, "Client_GetFrame", client)) return static_cast<std::int32_t>(kBadArgument);
  auto* c = static_cast<Client*>(client);
  if (!c->connected) return static_cast<std::int32_t>(kNotConnected);
  const Script& sc = s.script;
  ++c->calls;
  if (sc.slow_ms > 0) {
    // Sleeps without the lock, so calls on other threads are not held up. The frame is worked out
    // after the sleep and so includes the time it took.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(sc.slow_ms));
    lock.lock();
  }
  // The frame this call would hand out.
  long next = 0;
  if (sc.fps > 0) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - c->since).count();
    // Truncated to a whole frame: 2.345 s at 100 fps gives frame 234. Calls within the same 10 ms
    // return the same frame, and a slow caller skips frames.
    next = static_cast<long>(elapsed * sc.fps);
  } else {
    // With repeat 3, served values 0, 1 and 2 give frame 0, and 3 gives frame 1. Failing calls do
    // not raise served, so step mode loses no frame to a gap.
    next = c->served / sc.repeat;
  }
  if (sc.after_frames >= 0 && next >= sc.after_frames &&
      (sc.after_connections < 0 || c->connection < sc.after_connections)) {
    return sc.after_code;
  }
  for (std::size_t i = 0; i < sc.gaps.size(); ++i) {
    // A gap starts at the first call that reaches its frame. Two gaps at frame 5 with 2 and 3
    // calls run one after the other, in script order, and make five failing calls in step mode.
    if (c->gap_left[i] < 0 && next >= sc.gaps[i].frame) c->gap_left[i] = sc.gaps[i].calls;
    if (c->gap_left[i] > 0) {
      --c->gap_left[i];
      return sc.gaps[i].code;
    }
  }
  if (sc.stall_frame >= 0 && !c->stalled && next >= sc.stall_frame) {
    // Set before the lock is released, so the stall happens once per client. The frame was chosen
    // before the sleep: at 100 fps a 500 ms stall returns the old frame late, and the next call
    // lands about 50 frames on.
    c->stalled = true;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(sc.stall_ms));
    lock.lock();
  }
  ++c->served;
  c->frame = next;
  return static_cast<std::int32_t>(kSuccess);
}
#endif

#ifndef SIM_NO_Client_GetFrameNumber
SIM_EXPORT void Client_GetFrameNumber(void* client, void* out) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  if (out == nullptr) {
    ++s.bad_calls;
    return;
  }
  if (!enter(s, "Client_GetFrameNumber", client)) return;
  const auto* c = static_cast<Client*>(client);
  const bool ok = has_frame(*c) && !s.script.frame_number_fails;
  put_u32(out, 0, ok ? kSuccess : kNoFrame);
  // Offset by 1000, so frame 0 is reported as 1000 and a caller cannot mistake the number for an
  // index counted from 0. On failure the number is 0.
  put_u32(out, 4, ok ? static_cast<std::uint32_t>(1000 + c->frame) : 0);
}
#endif

#ifndef SIM_NO_Client_GetSubjectCount
SIM_EXPORT void Client_GetSubjectCount(void* client, void* out) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  if (out == nullptr) {
    ++s.bad_calls;
    return;
  }
  if (!enter(s, "Client_GetSubjectCount", client)) return;
  const auto* c = static_cast<Client*>(client);
  if (!has_frame(*c)) {
    put_u32(out, 0, kNoFrame);
    return;
  }
  // A scripted count replaces the real one and may exceed the list. Client_GetSubjectName then
  // answers the extra indices with an invalid index, or with a ghost name when ghosts are on.
  const long n = s.script.subject_count >= 0 ? s.script.subject_count : static_cast<long>(listed(s, *c).size());
  put_u32(out, 0, kSuccess);
  put_u32(out, 4, static_cast<std::uint32_t>(n));
}
#endif

#ifndef SIM_NO_Client_GetSubjectName
SIM_EXPORT std::int32_t Client_GetSubjectName(void* client, std::uint32_t index, std::int32_t size, char* out) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  if (!enter(s, "Client_GetSubjectName", client)) return static_cast<std::int32_t>(kBadArgument);
  const auto* c = static_cast<Client*>(client);
  if (!has_frame(*c)) return static_cast<std::int32_t>(kNoFrame);
  const auto subs = listed(s, *c);
  if (index < subs.size()) return write_name(s, subs[index]->name, size, out);
  if (s.script.ghosts) return write_name(s, "Ghost" + std::to_string(index), size, out);
  return static_cast<std::int32_t>(kInvalidIndex);
}
#endif

#ifndef SIM_NO_Client_GetSegmentCount
SIM_EXPORT void Client_GetSegmentCount(void* client, const char* subject, void* out) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  if (out == nullptr) {
    ++s.bad_calls;
    return;
  }
  if (!enter(s, "Client_GetSegmentCount", client)) return;
  const auto* c = static_cast<Client*>(client);
  // Without a frame no subject is looked up, so this reports an invalid name where
  // Client_GetSubjectCount reports no frame.
  const Subject* sub = has_frame(*c) ? listed_subject(s, *c, subject) : nullptr;
  if (sub == nullptr) {
    put_u32(out, 0, kInvalidName);
    return;
  }
  put_u32(out, 0, kSuccess);
  put_u32(out, 4,
          static_cast<std::uint32_t>(sub->segment_count >= 0 ? sub->segment_count
                                                             : static_cast<long>(sub->segments.size())));
}
#endif

#ifndef SIM_NO_Client_GetSegmentName
SIM_EXPORT std::int32_t Client_GetSegmentName(void* client, const char* subject, std::uint32_t index, std::int32_t size,
                                              char* out) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  if (!enter(s, "Client_GetSegmentName", client)) return static_cast<std::int32_t>(kBadArgument);
  const auto* c = static_cast<Client*>(client);
  const Subject* sub = has_frame(*c) ? listed_subject(s, *c, subject) : nullptr;
  if (sub == nullptr) return static_cast<std::int32_t>(kInvalidName);
  // Checked against the real segments, not the claimed count: if the script claims 5 and has 3,
  // indices 3 and 4 fail here.
  if (index >= sub->segments.size()) return static_cast<std::int32_t>(kInvalidIndex);
  return write_name(s, sub->segments[index].name, size, out);
}
#endif

#ifndef SIM_NO_Client_GetSegmentParentName
SIM_EXPORT std::int32_t Client_GetSegmentParentName(void* client, const char* subject, const char* segment,
                                                    std::int32_t size, char* out) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  if (!enter(s, "Client_GetSegmentParentName", client)) return static_cast<std::int32_t>(kBadArgument);
  const auto* c = static_cast<Client*>(client);
  const Subject* sub = has_frame(*c) ? listed_subject(s, *c, subject) : nullptr;
  const Segment* g = sub != nullptr && segment != nullptr ? sub->segment(segment) : nullptr;
  if (g == nullptr || g->parent_fails) return static_cast<std::int32_t>(kInvalidName);
  // A root succeeds with an empty name, which is how a caller tells it from a failed lookup. The
  // parent's name is passed on as scripted, without checking that such a segment exists.
  return write_name(s, g->parent, size, out);
}
#endif

namespace {

// The segment of a transform call, or null with the result code already written.
const Segment* transform_segment(Sim& s, const char* fn, void* client, const char* subject, const char* segment,
                                 void* out, long& frame) {
  if (out == nullptr) {
    ++s.bad_calls;
    return nullptr;
  }
  if (!enter(s, fn, client)) return nullptr;
  const auto* c = static_cast<Client*>(client);
  if (!has_frame(*c)) {
    put_u32(out, 0, kNoFrame);
    return nullptr;
  }
  const Subject* sub = listed_subject(s, *c, subject);
  const Segment* g = sub != nullptr && segment != nullptr ? sub->segment(segment) : nullptr;
  if (g == nullptr || g->transform_fails.at(c->frame, false)) {
    put_u32(out, 0, kInvalidName);
    return nullptr;
  }
  frame = c->frame;
  return g;
}

}  // namespace

#ifndef SIM_NO_Client_GetSegmentLocalTranslation
SIM_EXPORT void Client_GetSegmentLocalTranslation(void* client, const char* subject, const char* segment, void* out) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  long frame = 0;
  const Segment* g = transform_segment(s, "Client_GetSegmentLocalTranslation", client, subject, segment, out, frame);
  if (g == nullptr) return;
  const Vec3d t = g->translation.at(frame, Vec3d{});
  put_u32(out, 0, kSuccess);
  // The packed record holds the result at 0, three doubles at 4, 12 and 20, and the occlusion flag
  // at 28: 32 bytes in all. An occluded segment still gets its scripted values.
  for (int i = 0; i < 3; ++i) put_f64(out, 4 + 8 * static_cast<std::size_t>(i), t.v[i] + g->velocity.v[i] * frame);
  put_u32(out, 28, g->occlusion.at(frame, Occlusion{}).t ? 1 : 0);
}
#endif

#ifndef SIM_NO_Client_GetSegmentLocalRotationQuaternion
SIM_EXPORT void Client_GetSegmentLocalRotationQuaternion(void* client, const char* subject, const char* segment,
                                                         void* out) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  long frame = 0;
  const Segment* g =
      transform_segment(s, "Client_GetSegmentLocalRotationQuaternion", client, subject, segment, out, frame);
  if (g == nullptr) return;
  const Quatd q = g->rotation.at(frame, Quatd{});
  put_u32(out, 0, kSuccess);
  // As for the translation, with four doubles at 4, 12, 20 and 28, which moves the flag to 36 and
  // makes the record 40 bytes.
  for (int i = 0; i < 4; ++i) put_f64(out, 4 + 8 * static_cast<std::size_t>(i), q.v[i]);
  put_u32(out, 36, g->occlusion.at(frame, Occlusion{}).r ? 1 : 0);
}
#endif

// ---- Test hooks ----------------------------------------------------------------------------------

// Calls of an export so far.
SIM_EXPORT std::uint64_t SimViconCalls(const char* name) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  const auto it = s.calls.find(std::string_view(name != nullptr ? name : ""));
  // An export that was not called yet has no entry, which reads as 0.
  return it == s.calls.end() ? 0 : it->second;
}

// Calls with a handle that is not a live client, a null record or name pointer, or a name
// buffer size other than 256.
SIM_EXPORT std::uint64_t SimViconBadCalls() {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  return s.bad_calls;
}

// The last stream mode set (-1: none), the most clients alive at once.
SIM_EXPORT std::int32_t SimViconStreamMode() {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  return s.stream_mode;
}
// A high-water mark that destroying clients does not lower: create, destroy, create gives 1, while
// two overlapping clients give 2.
SIM_EXPORT std::int32_t SimViconMaxClients() {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  return s.max_alive;
}
SIM_EXPORT std::int32_t SimViconClientsAlive() {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  return static_cast<std::int32_t>(s.alive.size());
}

namespace {
// A null buffer or zero capacity only asks for the length; that test also keeps capacity - 1 from
// wrapping. Otherwise the copy is cut to fit and zero-terminated: 12 bytes into a capacity of 8
// writes 7 and a zero and returns 12. A result not below the capacity means the text was cut.
std::uint32_t copy_out(const std::string& text, char* out, std::uint32_t capacity) {
  if (out == nullptr || capacity == 0) return static_cast<std::uint32_t>(text.size());
  const std::size_t n = std::min<std::size_t>(capacity - 1, text.size());
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<std::uint32_t>(text.size());
}
}  // namespace

// The last address given to Client_Connect; returns its full length.
SIM_EXPORT std::uint32_t SimViconAddress(char* out, std::uint32_t capacity) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  return copy_out(s.address, out, capacity);
}

// The connection-level calls in order, blank-separated (Create Connect IsConnected
// SetStreamMode EnableSegmentData Disconnect Destroy); returns the full length.
SIM_EXPORT std::uint32_t SimViconTrace(char* out, std::uint32_t capacity) {
  Sim& s = sim();
  std::lock_guard lock(s.mu);
  std::string text;
  for (const auto& t : s.trace) {
    if (!text.empty()) text += ' ';
    text += t;
  }
  return copy_out(text, out, capacity);
}
