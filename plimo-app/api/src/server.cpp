/*
 * Runs the HTTP API on the IPv4 loopback address and answers one request per connection.
 * api_server_start settles the token and builds the server, and api_server_apply opens, moves or
 * closes the listener. The accept thread hands each connection to a detached thread, which reads,
 * checks and routes the request and then closes the socket. state_mu_ guards settings and
 * listener, token_mu_ the token and rate_mu_ the rate samples; a connection count with conn_mu_
 * and conn_cv_ lets shutdown wait for those threads. Shutdown is final: a later apply does
 * nothing.
 */
#include "plimo/app/api/server.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <thread>
#include <utility>

#include "plimo/app/api/auth.hpp"
#include "plimo/app/api/http.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/utf8.hpp"

namespace plimo::app::api {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTargetServer = "plimo::api::server";
constexpr std::string_view kTargetAuth = "plimo::api::auth";
constexpr std::string_view kTargetHttp = "plimo::api::http";

// Keeps the accept loop from spinning at full speed while accept keeps failing, for example when
// the process has no file descriptors left.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(20);
// How long a refused request's remaining bytes are read and dropped so the client can read the
// refusal, and the slice between looks at the stop flag.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr auto kLingerSlice = std::chrono::milliseconds(200);

std::string path_text(const fs::path& p) { return base::utf8_lossy(p.string()); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes replaced by their byte; broken ones stay as they are.
std::string decode_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length test keeps text[i + 1] and text[i + 2] in range, so a cut-off "%4" at the end is
    // copied as it is. "%41" gives 4 * 16 + 1 = 65, the letter A. One call removes one layer only:
    // "%2541" becomes "%41".
    if (text[i] == '%' && text.size() - i >= 3) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Every place of `lower_token` in the text, compared in ASCII lower case, replaced by "***".
bool scrub_token(std::string& text, std::string_view lower_token) {
  // Lower-casing ASCII keeps the length, so positions found in the copy also hold in the original
  // text. The token must not be empty, because `from` would then never move forward; loggable
  // returns before that can happen.
  const std::string lower = ascii_lowercase_copy(text);
  std::size_t at = lower.find(lower_token);
  if (at == std::string::npos) return false;
  std::string out;
  std::size_t from = 0;
  for (; at != std::string::npos; at = lower.find(lower_token, from)) {
    out.append(text, from, at - from);
    out += "***";
    from = at + lower_token.size();
  }
  out.append(text, from);
  text = std::move(out);
  return true;
}

// A request's method and path (or a text about them) as a log line may show it: without the
// token, also where the client wrote it in other letter case or behind percent escapes (then
// the decoded text is shown).
std::string loggable(const ApiServer& server, std::string text) {
  const std::optional<std::string> token = server.token();
  if (!token || token->empty()) return text;
  const std::string lower_token = ascii_lowercase_copy(*token);
  std::string decoded = text;
  // Each round removes one layer of escapes: "%252541" becomes "%2541", then "%41", then "A". It
  // stops early once a round changes nothing.
  for (int round = 0; round < 3; ++round) {
    std::string next = decode_escapes(decoded);
    if (next == decoded) break;
    decoded = std::move(next);
  }
  // The decoded text is used only when the token was found in it, and since its bytes can be
  // anything it is made valid UTF-8 for the log. Otherwise the text is returned just as it came
  // in.
  if (scrub_token(decoded, lower_token)) return base::utf8_lossy(decoded);
  return text;
}

}  // namespace

std::string_view remote_change_name(RemoteChange change) {
  switch (change) {
    case RemoteChange::Workspace:
      return "workspace";
    case RemoteChange::Opened:
      return "opened";
    case RemoteChange::Closed:
      return "closed";
    case RemoteChange::Scenes:
      return "scenes";
  }
  // Reached only by a value outside the listed enumerators.
  return "workspace";
}

// ---------------------------------------------------------------------------------------------
// State

ApiServer::ApiServer(std::shared_ptr<ApiHost> host, fs::path token_path, std::optional<std::string> token,
                     ApiServerOptions options)
    : host_(std::move(host)),
      token_path_(std::move(token_path)),
      options_(options),
      clock_(options.clock ? options.clock : &base::system_clock()),
      started_at_(clock_->now()),
      token_(std::move(token)) {}

ApiServer::~ApiServer() {
  // The accept thread holds the state, so a listener still open here has no thread left to
  // wait for; its flag still ends the event streams of its connections.
  if (running_) {
    running_->stop->store(true);
    running_->waker.wake();
  }
}

// Returns a copy, so callers hold no lock while they use it and api_server_use_token may swap the
// token meanwhile.
std::optional<std::string> ApiServer::token() const {
  std::lock_guard lock(token_mu_);
  return token_;
}

// The flag must be set before the wake, because the accept loop looks at it as soon as accept
// returns. After the join the loop has closed the listening socket. The apply and shutdown
// functions call this with state_mu_ held, so the accept thread must never take that mutex, or the
// join would wait forever.
void ApiServer::stop_listener(RunningListener& l) {
  l.stop->store(true);
  l.waker.wake();
  if (l.accept_thread) l.accept_thread->join();
}

void ApiServer::connection_ended() {
  {
    // The count drops under the mutex so that it cannot change between the waiter's test of the
    // count and its going to sleep; without that the wakeup could be missed and shutdown would sit
    // out its whole wait.
    std::lock_guard lock(conn_mu_);
    live_connections.fetch_sub(1);
  }
  conn_cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

std::shared_ptr<ApiServer> api_server_start(std::shared_ptr<ApiHost> host, const core::ApiSettings& settings,
                                            ApiServerOptions options) {
  const fs::path token_path = host->paths().data_dir / kTokenFileName;
  const std::string shown = path_text(token_path);
  std::optional<std::string> token;
  TokenFileRead read = api_token_read(token_path);
  // An existing token is kept only when the file is usable and is private or could be made so. In
  // the other cases `token` stays empty and a new one is generated below.
  if (read.kind == TokenFileRead::Kind::Usable) {
    switch (api_token_file_make_private(token_path)) {
      case TokenFileMode::Private:
      case TokenFileMode::Narrowed:  // quietly, as the data folder is
        token = std::move(read.token);
        break;
      case TokenFileMode::Open:
        base::log_warn(kTargetAuth, "다른 사용자도 읽을 수 있는 토큰 파일을 좁히지 못해서 새로 만들어요: " + shown);
        break;
    }
  }
  if (!token) {
    if (read.kind == TokenFileRead::Kind::TooShort) {
      base::log_warn(kTargetAuth, "토큰 파일이 비어 있거나 너무 짧아서 새로 만들어요: " + shown);
    }
    // A failure here does not stop the server from being built. It then has no token, and
    // api_server_apply records an error instead of listening.
    auto made = api_token_generate(token_path);
    if (made) {
      base::log_info(kTargetAuth, "로컬 API 토큰 파일을 만들었어요: " + shown);
      token = std::move(*made);
    } else {
      base::log_error(kTargetServer, made.error() + " 로컬 API를 열지 않아요.");
    }
  }
  auto server = std::make_shared<ApiServer>(std::move(host), token_path, std::move(token), options);
  // Must be set before the first apply, which locks this weak reference to give the accept thread
  // a share in the server and returns at once if it is empty. Being weak, it does not keep the
  // server alive by itself.
  server->self_ref_ = server;
  api_server_apply(*server, settings);
  return server;
}

void api_server_apply(ApiServer& server, const core::ApiSettings& settings) {
  std::shared_ptr<ApiServer> self = server.self_ref_.lock();
  if (!self) return;
  // Held to the end of the function, so applies, shutdown and api_info never see a listener that
  // is half replaced.
  std::lock_guard lock(server.state_mu_);
  if (server.shut_down_) return;
  // The same settings again change nothing, even when the last try to listen failed.
  // api_server_use_token therefore clears applied_ to force another try.
  if (server.applied_ && server.applied_->enabled == settings.enabled && server.applied_->port == settings.port) return;

  if (server.running_) {
    // The old listener is fully stopped before the new one is bound. Its stop flag is shared with
    // its connections, so their event streams end as well.
    server.stop_listener(*server.running_);
    server.running_.reset();
    base::log_info(kTargetServer, "로컬 API를 닫았어요");
  }
  // Stored before the steps that can fail, so api_info reports the wanted settings together with
  // last_error_ when the listener did not open.
  server.applied_ = settings;
  server.last_error_.reset();
  if (!settings.enabled) return;
  if (!server.token()) {
    server.last_error_ = "토큰 파일을 만들지 못해서 열지 않았어요.";
    return;
  }

  const std::string port = std::to_string(settings.port);
  auto fail = [&](const std::string& message) {
    base::log_warn(kTargetServer, "로컬 API: " + message);
    server.last_error_ = message;
  };
  auto bound = platform::TcpListener::bind(platform::SocketAddr::v4_loopback(settings.port), kListenBacklog);
  if (!bound) {
    if (bound.error().address_in_use()) {
      fail("포트 " + port + "를 다른 프로그램이 쓰고 있어요. 설정에서 포트를 바꿔 주세요.");
    } else {
      fail("포트 " + port + "를 열지 못했어요: " + bound.error().message);
    }
    return;
  }
  // Asks the socket for its real address, because with port 0 the system picks a free one. The
  // configured port is only the fallback.
  auto local = bound->local_addr();
  const platform::SocketAddr addr = local ? *local : platform::SocketAddr::v4_loopback(settings.port);

  ApiServer::RunningListener running;
  running.addr = addr;
  running.stop = std::make_shared<std::atomic<bool>>(false);
  // Taken before the listener is moved into the box below; afterwards `bound` is only a moved-from
  // shell.
  running.waker = bound->waker();
  // The thread body must be copyable; the listener travels in a shared box.
  auto box = std::make_shared<platform::TcpListener>(std::move(*bound));
  // Connection threads inherit the accept thread's priority.
  auto thread = base::NamedThread::spawn(
      "plimo-api", [self, box, stop = running.stop] { api_accept_loop(self, std::move(*box), stop); }, 0,
      base::ThreadPriority::Background);
  if (!thread) {
    // The listener closes with the body that never ran.
    fail("포트 " + port + "를 열지 못했어요: " + thread.error());
    return;
  }
  // The thread's body holds a shared pointer to the server, so the server lives at least until the
  // listener is stopped. Dropping the other references does not end it; api_server_shutdown or an
  // apply with `enabled` off does.
  running.accept_thread = std::move(*thread);
  base::log_info(kTargetServer, "로컬 API를 http://" + addr.to_string() + "에서 열었어요");
  server.running_ = std::move(running);
}

// The token is replaced first, so requests checked from now on are compared with the new one. The
// listener is tried again only if the last apply left an error; a running one stays as it is.
void api_server_use_token(ApiServer& server, std::string token) {
  {
    std::lock_guard lock(server.token_mu_);
    server.token_ = std::move(token);
  }
  core::ApiSettings again;
  {
    std::lock_guard lock(server.state_mu_);
    if (!server.last_error_) return;
    if (server.applied_) again = *server.applied_;
    // Without this reset api_server_apply would find equal settings and return early. The block
    // then ends, because apply takes state_mu_ itself.
    server.applied_.reset();
  }
  api_server_apply(server, again);
}

bool api_server_shutdown(ApiServer& server, std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(server.state_mu_);
    // Set under the same mutex that apply holds, so no listener can be opened after this point.
    server.shut_down_ = true;
    if (server.running_) {
      server.stop_listener(*server.running_);
      server.running_.reset();
      base::log_info(kTargetServer, "로컬 API를 닫았어요");
    }
  }
  // state_mu_ is already released here: a connection still being answered may need it in api_info,
  // and holding it would keep the count from reaching zero. The result is false when connections
  // are still open after `wait`.
  std::unique_lock lock(server.conn_mu_);
  return server.conn_cv_.wait_for(lock, wait, [&] { return server.live_connections.load() == 0; });
}

ApiInfo api_info(const ApiServer& server) {
  std::lock_guard lock(server.state_mu_);
  ApiInfo info;
  if (server.applied_) {
    info.enabled = server.applied_->enabled;
    info.port = server.applied_->port;
  }
  // While listening, the bound port replaces the configured one set above; the two differ when the
  // configured port is 0.
  if (server.running_) {
    info.running = true;
    info.port = server.running_->addr.port();
    info.url = "http://" + server.running_->addr.to_string();
  }
  info.error = server.last_error_;
  info.token_file = path_text(server.token_path_);
  return info;
}

// Turns a running total into a rate per second between two samples. The first call only stores a
// starting point. Example: a total grown by 30 in 0.5 s gives 60.
std::optional<float> output_rate_sample(ApiServer& server, std::uint64_t count) {
  std::lock_guard lock(server.rate_mu_);
  const base::MonoTime now = server.clock_->now();
  if (!server.sampled_at_) {
    server.sampled_at_ = now;
    server.sampled_count_ = count;
    return server.rate_;
  }
  const auto elapsed = now > *server.sampled_at_ ? now - *server.sampled_at_ : base::Nanos::zero();
  // Calls in quick succession get the last rate and leave the sample in place, so the measured
  // span keeps growing until it reaches 200 ms. A clock that went backwards counts as no time
  // passed and ends here too.
  if (elapsed < std::chrono::milliseconds(200)) return server.rate_;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  std::optional<float> rate;
  // After a gap of 10 s or more no rate is given, as the average would say little about the
  // present. The empty result is stored as well, and a new span starts from this sample.
  if (secs.count() < 10) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs).count();
    // A total lower than before, as after a counter restart, counts as no growth instead of
    // wrapping round to a huge unsigned number.
    const std::uint64_t grown = count >= server.sampled_count_ ? count - server.sampled_count_ : 0;
    // Whole seconds and the rest are added up separately: 2.5 s is 2 + 500,000,000 / 1e9. The
    // divisor cannot be zero, since at least 200 ms have passed.
    const float seconds = static_cast<float>(secs.count()) + static_cast<float>(nanos) / 1e9f;
    rate = static_cast<float>(grown) / seconds;
  }
  server.rate_ = rate;
  server.sampled_at_ = now;
  server.sampled_count_ = count;
  return rate;
}

// ---------------------------------------------------------------------------------------------
// Accepting

void api_accept_loop(std::shared_ptr<ApiServer> server, platform::TcpListener listener,
                     std::shared_ptr<std::atomic<bool>> stop) {
  for (;;) {
    auto conn = listener.accept();
    // Checked right after accept returns, whatever the outcome, because the waker makes accept
    // return just for this. A connection that arrives at the same moment is closed without a
    // reply.
    if (stop->load()) {
      if (conn) conn->close();
      listener.close();
      return;
    }
    if (!conn) {
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    // Testing here and adding below can be two steps because one accept thread runs at a time and
    // connection threads only lower the count. The refusal is written on this thread, so the send
    // timeout keeps a slow client from holding up the others.
    if (server->live_connections.load() >= kMaxConnections) {
      (void)conn->set_send_timeout(server->options().io_timeout);
      (void)write_json_response(*conn, 503, api_error_envelope(ApiError::server_busy()), "-", {});
      conn->close();
      continue;
    }
    // Counted before the thread exists, so that shutdown cannot see zero while a connection is
    // being handed over. If the thread cannot be started, the outer catch takes the count back.
    server->live_connections.fetch_add(1);
    try {
      // Nothing waits for a connection thread; api_server_shutdown waits for the count instead.
      std::thread t([server, stop, socket = std::move(*conn)]() mutable {
        base::set_current_thread_name("plimo-api-conn");
        // An exception leaving a thread's function would end the whole process. Catching
        // everything also makes sure that connection_ended runs and the count goes down.
        try {
          api_handle_connection(*server, std::move(socket), *stop);
        } catch (const std::exception& e) {
          base::log_error(kTargetServer, std::string("API 연결 처리 중 예외: ") + e.what());
        } catch (...) {
          base::log_error(kTargetServer, "API 연결 처리 중 예외");
        }
        server->connection_ended();
      });
      t.detach();
    } catch (...) {
      // No thread: the connection went with the thread's state, without a reply.
      server->connection_ended();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// One request

namespace {

// These codes mean that the connection is no longer there, so they are handled like a read of zero
// bytes and not like a timeout.
bool is_end_of_stream(const base::SysError& e) { return e.code == ENOTCONN || e.code == ESHUTDOWN; }

// The state that answers and log lines of one connection share. It keeps references to the socket
// and the stop flag, so it must not outlive api_handle_connection. request_id stays "-" until the
// head and body have been read and the query parsed.
struct Connection {
  Connection(ApiServer& s, platform::TcpStream& sock, const std::atomic<bool>& st)
      : server(s), socket(sock), stop(st) {}

  ApiServer& server;
  platform::TcpStream& socket;
  const std::atomic<bool>& stop;
  std::string request_id = "-";
  std::string method;
  std::string path;

  void close() { socket.close(); }

  // Steps before the request is known: no request id, no log line.
  void reject_early(ApiError error) {
    api_send_error("-", socket, std::move(error), {});
    close();
  }

  // The same while the client may still be sending the request: closing with bytes unread
  // resets the connection, and a reset can take the refusal away before the client reads it.
  // So this side ends its stream and drops what still comes until the client closes (or for a
  // while at most).
  void refuse_unread(ApiError error) {
    api_send_error("-", socket, std::move(error), {});
    // Ending only the sending side shows the client that the answer is complete, while its
    // remaining bytes can still be received.
    socket.shutdown_write();
    const auto until = std::chrono::steady_clock::now() + kLingerTime;
    std::array<char, kReadChunk> dropped;
    while (!stop.load()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      // Each read waits at most one slice of 200 ms, so a stop request is noticed soon, and never
      // past the 5 s limit. A read that merely timed out continues the loop; any other error or
      // the client's end of stream leaves it.
      auto n = socket.read(dropped, std::min(until, now + kLingerSlice));
      if (n && *n == 0) break;
      if (!n && n.error().code != EAGAIN && n.error().code != EWOULDBLOCK) break;
    }
    close();
  }

  // The method and path as the log may show them.
  std::string shown() const { return loggable(server, method + " " + path); }

  void log_request(std::uint16_t status) const {
    // Tested first so that decoding and scrubbing the path is not done for a line that nobody will
    // see.
    if (!base::log_enabled(base::LogLevel::Debug)) return;
    base::log_debug(kTargetServer, "API 요청 " + shown() + " -> " + std::to_string(status));
  }

  // For refusals after the request id is settled. By then the body has been read up to its stated
  // length, so no draining as in refuse_unread is done.
  void reject(ApiError error, std::span<const ExtraHeader> extra = {}) {
    const std::uint16_t status = api_send_error(request_id, socket, std::move(error), extra);
    log_request(status);
    close();
  }
};

// What a handler throws goes to the log under the route's name; the client gets only a general
// Internal error. Handlers report expected failures through the Result instead.
base::Result<json::Value, ApiError> run_json(const Route& route, ApiServer& server, const ApiRequest& request) {
  try {
    return route.handler.json(server, request);
  } catch (const std::exception& e) {
    base::log_error(kTargetServer, std::string("API 처리기 ") + std::string(route.name) + " 예외: " + e.what());
  } catch (...) {
    base::log_error(kTargetServer, "API 처리기 " + std::string(route.name) + " 예외");
  }
  return base::unexpected(ApiError(ApiErrorCode::Internal, "요청을 처리하지 못했어요. 로그를 확인해 주세요."));
}

}  // namespace

// Answers exactly one request and closes the socket on every path. Head and body are read before
// the host, origin, route and token checks, so those refusals go out after the client has finished
// sending. Refusals made earlier, while a body may still be under way, go through refuse_unread.
void api_handle_connection(ApiServer& server, platform::TcpStream socket, const std::atomic<bool>& stop) {
  const ApiServerOptions& opt = server.options();
  (void)socket.set_recv_timeout(opt.io_timeout);
  (void)socket.set_send_timeout(opt.io_timeout);
  (void)socket.set_nodelay(true);
  const auto taken = std::chrono::steady_clock::now();
  const auto deadline = taken + opt.request_deadline;
  // Both limits are fixed points counted from the start, so a client that sends a byte now and
  // then cannot extend them. The head gets the earlier of the two.
  const auto head_deadline = std::min(deadline, taken + opt.head_deadline);
  Connection c{server, socket, stop};

  // The head.
  std::string buf;
  buf.reserve(2048);
  std::array<char, kReadChunk> chunk;
  RequestHead head;
  for (;;) {
    auto n = socket.read(chunk, head_deadline);
    if (!n || *n == 0) {
      // A true `n` here means a read of zero bytes: the client has ended its side. With nothing
      // received it only connected and left, so no answer is sent; with part of a head it gets
      // BadRequest.
      if (n || is_end_of_stream(n.error())) {
        if (buf.empty()) {
          socket.close();
          return;
        }
        c.reject_early(ApiError(ApiErrorCode::BadRequest, "요청이 중간에 끊겼어요."));
        return;
      }
      if (buf.empty()) {
        base::log_debug(kTargetHttp, "API 요청을 읽지 못했어요: " + n.error().message);
        socket.close();
        return;
      }
      c.reject_early(ApiError(ApiErrorCode::Timeout, "요청을 다 받기 전에 시간이 지났어요."));
      return;
    }
    buf.append(chunk.data(), *n);
    // The whole buffer is parsed again after each read, so a head split anywhere between reads
    // still works. The size limit is tested only when the head is incomplete, so body bytes that
    // arrive along with a complete head do not count against it.
    const HeadParse parsed = parse_request_head(buf, head);
    if (parsed.status == HeadStatus::Complete) break;
    if (parsed.status == HeadStatus::Error) {
      c.refuse_unread(ApiError(ApiErrorCode::BadRequest, "HTTP 요청을 읽지 못했어요: " + std::string(parsed.error)));
      return;
    }
    if (buf.size() > kHeadLimit) {
      c.refuse_unread(ApiError(ApiErrorCode::HeadersTooLarge, "요청 헤더가 너무 커요."));
      return;
    }
  }
  const HeaderList headers = header_list(head);
  // Copied into strings of their own because `buf` is emptied before they are used.
  const std::string raw_method(head.method);
  const std::string target(head.target);
  const std::size_t head_length = head.length;

  // The body loop below counts bytes against Content-Length, and a transfer-encoded body has no
  // such count.
  if (header_present(headers, "transfer-encoding")) {
    c.refuse_unread(ApiError(ApiErrorCode::LengthRequired, "본문은 Content-Length와 함께 보내 주세요."));
    return;
  }
  std::uint64_t content_length = 0;
  if (auto text = header_get(headers, "content-length")) {
    auto parsed = parse_content_length(*text);
    if (!parsed) {
      c.refuse_unread(ApiError(ApiErrorCode::BadRequest, "Content-Length 값이 잘못됐어요."));
      return;
    }
    // Refused before more of the body is read or stored. The limit also bounds the loop below and
    // the later cast to size_t.
    if (*parsed > kBodyLimit) {
      json::Object details;
      details.insert_or_assign("max", kBodyLimit);
      c.refuse_unread(ApiError(ApiErrorCode::PayloadTooLarge,
                               "본문은 " + std::to_string(kBodyLimit) + "바이트까지 보낼 수 있어요.",
                               json::Value(std::move(details))));
      return;
    }
    content_length = *parsed;
  }

  // The body: what followed the head, then more reads up to the length.
  std::string body = buf.substr(head_length);
  buf = std::string();
  while (body.size() < content_length) {
    auto n = socket.read(chunk, deadline);
    if (!n || *n == 0) {
      if (n || is_end_of_stream(n.error())) {
        c.reject_early(ApiError(ApiErrorCode::BadRequest, "본문이 Content-Length보다 짧아요."));
      } else {
        c.reject_early(api_error_timeout());
      }
      return;
    }
    body.append(chunk.data(), *n);
  }
  // Bytes past the stated length are dropped: 14 received with a length of 10 leaves 10. Without
  // the header the length is 0 and the body becomes empty.
  body.resize(static_cast<std::size_t>(content_length));

  const std::size_t question = target.find('?');
  // Without a '?' the position is npos, and substr then takes the whole target. "/a?b=1" gives the
  // path "/a" and the query "b=1".
  c.path = target.substr(0, question);
  QueryMap query;
  if (question != std::string::npos) {
    auto parsed = parse_query(std::string_view(target).substr(question + 1));
    if (!parsed) {
      c.reject_early(std::move(parsed).error());
      return;
    }
    query = std::move(*parsed);
  }
  c.method = ascii_uppercase_copy(raw_method);

  // From here on every answer carries the request id and is logged.
  if (auto id = header_get(headers, "x-request-id"); id && request_id_acceptable(*id)) {
    c.request_id = std::string(*id);
  } else {
    // The counter is shared by all connection threads; fetch_add gives each request its own number
    // without a lock.
    c.request_id = "req-" + std::to_string(server.next_request_number.fetch_add(1));
  }

  if (!host_is_local(header_get(headers, "host"))) {
    c.reject(ApiError(ApiErrorCode::BadHost, "Host 헤더는 127.0.0.1이나 localhost여야 해요."));
    return;
  }
  // The header's presence is enough, whatever its value, "null" included. Browsers add it to
  // scripted cross-site calls, while command line tools normally leave it out.
  if (header_present(headers, "origin")) {
    c.reject(ApiError(ApiErrorCode::BrowserOriginForbidden,
                      "브라우저에서 보낸 요청은 받지 않아요. CLI나 스크립트에서 호출해 주세요."));
    return;
  }
  auto segments = path_segments(c.path);
  if (!segments) {
    c.reject(ApiError(ApiErrorCode::BadRequest, "경로 인코딩이 잘못됐어요."));
    return;
  }
  RouteMatch match = match_route(opt.routes, c.method, *segments);
  if (!match.route) {
    // An empty list means that the path itself is unknown. Otherwise the path exists under other
    // methods, which are listed both in the details and in the Allow header, for example "GET,
    // POST".
    if (match.allowed.empty()) {
      c.reject(ApiError(ApiErrorCode::NotFound, c.path + " 경로는 없어요."));
      return;
    }
    json::Array allowed;
    std::string allow;
    for (std::string_view m : match.allowed) {
      allowed.emplace_back(m);
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    json::Object details;
    details.insert_or_assign("allowed", std::move(allowed));
    const ExtraHeader extra[] = {{"Allow", allow}};
    c.reject(ApiError(ApiErrorCode::MethodNotAllowed, c.method + " " + c.path + "는 지원하지 않아요.",
                      json::Value(std::move(details))),
             extra);
    return;
  }
  const Route& route = *match.route;

  // Comes after routing because the matched route says whether a token is needed. The token is
  // read anew for each request, so one set through api_server_use_token counts at once. If the
  // server has no token, every route that is not public is refused.
  if (!route.is_public) {
    const std::optional<std::string> expected = server.token();
    const std::optional<std::string> given = bearer_token(header_get(headers, "authorization"));
    if (!expected || !given || !tokens_equal(*expected, *given)) {
      json::Object details;
      details.insert_or_assign("token_file", path_text(server.token_path()));
      const ExtraHeader extra[] = {{"WWW-Authenticate", "Bearer"}};
      c.reject(
          api_error_set_details(ApiError(ApiErrorCode::Unauthorized,
                                         "토큰이 없거나 맞지 않아요. Authorization: Bearer <토큰> 헤더를 보내 주세요."),
                                json::Value(std::move(details))),
          extra);
      return;
    }
  }

  ApiRequest request;
  request.params = std::move(match.params);
  request.query = std::move(query);
  // A blank body needs no Content-Type and is not parsed; request.body then keeps its default
  // value.
  if (!body_is_blank(body)) {
    const std::string type = ascii_lowercase_copy(header_get(headers, "content-type").value_or(""));
    // A prefix test on the lower-cased value, so "Application/JSON; charset=utf-8" is accepted.
    if (!type.starts_with("application/json")) {
      c.reject(ApiError(ApiErrorCode::UnsupportedMediaType, "본문은 Content-Type: application/json으로 보내 주세요."));
      return;
    }
    auto value = json::parse(body);
    if (!value) {
      c.reject(ApiError(ApiErrorCode::InvalidJson, "JSON 본문을 읽지 못했어요: " + value.error().text()));
      return;
    }
    request.body = std::move(*value);
  }
  // Frees the raw text before the handler runs, which for an event stream can be long.
  body = std::string();

  // Kept for the log line at the end; the branches change it only when something went wrong.
  std::uint16_t status = 200;
  switch (route.handler.kind) {
    case RouteHandlerKind::Json: {
      auto result = run_json(route, server, request);
      if (result) {
        (void)write_json_response(socket, 200, api_ok_envelope(std::move(*result)), c.request_id, {});
      } else {
        ApiError error = std::move(result).error();
        // Only failures on the server's side get a warning; client mistakes appear just in the
        // debug line. The message is scrubbed as well, because it may repeat parts of the request.
        if (error.status >= 500) {
          base::log_warn(kTargetServer, "로컬 API " + c.shown() + " 처리 중 오류: " + loggable(server, error.message));
        }
        status = api_send_error(c.request_id, socket, std::move(error), {});
      }
      break;
    }
    // The handler's value is sent as it is, without the envelope that Json routes get. An
    // exception leaves `doc` empty and leads to the same general error as in run_json.
    case RouteHandlerKind::Document: {
      std::optional<json::Value> doc;
      try {
        doc = route.handler.document(server);
      } catch (const std::exception& e) {
        base::log_error(kTargetServer, std::string("API 처리기 ") + std::string(route.name) + " 예외: " + e.what());
      } catch (...) {
        base::log_error(kTargetServer, "API 처리기 " + std::string(route.name) + " 예외");
      }
      if (doc) {
        (void)write_json_response(socket, 200, *doc, c.request_id, {});
      } else {
        status =
            api_send_error(c.request_id, socket,
                           ApiError(ApiErrorCode::Internal, "요청을 처리하지 못했어요. 로그를 확인해 주세요."), {});
      }
      break;
    }
    case RouteHandlerKind::Stream: {
      try {
        // The handler writes to the socket itself and gets the stop flag so that it can end with
        // the listener. It may return an error only while it has sent nothing, since a full error
        // response is then written here.
        auto done = route.handler.stream(server, request, socket, c.request_id, stop);
        if (!done) status = api_send_error(c.request_id, socket, std::move(done).error(), {});
      } catch (const std::exception& e) {
        // Part of the stream may be out already: nothing more can be said on this connection.
        base::log_error(kTargetServer, std::string("API 처리기 ") + std::string(route.name) + " 예외: " + e.what());
        status = 500;
      } catch (...) {
        base::log_error(kTargetServer, "API 처리기 " + std::string(route.name) + " 예외");
        status = 500;
      }
      break;
    }
  }
  c.log_request(status);
  c.close();
}

}  // namespace plimo::app::api
