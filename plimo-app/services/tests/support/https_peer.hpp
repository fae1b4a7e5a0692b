#pragma once
// A loopback HTTPS peer for the tests (tests/tools/https_peer.py under python3) with a
// certificate from a test authority that openssl makes once per test program. The client
// trusts that authority only through PLIMO_CA_FILE, which the tests set.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plimo/testsupport/child.hpp"
#include "plimo/testsupport/temp_dir.hpp"

namespace plimo::apptest {

struct TestCa {
  std::filesystem::path ca;    // the authority's certificate: what PLIMO_CA_FILE names
  std::filesystem::path cert;  // the server's, for 127.0.0.1 and localhost
  std::filesystem::path key;
  std::filesystem::path other_ca;    // an authority nobody trusts
  std::filesystem::path other_cert;  // a server certificate of that one
  std::filesystem::path other_key;
  std::string failure;
  bool missing = false;
};
const TestCa& test_ca();

struct PeerRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of the first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

struct PeerMail {
  std::string email;
  std::string type;  // "signup" or "recovery"
  std::string code;
};

class HttpsPeer {
 public:
  struct Options {
    bool tls = true;
    bool untrusted = false;               // serve the certificate of the authority nobody trusts
    std::optional<std::string> auth_key;  // play the auth service, expecting this key
  };
  HttpsPeer();
  explicit HttpsPeer(Options options);
  ~HttpsPeer();

  // Empty when running; `missing` when python3 or openssl are not installed.
  const std::string& failure() const { return failure_; }
  bool missing() const { return missing_; }
  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" (or http) followed by the path.
  std::string url(std::string_view path) const;
  std::string url_on(std::string_view host, std::string_view path) const;

  // Replaces the rules (a JSON array, see the script).
  void set_rules(std::string_view json_array) const;
  std::vector<PeerRequest> requests() const;
  std::vector<PeerMail> mails() const;
  // The code last mailed to that address, "" when none.
  std::string last_code(std::string_view email, std::string_view type) const;

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::ChildProcess> child_;
  Options options_;
  std::uint16_t port_ = 0;
  std::string failure_;
  bool missing_ = false;
};

// The environment a child program needs to trust the test authority.
std::map<std::string, std::optional<std::string>> trust_env();

}  // namespace plimo::apptest

#define PLIMO_REQUIRE_PEER(peer)                               \
  do {                                                         \
    if ((peer).missing()) GTEST_SKIP() << (peer).failure();    \
    ASSERT_TRUE((peer).failure().empty()) << (peer).failure(); \
  } while (0)
