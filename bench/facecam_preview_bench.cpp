// What polling the face preview costs the program: a real `plimo --ui-bridge` whose scene's face
// tracker plays a 640 x 480 video (the tiny test models on the real ONNX Runtime), a client asking
// for `facecam_preview` through the bridge 30 times a second, as the Face page would at that rate.
// The program's CPU time (user + system, /proc/<pid>/stat and each thread's) is measured over
// windows with the client polling and windows with nobody asking, alternating. The tracker's own
// threads swing by more than the goal from one window to the next, so the figure held against the
// goal (at most 5% of one core) is what polling adds outside them (the bridge, the command
// threads, threads that ended) plus the pictures drawn at the cost the preview maker takes here
// for the same frame; the whole program's figures and their difference are printed beside it.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plimo/base/json_read.hpp"
#include "plimo/core/config/actor.hpp"
#include "plimo/core/config/scene_store.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/facecam/preview.hpp"
#include "plimo/platform/tcp.hpp"
#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/loopback.hpp"

namespace fs = std::filesystem;
namespace json = plimo::base::json;
using namespace plimo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kSource = PLIMO_SOURCE_DIR;
constexpr int kWidth = 640, kHeight = 480;
constexpr double kPollHz = 30.0;
constexpr auto kWindow = 6s;
constexpr int kRounds = 5;

fs::path ort_library() {
  return kSource / "tests" / "ort" / "node_modules" / "onnxruntime-node" / "bin" / "napi-v6" / "linux" / "x64" /
         "libonnxruntime.so.1";
}

// The program's CPU seconds so far (user + system).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime is 14 and stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds so far of each live thread of the program, summed by thread name.
std::map<std::string, double> thread_seconds(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    out[line.substr(open + 1, close - open - 1)] += ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return out;
}

void add_difference(std::map<std::string, double>& sum, const std::map<std::string, double>& before,
                    const std::map<std::string, double>& after) {
  for (const auto& [name, v] : after) {
    auto it = before.find(name);
    sum[name] += v - (it != before.end() ? it->second : 0.0);
  }
}

// This thread's CPU seconds so far.
double thread_cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU milliseconds the tracker's preview maker spends on one picture of the video's frame (draw,
// scale, JPEG), measured here with the program's own code.
double ms_per_picture() {
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(kWidth) * kHeight * 3, 0);
  for (int y = (kHeight - 110) / 2; y < (kHeight + 110) / 2; ++y) {
    for (int x = (kWidth - 110) / 2; x < (kWidth + 110) / 2; ++x)
      frame[(static_cast<std::size_t>(y) * kWidth + x) * 3 + 1] = 255;
  }
  facecam::PreviewMaker maker(Clock::now());
  auto now = Clock::now();
  constexpr int kPictures = 200;
  std::vector<std::uint8_t> pixels;
  const double c0 = thread_cpu_now();
  for (int i = 0; i < kPictures; ++i) {
    now += 100ms;
    (void)facecam::facecam_preview_take(now);
    pixels = frame;
    maker.step(pixels, kWidth, kHeight, {}, now);
  }
  return (thread_cpu_now() - c0) * 1000.0 / kPictures;
}

struct Bridge {
  std::uint16_t port = 0;
  std::string token;
  // One command through POST /invoke; the answer's body, or none.
  std::optional<std::string> invoke(const std::string& cmd, const std::string& args) const {
    auto s = platform::TcpStream::connect(platform::SocketAddr::v4_loopback(port), 5s);
    if (!s) return std::nullopt;
    const std::string body = R"({"cmd":")" + cmd + R"(","args":)" + args + "}";
    const std::string req = "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\nx-plimo-token: " + token +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto deadline = Clock::now() + 10s;
    if (!s->write_all(req, deadline)) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
      auto n = s->read(std::span<char>(buf, sizeof buf), deadline);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    const auto head = out.find("\r\n\r\n");
    if (head == std::string::npos || !out.starts_with("HTTP/1.1 200")) return std::nullopt;
    return out.substr(head + 4);
  }
};

// The JSON answer's value, when the command succeeded.
std::optional<json::Value> value_of(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  auto v = json::parse(*body);
  if (!v || v->if_object() == nullptr) return std::nullopt;
  const json::Value* ok = v->if_object()->find("ok");
  if (ok == nullptr || ok->if_bool() == nullptr || !*ok->if_bool()) return std::nullopt;
  const json::Value* value = v->if_object()->find("value");
  return value != nullptr ? *value : json::Value();
}

struct Polling {
  std::size_t asked = 0;
  std::size_t pictures = 0;
  std::size_t bytes = 0;
};

// Asks for the preview at kPollHz for `length`, as the page does (since = the newest it has).
Polling poll(const Bridge& b, std::chrono::seconds length, std::uint64_t& seq) {
  Polling p;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kPollHz));
  const auto start = Clock::now();
  for (auto next = start; next < start + length; next += period) {
    std::this_thread::sleep_until(next);
    auto v = value_of(b.invoke("facecam_preview", R"({"since":)" + std::to_string(seq) + "}"));
    ++p.asked;
    if (!v || v->if_object() == nullptr) continue;
    const json::Value* s = v->if_object()->find("seq");
    const json::Value* url = v->if_object()->find("url");
    if (s != nullptr) seq = static_cast<std::uint64_t>(s->as_f64());
    if (url != nullptr && url->if_string() != nullptr) {
      ++p.pictures;
      p.bytes += url->if_string()->size();
    }
  }
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int run(const fs::path& dir) {
  if (!fs::is_regular_file(ort_library())) {
    std::printf("facecam_preview_bench: tests/ort has no onnxruntime-node (scripts/setup runs npm ci)\n");
    return 1;
  }
  const fs::path data = dir / "data";
  auto made = testsupport::run_program(
      {"/usr/bin/python3", (kSource / "plimo-facecam" / "tests" / "tools" / "make_face_models.py").string(),
       (dir / "gen").string()},
      dir, {}, 120s);
  if (made.status != 0) {
    std::printf("make_face_models.py failed: %s\n", made.err.c_str());
    return 1;
  }
  fs::create_directories(data / "facecam" / "ort");
  fs::create_directories(data / "facecam" / "models");
  fs::create_directories(data / "scenes");
  fs::copy_file(ort_library(), data / "facecam" / "ort" / "libonnxruntime.so.1");
  for (const char* m : {"yunet.onnx", "face_landmarks_detector.onnx", "face_blendshapes.onnx", "sface.onnx"}) {
    fs::copy_file(dir / "gen" / m, data / "facecam" / "models" / m);
  }
  std::ofstream(data / "facecam" / "version.txt") << "2\n";
  const fs::path video = dir / "face.mkv";
  auto enc =
      testsupport::run_program({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=640x480:r=30:d=2",
                                "-f", "lavfi", "-i", "color=c=0x00ff00:s=110x110:r=30:d=2", "-filter_complex",
                                "[0][1]overlay=265:185,format=rgb24", "-c:v", "ffv1", video.string()},
                               dir, {}, 120s);
  if (enc.status != 0) {
    std::printf("ffmpeg failed: %s\n", enc.err.c_str());
    return 1;
  }
  core::Settings s = core::settings_default();
  s.api.port = testsupport::free_port();
  s.face.enabled = true;
  s.face.source = core::FaceSource::Camera;
  s.face.camera.file = video.string();
  core::Scene scene;
  scene.name = "Stage";
  core::Actor actor = core::actor_default();
  actor.id = 1;
  actor.face = 1;
  actor.outputs = {core::OutputTarget{std::string("127.0.0.1"), testsupport::free_port()}};
  scene.actors = {actor};
  if (!core::settings_save(data / "settings.json", s) ||
      !core::scene_save(core::scene_file_path(data / "scenes", "Stage"), scene)) {
    std::printf("settings or scene not saved\n");
    return 1;
  }

  testsupport::ChildOptions o;
  o.env = {{"PLIMO_LOOPBACK_ONLY", "1"}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  o.out = dir / "bridge.out";
  o.err = dir / "bridge.err";
  testsupport::ChildProcess program({PLIMO_EXE, "--data-dir", data.string(), "--ui-bridge", "127.0.0.1:0"}, o);
  Bridge b;
  const std::regex line(R"(http://127\.0\.0\.1:(\d+)/index\.html\?token=([0-9a-f]+))");
  if (!testsupport::wait_until(
          [&] {
            std::ifstream in(o.out);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::smatch m;
            if (!std::regex_search(text, m, line)) return false;
            b.port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
            b.token = m[2].str();
            return true;
          },
          90s)) {
    std::printf("the bridge did not start\n");
    return 1;
  }
  if (!value_of(b.invoke("scene_open", R"({"name":"Stage"})"))) {
    std::printf("scene_open failed\n");
    return 1;
  }
  if (!testsupport::wait_until(
          [&] {
            auto v = value_of(b.invoke("facecam_status", "{}"));
            if (!v || v->if_object() == nullptr) return false;
            const json::Value* people = v->if_object()->find("people");
            const json::Value* width = v->if_object()->find("width");
            return people != nullptr && people->if_array() != nullptr && !people->if_array()->empty() &&
                   width != nullptr && width->as_f64() == kWidth;
          },
          120s)) {
    std::printf("the face tracker did not see the face\n");
    return 1;
  }
  std::uint64_t seq = 0;
  poll(b, 2s, seq);  // warm up

  std::vector<double> idle, polling;
  std::map<std::string, double> idle_threads, polled_threads;
  Polling total;
  for (int r = 0; r < kRounds; ++r) {
    // The tracker draws pictures for a second after the last request.
    std::this_thread::sleep_for(1500ms);
    double c0 = cpu_seconds(program.pid());
    auto th0 = thread_seconds(program.pid());
    auto t0 = Clock::now();
    std::this_thread::sleep_for(kWindow);
    double c1 = cpu_seconds(program.pid());
    add_difference(idle_threads, th0, thread_seconds(program.pid()));
    idle.push_back((c1 - c0) / std::chrono::duration<double>(Clock::now() - t0).count());

    c0 = cpu_seconds(program.pid());
    th0 = thread_seconds(program.pid());
    t0 = Clock::now();
    const Polling p = poll(b, kWindow, seq);
    c1 = cpu_seconds(program.pid());
    add_difference(polled_threads, th0, thread_seconds(program.pid()));
    polling.push_back((c1 - c0) / std::chrono::duration<double>(Clock::now() - t0).count());
    std::printf("  round %d: nobody asking %.1f%%, polled %.1f%% of one core, %zu pictures\n", r + 1, idle.back() * 100,
                polling.back() * 100, p.pictures);
    total.asked += p.asked;
    total.pictures += p.pictures;
    total.bytes += p.bytes;
  }
  const double window_s = std::chrono::duration<double>(kWindow).count() * kRounds;
  const double idle_pct = median(idle) * 100, polling_pct = median(polling) * 100;
  std::vector<double> differences;
  for (int r = 0; r < kRounds; ++r) differences.push_back((polling[r] - idle[r]) * 100);
  // Each round's pair was measured a moment apart, so their difference is the least noisy figure.
  const double added = median(differences);
  std::printf("facecam preview polling, %dx%d video, %.0f Hz through the browser bridge, %d rounds of %.0f s\n", kWidth,
              kHeight, kPollHz, kRounds, std::chrono::duration<double>(kWindow).count());
  std::printf("  asked %.1f/s, pictures %.1f/s, %.0f kB of data addresses per picture\n", total.asked / window_s,
              total.pictures / window_s, total.pictures ? total.bytes / 1024.0 / total.pictures : 0.0);
  std::printf("  program CPU, nobody asking: %.1f%% of one core (median)\n", idle_pct);
  std::printf("  program CPU, polled:        %.1f%% of one core (median)\n", polling_pct);
  std::printf("  difference, median of the rounds: %.1f%% of one core (the tracker's own swings included)\n", added);
  // The estimate that the tracker's own load (far above the goal, and varying) does not blur:
  // the threads that served the requests and ended, and the pictures at their measured cost.
  double idle_live = 0, polled_live = 0;
  for (const auto& [name, v] : idle_threads) idle_live += v;
  for (const auto& [name, v] : polled_threads) polled_live += v;
  double idle_sum = 0, polled_sum = 0;
  for (int r = 0; r < kRounds; ++r) {
    idle_sum += idle[r];
    polled_sum += polling[r];
  }
  const double seconds_per_window = std::chrono::duration<double>(kWindow).count();
  const double ended_idle = (idle_sum * seconds_per_window - idle_live) / window_s * 100;
  const double ended_polled = (polled_sum * seconds_per_window - polled_live) / window_s * 100;
  const double per_picture = ms_per_picture();
  const double pictures_pct = total.pictures / window_s * per_picture / 10.0;
  // Every thread but the tracker's (whose model runs swing by more than the goal), and those that
  // ended within a window.
  auto others = [&](std::map<std::string, double>& m) {
    double sum = 0;
    for (const auto& [name, v] : m) {
      if (!name.starts_with("plimo-src-face") && !name.starts_with("facecam-")) sum += v;
    }
    return sum / window_s * 100;
  };
  const double serving_polled = others(polled_threads) + ended_polled;
  const double serving_idle = others(idle_threads) + ended_idle;
  const double estimate = std::max(0.0, serving_polled - serving_idle) + pictures_pct;
  std::printf("  the program without the tracker's threads: %.1f%% polled, %.1f%% nobody asking\n", serving_polled,
              serving_idle);
  std::printf("  pictures: %.1f/s at %.2f ms of CPU each (the preview maker here) = %.1f%%\n",
              total.pictures / window_s, per_picture, pictures_pct);
  std::printf("  added by polling, serving + pictures: %.1f%% of one core (goal: at most 5%%) %s\n", estimate,
              estimate <= 5.0 ? "met" : "MISSED");
  // Where the time goes, by thread name (threads that ended within a window are not listed).
  std::printf("  by thread (nobody asking / polled, %% of one core):\n");
  for (const auto& [name, v] : polled_threads) {
    const double before = idle_threads.count(name) ? idle_threads[name] : 0.0;
    if (v / window_s < 0.001 && before / window_s < 0.001) continue;
    std::printf("    %-16s %5.1f / %5.1f\n", name.c_str(), before / window_s * 100, v / window_s * 100);
  }
  program.stop(15);
  return 0;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("plimo-preview-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int status = run(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
