// The update package's download and signature check: a 50 MB package from a loopback TLS peer
// (https_peer.py with a certificate from a test authority that openssl makes), received and
// checked by update_download, side by side with curl receiving the same file and Debian's
// `minisign -V` checking it, in the same run. Goal: ours at most 1.3 times the reference.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.hpp"
#include "plimo/app/services/net/http.hpp"
#include "plimo/app/services/update/install.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plimo::app;

// 52,428,800 bytes, a multiple of 8, so the 8-byte steps that fill the package cover all of it.
constexpr std::size_t kPackageBytes = 50u << 20;

// Runs a program found through PATH, without a shell, and waits for it. Returns its exit code, 126
// if its output could not be redirected, 127 if it could not be started, and 128 if a signal ended
// it. Its standard output is dropped, but its errors stay visible.
int run(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer. The strings they point into live
    // on in the child's copy of memory.
    args.push_back(nullptr);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Prepares certificates, keys, the signed package and the TLS peer that both benchmarks share. The
// constructor stops at the first step that fails and leaves its reason in failure; an empty
// failure means that the rest is ready for use.
struct Fixture {
  fs::path dir;
  pid_t peer = -1;
  std::string package_url;
  UpdateOffer offer;
  std::string key_file;
  std::string failure;

  Fixture() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/plimo-update-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      failure = "no temp folder";
      return;
    }
    dir = tmpl;
    auto p = [&](const char* name) { return (dir / name).string(); };
    std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    // The order matters: the authority comes first, then the server's key and request, then the
    // certificate that the authority signs from them. The -nodes and -W options leave the keys
    // without a password, so nothing stops to ask for one.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         p("ca.key"),
         "-out",
         p("ca.pem"),
         "-days",
         "2",
         "-subj",
         "/CN=Plimo Bench CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
         "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf")},
        {"minisign", "-G", "-W", "-f", "-p", p("k.pub"), "-s", p("k.sec")},
    };
    for (const auto& step : steps) {
      if (run(step) != 0) {
        failure = step[0] + " failed";
        return;
      }
    }
    {
      // The fixed seed gives the same package in each run on the same machine.
      std::mt19937_64 rng(7);
      std::string bytes(kPackageBytes, '\0');
      for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(bytes.data() + i, &v, 8);
      }
      std::ofstream(dir / "pkg.tar", std::ios::binary) << bytes;
    }
    if (run({"minisign", "-S", "-s", p("k.sec"), "-m", p("pkg.tar"), "-x", p("pkg.tar.minisig")}) != 0) {
      failure = "minisign -S failed";
      return;
    }
    std::ofstream(dir / "rules.json") << R"([{"path": "/pkg.tar", "file": ")" << p("pkg.tar") << R"("}])";
    // Forked directly because run would wait for the program to end, while the peer must keep
    // serving until the destructor stops it.
    peer = ::fork();
    if (peer == 0) {
      const std::string script = std::string(PLIMO_SOURCE_DIR) + "/plimo-app/services/tests/tools/https_peer.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), "--port-file", p("port").c_str(), "--log",
              p("log").c_str(), "--rules", p("rules.json").c_str(), "--cert", p("server.pem").c_str(), "--key",
              p("server.key").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to 600 * 50 ms = 30 s for the port file, which tells that the peer is up.
    for (int i = 0; i < 600 && !fs::exists(dir / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(dir / "port")) {
      failure = "https_peer.py did not start";
      return;
    }
    package_url = "https://127.0.0.1:" + slurp(dir / "port") + "/pkg.tar";
    ::setenv(kHttpCaFileEnv, p("ca.pem").c_str(), 1);
    // The offer carries the signature's text, not its path, and key_file likewise holds the
    // content of the public key file.
    offer = UpdateOffer{"9.9.9", package_url, slurp(dir / "pkg.tar.minisig"), ""};
    key_file = slurp(dir / "k.pub");
  }
  ~Fixture() {
    // The test matters because kill with -1, the value of peer when no child was started, would
    // signal every process this user may signal. Waiting for the peer's end before the folder is
    // removed keeps it from using files that are going away.
    if (peer > 0) {
      ::kill(peer, SIGTERM);
      ::waitpid(peer, nullptr, 0);
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  // Built at the first call, which both benchmarks make ahead of their timed loops, so the setup
  // is not measured. It is destroyed at exit, after main has returned.
  static Fixture f;
  return f;
}

void BM_OursDownloadAndCheck(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.failure.empty()) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  const fs::path out = f.dir / "ours.tar";
  for (auto _ : state) {
    std::error_code ec;
    fs::remove(out, ec);
    auto done = update_download(f.offer, f.key_file, out, nullptr, 512ull << 20);
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
  }
}
// Wall time is the fair measure here: the reference works in child processes, whose CPU time would
// not show in this process.
BENCHMARK(BM_OursDownloadAndCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurlAndMinisign(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.failure.empty()) {
    state.SkipWithError(f.failure.c_str());
    return;
  }
  const std::string out = (f.dir / "curl.tar").string();
  for (auto _ : state) {
    // minisign starts only after curl has succeeded, so the reference time is the sum of both,
    // including the start of two processes.
    if (run({"curl", "-s", "--fail", "--cacert", (f.dir / "ca.pem").string(), "-o", out, f.package_url}) != 0 ||
        run({"minisign", "-V", "-q", "-p", (f.dir / "k.pub").string(), "-m", out, "-x",
             (f.dir / "pkg.tar.minisig").string()}) != 0) {
      state.SkipWithError("curl or minisign failed");
      return;
    }
  }
}
BENCHMARK(BM_CurlAndMinisign)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::setenv("PLIMO_LOOPBACK_ONLY", "1", 1);
  plimo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("50 MB update vs curl + minisign -V", "BM_OursDownloadAndCheck", "BM_CurlAndMinisign");
  // The goal is printed for the reader to compare; missing it does not change the exit code.
  std::printf("goal: at most 1.3\n");
  benchmark::Shutdown();
  return 0;
}
