/*
 * Runs a small Python web server as a child process and creates the certificates it serves.
 * test_ca builds two authorities once per program; each HttpsPeer takes a certificate from one of
 * them, starts the script and waits for the file in which it reports its port. From then on the
 * two sides work through files in the peer's own folder: set_rules puts the answers there, while
 * requests and mails read the logs afresh on each call. A setup problem is kept in failure_ rather
 * than thrown, and a peer in that state has no usable port.
 */
#include "https_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "plimo/app/services/net/http.hpp"
#include "plimo/base/ascii.hpp"
#include "plimo/base/json.hpp"
#include "plimo/base/json_read.hpp"

namespace plimo::apptest {
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

std::string read_text(const fs::path& p) {
  // A file that cannot be opened reads as empty text, so a log that does not exist yet simply
  // means no entries.
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string python() {
  // The system interpreter is preferred to whatever comes first in the search path. An empty
  // result means there is none, which test_ca reports as missing.
  if (fs::exists("/usr/bin/python3")) return "/usr/bin/python3";
  auto p = testsupport::find_program("python3");
  return p ? p->string() : std::string();
}

fs::path script() { return fs::path(PLIMO_SOURCE_DIR) / "plimo-app/services/tests/tools/https_peer.py"; }

// One authority and one server certificate signed by it.
bool make_authority(const fs::path& dir, const std::string& name, std::string& failure) {
  const std::string ca_key = (dir / (name + "-ca.key")).string();
  const std::string ca = (dir / (name + "-ca.pem")).string();
  const std::string key = (dir / (name + "-server.key")).string();
  const std::string csr = (dir / (name + "-server.csr")).string();
  const std::string cert = (dir / (name + "-server.pem")).string();
  const std::string ext = testsupport::write_file(dir, name + "-ext.cnf",
                                                  "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                                  "basicConstraints=CA:FALSE\n"
                                                  "keyUsage=digitalSignature\n"
                                                  "extendedKeyUsage=serverAuth\n")
                              .string();
  // The order matters: the last step signs the request from the second with the key and
  // certificate from the first.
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
       ca_key,
       "-out",
       ca,
       "-days",
       "3",
       "-subj",
       "/CN=Plimo Test CA " + name,
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
       csr, "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days",
       "3", "-extfile", ext},
  };
  for (const auto& step : steps) {
    auto r = testsupport::run_program(step, dir, {}, std::chrono::seconds(60));
    if (r.status != 0) {
      // Later steps need the files of earlier ones, so the first failure ends the run, and
      // openssl's own error output is kept as the explanation.
      failure = "openssl failed: " + r.err;
      return false;
    }
  }
  return true;
}

}  // namespace

const TestCa& test_ca() {
  // The static is initialised once, even if several threads arrive together. A failure is
  // remembered as well: later calls get the same result without another attempt, and the paths
  // stay empty.
  static const TestCa ca = [] {
    TestCa out;
    if (!testsupport::find_program("openssl") || python().empty()) {
      out.missing = true;
      out.failure = "openssl and python3 are needed (scripts/setup installs them)";
      return out;
    }
    // Kept for the whole test program; the folder goes with the last test's clean-up of /tmp.
    static testsupport::TempDir dir;
    if (!make_authority(dir.path, "trusted", out.failure) || !make_authority(dir.path, "other", out.failure)) {
      return out;
    }
    out.ca = dir.path / "trusted-ca.pem";
    out.cert = dir.path / "trusted-server.pem";
    out.key = dir.path / "trusted-server.key";
    out.other_ca = dir.path / "other-ca.pem";
    out.other_cert = dir.path / "other-server.pem";
    out.other_key = dir.path / "other-server.key";
    return out;
  }();
  return ca;
}

std::optional<std::string> PeerRequest::header(std::string_view name) const {
  // Names are compared without regard to case and the first match wins. An absent header gives
  // nullopt, which differs from one sent with an empty value.
  for (const auto& [k, v] : headers) {
    if (base::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

HttpsPeer::HttpsPeer() : HttpsPeer(Options{}) {}

HttpsPeer::HttpsPeer(Options options) : options_(std::move(options)) {
  const TestCa& ca = test_ca();
  if (!ca.failure.empty()) {
    failure_ = ca.failure;
    missing_ = ca.missing;
    return;
  }
  // The rules file has to exist before the child is started with its path; an empty list stands in
  // until the test sets its own.
  set_rules("[]");
  std::vector<std::string> argv = {python(),      script().string(),
                                   "--port-file", (dir_.path / "port").string(),
                                   "--log",       (dir_.path / "requests.log").string(),
                                   "--rules",     (dir_.path / "rules.json").string()};
  if (options_.tls) {
    // Certificate and key must come from the same authority, so both choices hang on the same
    // flag.
    argv.insert(argv.end(), {"--cert", (options_.untrusted ? ca.other_cert : ca.cert).string(), "--key",
                             (options_.untrusted ? ca.other_key : ca.key).string()});
  }
  if (options_.auth_key) {
    argv.insert(argv.end(), {"--auth-key", *options_.auth_key, "--mailbox", (dir_.path / "mailbox.log").string()});
  }
  testsupport::ChildOptions o;
  o.err = dir_.path / "peer.err";
  child_ = std::make_unique<testsupport::ChildProcess>(argv, o);
  if (!child_->started()) {
    failure_ = "cannot start python3";
    return;
  }
  // The wait also ends when the child exits, so a script that dies at once does not cost the full
  // 30 seconds. That is why the port file is checked again afterwards: only its presence means the
  // server is up, and otherwise the child's error output becomes the failure text.
  const bool up = testsupport::wait_until([&] { return fs::exists(dir_.path / "port") || !child_->running(); },
                                          std::chrono::seconds(30));
  if (!up || !fs::exists(dir_.path / "port")) {
    failure_ = "the peer did not start: " + read_text(dir_.path / "peer.err");
    return;
  }
  port_ = static_cast<std::uint16_t>(std::stoi(read_text(dir_.path / "port")));
}

HttpsPeer::~HttpsPeer() = default;

std::string HttpsPeer::url(std::string_view path) const { return url_on("127.0.0.1", path); }

std::string HttpsPeer::url_on(std::string_view host, std::string_view path) const {
  return std::string(options_.tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
         std::string(path);
}

// Each call replaces the whole list; rules from an earlier call are not kept.
void HttpsPeer::set_rules(std::string_view json_array) const {
  // Written whole and renamed, so the peer never reads half a file.
  testsupport::write_file(dir_.path, "rules.json.tmp", json_array);
  fs::rename(dir_.path / "rules.json.tmp", dir_.path / "rules.json");
}

std::vector<PeerRequest> HttpsPeer::requests() const {
  std::vector<PeerRequest> out;
  std::istringstream lines(read_text(dir_.path / "requests.log"));
  std::string line;
  while (std::getline(lines, line)) {
    auto v = json::parse(line);
    // A line that is not a complete JSON object is skipped, such as the last one while the peer is
    // still writing it.
    if (!v || !v->is_object()) continue;
    const json::Object& o = *v->if_object();
    PeerRequest r;
    // A field that is absent leaves its member empty, but one that is present has to be a string,
    // because the result is dereferenced directly.
    if (auto* s = o.find("method")) r.method = *s->if_string();
    if (auto* s = o.find("path")) r.path = *s->if_string();
    if (auto* s = o.find("body")) r.body = *s->if_string();
    if (auto* hs = o.find("headers"); hs != nullptr && hs->is_array()) {
      for (const auto& h : *hs->if_array()) {
        const auto& pair = *h.if_array();
        // Headers are logged as name and value pairs, so repeats and their order survive.
        r.headers.emplace_back(*pair[0].if_string(), *pair[1].if_string());
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<PeerMail> HttpsPeer::mails() const {
  std::vector<PeerMail> out;
  // The peer is given a mailbox path only when auth_key is set. Every entry must hold email, type
  // and code.
  std::istringstream lines(read_text(dir_.path / "mailbox.log"));
  std::string line;
  while (std::getline(lines, line)) {
    auto v = json::parse(line);
    if (!v || !v->is_object()) continue;
    const json::Object& o = *v->if_object();
    out.push_back(PeerMail{*o.find("email")->if_string(), *o.find("type")->if_string(), *o.find("code")->if_string()});
  }
  return out;
}

std::string HttpsPeer::last_code(std::string_view email, std::string_view type) const {
  std::string code;
  for (const auto& m : mails()) {
    // There is no early exit, so the newest matching mail wins; without a match the result is
    // empty.
    if (m.email == email && m.type == type) code = m.code;
  }
  return code;
}

// The same setting HttpPeerTest makes for itself, as a map. The path is empty if test_ca failed.
std::map<std::string, std::optional<std::string>> trust_env() { return {{app::kHttpCaFileEnv, test_ca().ca.string()}}; }

}  // namespace plimo::apptest
