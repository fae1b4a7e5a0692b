// NatNet datagrams: the readers of model definitions and frames of data, and the dispatch of
// every datagram the client receives.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "natnet_log.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/base/utf8.hpp"
#include "plimo/sources/natnet.hpp"

namespace plimo::sources {

namespace {

using Error = NatNetParseError;
template <class T>
using Result = base::Result<T, Error>;
using Status = base::Status<Error>;
using base::unexpected;

// A cursor over a payload; every read checks what is left first. The position may be set past
// the end (a sized definition whose size says so): then nothing more can be read.
class Cursor {
 public:
  explicit Cursor(NatNetBytes data) : d_(data) {}

  // The test keeps the unsigned subtraction from wrapping: with 10 bytes and the position at 14,
  // 10 - 14 would come out huge and pass the length checks below.
  std::size_t left() const { return pos_ >= d_.size() ? 0 : d_.size() - pos_; }
  std::size_t pos() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }

  // The count is 64 bits wide so callers can multiply a 32-bit count by an entry size without
  // wrapping. A refused skip leaves the position where it was.
  bool skip(std::uint64_t n) {
    if (n > left()) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = d_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    // Low byte first: the bytes 0x34 0x12 give 0x1234.
    v = static_cast<std::uint16_t>(d_[pos_] | (d_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    // Each byte is widened to unsigned before its shift, because a plain byte promotes to int and
    // a shift by 24 could reach the sign bit. Building the value bytewise also needs no alignment
    // or particular host byte order.
    v = std::uint32_t{d_[pos_]} | (std::uint32_t{d_[pos_ + 1]} << 8) | (std::uint32_t{d_[pos_ + 2]} << 16) |
        (std::uint32_t{d_[pos_ + 3]} << 24);
    pos_ += 4;
    return true;
  }
  bool i32(std::int32_t& v) {
    std::uint32_t u;
    if (!u32(u)) return false;
    v = static_cast<std::int32_t>(u);
    return true;
  }
  bool f32(float& v) {
    std::uint32_t u;
    if (!u32(u)) return false;
    // Takes over the bit pattern as it is, so NaN and infinity pass through here and have to be
    // dealt with by whoever uses the value.
    v = std::bit_cast<float>(u);
    return true;
  }
  // The bytes up to the next NUL, the NUL taken too; false when there is none.
  bool name_bytes(std::string_view& out) {
    // Must come before the pointer is formed, since the position may lie outside the data.
    if (left() == 0) return false;
    const auto* start = d_.data() + pos_;
    const void* nul = std::memchr(start, 0, left());
    if (nul == nullptr) return false;
    const std::size_t len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - start);
    out = std::string_view(reinterpret_cast<const char*>(start), len);
    // The view handed out points into the payload and lives only as long as it. The extra one
    // steps over the NUL, so "abc" moves the position by 4 and an empty name by 1.
    pos_ += len + 1;
    return true;
  }

 private:
  NatNetBytes d_;
  std::size_t pos_ = 0;
};

// Returns from the enclosing function, which must therefore return a Status or Result with this
// error type. The do/while makes it a single statement, so it can follow an unbraced if.
#define NATNET_READ(expr)                               \
  do {                                                  \
    if (!(expr)) return unexpected(Error::truncated()); \
  } while (0)

Status read_name(Cursor& c, std::string& out) {
  std::string_view bytes;
  NATNET_READ(c.name_bytes(bytes));
  // A name that is not valid UTF-8 is converted instead of refused, so a badly encoded name does
  // not cost the whole definition.
  out = base::utf8_valid(bytes) ? std::string(bytes) : base::utf8_lossy(bytes);
  return base::Ok{};
}

Status skip_name(Cursor& c) {
  std::string_view bytes;
  NATNET_READ(c.name_bytes(bytes));
  return base::Ok{};
}

// A count no larger than `max`.
Status read_count(Cursor& c, std::uint32_t max, std::uint32_t& out) {
  NATNET_READ(c.u32(out));
  // The comparison is unsigned, so a count sent as -1 arrives as 4294967295 and exceeds any
  // smaller max; the cast back makes the error show -1 again. Callers loop and allocate by this
  // count, so it is bounded before use.
  if (out > max) return unexpected(Error::bad_count(static_cast<std::int32_t>(out)));
  return base::Ok{};
}

// A block or definition size; negative ones are refused.
Status read_size(Cursor& c, std::int32_t& out) {
  NATNET_READ(c.i32(out));
  // Callers cast the size to an unsigned type, where -1 would turn into a huge distance.
  if (out < 0) return unexpected(Error::bad_count(out));
  return base::Ok{};
}

Status skip_names(Cursor& c, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    if (auto st = skip_name(c); !st) return st;
  }
  return base::Ok{};
}

// A rigid body description (rigid body, skeleton bone, asset body).
Status read_body_description(Cursor& c, std::uint8_t major, std::uint8_t minor, NatNetBoneDef* out) {
  // Gives the numeric reads a place to go when the caller only wants the cursor moved past the
  // description.
  NatNetBoneDef scratch;
  NatNetBoneDef& d = out != nullptr ? *out : scratch;
  // Major 1 sends no name here, so d.name keeps its initial value.
  if (major != 1) {
    if (out != nullptr) {
      if (auto st = read_name(c, d.name); !st) return st;
    } else if (auto st = skip_name(c); !st) {
      return st;
    }
  }
  NATNET_READ(c.i32(d.id));
  NATNET_READ(c.i32(d.parent_id));
  NATNET_READ(c.f32(d.x));
  NATNET_READ(c.f32(d.y));
  NATNET_READ(c.f32(d.z));
  // Present from 4.2 on: 4.1 lacks these 16 bytes, 4.2 and 5.0 have them. Missing them would make
  // the marker count below come from the wrong place.
  if (major > 4 || (major == 4 && minor >= 2)) NATNET_READ(c.skip(16));
  // Majors 1 and 2 end after the position. Major 0 goes on to the marker section together with 3
  // and later.
  if (major == 1 || major == 2) return base::Ok{};
  std::uint32_t markers;
  if (auto st = read_count(c, kNatNetMaxDescMarkers, markers); !st) return st;
  // Two arrays follow one another, 12 bytes per marker and then 4 per marker: five markers take 60
  // + 20 = 80 bytes.
  NATNET_READ(c.skip(std::uint64_t{markers} * 12));
  NATNET_READ(c.skip(std::uint64_t{markers} * 4));
  if (major == 0 || major >= 4) return skip_names(c, markers);
  return base::Ok{};
}

// One definition of the given type; what it keeps goes into `defs`.
Status read_definition(Cursor& c, std::uint32_t type, std::uint8_t major, std::uint8_t minor, bool sized,
                       NatNetModelDefs& defs) {
  // Only rigid bodies and skeletons are kept. The other types are still walked field by field,
  // because in a layout without sizes that is the only way to reach the next definition.
  switch (type) {
    case 0: {  // marker set
      if (auto st = skip_name(c); !st) return st;
      std::uint32_t n;
      if (auto st = read_count(c, kNatNetMaxMarkers, n); !st) return st;
      return skip_names(c, n);
    }
    case 1: {  // rigid body
      NatNetBoneDef d;
      if (auto st = read_body_description(c, major, minor, &d); !st) return st;
      // Added only after the whole description was read, so a failure part way leaves no
      // half-filled entry. The offset and parent are not kept for a rigid body.
      defs.rigid_bodies.push_back(NatNetRigidBodyDef{d.id, std::move(d.name)});
      return base::Ok{};
    }
    case 2: {  // skeleton
      NatNetSkeletonDef s;
      if (auto st = read_name(c, s.name); !st) return st;
      NATNET_READ(c.i32(s.id));
      std::uint32_t n;
      if (auto st = read_count(c, kNatNetMaxBones, n); !st) return st;
      for (std::uint32_t i = 0; i < n; ++i) {
        NatNetBoneDef b;
        if (auto st = read_body_description(c, major, minor, &b); !st) return st;
        s.bones.push_back(std::move(b));
      }
      // Reached only when every bone was read; an error in any bone drops the whole skeleton.
      defs.skeletons.push_back(std::move(s));
      return base::Ok{};
    }
    case 3: {  // force plate
      NATNET_READ(c.skip(4));
      if (auto st = skip_name(c); !st) return st;
      NATNET_READ(c.skip(652));
      std::uint32_t n;
      if (auto st = read_count(c, kNatNetMaxChannels, n); !st) return st;
      return skip_names(c, n);
    }
    case 4: {  // device
      NATNET_READ(c.skip(4));
      if (auto st = skip_names(c, 2); !st) return st;
      NATNET_READ(c.skip(8));
      std::uint32_t n;
      if (auto st = read_count(c, kNatNetMaxChannels, n); !st) return st;
      return skip_names(c, n);
    }
    case 5:  // camera
      if (auto st = skip_name(c); !st) return st;
      NATNET_READ(c.skip(28));
      return base::Ok{};
    case 6: {  // asset
      if (auto st = skip_name(c); !st) return st;
      NATNET_READ(c.skip(8));
      std::uint32_t bodies;
      if (auto st = read_count(c, kNatNetMaxAssetBodies, bodies); !st) return st;
      for (std::uint32_t i = 0; i < bodies; ++i) {
        // Null output: the body is read only to find where it ends.
        if (auto st = read_body_description(c, major, minor, nullptr); !st) return st;
      }
      std::uint32_t markers;
      if (auto st = read_count(c, kNatNetMaxDescMarkers, markers); !st) return st;
      for (std::uint32_t i = 0; i < markers; ++i) {
        if (auto st = skip_name(c); !st) return st;
        NATNET_READ(c.skip(22));
      }
      return base::Ok{};
    }
    default:
      // With a size the caller jumps over the unknown type. Without one its length is unknown, so
      // nothing after it can be found and reading has to stop.
      if (sized) return base::Ok{};
      return unexpected(Error::unknown_type(static_cast<std::int32_t>(type)));
  }
}

// A rigid body of a frame (also each bone of a frame skeleton).
Status read_frame_body(Cursor& c, std::uint8_t major, std::uint8_t minor, NatNetRigidBody& b) {
  NATNET_READ(c.i32(b.id));
  NATNET_READ(c.f32(b.x));
  NATNET_READ(c.f32(b.y));
  NATNET_READ(c.f32(b.z));
  NATNET_READ(c.f32(b.qx));
  NATNET_READ(c.f32(b.qy));
  NATNET_READ(c.f32(b.qz));
  NATNET_READ(c.f32(b.qw));
  // Majors 1 and 2 carry the markers inside each body. Three markers take 36 bytes in major 1 and
  // 36 + 24 = 60 in major 2.
  if (major == 1 || major == 2) {
    std::uint32_t markers;
    if (auto st = read_count(c, kNatNetMaxFrameBodyMarkers, markers); !st) return st;
    NATNET_READ(c.skip(std::uint64_t{markers} * 12));
    if (major == 2) NATNET_READ(c.skip(std::uint64_t{markers} * 8));
  }
  if (major >= 2 || major == 0) NATNET_READ(c.skip(4));  // mean marker error
  // Bit 0 of the flags says whether the body is tracked. Layouts without the flags, such as 2.5,
  // cannot report a loss, so their bodies count as tracked.
  if (major == 0 || major >= 3 || (major == 2 && minor >= 6)) {
    std::uint16_t params;
    NATNET_READ(c.u16(params));
    b.tracked = (params & 1u) != 0;
  } else {
    b.tracked = true;
  }
  return base::Ok{};
}

std::string quoted_list(const std::vector<NatNetSkeletonDef>& skeletons) {
  std::string out = "[";
  for (std::size_t i = 0; i < skeletons.size(); ++i) {
    if (i > 0) out += ", ";
    base::append_debug_quoted(out, skeletons[i].name);
  }
  out += "]";
  return out;
}

bool float_agrees(float a, float b) { return a == b; }  // NaN never agrees

}  // namespace

std::string NatNetParseError::text() const {
  switch (kind) {
    case Kind::Truncated:
      return "데이터가 잘렸어요";
    case Kind::BadCount:
      return "개수가 이상해요 (" + std::to_string(value) + ")";
    case Kind::UnknownDefinitionType:
      return "알 수 없는 정의 타입 " + std::to_string(value);
  }
  // Reached only if kind holds a value outside its enumerators.
  return {};
}

std::array<std::uint8_t, kNatNetConnectSize> natnet_connect_request() {
  std::array<std::uint8_t, kNatNetConnectSize> d{};
  d[0] = kNatNetConnect;
  // The length field counts the bytes after the 4-byte header and goes low byte first, like the
  // numbers Cursor reads.
  d[2] = static_cast<std::uint8_t>((kNatNetConnectSize - 4) & 0xff);
  d[3] = static_cast<std::uint8_t>((kNatNetConnectSize - 4) >> 8);
  // Copies the four letters without their NUL; whatever follows them stays zero from the
  // initialization of d.
  std::memcpy(d.data() + 4, "Ping", 4);
  return d;
}

std::array<std::uint8_t, 4> natnet_model_defs_request() { return {kNatNetModelDefsRequest, 0, 0, 0}; }
std::array<std::uint8_t, 4> natnet_keep_alive_request() { return {kNatNetKeepAlive, 0, 0, 0}; }

// Order counts: the same skeletons or bones listed in another order compare as different. A NaN
// offset makes a definition differ even from itself, so handle_model_defs then rebuilds on each
// such reply.
bool natnet_model_defs_equal(const NatNetModelDefs& a, const NatNetModelDefs& b) {
  if (a.skeletons.size() != b.skeletons.size() || a.rigid_bodies.size() != b.rigid_bodies.size()) return false;
  for (std::size_t i = 0; i < a.skeletons.size(); ++i) {
    const auto& x = a.skeletons[i];
    const auto& y = b.skeletons[i];
    if (x.id != y.id || x.name != y.name || x.bones.size() != y.bones.size()) return false;
    for (std::size_t k = 0; k < x.bones.size(); ++k) {
      const auto& p = x.bones[k];
      const auto& q = y.bones[k];
      if (p.id != q.id || p.parent_id != q.parent_id || p.name != q.name || !float_agrees(p.x, q.x) ||
          !float_agrees(p.y, q.y) || !float_agrees(p.z, q.z)) {
        return false;
      }
    }
  }
  for (std::size_t i = 0; i < a.rigid_bodies.size(); ++i) {
    if (a.rigid_bodies[i].id != b.rigid_bodies[i].id || a.rigid_bodies[i].name != b.rigid_bodies[i].name) return false;
  }
  return true;
}

base::Result<NatNetModelDefs, NatNetParseError> natnet_parse_model_defs(NatNetBytes payload, std::uint8_t major,
                                                                        std::uint8_t minor) {
  const bool sized = natnet_sized(major, minor);
  Cursor c(payload);
  NatNetModelDefs defs;
  std::uint32_t count;
  if (auto st = read_count(c, kNatNetMaxDefinitions, count); !st) return unexpected(st.error());
  std::optional<Error> broke_off;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t type;
    NATNET_READ(c.u32(type));
    if (sized) {
      std::int32_t size;
      if (auto st = read_size(c, size); !st) return unexpected(st.error());
      // The size counts from just after its own field: with the position at 12 and a size of 40,
      // the next definition starts at 52.
      const std::size_t end = c.pos() + static_cast<std::size_t>(size);
      // A definition that cannot be read is left out; the size says where the next one starts.
      (void)read_definition(c, type, major, minor, true, defs);
      // Moves to the stated end whether the reader stopped short of it or ran beyond it. If that
      // lies past the payload, the next type cannot be read and the whole reply is refused; after
      // the last definition it has no effect.
      c.seek(end);
    } else if (auto st = read_definition(c, type, major, minor, false, defs); !st) {
      broke_off = st.error();
      break;
    }
  }
  if (broke_off) {
    // What was read before the break is still used if it holds at least one skeleton or rigid
    // body. If only marker sets came before it, the caller gets the error.
    if (defs.skeletons.empty() && defs.rigid_bodies.empty()) return unexpected(*broke_off);
    base::log_debug(kNatNetLogTarget, "natnet: 모델 정의를 끝까지 읽지 못했어요: " + broke_off->text());
  }
  return defs;
}

base::Status<NatNetParseError> natnet_parse_frame(NatNetBytes payload, std::uint8_t major, std::uint8_t minor,
                                                  NatNetFrame& out) {
  const bool sized = natnet_sized(major, minor);
  // The caller reuses the same frame object, so the old contents go first. After an error it holds
  // part of a frame and must not be used.
  out.rigid_bodies.clear();
  out.skeletons.clear();
  out.skeleton_bones.clear();
  Cursor c(payload);
  NATNET_READ(c.i32(out.number));

  std::uint32_t marker_sets;
  // The count is checked even when a block size follows, although only the layout without sizes
  // loops over it.
  if (auto st = read_count(c, kNatNetMaxMarkerSets, marker_sets); !st) return st;
  if (sized) {
    std::int32_t block;
    if (auto st = read_size(c, block); !st) return st;
    NATNET_READ(c.skip(static_cast<std::uint32_t>(block)));
  } else {
    for (std::uint32_t i = 0; i < marker_sets; ++i) {
      if (auto st = skip_name(c); !st) return st;
      std::uint32_t markers;
      if (auto st = read_count(c, kNatNetMaxMarkers, markers); !st) return st;
      NATNET_READ(c.skip(std::uint64_t{markers} * 12));
    }
  }

  std::uint32_t others;
  if (auto st = read_count(c, kNatNetMaxMarkers, others); !st) return st;
  if (sized) {
    std::int32_t block;
    if (auto st = read_size(c, block); !st) return st;
    NATNET_READ(c.skip(static_cast<std::uint32_t>(block)));
  } else {
    NATNET_READ(c.skip(std::uint64_t{others} * 12));
  }

  std::uint32_t bodies;
  if (auto st = read_count(c, kNatNetMaxRigidBodies, bodies); !st) return st;
  if (sized) {
    std::int32_t block;
    // The size is read to move past its field but is not used, since the bodies that follow are
    // parsed one by one. The skeleton section does the same.
    if (auto st = read_size(c, block); !st) return st;
  }
  for (std::uint32_t i = 0; i < bodies; ++i) {
    NatNetRigidBody b;
    if (auto st = read_frame_body(c, major, minor, b); !st) return st;
    out.rigid_bodies.push_back(b);
  }

  // Versions 1.x and 2.0 have no skeleton section here; the lists stay empty from the clearing
  // above.
  if (major == 1 || (major == 2 && minor == 0)) return base::Ok{};

  std::uint32_t skeletons;
  if (auto st = read_count(c, kNatNetMaxSkeletons, skeletons); !st) return st;
  if (sized) {
    std::int32_t block;
    if (auto st = read_size(c, block); !st) return st;
  }
  for (std::uint32_t i = 0; i < skeletons; ++i) {
    NatNetSkeletonData s;
    NATNET_READ(c.i32(s.id));
    std::uint32_t bones;
    if (auto st = read_count(c, kNatNetMaxBones, bones); !st) return st;
    // All skeletons share one flat bone list and keep an index into it, which stays valid when the
    // vector grows. With 21 bones in the first skeleton, the second starts at 21.
    s.first = out.skeleton_bones.size();
    for (std::uint32_t k = 0; k < bones; ++k) {
      NatNetRigidBody b;
      if (auto st = read_frame_body(c, major, minor, b); !st) return st;
      out.skeleton_bones.push_back(b);
    }
    s.count = bones;
    out.skeletons.push_back(s);
  }
  // Anything after the skeletons is left unread, so extra data at the end is not an error.
  return base::Ok{};
}

// ---- Dispatch -------------------------------------------------------------------------------------

namespace {

// True for counts 1, 1000, 2000 and so on, which keeps a steady stream of bad frames from flooding
// the log. Callers increment the counter first.
bool throttled_report(std::uint64_t count) { return count == 1 || count % 1000 == 0; }

void handle_server_info(NatNetBytes d, NatNetState& state) {
  // The reads below reach offset 4 + 261 = 265 of the datagram, so this minimum must never drop
  // below 266.
  if (d.size() < kNatNetServerInfoMinSize) return;
  const auto* p = d.data() + 4;
  // The search is bounded by the field, because a name that fills it completely has no NUL.
  const void* nul = std::memchr(p, 0, kNatNetServerNameBytes);
  const std::size_t len =
      nul == nullptr ? kNatNetServerNameBytes : static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p);
  const std::uint8_t* app = p + kNatNetServerNameBytes;
  const std::uint8_t major = p[260];
  const std::uint8_t minor = p[261];
  std::lock_guard lock(state.mu);
  // Repeated replies with the same version stay silent. After renew_handshake_if_lacking forgets
  // the version, the next reply is logged again.
  if (!state.version_known || state.major != major || state.minor != minor) {
    const std::string name = base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(p), len));
    base::log_info(kNatNetLogTarget, "optitrack: " + name + " " + std::to_string(app[0]) + "." +
                                         std::to_string(app[1]) + "." + std::to_string(app[2]) + "." +
                                         std::to_string(app[3]) + ", NatNet " + std::to_string(major) + "." +
                                         std::to_string(minor));
  }
  // Set under the same lock as major and minor, so a datagram that finds the flag set is parsed
  // with the matching version.
  state.version_known = true;
  state.major = major;
  state.minor = minor;
}

// Which skeleton the frames named without a definition and this reply, read or not, left
// without one still.
void note_lacking_skeleton(NatNetState& state) {
  // Taking the id also clears it, so the next reply is judged only by frames that arrive after
  // this one.
  const auto named = std::exchange(state.undefined_skeleton, std::nullopt);
  // If frames named skeleton 5 and the map still has no 5, then 5 is remembered as lacking.
  // Otherwise any earlier note is cleared.
  state.lacking_skeleton = named && !state.skeletons.contains(*named) ? named : std::nullopt;
}

// Frames still name a skeleton the last definitions reply did not define: the reply was most
// likely read in a layout that is not the server's, and asking again in the same layout would
// give the same. Forget the version so the client connects afresh and then asks again.
void renew_handshake_if_lacking(const NatNetFrame& frame, NatNetState& state, base::MonoTime now) {
  if (!state.lacking_skeleton) return;
  const std::int32_t id = *state.lacking_skeleton;
  // A skeleton that has since vanished from the frames is no reason to connect again.
  if (std::none_of(frame.skeletons.begin(), frame.skeletons.end(),
                   [id](const NatNetSkeletonData& s) { return s.id == id; })) {
    return;
  }
  // Limits how often the handshake is renewed. The lacking id stays noted, so a later frame that
  // still names it can trigger the renewal once the interval has passed.
  if (state.handshake_renewed_at && now - *state.handshake_renewed_at < kNatNetHandshakeRenewInterval) return;
  base::log_warn(kNatNetLogTarget,
                 "optitrack: 데이터 정의에 스켈레톤 " + std::to_string(id) + "이(가) 없어서 서버에 다시 연결해요");
  state.handshake_renewed_at = now;
  state.lacking_skeleton.reset();
  // From here natnet_handle_packet drops definitions and frames until server info arrives again.
  state.version_known = false;
}

void handle_model_defs(NatNetBytes payload, NatNetState& state, bool fingers, base::MonoTime now) {
  auto defs = natnet_parse_model_defs(payload, state.major, state.minor);
  if (!defs) {
    base::log_warn(kNatNetLogTarget, "optitrack: 데이터 정의를 읽지 못했어요: " + defs.error().text());
    // The previous definitions and skeletons stay in use after a failed reply.
    note_lacking_skeleton(state);
    return;
  }
  // Rebuilding throws away each skeleton's coordinate mode and last received transforms, so an
  // unchanged reply must leave the built skeletons alone.
  if (!natnet_model_defs_equal(*defs, state.defs)) {
    base::log_info(kNatNetLogTarget, "optitrack: 스켈레톤 " + std::to_string(defs->skeletons.size()) + "개 " +
                                         quoted_list(defs->skeletons) + ", 리지드 바디 " +
                                         std::to_string(defs->rigid_bodies.size()) + "개");
    // Has to run before the move below, which empties the source of the definitions.
    state.skeletons = natnet_build_skeletons(defs->skeletons, fingers);
    state.defs = std::move(*defs);
  }
  state.defs_at = now;
  state.definitions_missing = false;
  // Comes last because it looks the id up in the map that was just updated.
  note_lacking_skeleton(state);
}

void handle_frame(EventSink& sink, NatNetBytes payload, NatNetState& state, base::MonoTime now) {
  if (auto st = natnet_parse_frame(payload, state.major, state.minor, state.frame); !st) {
    ++state.frame_errors;
    if (throttled_report(state.frame_errors)) {
      base::log_warn(kNatNetLogTarget,
                     "optitrack: 읽지 못한 프레임 " + std::to_string(state.frame_errors) + "개: " + st.error().text());
    }
    return;
  }
  const std::int32_t number = state.frame.number;
  if (state.last_frame_at) {
    // Widened to 64 bits so that numbers at opposite ends of the 32-bit range cannot overflow. A
    // positive result means this frame is older than the last accepted one.
    const std::int64_t d = std::int64_t{state.last_frame_number} - std::int64_t{number};
    const bool recent = now - *state.last_frame_at < kNatNetLateAge;
    if (d == 0) return;  // the same frame again, from the other socket or repeated
    // After frame 1000, frame 998 gives d = 2 and is dropped if it falls within the window and the
    // last frame is recent. A larger step back, or one after a pause, is accepted as numbering
    // that started over.
    if (d > 0 && d <= kNatNetLateWindow && recent) {
      ++state.late_frames;
      if (throttled_report(state.late_frames)) {
        base::log_debug(kNatNetLogTarget,
                        "optitrack: 늦게 도착한 프레임 " + std::to_string(state.late_frames) + "개를 버렸어요");
      }
      return;
    }
  }
  // Updated only for accepted frames, so unreadable or late ones do not shift the reference.
  state.last_frame_number = number;
  state.last_frame_at = now;
  // The sink is called with state.mu held, so it must not wait for code that takes the same mutex,
  // such as natnet_discovered.
  natnet_frame_output(state.frame, now, state, sink);
  renew_handshake_if_lacking(state.frame, state, now);
}

}  // namespace

void natnet_handle_packet(EventSink& sink, NatNetBytes datagram, NatNetState& state, bool fingers, base::MonoTime now,
                          NatNetSender from) {
  // The header is 4 bytes and must be there before the id is read or the payload is split off. Its
  // length field is not consulted; the datagram's own size sets the limit.
  if (datagram.size() < 4) return;
  const auto id = static_cast<std::uint16_t>(datagram[0] | (datagram[1] << 8));
  switch (id) {
    case kNatNetServerInfo:
      // Server info sets the layout for all later parsing, so it is taken only from the server.
      // The handler locks the state itself, which is why no lock is held here.
      if (from == NatNetSender::Server) handle_server_info(datagram, state);
      return;
    case kNatNetModelDefs:
    case kNatNetFrameOfData: {
      // Held through parsing and output, as both handlers read the version and change the shared
      // state, including the reused frame buffer.
      std::lock_guard lock(state.mu);
      // The layout depends on the version, so nothing can be parsed before the server has told it.
      if (!state.version_known) return;
      const NatNetBytes payload = datagram.subspan(4);
      if (id == kNatNetModelDefs) {
        handle_model_defs(payload, state, fingers, now);
      } else {
        handle_frame(sink, payload, state, now);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace plimo::sources
