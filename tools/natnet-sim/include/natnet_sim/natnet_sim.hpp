#pragma once
// natnet-sim: the server side of NatNet as our client reads it, for tests and demos. It answers
// the connect request with its server info, answers model-definition requests and streams
// frames of data (skeletons with a chosen bone naming, rigid bodies, finger bones) to the
// client's address, unicast. The byte writers are public so tests and fuzz seeds can use the
// same packets without a socket.
//
// Coordinates are NatNet's: right-handed, Y up, metres; the skeleton faces +Z.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace natnet_sim {

struct Version {
  std::uint8_t major = 4;
  std::uint8_t minor = 1;
};

// How the bones of a skeleton are named on the wire.
enum class Naming : std::uint8_t {
  Motive,    // "Hip", "LUArm", "LThumb1"
  Prefixed,  // the skeleton name, "_", then the Motive name
  Unity,     // "Hips", "LeftUpperArm", "LeftThumbProximal"
  Mixamo,    // "mixamorig:Hips", "LeftArm", "LeftHandThumb1"
};

// "motive", "prefixed", "unity", "mixamo"; none for anything else.
std::optional<Naming> naming_from_text(std::string_view text);

struct SkeletonSpec {
  std::int32_t id = 1;
  std::string name = "Skeleton";
  Naming naming = Naming::Motive;
  bool fingers = true;
};

struct RigidBodySpec {
  std::int32_t id = 100;
  std::string name = "Prop";
  float x = 0.5f, y = 1.0f, z = 0.25f;  // where it circles
  bool tracked = true;
};

struct Scene {
  std::vector<SkeletonSpec> skeletons;
  std::vector<RigidBodySpec> rigid_bodies;
  bool global_bones = false;   // bones in world coordinates instead of parent-relative
  std::string untracked_bone;  // a bone (by wire name) flagged untracked in every frame
};

// One bone of a skeleton definition, with the humanoid bone it stands for.
struct Bone {
  std::string name;           // as sent
  std::string humanoid;       // the humanoid bone name it denotes
  std::int32_t id = 0;        // 1-based
  std::int32_t parent = 0;    // 0: none
  float x = 0, y = 0, z = 0;  // offset from the parent
};

std::vector<Bone> skeleton_bones(const SkeletonSpec& spec);

// A transform in NatNet axes.
struct Transform {
  double qx = 0, qy = 0, qz = 0, qw = 1;
  double x = 0, y = 0, z = 0;
};

// Bone i's parent-relative transform at time t (seconds): the rest offset, a slow wave of
// rotation; the root moves on a circle.
Transform bone_local(const std::vector<Bone>& bones, std::size_t i, double t);
// World transforms of every bone at time t.
std::vector<Transform> bone_world(const std::vector<Bone>& bones, double t);
// A rigid body's transform at time t.
Transform rigid_body_at(const RigidBodySpec& body, double t);

// ---- Packets (header included) ----------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

Bytes server_info(std::string_view name, Version v, std::array<std::uint8_t, 4> app = {3, 1, 0, 0});
Bytes model_definitions(const Scene& scene, Version v);
Bytes frame_of_data(const Scene& scene, Version v, std::int32_t number, double t);

// ---- Server -----------------------------------------------------------------------------------

struct Options {
  Version version;
  std::string server_name = "natnet-sim";
  Scene scene;
  std::string bind_ip = "127.0.0.1";
  std::uint16_t port = 1510;  // 0: any free port
  double fps = 120.0;
  bool answering = true;  // answers connect and definition requests
  bool streaming = true;  // sends frames once a client has asked
  // Frames go to the client's IP at this port instead of the address its requests came from.
  std::optional<std::uint16_t> data_port;
  std::optional<double> time;  // every frame shows this moment instead of the running clock's
  int reorder_every = 0;       // every n-th frame goes out after the one that follows it
  int repeat_every = 0;        // every n-th frame goes out twice
};

struct Stats {
  std::uint64_t connects = 0;
  std::uint64_t definition_requests = 0;
  std::uint64_t keep_alives = 0;
  std::uint64_t frames = 0;             // frame datagrams sent
  std::uint64_t empty_definitions = 0;  // definition requests answered with nothing defined
};

class Server {
 public:
  // Binds and starts the server thread; none with `error` set when the socket cannot be had.
  static std::unique_ptr<Server> start(const Options& options, std::string* error = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  void set_answering(bool on) { answering_.store(on); }
  void set_streaming(bool on) { streaming_.store(on); }
  // Definition requests are answered with definitions that hold nothing (the marker set and
  // the camera only) until the next connect request: what a client reading our replies in
  // another version's layout would make of them.
  void empty_definitions_until_connect() { empty_definitions_.store(true); }
  Stats stats() const;
  // The address ("ip:port") the last request came from; empty before any.
  std::string client() const;
  // The scene's definitions change (for example a skeleton added) from the next answer on.
  void set_scene(const Scene& scene);
  void stop();

 private:
  explicit Server(const Options& options) : options_(options) {}
  void run();

  Options options_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answering_{true};
  std::atomic<bool> streaming_{true};
  std::atomic<bool> empty_definitions_{false};
  mutable std::mutex mu_;
  Stats stats_;
  std::string client_text_;
  std::thread thread_;
};

}  // namespace natnet_sim
