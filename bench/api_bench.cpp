// The local API under load beside the live path. A headless instance runs in this process
// (headless_open_runtime, headless_serve and the 250 ms loop, as `plimo headless` runs them)
// with 8 actors fed VMC at 120 Hz through their input listeners. Measured side by side: rounds
// of three slices of 3 s each, quiet, loaded and reference, so a machine whose own load drifts
// weighs on every kind alike. Loaded: 32 clients request GET /health over and over (a connection
// each, with the bearer token) while 8 event streams (GET /v1/events, every topic) stay open.
// Reference: the same clients on a minimal thread-per-connection server in this process (the
// outside reference), showing what the machine itself gives.
// Printed: requests per second, request p50/p99, and the engine's frame latency (VMC datagram
// into the input listener -> the actor's datagram out) p50/p99 of the quiet slices and of the
// loaded ones; the ratio of the p99s is the comparison. Goals: request p99 under 5 ms, engine p99
// under load within 1.25 times the quiet one (the API's threads run below the engine's priority).
//
// `api_bench rigwise`: 8 Rigwise actors (the Blender character of plimo-rigwise's tests, made
// through PLIMO_SOURCE_DIR's script) self-retarget 8 performers fed at 120 Hz into the hub's
// input, in rounds of a quiet slice and a slice with 32 clients polling GET /v1/rigwise. The
// Rigwise frame latency (raw frame offered -> pose offered to the engine) p99 of the polled
// slices against the quiet ones is the comparison; goal: within 10 %.
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plimo/app/entry/headless.hpp"
#include "plimo/app/runtime/runtime_links.hpp"
#include "plimo/base/log.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/osc/osc.hpp"
#include "plimo/platform/tcp.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/rig/calibration_input.hpp"
#include "plimo/rig/controls.hpp"
#include "plimo/testsupport/blender.hpp"
#include "plimo/vmc/sender.hpp"

namespace {

namespace fs = std::filesystem;
namespace app = plimo::app;
namespace api = plimo::app::api;
namespace core = plimo::core;
namespace osc = plimo::osc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using plimo::platform::SocketAddr;
using plimo::platform::TcpStream;
using plimo::platform::UdpSocket;

constexpr int kActors = 8;
constexpr double kRate = 120.0;
constexpr int kClients = 32;
constexpr int kStreams = 8;
constexpr int kRounds = 5;
constexpr auto kSlice = 3s;
// At 120 Hz a slot is written again only after 65536 / 120, about 546 s, so a send time stays
// readable far longer than a frame needs to come out.
constexpr std::size_t kSeqRing = 1 << 16;
constexpr const char* kRoute = "/health";

// Takes the vector by value, so sorting leaves the caller's order alone. The rank is q * (n - 1)
// rounded to the nearest index: with 200 values and q = 0.99, 197.01 becomes index 197. An empty
// input gives 0, which the callers test for before they divide.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Binding to port 0 lets the system pick a port. The socket closes on return, so the engine's
// listener can bind that number later. 0 means that no socket could be bound.
std::uint16_t free_udp_port() {
  auto s = UdpSocket::bind(SocketAddr::v4_loopback(0));
  return s ? s->local_addr()->port() : 0;
}

// Frames of every actor go out together on a fixed 120 Hz schedule; the hips' x carries the
// frame number, so the receivers can tell which frame came out.
class Feeder {
 public:
  // The thread starts last because run() reads to_ and sender_ without a lock; they must not
  // change once it runs.
  explicit Feeder(const std::vector<std::uint16_t>& ports) {
    for (std::uint16_t p : ports) to_.push_back(SocketAddr::v4_loopback(p));
    auto tx = plimo::vmc::vmc_socket_open(SocketAddr::v4_loopback(0));
    if (tx) sender_ = std::move(*tx);
    sent_.resize(kSeqRing);
    thread_ = std::thread([this] { run(); });
  }
  // Joining first keeps the thread from touching members that are being destroyed. It sees the
  // flag after its current sleep, normally within one period of about 8.3 ms.
  ~Feeder() {
    stop_.store(true);
    thread_.join();
  }
  // Valid only for a recent frame number: frame 65541 shares slot 5 with frame 5 and replaces its
  // time.
  Clock::time_point sent_at(std::uint32_t seq) const {
    std::lock_guard lock(mu_);
    return sent_[seq % kSeqRing];
  }

 private:
  void run() {
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kRate));
    auto next = Clock::now();
    // Starts at 1 because the Collector uses 0 both as the mark of an unused slot and as a number
    // to reject.
    std::uint32_t seq = 1;
    while (!stop_.load()) {
      {
        std::lock_guard lock(mu_);
        // Stamped before the first datagram goes out, so the Collector can't receive a frame whose
        // slot still holds an older time. One time serves the whole frame, so the latency of a
        // later target includes the sends to the targets before it. The lock is dropped before the
        // sends.
        sent_[seq % kSeqRing] = Clock::now();
      }
      for (const SocketAddr& to : to_) {
        osc::OscBundleWriter w(1400);
        plimo::vmc::VmcTargetSink sink(sender_, to);
        w.begin_frame();
        plimo::vmc::vmc_write_pose(w, "/VMC/Ext/Root/Pos", "root", {0, 0, 0}, {0, 0, 0, 1}, sink);
        // A float holds whole numbers exactly up to 16777216, so the frame number survives the
        // trip as long as it stays below that; the modulo keeps it under 1000000, which a run
        // would reach only after about 2.3 hours.
        plimo::vmc::vmc_write_pose(w, "/VMC/Ext/Bone/Pos", "Hips", {static_cast<float>(seq % 1000000), 1.0f, 0},
                                   {0, 0, 0, 1}, sink);
        plimo::vmc::vmc_write_pose(w, "/VMC/Ext/Bone/Pos", "Spine", {0, 0.1f, 0}, {0, 0, 0, 1}, sink);
        w.end_frame(sink);
      }
      ++seq;
      // Advancing from the planned time and not from now keeps the average rate: a late wake-up
      // doesn't shift later frames, and after a long stall the missed frames go out back to back.
      next += period;
      std::this_thread::sleep_until(next);
    }
  }

  std::vector<SocketAddr> to_;
  plimo::vmc::VmcSender sender_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> sent_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One frame's way through the engine: when it was sent and how long it took to come out.
struct Sample {
  // Decides which slice the sample belongs to, so it must be the time the frame started and not
  // the time it came out.
  Clock::time_point sent;
  double us;
};

// The actors' output sockets, read by one thread; the first datagram of each frame number per
// actor counts.
class Collector {
 public:
  // The sockets are bound and the seen tables filled before the thread starts, since run() uses
  // both without a lock. Once construction is done, port() can be asked for the numbers that go
  // into the scene's outputs.
  explicit Collector(const Feeder& feeder) : feeder_(feeder) {
    for (auto& s : sockets_) {
      auto b = UdpSocket::bind(SocketAddr::v4_loopback(0));
      if (b) s = std::move(*b);
    }
    for (auto& seen : seen_) seen.assign(kSeqRing, 0);
    thread_ = std::thread([this] { run(); });
  }
  ~Collector() {
    stop_.store(true);
    thread_.join();
  }
  std::uint16_t port(int i) const { return sockets_[static_cast<std::size_t>(i)].local_addr()->port(); }
  std::vector<Sample> samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return samples_.size();
  }

 private:
  // Waits on the sockets together, reads the frame number back out of the Hips position, and looks
  // up in the Feeder when that frame was sent.
  void run() {
    std::array<pollfd, kActors> fds{};
    for (int i = 0; i < kActors; ++i) {
      fds[static_cast<std::size_t>(i)] = pollfd{sockets_[static_cast<std::size_t>(i)].fd(), POLLIN, 0};
    }
    std::vector<std::uint8_t> buf(70000);
    while (!stop_.load()) {
      // The 50 ms timeout bounds how long the thread takes to notice stop_ when no datagrams
      // arrive. An interrupted or failed poll is simply tried again.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      // Taken once, right after poll returns, so parsing one actor's datagram doesn't add to the
      // latency of another that was ready in the same round.
      const auto now = Clock::now();
      for (int i = 0; i < kActors; ++i) {
        auto& fd = fds[static_cast<std::size_t>(i)];
        if ((fd.revents & POLLIN) == 0) continue;
        // Reads one datagram per socket and round. Poll reports a socket for as long as data is
        // queued, so the rest is picked up in the following rounds.
        auto r = sockets_[static_cast<std::size_t>(i)].recv_from(buf);
        if (!r) continue;
        std::optional<std::uint32_t> seq;
        (void)osc::osc_walk(osc::ByteView(buf.data(), r->size), [&](const osc::OscMessage& m) {
          // Once a number is found, later messages in the bundle are skipped, as are addresses
          // other than the bone position.
          if (seq || m.address != "/VMC/Ext/Bone/Pos") return;
          osc::OscArgReader args(m);
          bool hips = false;
          // The bone name comes before the numbers, so the first float after "Hips" is its x, the
          // frame number. The loop stops at that float; for another bone it stops there too,
          // without a number. An argument that can't be read ends the message.
          while (auto a = osc::osc_next_arg(args)) {
            if (!a->has_value()) break;
            if (auto* s = std::get_if<osc::OscString>(&**a)) hips = s->v == "Hips";
            if (auto* f = std::get_if<osc::OscFloat>(&**a)) {
              if (hips) seq = static_cast<std::uint32_t>(f->v);
              break;
            }
          }
        });
        // Datagrams without a Hips position carry no frame number and can't be timed.
        if (!seq || *seq == 0) continue;
        auto& seen = seen_[static_cast<std::size_t>(i)][*seq % kSeqRing];
        // The slot stores the full number and not just a flag, so frame 65541 is still accepted
        // although frame 5 used the same slot. A repeat of the same frame for this actor is
        // dropped.
        if (seen == *seq) continue;
        seen = *seq;
        // Looked up before this class's own mutex is taken, so the two locks are never held
        // together.
        const Clock::time_point sent = feeder_.sent_at(*seq);
        std::lock_guard lock(mu_);
        samples_.push_back(Sample{sent, std::chrono::duration<double, std::micro>(now - sent).count()});
      }
    }
  }

  // Held by reference, so the Feeder has to outlive the Collector.
  const Feeder& feeder_;
  std::array<UdpSocket, kActors> sockets_;
  std::array<std::vector<std::uint32_t>, kActors> seen_;
  mutable std::mutex mu_;
  std::vector<Sample> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The status of the whole answer to one request on a new connection; 0 when it failed.
int request(std::uint16_t port, const std::string& text) {
  auto s = TcpStream::connect(SocketAddr::v4_loopback(port), 5000ms);
  if (!s) return 0;
  if (!s->write_all(text)) return 0;
  std::string got;
  char buf[4096];
  // One deadline for the whole answer, not a fresh one for each read.
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    auto n = s->read(std::span<char>(buf, sizeof buf), deadline);
    // The answer is read until the peer closes, so the measured time includes the close. A read
    // error or the passed deadline also ends the loop, and whatever has arrived is still judged by
    // its status line.
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  // "HTTP/1.1 " is 9 characters and the status the next 3, hence the minimum of 12: "HTTP/1.1 503
  // ..." gives 503. Anything shorter, or with another beginning, counts as failed.
  if (got.size() < 12 || got.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(got.substr(9, 3).c_str());
}

// The outside reference: the least an HTTP server on blocking sockets with a thread per
// connection does (read the head, write a fixed small answer, close), under the same clients.
class ReferenceServer {
 public:
  // If the bind fails, port_ stays 0 and no thread starts, which is why the destructor tests
  // joinable().
  ReferenceServer() {
    auto l = plimo::platform::TcpListener::bind(SocketAddr::v4_loopback(0), 128);
    if (!l) return;
    port_ = l->local_addr()->port();
    waker_ = l->waker();
    listener_ = std::move(*l);
    thread_ = std::thread([this] { run(); });
  }
  ~ReferenceServer() {
    // The flag is set before the wake, so the accept loop finds it when it tests again; the other
    // way round it could go back into accept and stay there. The join comes before the wait on
    // live_, because afterwards no new connection can raise the count.
    stop_.store(true);
    waker_.wake();
    if (thread_.joinable()) thread_.join();
    std::unique_lock lock(mu_);
    // The connection threads are detached and still use mu_, cv_ and live_, so the object must not
    // go away until the last one has counted itself out.
    cv_.wait(lock, [&] { return live_ == 0; });
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    static const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\nConnection: close\r\n\r\n"
        "{\"ok\":true,\"data\":{\"ok\":true,\"api_version\":\"1\",\"mode\":\"headless\"}}  ";
    while (!stop_.load()) {
      auto c = listener_.accept();
      // A wake-up or a failed accept brings no connection; both lead back to the test of stop_.
      if (!c) continue;
      {
        std::lock_guard lock(mu_);
        // Counted here and not in the new thread: otherwise the destructor could see 0 while a
        // connection thread was started but had not yet run.
        ++live_;
      }
      std::thread([this, conn = std::make_shared<TcpStream>(std::move(*c))] {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto n = conn->read(std::span<char>(buf, sizeof buf), Clock::now() + 10s);
          if (!n || *n == 0) break;
          head.append(buf, *n);
        }
        (void)conn->write_all(answer);
        conn->close();
        std::lock_guard lock(mu_);
        --live_;
        // Notified with mu_ held, so the waiting destructor can't return from its wait and destroy
        // cv_ while this call is still using it.
        cv_.notify_all();
      }).detach();
    }
  }

  plimo::platform::TcpListener listener_;
  plimo::platform::TcpListener::Waker waker_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int live_ = 0;
};

// Totals over the rounds: run_load adds to the same object each time, so the percentiles are taken
// over the requests of all rounds together.
struct Load {
  std::vector<double> request_us;  // answered 200
  std::uint64_t busy = 0;          // answered 503: every connection place taken
  // Any status other than 200 and 503, including the 0 that request() gives for a failed
  // connection or an unreadable answer.
  std::uint64_t failures = 0;
  std::uint64_t stream_bytes = 0;
  // Starts at the full count so that the minimum works from the first slice on. A run without
  // streams brings it to 0.
  int streams_open = kStreams;  // the fewest open in any slice
};

// 32 clients on `route`, and with `streams` 8 event streams, for one slice; adds to `load`.
void run_load(std::uint16_t port, const std::string& token, bool streams, Load& load,
              const std::string& route = kRoute) {
  // Guards `load` while the clients merge their results; the streams report through atomics
  // instead.
  std::mutex mu;
  std::atomic<bool> stop{false};
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string health = "GET " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
  const std::string events = "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";

  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> stream_bytes{0};
  std::atomic<int> streams_open{0};
  for (int i = 0; streams && i < kStreams; ++i) {
    threads.emplace_back([&] {
      auto s = TcpStream::connect(SocketAddr::v4_loopback(port), 5000ms);
      if (!s || !s->write_all(events)) return;
      char buf[4096];
      bool counted = false;
      while (!stop.load()) {
        // The short deadline lets a stream on which nothing arrives look at `stop` about five
        // times a second.
        auto n = s->read(std::span<char>(buf, sizeof buf), Clock::now() + 200ms);
        // Zero bytes means the server closed the stream. A read without a result is treated as a
        // deadline that passed, and the loop goes on.
        if (n && *n == 0) break;
        if (!n) continue;
        if (!counted) {
          // A stream counts once, when its answer begins with status 200; one refused with 503 is
          // left out of streams_open.
          counted = std::string_view(buf, *n).rfind("HTTP/1.1 200 ", 0) == 0;
          if (counted) streams_open.fetch_add(1);
        }
        stream_bytes.fetch_add(*n);
      }
    });
  }
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      // Results stay in the thread until the slice is over, so the clients don't compete for the
      // mutex while they are being measured.
      std::vector<double> mine;
      std::uint64_t failed = 0, busy = 0;
      while (!stop.load()) {
        const auto t0 = Clock::now();
        // Each client sends its next request only after the last one is done, so latency limits
        // the rate: at 2 ms per request, 32 clients reach at most 16000 per second. The time
        // covers connecting, the answer and the close.
        const int status = request(port, health);
        const auto t1 = Clock::now();
        // Only full answers enter the percentiles; a quick 503 would make the latency look better
        // than it is.
        if (status == 200) {
          mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        } else if (status == 503) {
          ++busy;
        } else {
          ++failed;
        }
      }
      std::lock_guard lock(mu);
      load.request_us.insert(load.request_us.end(), mine.begin(), mine.end());
      load.failures += failed;
      load.busy += busy;
    });
  }
  std::this_thread::sleep_for(kSlice);
  stop.store(true);
  // The threads hold references to this function's locals, so they must end before it returns.
  // Clients finish the request they are in, so a slice can last longer than kSlice; the callers
  // therefore measure its real length.
  for (auto& t : threads) t.join();
  load.stream_bytes += stream_bytes.load();
  load.streams_open = std::min(load.streams_open, streams_open.load());
}

struct Slice {
  Clock::time_point from, to;
};

// The latencies of the frames sent within any of the slices.
std::vector<double> in_slices(const std::vector<Sample>& all, const std::vector<Slice>& slices) {
  std::vector<double> out;
  for (const Sample& s : all) {
    for (const Slice& w : slices) {
      // The start belongs to the slice and the end does not. The send time decides: a frame sent
      // at the end of a quiet slice that comes out during the loaded one still counts as quiet.
      // The break keeps a sample from being counted twice.
      if (s.sent >= w.from && s.sent < w.to) {
        out.push_back(s.us);
        break;
      }
    }
  }
  return out;
}

// ---- Rigwise actors polled through GET /v1/rigwise -----------------------------------------------

constexpr double kSlots[23][3] = {{0, 0, 0},   {0, 8, 0},   {0, 10, 0},  {0, 10, 0},   {0, 10, 0},  {0, 12, 0},
                                  {0, 10, 1},  {3, 8, 0},   {13, 0, 0},  {28, 0, 0},   {25, 0, 0},  {-3, 8, 0},
                                  {-13, 0, 0}, {-28, 0, 0}, {-25, 0, 0}, {9, -6, 0},   {0, -43, 1}, {0, -43, -1},
                                  {0, -8, 13}, {-9, -6, 0}, {0, -43, 1}, {0, -43, -1}, {0, -8, 13}};

// A performer standing still for the first 100 frames (calibration), then swinging its upper
// arms; positions follow by forward kinematics (as the live Rigwise benchmark's performers).
plimo::sources::chingmu::RigwiseInputFrame performer_frame(std::uint32_t human, std::int32_t n) {
  plimo::sources::chingmu::RigwiseInputFrame f;
  f.human = human;
  f.tc = n;
  // From frame 100 on the angle swings within 0.5 rad, about 29 degrees, and repeats every 2 pi /
  // 0.05, about 126 frames, which is roughly one second at 120 Hz.
  const double swing = n < 100 ? 0.0 : 0.5 * std::sin(n * 0.05);
  std::array<std::array<double, 9>, 23> world{};
  for (std::size_t i = 0; i < 23; ++i) {
    // A parent must come before its children in the slot table, because the loop reads the
    // parent's rotation and position that were worked out earlier.
    const std::int32_t p = plimo::rig::kBody23Slots[i].parent;
    // Slots 8 and 12 turn by opposite angles, the other slots keep angle 0.
    const double a = i == 8 ? swing : (i == 12 ? -swing : 0.0);
    const double c = std::cos(a), sn = std::sin(a);
    // A rotation by `a` about the y axis, stored row by row. The quaternion below holds the same
    // turn from half the angle: sin(a / 2) in y at index 1 and cos(a / 2) in w at index 3.
    const std::array<double, 9> local = {c, 0, sn, 0, 1, 0, -sn, 0, c};
    f.quat[i * 4 + 1] = std::sin(a / 2);
    f.quat[i * 4 + 3] = std::cos(a / 2);
    f.det[i] = 1;
    // Changes the axes of the table and scales by 10: x is negated and the other two swap places.
    // Slot 17, {0, -43, -1}, becomes (0, -10, -430).
    const double off[3] = {-10 * kSlots[i][0], 10 * kSlots[i][2], 10 * kSlots[i][1]};
    if (p < 0) {
      world[i] = local;
      f.pos = {};
      // Places the performers 1000 apart along x: human 3 stands at x = 3000.
      f.pos[0] = 1000.0 * human;
      f.pos[2] = 1000.0;
      continue;
    }
    const auto& w = world[static_cast<std::size_t>(p)];
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t k = 0; k < 3; ++k) {
        // World rotation is the parent's world rotation times the local one.
        world[i][r * 3 + k] = w[r * 3] * local[k] + w[r * 3 + 1] * local[3 + k] + w[r * 3 + 2] * local[6 + k];
      }
      // The offset is turned by the parent's rotation and not the slot's own, so a swinging slot
      // stays in place and moves only the slots below it.
      f.pos[i * 3 + r] = f.pos[static_cast<std::size_t>(p) * 3 + r] + w[r * 3] * off[0] + w[r * 3 + 1] * off[1] +
                         w[r * 3 + 2] * off[2];
    }
  }
  return f;
}

// The program's own self-retarget runtime with a tap between the hub and the engine: every pose
// is timed (from its raw frame's receipt) on its way through. The hub's input sender is kept for
// the feeder.
class TimedRigwise : public app::RigwiseRuntime {
 public:
  ~TimedRigwise() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Gives the real runtime a channel of its own and forwards what arrives there to `frames`. If
  // the real spawn gives no link, it returns before the current input and tap thread are touched.
  std::optional<app::RigwiseLink> spawn(plimo::sources::EventSender frames, const fs::path& rigwise_dir,
                                        const fs::path& models_dir) override {
    auto [tx, rx] = plimo::base::channel_bounded<core::events::SourceEvent>(core::events::kFramesChannelCapacity);
    auto link = live_->spawn(std::move(tx), rigwise_dir, models_dir);
    if (!link) return link;
    {
      std::lock_guard lock(mu_);
      input_ = link->input;
    }
    // On a second spawn the old tap must be gone before the flag is cleared, or it would see false
    // and run on. Assigning to a thread that is still joinable would also end the program.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    stop_.store(false);
    thread_ = std::thread([this, rx = std::move(rx), frames = std::move(frames)]() mutable {
      while (!stop_.load()) {
        auto got = rx.recv_timeout(50ms);
        if (!got) continue;
        // Only poses are timed; other events pass through unmeasured. The pointer looks into
        // `got`, so it has to be used before the event is moved on.
        if (auto* p = std::get_if<core::events::ev::Pose>(&*got)) {
          // Taken before the pose is forwarded, so waiting in the engine's queue is not part of
          // this latency.
          const auto now = Clock::now();
          std::lock_guard lock(mu_);
          samples_.push_back(Sample{p->received, std::chrono::duration<double, std::micro>(now - p->received).count()});
        }
        (void)frames.try_send(std::move(*got));
      }
    });
    return link;
  }
  plimo::base::json::Value solver_info() override { return live_->solver_info(); }

  // Empty until a spawn has succeeded, so a feeder has to ask again and can't keep the first
  // answer.
  std::optional<plimo::sources::chingmu::RigwiseSender> input() {
    std::lock_guard lock(mu_);
    return input_;
  }
  std::vector<Sample> samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  std::shared_ptr<app::RigwiseRuntime> live_ = app::rigwise_runtime_live();
  std::mutex mu_;
  std::optional<plimo::sources::chingmu::RigwiseSender> input_;
  std::vector<Sample> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Prepares the character, writes settings and scene to disk, opens the runtime on them with the
// timing tap in place, then measures. Returns 1 when the setup fails and 0 otherwise, whether or
// not the goal was met.
int rigwise_case(const fs::path& dir, const core::DataPaths& paths) {
  const auto made = plimo::testsupport::blender_output_once(
      {std::string(PLIMO_SOURCE_DIR) + "/plimo-rigwise/tests/tools/make-rigwise.py",
       std::string(PLIMO_SOURCE_DIR) + "/plimo-fbx/tests/tools/make_character.py"},
      {"plain"}, fs::temp_directory_path() / "plimo-bench", "rigwise-live");
  if (!made.error.empty()) {
    std::printf("blender: %s\n", made.error.c_str());
    return 1;
  }
  core::Settings settings = core::settings_default();
  // Port 0 leaves the choice to the system; the clients use the port that api_info reports.
  settings.api.port = 0;
  core::Scene scene;
  scene.name = "Bench";
  // The latency is taken in the tap before the engine, so the actors' output isn't read, and one
  // port serves them all.
  const std::uint16_t discard = free_udp_port();
  for (int i = 0; i < kActors; ++i) {
    const auto id = static_cast<std::uint32_t>(i + 1);
    core::Actor a = core::actor_default();
    a.id = id;
    a.name = "Actor " + std::to_string(id);
    a.body = core::BodySource{core::SourceBackend::Rigwise, id, ""};
    a.outputs = {core::OutputTarget{std::string("127.0.0.1"), discard}};
    core::RigwiseActor r;
    // Humans count from 0 and actor ids from 1: actor 1 follows human 0. The feeder below numbers
    // its performers from 0 as well.
    r.human = static_cast<std::uint32_t>(i);
    r.character = (made.dir / "plain.fbx").string();
    r.controls = plimo::rig::controls_to_value(plimo::rig::controls_default());
    a.rigwise = r;
    scene.actors.push_back(a);
  }
  // Saved before the runtime is opened, which is given only the paths and the scene's name.
  if (!core::settings_save(paths.settings, settings) ||
      !core::scene_save(core::scene_file_path(paths.scenes, "Bench"), scene)) {
    std::printf("cannot write the data folder\n");
    return 1;
  }
  // Shared with the services, which are moved into the runtime, so the feeder and the evaluation
  // can still reach the tap.
  auto timed = std::make_shared<TimedRigwise>();
  app::RuntimeServices services = app::runtime_services_default();
  services.rigwise = timed;
  auto rt = app::headless_open_runtime(paths, std::string("Bench"), std::move(services));
  if (!rt) {
    std::printf("runtime: %s\n", rt.error().c_str());
    return 1;
  }
  app::HeadlessRun run = app::headless_serve(paths, app::log_ring_new(5000), std::move(*rt), nullptr);
  const api::ApiInfo info = api::api_info(*run.server);
  const std::string token = run.server->token().value_or("");
  std::atomic<bool> stop_loop{false};
  std::thread loop([&] { app::headless_loop(run, stop_loop); });

  std::atomic<bool> stop_feed{false};
  std::thread feeder([&] {
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kRate));
    auto next = Clock::now();
    for (std::int32_t n = 1; !stop_feed.load(); ++n) {
      // Asked again on each tick: there is no sender before the first spawn, and a later spawn
      // replaces it.
      if (auto input = timed->input()) {
        for (std::uint32_t h = 0; h < kActors; ++h) {
          auto f = performer_frame(h, n);
          // Stamped right before the send for each performer, so building the frames of the others
          // doesn't count.
          f.received = Clock::now();
          (void)input->try_send(std::move(f));
        }
      }
      next += period;
      std::this_thread::sleep_until(next);
    }
  });

  // Every actor streaming (load, calibration) and a few seconds of solves before measuring.
  const auto settle_end = Clock::now() + 120s;
  while (timed->samples().size() < 240 * kActors && Clock::now() < settle_end) std::this_thread::sleep_for(100ms);
  // The wait above ends at 240 * 8 = 1920 poses in total, 2 s at full rate, or after 120 s; in the
  // second case the measurement starts anyway.
  std::this_thread::sleep_for(1s);

  std::printf(
      "Rigwise frame latency beside GET /v1/rigwise: %d actors at %.0f Hz, %d clients, %d rounds of quiet and "
      "polled slices of %lld s\n",
      kActors, kRate, kClients, kRounds, static_cast<long long>(kSlice.count()));
  Load load;
  std::vector<Slice> quiet_slices, loaded_slices;
  for (int round = 0; round < kRounds; ++round) {
    Slice q{Clock::now(), {}};
    std::this_thread::sleep_for(kSlice);
    q.to = Clock::now();
    quiet_slices.push_back(q);
    Slice l{Clock::now(), {}};
    run_load(info.port, token, false, load, "/v1/rigwise");
    l.to = Clock::now();
    loaded_slices.push_back(l);
  }
  // Gives the frames sent at the end of the last slice time to reach the tap.
  std::this_thread::sleep_for(200ms);
  // The feeder stops first, then the loop, and only then is the run ended, because the loop's
  // thread works on `run` by reference.
  stop_feed.store(true);
  feeder.join();
  stop_loop.store(true);
  loop.join();
  app::headless_end(run);

  const std::vector<Sample> all = timed->samples();
  const std::vector<double> quiet = in_slices(all, quiet_slices);
  const std::vector<double> loaded = in_slices(all, loaded_slices);
  double secs = 0;
  for (const Slice& w : loaded_slices) secs += std::chrono::duration<double>(w.to - w.from).count();
  std::printf(
      "GET /v1/rigwise: %zu answered in %.1f s = %.0f per second (%llu busy 503, %llu failed); p50 %.3f ms  "
      "p99 %.3f ms\n",
      load.request_us.size(), secs, static_cast<double>(load.request_us.size()) / secs,
      static_cast<unsigned long long>(load.busy), static_cast<unsigned long long>(load.failures),
      percentile(load.request_us, 0.50) / 1000.0, percentile(load.request_us, 0.99) / 1000.0);
  const double q50 = percentile(quiet, 0.50), q99 = percentile(quiet, 0.99);
  const double l50 = percentile(loaded, 0.50), l99 = percentile(loaded, 0.99);
  std::printf("Rigwise frame latency without polling: p50 %8.1f us  p99 %8.1f us  (%zu poses)\n", q50, q99,
              quiet.size());
  std::printf("Rigwise frame latency while polled:    p50 %8.1f us  p99 %8.1f us  (%zu poses)\n", l50, l99,
              loaded.size());
  const double ratio = q99 > 0 ? l99 / q99 : 0.0;
  std::printf("ratio Rigwise p99 polled/quiet %.3f  (goal: at most 1.10: %s)\n", ratio,
              ratio <= 1.10 ? "met" : "NOT met");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("PLIMO_LOOPBACK_ONLY", "1", 1);
  plimo::base::set_log_level(plimo::base::LogLevel::Error);
  // mkdtemp replaces the X characters in place, so this has to be a writable array, and `dir` is
  // built from it only afterwards.
  char tmpl[] = "/tmp/plimo-api-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  const core::DataPaths paths = core::data_paths_in(dir / "data");
  fs::create_directories(paths.scenes);
  if (argc > 1 && std::string_view(argv[1]) == "rigwise") return rigwise_case(dir, paths);

  std::vector<std::uint16_t> in_ports;
  // The ports are chosen first because the Feeder's targets and the engine's listeners must name
  // the same ones.
  for (int i = 0; i < kActors; ++i) in_ports.push_back(free_udp_port());
  // Sends from here on, before the engine listens. Those early datagrams come out nowhere and so
  // leave no samples.
  Feeder feeder(in_ports);
  // Declared after the Feeder so that it is destroyed first; its thread reads the Feeder's send
  // times.
  Collector collector(feeder);

  core::Settings settings = core::settings_default();
  settings.api.port = 0;
  settings.vmc_in.enabled = true;
  core::Scene scene;
  scene.name = "Bench";
  for (int i = 0; i < kActors; ++i) {
    const auto id = static_cast<std::uint32_t>(i + 1);
    // The shared id ties the path together: port in_ports[i] feeds listener i + 1, which drives
    // actor i + 1, whose output goes to the Collector's socket i.
    settings.vmc_in.listeners.push_back(core::VmcInListener{id, "In " + std::to_string(id), in_ports[i]});
    core::Actor a = core::actor_default();
    a.id = id;
    a.name = "Actor " + std::to_string(id);
    a.body = core::BodySource{core::SourceBackend::VmcIn, id, ""};
    a.outputs = {core::OutputTarget{std::string("127.0.0.1"), collector.port(i)}};
    scene.actors.push_back(a);
  }
  if (!core::settings_save(paths.settings, settings) ||
      !core::scene_save(core::scene_file_path(paths.scenes, "Bench"), scene)) {
    std::printf("cannot write the data folder\n");
    return 1;
  }

  auto rt = app::headless_open_runtime(paths, std::string("Bench"), app::runtime_services_default());
  if (!rt) {
    std::printf("runtime: %s\n", rt.error().c_str());
    return 1;
  }
  app::HeadlessRun run = app::headless_serve(paths, app::log_ring_new(5000), std::move(*rt), nullptr);
  const api::ApiInfo info = api::api_info(*run.server);
  const std::string token = run.server->token().value_or("");
  std::atomic<bool> stop_loop{false};
  std::thread loop([&] { app::headless_loop(run, stop_loop); });

  // Frames flowing for every actor before anything is measured.
  const auto settle_end = Clock::now() + 20s;
  while (collector.count() < 8 * kActors && Clock::now() < settle_end) std::this_thread::sleep_for(50ms);
  // The count above is over the actors together: 8 * 8 = 64 samples, about 67 ms at full rate.
  // After 20 s the run goes on with what there is.
  std::this_thread::sleep_for(1s);

  std::printf(
      "local API beside the live path: %d actors at %.0f Hz, %d clients on GET %s, %d event streams, "
      "%d rounds of quiet, loaded and reference slices of %lld s\n",
      kActors, kRate, kClients, kRoute, kStreams, kRounds, static_cast<long long>(kSlice.count()));
  Load load;
  Load reference;
  std::vector<Slice> quiet_slices, loaded_slices, ref_slices;
  for (int round = 0; round < kRounds; ++round) {
    Slice q{Clock::now(), {}};
    std::this_thread::sleep_for(kSlice);
    q.to = Clock::now();
    quiet_slices.push_back(q);

    Slice l{Clock::now(), {}};
    run_load(info.port, token, true, load);
    l.to = Clock::now();
    loaded_slices.push_back(l);

    // The same clients against the reference server, the engine still running.
    ReferenceServer server;
    // The clock starts once the server is up. The server lives for one round, and its destructor
    // waits for its connections, so none of its work reaches into the next quiet slice.
    Slice r{Clock::now(), {}};
    // Sends the same request text with the token, although this server looks only for the end of
    // the head, so both sides receive equal requests.
    run_load(server.port(), token, false, reference);
    r.to = Clock::now();
    ref_slices.push_back(r);
  }
  std::this_thread::sleep_for(200ms);  // the last frames out

  // The loop must have ended before headless_end takes the run down. Feeder and Collector keep
  // going until main returns, but frames sent after the last slice fall outside the windows and
  // are ignored.
  stop_loop.store(true);
  loop.join();
  app::headless_end(run);

  const std::vector<Sample> all = collector.samples();
  const std::vector<double> quiet = in_slices(all, quiet_slices);
  const std::vector<double> loaded = in_slices(all, loaded_slices);
  const std::vector<double> ref_loaded = in_slices(all, ref_slices);
  // Sums the measured lengths and not kRounds * kSlice, since slices with clients run over while
  // the last requests finish.
  auto seconds_of = [](const std::vector<Slice>& slices) {
    double sum = 0;
    for (const Slice& w : slices) sum += std::chrono::duration<double>(w.to - w.from).count();
    return sum;
  };

  const double secs = seconds_of(loaded_slices);
  const double req_p50 = percentile(load.request_us, 0.50) / 1000.0;
  const double req_p99 = percentile(load.request_us, 0.99) / 1000.0;
  std::printf(
      "requests: %zu answered in %.1f s = %.0f per second (%llu busy 503, %llu failed); p50 %.3f ms  p99 %.3f ms  "
      "(goal p99 < 5 ms: %s)\n",
      load.request_us.size(), secs, static_cast<double>(load.request_us.size()) / secs,
      static_cast<unsigned long long>(load.busy), static_cast<unsigned long long>(load.failures), req_p50, req_p99,
      req_p99 < 5.0 ? "met" : "NOT met");
  const double ref_p50 = percentile(reference.request_us, 0.50) / 1000.0;
  const double ref_p99 = percentile(reference.request_us, 0.99) / 1000.0;
  std::printf(
      "reference server (thread per connection, fixed answer, same clients, no streams): %.0f per second; "
      "p50 %.3f ms  p99 %.3f ms\n",
      static_cast<double>(reference.request_us.size()) / seconds_of(ref_slices), ref_p50, ref_p99);
  // Without answers from the reference server its p99 is 0 and there is nothing to compare with.
  if (ref_p99 > 0) std::printf("ratio request p99 ours/reference %.3f\n", req_p99 / ref_p99);
  std::printf("event streams: at least %d of %d open in every loaded slice, %llu bytes received\n", load.streams_open,
              kStreams, static_cast<unsigned long long>(load.stream_bytes));
  const double q50 = percentile(quiet, 0.50), q99 = percentile(quiet, 0.99);
  const double l50 = percentile(loaded, 0.50), l99 = percentile(loaded, 0.99);
  std::printf("engine frame latency without API load: p50 %8.1f us  p99 %8.1f us  (%zu frames)\n", q50, q99,
              quiet.size());
  std::printf("engine frame latency with API load:    p50 %8.1f us  p99 %8.1f us  (%zu frames)\n", l50, l99,
              loaded.size());
  const double ratio = q99 > 0 ? l99 / q99 : 0.0;
  std::printf("ratio engine p99 under API load/quiet %.3f  (goal: at most 1.25: %s)\n", ratio,
              ratio <= 1.25 ? "met" : "NOT met");
  // Helps to tell the API's own cost from that of a busy machine: a ratio near 1 below means the
  // engine was slowed about as much by the same clients on the reference server.
  const double r99 = percentile(ref_loaded, 0.99);
  std::printf("engine frame latency with the reference server's load: p50 %8.1f us  p99 %8.1f us  (%zu frames)\n",
              percentile(ref_loaded, 0.50), r99, ref_loaded.size());
  if (r99 > 0) std::printf("ratio engine p99 our API load/reference load %.3f\n", l99 / r99);
  std::error_code ec;
  // With the error code given, a failed removal is reported there and not thrown.
  fs::remove_all(dir, ec);
  // The exit code says only that the bench ran to its end; missed goals show in the printed lines
  // alone.
  return 0;
}
