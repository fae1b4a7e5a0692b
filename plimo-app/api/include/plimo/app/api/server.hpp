#pragma once
// The local API server: its shared state, the listener on 127.0.0.1 that follows the settings
// section `api`, the accept thread "plimo-api" and one "plimo-api-conn" thread per connection
// (at most 32), each serving exactly one request. They run at the background priority, below the
// engine and the sources.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "plimo/app/api/host.hpp"
#include "plimo/app/api/routes.hpp"
#include "plimo/base/clock.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/platform/tcp.hpp"
#include "plimo/platform/udp_receiver.hpp"

namespace plimo::app::api {

inline constexpr std::uint16_t kDefaultApiPort = 9989;
inline constexpr std::uint64_t kMaxConnections = 32;
inline constexpr int kListenBacklog = 128;
inline constexpr std::size_t kReadChunk = 4096;
inline constexpr std::size_t kHeadLimit = 16384;
inline constexpr std::uint64_t kBodyLimit = 1048576;

// What tests and benchmarks may change; the defaults are the server's own values.
struct ApiServerOptions {
  std::span<const Route> routes = api_routes();
  // Each read and each write of a connection waits at most this long.
  std::chrono::milliseconds io_timeout{10000};
  // The whole request (head and body) must have arrived this long after the connection was
  // taken, so a client that sends a byte now and then cannot keep a connection place.
  std::chrono::milliseconds request_deadline{30000};
  // The head alone must have arrived this long after the connection was taken (within the
  // request's deadline): clients that drip it cannot hold every place for long.
  std::chrono::milliseconds head_deadline{5000};
  // The monotonic clock of the start time and the rate sampler; null: the system clock.
  base::Clock* clock = nullptr;
  // How get_local_ips asks which local address reaches a network; tests give one that never
  // asks the system.
  platform::RouteProbe route_probe = platform::system_route_probe;
};

// The status views report.
struct ApiInfo {
  bool enabled = true;
  std::uint16_t port = kDefaultApiPort;
  bool running = false;
  std::optional<std::string> url;    // "http://127.0.0.1:{port}" while running
  std::optional<std::string> error;  // the last failure to open
  std::string token_file;
};

// The server's shared state, and the context every route handler receives. Created once per
// process run by api_server_start; the accept thread and every connection thread share it.
class ApiServer {
 public:
  ApiServer(std::shared_ptr<ApiHost> host, std::filesystem::path token_path, std::optional<std::string> token,
            ApiServerOptions options);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  ApiHost& host() const { return *host_; }
  const std::shared_ptr<ApiHost>& host_ref() const { return host_; }
  const std::filesystem::path& token_path() const { return token_path_; }
  base::MonoTime started_at() const { return started_at_; }
  const ApiServerOptions& options() const { return options_; }
  base::Clock& clock() const { return *clock_; }

  // A copy of the bearer token, taken under the token lock; none when no token file could be made.
  std::optional<std::string> token() const;

  // Event streams open now; kept by the event-stream route.
  std::atomic<std::uint64_t> open_streams{0};
  // Connections being served now.
  std::atomic<std::uint64_t> live_connections{0};
  // Source of generated request ids ("req-{n}").
  std::atomic<std::uint64_t> next_request_number{1};

 private:
  struct RunningListener {
    platform::SocketAddr addr;
    std::shared_ptr<std::atomic<bool>> stop;
    platform::TcpListener::Waker waker;
    std::optional<base::NamedThread> accept_thread;
  };

  void stop_listener(RunningListener& l);
  void connection_ended();

  friend std::shared_ptr<ApiServer> api_server_start(std::shared_ptr<ApiHost>, const core::ApiSettings&,
                                                     ApiServerOptions);
  friend void api_server_apply(ApiServer&, const core::ApiSettings&);
  friend void api_server_use_token(ApiServer&, std::string);
  friend bool api_server_shutdown(ApiServer&, std::chrono::milliseconds);
  friend ApiInfo api_info(const ApiServer&);
  friend std::optional<float> output_rate_sample(ApiServer&, std::uint64_t);
  friend void api_accept_loop(std::shared_ptr<ApiServer>, platform::TcpListener, std::shared_ptr<std::atomic<bool>>);

  std::weak_ptr<ApiServer> self_ref_;
  const std::shared_ptr<ApiHost> host_;
  const std::filesystem::path token_path_;
  const ApiServerOptions options_;
  base::Clock* const clock_;
  const base::MonoTime started_at_;

  mutable std::mutex token_mu_;
  std::optional<std::string> token_;

  std::mutex rate_mu_;
  std::optional<float> rate_;
  std::optional<base::MonoTime> sampled_at_;
  std::uint64_t sampled_count_ = 0;

  // The state lock: the listener's life. May be held while the token lock is taken, never the
  // reverse.
  mutable std::mutex state_mu_;
  std::optional<std::string> last_error_;
  std::optional<RunningListener> running_;
  std::optional<core::ApiSettings> applied_;
  bool shut_down_ = false;

  // Lets api_server_shutdown wait for the connection threads, which nothing joins.
  std::mutex conn_mu_;
  std::condition_variable conn_cv_;
};

// Creates the state around the running application's host: the token from "agent-api.token" in
// the data folder (made anew when missing, unreadable or shorter than 32 bytes), then applies
// `settings`. Never fails: token and listener problems go to the log and to api_info's error.
std::shared_ptr<ApiServer> api_server_start(std::shared_ptr<ApiHost> host, const core::ApiSettings& settings,
                                            ApiServerOptions options = {});

// Opens, re-opens or closes the listener to match `settings`; settings equal to the last
// applied ones change nothing (a failed open is not retried by them). May be called from a
// route handler on a connection thread.
void api_server_apply(ApiServer& server, const core::ApiSettings& settings);

// A new token written to the token file by the caller: from now on only it is accepted. When
// the listener could not be opened, the settings applied last are applied again.
void api_server_use_token(ApiServer& server, std::string token);

// The end of the process run: closes the listener (ending its event streams), opens none
// afterwards, and waits up to `wait` for the connections in progress to end. True when none is
// left.
bool api_server_shutdown(ApiServer& server, std::chrono::milliseconds wait);

ApiInfo api_info(const ApiServer& server);

// The per-second rate of a growing counter (the output's sent packets), recomputed at most every
// 200 ms and shared by every caller; none before a first rate and after a gap of 10 s or more.
std::optional<float> output_rate_sample(ApiServer& server, std::uint64_t count);

// The body of the accept thread of one listener; ends once `stop` is set.
void api_accept_loop(std::shared_ptr<ApiServer> server, platform::TcpListener listener,
                     std::shared_ptr<std::atomic<bool>> stop);

// Serves the one request of an accepted connection and closes it.
void api_handle_connection(ApiServer& server, platform::TcpStream socket, const std::atomic<bool>& stop);

}  // namespace plimo::app::api
