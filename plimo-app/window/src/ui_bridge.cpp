/*
 * Serves the embedded page and its commands to a browser over HTTP on a loopback address, one
 * request per connection. An accept thread gives each connection a thread of its own, where
 * serve() checks Host and Origin and then routes to a command, an event stream or an asset.
 * Commands go through the shared dispatcher and come back through a promise; events come from the
 * session through BridgeEvents, which keeps a small queue per stream. ui_bridge_main starts the
 * session before the bridge and ends it before the bridge, since connection threads may be waiting
 * on a command's answer.
 */
#include "plimo/app/window/ui_bridge.hpp"

#include <sys/random.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <utility>

#include "plimo/app/api/http.hpp"
#include "plimo/app/entry/instance.hpp"
#include "plimo/app/entry/logging.hpp"
#include "plimo/app/services/update/install.hpp"
#include "plimo/base/json_read.hpp"
#include "plimo/base/json_write.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/version.hpp"
#include "plimo/platform/interrupt.hpp"

namespace plimo::app::window {

namespace json = base::json;
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kBridgeLog = "plimo::window::bridge";
// Covers the whole request head: serve() fixes the deadline once, so a client that sends a byte at
// a time does not extend it.
constexpr auto kHeadDeadline = 5s;
// Covers a single receive or send. For a command's body the deadline is taken anew before each
// read, so a large body may take longer as long as it keeps arriving.
constexpr auto kIoTimeout = 10s;
// The stream says the program is there every second: a page whose stream stays quiet knows
// within a few seconds that the program stopped answering.
constexpr auto kKeepAlive = 1s;
// A command may wait on a recording being saved; the page waits with it.
constexpr auto kCommandWait = 15min;

// Returns 24 random bytes as 48 hex digits, which can stand in a URL's query without escaping.
std::string random_token() {
  unsigned char raw[24];
  std::size_t got = 0;
  // getrandom may give fewer bytes than asked or fail when a signal comes in. Only a positive
  // count moves the position, so the loop asks again for just what is still needed.
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char c : raw) {
    // High half first: the byte 0xa7 becomes "a7".
    key += hex[c >> 4];
    key += hex[c & 15];
  }
  return key;
}

// Clients go by the number; the phrase only completes the status line, so a code that is not
// listed still makes a valid reply.
std::string_view reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Builds a complete reply and announces that the connection closes, so serve() never looks for a
// second request. Extra headers are written as they stand and must hold no line breaks. A failed
// write is ignored, as there is nobody left to tell.
void respond(platform::TcpStream& s, int status, std::string_view type, std::string_view body,
             const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_of(status)) + "\r\n";
  out += "Content-Type: " + std::string(type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n";
  for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
  out += "\r\n";
  // A large body (a character's mesh) is written as it is, not copied behind the head.
  if (body.size() > 65536) {
    if (s.write_all(out)) (void)s.write_all(body);
    return;
  }
  out += body;
  (void)s.write_all(out);
}

// A command's answer: JSON text (ok or an error text), or raw bytes.
struct Answer {
  bool ok = false;
  // Picks the form of the reply in serve(): raw octets when true, a JSON object around the text
  // when false.
  bool bytes = false;
  std::string text;
};

void refuse(platform::TcpStream& s, int status, std::string_view text) {
  respond(s, status, "text/plain; charset=utf-8", text);
}

// "127.0.0.1:PORT" and "localhost:PORT" name us; nothing else does.
bool host_is_ours(std::optional<std::string_view> host, std::uint16_t port) {
  // A request without a Host header counts as not ours.
  if (!host) return false;
  const std::string h = api::ascii_lowercase_copy(*host);
  // The port is part of the comparison: on port 8123 "localhost:8123" passes, while "localhost"
  // and "localhost:80" do not. A page whose own host name merely resolves to this machine still
  // sends that name and is turned away.
  const std::string p = ":" + std::to_string(port);
  return h == "127.0.0.1" + p || h == "localhost" + p;
}

bool origin_is_ours(std::string_view origin, std::uint16_t port) {
  const std::string o = api::ascii_lowercase_copy(origin);
  const std::string p = ":" + std::to_string(port);
  return o == "http://127.0.0.1" + p || o == "http://localhost" + p;
}

}  // namespace

// Text that does not parse and an address outside 127.* end in the same message, which repeats
// what the user typed.
base::Result<platform::SocketAddr, std::string> ui_bridge_address(std::string_view text) {
  auto addr = platform::SocketAddr::parse(text);
  const std::string refused =
      "--ui-bridge는 이 컴퓨터 안의 주소(127.0.0.1:포트)로만 열 수 있어요: " + std::string(text);
  if (!addr || !addr->ip_string().starts_with("127.")) return base::unexpected(refused);
  return *addr;
}

// Queues the event on each open stream. An event of the same name that still waits gets the new
// payload in its old place, so two emits before the stream's thread wakes send only the second. A
// queue thus holds at most one entry per name, however slowly a page reads.
void BridgeEvents::emit(std::string_view name, const std::string& payload_json) {
  std::lock_guard lock(mu_);
  for (const auto& s : streams_) {
    {
      // The hub's mutex is taken first and the stream's inside it, as in close_all(). serve() must
      // not call the hub while it holds a stream's mutex, or the two orders could deadlock.
      std::lock_guard sl(s->mu);
      bool replaced = false;
      for (auto& [n, p] : s->pending) {
        if (n == name) {
          p = payload_json;
          replaced = true;
        }
      }
      if (!replaced) s->pending.emplace_back(std::string(name), payload_json);
    }
    s->cv.notify_all();
  }
}

std::shared_ptr<BridgeEvents::Stream> BridgeEvents::subscribe() {
  auto s = std::make_shared<Stream>();
  std::lock_guard lock(mu_);
  // A stream that arrives after close_all() starts out closed. Otherwise its thread would go on
  // sending keep-alives and stop() would wait for it.
  if (closed_) s->closed = true;
  streams_.push_back(s);
  return s;
}

void BridgeEvents::unsubscribe(const std::shared_ptr<Stream>& s) {
  std::lock_guard lock(mu_);
  std::erase(streams_, s);
}

// Wakes the stream threads so that they end. serve() looks at closed before it takes the queue, so
// events still waiting are dropped.
void BridgeEvents::close_all() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const auto& s : streams_) {
    {
      std::lock_guard sl(s->mu);
      s->closed = true;
    }
    s->cv.notify_all();
  }
}

// Binds, learns the port and starts the accept thread; a failure on the way comes back as text and
// leaves no bridge. The real port is asked of the listener because a requested port of 0 lets the
// system choose, and the Host check compares against it.
base::Result<std::unique_ptr<UiBridge>, std::string> UiBridge::start(const platform::SocketAddr& addr,
                                                                     std::string token, const Dispatcher& dispatcher,
                                                                     const EmbeddedAssets& assets,
                                                                     std::shared_ptr<BridgeEvents> events,
                                                                     std::function<void()> page_loaded) {
  auto listener = platform::TcpListener::bind(addr, 64);
  if (!listener) return base::unexpected(addr.to_string() + ": " + listener.error().message);
  auto local = listener->local_addr();
  if (!local) return base::unexpected(local.error().message);
  std::unique_ptr<UiBridge> b(new UiBridge(std::move(token), dispatcher, assets, std::move(events)));
  // Set before the thread is spawned, because serve() reads the port and the callback without a
  // lock.
  b->port_ = local->port();
  b->page_loaded_ = std::move(page_loaded);
  // Taken before the listener moves into the thread; stop() has no other way to reach a blocked
  // accept.
  b->waker_ = listener->waker();
  auto t = base::NamedThread::spawn(
      "plimo-ui-bridge", [self = b.get(), l = std::make_shared<platform::TcpListener>(std::move(*listener))]() mutable {
        self->accept_loop(std::move(*l));
      });
  if (!t) return base::unexpected(std::move(t.error()));
  b->accept_.emplace(std::move(*t));
  return b;
}

// The accept and connection threads hold a plain pointer to this object, so they have to be joined
// before its fields go.
UiBridge::~UiBridge() { stop(); }

// The order matters. The accept thread is joined first, so no connection can be added while the
// rest are collected; then the event streams are closed, as their threads would otherwise never
// finish; then the connection threads are joined. A second call returns at once.
void UiBridge::stop() {
  {
    std::lock_guard lock(conn_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Set before the wake, so that accept_loop() finds it when accept returns.
  stop_.store(true);
  if (waker_) waker_.wake();
  if (accept_ && accept_->joinable()) accept_->join();
  events_->close_all();
  // A connection still waiting for a command can hold this up until kCommandWait runs out, which
  // is why ui_bridge_main ends the session first.
  reap(true);
}

// Takes the threads out of the list under the lock and joins them after releasing it. With all
// false only finished threads are taken, so the accept loop is not held up by a connection still
// at work.
void UiBridge::reap(bool all) {
  std::vector<base::NamedThread> done;
  {
    std::lock_guard lock(conn_mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || it->finished()) {
        done.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

// Finished connection threads are collected when the next connection comes in, so a few ended ones
// may stay in the list while nothing arrives. A failed accept is tried again unless the bridge is
// stopping.
void UiBridge::accept_loop(platform::TcpListener listener) {
  while (!stop_.load()) {
    auto conn = listener.accept();
    if (!conn) {
      if (stop_.load()) break;
      continue;
    }
    reap(false);
    std::lock_guard lock(conn_mu_);
    // An open event stream counts for as long as it lasts, since it keeps its thread.
    if (conns_.size() >= kBridgeMaxConnections) {
      refuse(*conn, 503, "연결이 너무 많아요");
      continue;
    }
    // Shared between the thread and this scope, so the stream is still at hand for the refusal
    // below when the thread does not start.
    auto shared = std::make_shared<platform::TcpStream>(std::move(*conn));
    auto t = base::NamedThread::spawn("plimo-ui-conn", [this, shared] {
      // Caught here so that one failing request costs no more than its own connection.
      try {
        serve(std::move(*shared));
      } catch (const std::exception& e) {
        base::log_error(kBridgeLog, "bridge connection failed", {{"error", e.what()}});
      }
    });
    if (t) {
      conns_.push_back(std::move(*t));
    } else {
      // The page gets an answer it can retry on, not a connection closed without a word.
      base::log_warn(kBridgeLog, "bridge connection thread did not start", {{"error", t.error()}});
      refuse(*shared, 503, "연결을 받지 못했어요");
    }
  }
}

// Owns the connection: each return ends it. Host and Origin are checked before the path is looked
// at, so they apply to commands, events and assets alike.
void UiBridge::serve(platform::TcpStream s) {
  (void)s.set_recv_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kIoTimeout));
  (void)s.set_send_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kIoTimeout));
  const auto head_deadline = std::chrono::steady_clock::now() + kHeadDeadline;
  std::string buf;
  api::RequestHead head;
  char chunk[4096];
  // The head may come in pieces, so parsing starts over on all bytes so far after each read. The
  // last read may already hold the beginning of the body, which stays in buf.
  for (;;) {
    const api::HeadParse parsed = api::parse_request_head(buf, head);
    if (parsed.status == api::HeadStatus::Complete) break;
    if (parsed.status == api::HeadStatus::Error || buf.size() > api::kHeadLimit) return refuse(s, 400, "잘못된 요청");
    auto n = s.read(chunk, head_deadline);
    if (!n || *n == 0) return;
    buf.append(chunk, *n);
  }
  const api::HeaderList headers = api::header_list(head);
  const std::string method(head.method);
  const std::string target(head.target);
  if (!host_is_ours(api::header_get(headers, "host"), port_)) return refuse(s, 403, "Host가 이 브리지가 아니에요");
  // Browsers leave Origin out of ordinary page loads, so a missing one is accepted; one that is
  // present has to match.
  if (auto origin = api::header_get(headers, "origin"); origin && !origin_is_ours(*origin, port_)) {
    return refuse(s, 403, "다른 출처의 페이지는 쓸 수 없어요");
  }
  // "/events?token=ab" splits into "/events" and "token=ab". Without a question mark q is npos and
  // the path is the whole target.
  const std::size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);

  if (path == "/invoke") {
    if (method != "POST") return refuse(s, 405, "POST만 받아요");
    auto token = api::header_get(headers, kBridgeTokenHeader);
    // Checked before the length and the body, so a caller without the token cannot make the bridge
    // read and keep a large request.
    if (!token || !api::tokens_equal(*token, token_)) return refuse(s, 401, "토큰이 맞지 않아요");
    auto length = api::parse_content_length(api::header_get(headers, "content-length").value_or(""));
    if (!length) return refuse(s, 400, "Content-Length가 필요해요");
    if (*length > kBridgeBodyLimit) return refuse(s, 413, "요청이 너무 커요");
    // Starts with the body bytes that came in with the head; the loop fetches the rest.
    std::string body = buf.substr(head.length);
    while (body.size() < *length) {
      auto n = s.read(chunk, std::chrono::steady_clock::now() + kIoTimeout);
      if (!n || *n == 0) return;
      body.append(chunk, *n);
    }
    // The last read may bring more than was announced; the surplus is cut off before parsing.
    body.resize(static_cast<std::size_t>(*length));
    auto v = base::json::parse(body);
    // Broken JSON, a value that is no object and a missing or non-string cmd all leave through the
    // one refusal below. Past it o is not null, since cmd was found in it.
    const json::Object* o = v ? v->if_object() : nullptr;
    const json::Value* cmd = o != nullptr ? o->find("cmd") : nullptr;
    if (cmd == nullptr || !cmd->is_string()) return refuse(s, 400, "cmd가 없어요");
    const json::Value* args = o->find("args");
    platform::WindowCommand command;
    command.name = *cmd->if_string();
    command.args_json = args != nullptr ? json::to_compact(*args) : "{}";
    // The promise and the flag are shared with the reply callbacks, which may outlive this call
    // when the wait runs out. A promise takes one value and throws on a second, so the flag lets
    // the first reply count and ignores later ones.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto once = std::make_shared<std::once_flag>();
    command.reply = [answer, once](bool ok, std::string text) {
      std::call_once(*once, [&] { answer->set_value({ok, false, std::move(text)}); });
    };
    command.reply_bytes = [answer, once](std::string bytes) {
      std::call_once(*once, [&] { answer->set_value({true, true, std::move(bytes)}); });
    };
    auto fut = answer->get_future();
    dispatcher_(std::move(command));
    // Only the waiting ends here: the command is not cancelled, and a late reply lands in a
    // promise that nobody reads.
    if (fut.wait_for(kCommandWait) != std::future_status::ready) return refuse(s, 503, "명령이 끝나지 않았어요");
    Answer got;
    try {
      got = fut.get();
    } catch (const std::future_error&) {
      return refuse(s, 503, "명령이 끝나지 않았어요");
    }
    // Raw bytes go out as they are: the page reads them as an ArrayBuffer.
    if (got.bytes) return respond(s, 200, "application/octet-stream", got.text);
    json::Object out;
    // A command that failed also goes out with status 200; the page tells the two apart by ok,
    // next to which stands either value or error.
    out.insert_or_assign("ok", got.ok);
    if (got.ok) {
      // Parsed first so that the result is nested as JSON: a reply of "true" reaches the page as
      // true, not as a quoted string.
      auto value = base::json::parse(got.text);
      out.insert_or_assign("value", value ? std::move(*value) : json::Value());
    } else {
      out.insert_or_assign("error", std::move(got.text));
    }
    return respond(s, 200, "application/json", json::to_compact(json::Value(std::move(out))));
  }

  if (path == "/events") {
    if (method != "GET") return refuse(s, 405, "GET만 받아요");
    // A browser's EventSource cannot set request headers, so the token comes in the query here and
    // not in a header as for /invoke.
    auto params = api::parse_query(query);
    std::string given;
    if (params) {
      if (auto it = params->find("token"); it != params->end()) given = it->second;
    }
    if (!api::tokens_equal(given, token_)) return refuse(s, 401, "토큰이 맞지 않아요");
    // Subscribed before the head is written, so an event emitted in between waits in the queue and
    // is not lost.
    auto stream = events_->subscribe();
    if (!s.write_all("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                     "Connection: close\r\n\r\n: ok\n\n")) {
      events_->unsubscribe(stream);
      return;
    }
    for (;;) {
      std::vector<std::pair<std::string, std::string>> batch;
      {
        std::unique_lock lock(stream->mu);
        stream->cv.wait_for(lock, kKeepAlive, [&] { return stream->closed || !stream->pending.empty(); });
        if (stream->closed) break;
        // Takes the whole queue and leaves an empty one, so the socket is written without the lock
        // and a slow browser does not hold up emit().
        batch.swap(stream->pending);
      }
      std::string out;
      if (batch.empty()) out = "data: null\n\n";
      // A payload has to be on one line, because a line break ends the data field in this format.
      for (const auto& [name, payload] : batch) out += "event: " + name + "\ndata: " + payload + "\n\n";
      // A failed write is how a page that went away is noticed; the keep-alive makes sure there is
      // a write to fail even when no events come.
      if (!s.write_all(out)) break;
    }
    events_->unsubscribe(stream);
    return;
  }

  if (method != "GET" && method != "HEAD") return refuse(s, 405, "GET만 받아요");
  if (path == "/favicon.ico") {
    // Browsers ask for it on their own: the window's icon.
    for (const AssetEntry& e : assets_.entries()) {
      if (!e.path.starts_with("/assets/plimo-") || !e.path.ends_with(".svg")) continue;
      platform::SchemeReply icon = serve_asset(assets_, std::string(kPagePrefix) + std::string(e.path.substr(1)));
      if (icon.status == 200) return respond(s, 200, icon.content_type, method == "HEAD" ? "" : icon.body);
    }
    return refuse(s, 404, "없는 파일이에요");
  }
  const std::string asset = path == "/" ? std::string("/index.html") : path;
  platform::SchemeReply reply = serve_asset(assets_, std::string(kPagePrefix) + asset.substr(1));
  if (reply.status != 200) return refuse(s, 404, "없는 파일이에요");
  // Called before the body goes out, so the state is reset before the new page can send a command.
  // A HEAD request loads no page and does not count.
  if (asset == "/index.html" && method == "GET" && page_loaded_) page_loaded_();
  respond(s, 200, reply.content_type, method == "HEAD" ? std::string_view() : reply.body, reply.headers);
}

// The address is checked before logging and the instance lock, so a wrong option touches nothing.
TaskResult ui_bridge_main(const Cli& cli) {
  auto addr = ui_bridge_address(*cli.ui_bridge);
  if (!addr) return base::unexpected(TaskError{std::move(addr.error()), {}});
  LoggingStart start = init_logging(cli.data_dir, cli.verbose);
  auto guard = single_instance_guard(start.paths.data_dir);
  if (!guard) return base::unexpected(TaskError{std::string(kInstanceLockUnavailable), guard.error().reasons});
  if (*guard == InstanceGuard::AlreadyRunning) return base::unexpected(TaskError{std::string(kAlreadyRunning), {}});
  // Comes after the lock: until it is held, another instance could still be using its temporary
  // files.
  sweep_left_over_temp_files(start.paths);

  AppState state;
  state.paths = start.paths;
  state.logs = std::move(start.ring);
  state.account = account_service_new(start.paths);
  const WindowContext context = build_window_context(EmbeddedAssets::builtin());
  auto events = std::make_shared<BridgeEvents>();
  commands::GuiSessionOptions session_options;
  session_options.open_last_scene = true;
  auto session = commands::GuiSession::start(state, events, std::move(session_options));
  if (!session) return base::unexpected(TaskError{std::move(session.error()), {}});
  // There is no native window here, so the dispatcher gets no shell: window actions are answered
  // without effect and is_maximized says "false".
  Dispatcher dispatcher(context, nullptr);
  dispatcher.set_commands(&(*session)->dispatcher());

  // Shared with the signal callback, which stays installed after this function returned.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool interrupted = false;
  };
  auto wake = std::make_shared<Wake>();
  (void)platform::install_console_interrupt([wake] {
    std::lock_guard lock(wake->mu);
    wake->interrupted = true;
    wake->cv.notify_all();
  });
  (*session)->registry().set_quit([wake] {
    std::lock_guard lock(wake->mu);
    wake->interrupted = true;
    wake->cv.notify_all();
  });
  // A page that loads again (a reload, another tab) has no live view on yet.
  auto bridge = UiBridge::start(*addr, random_token(), dispatcher, *context.assets, events,
                                [&state] { state.live_views.store(0); });
  // The session already runs at this point, so unlike the returns above this one has to end it and
  // shut the runtime down.
  if (!bridge) {
    (*session)->end();
    window_exit(state);
    return base::unexpected(TaskError{"--ui-bridge를 열지 못했어요: " + bridge.error(), {}});
  }
  const std::string url =
      "http://127.0.0.1:" + std::to_string((*bridge)->port()) + "/index.html?token=" + (*bridge)->token();
  std::cout << url << std::endl;
  // The token is left out of the log.
  base::log_info(kBridgeLog, "브라우저 브리지를 열었어요: 127.0.0.1:" + std::to_string((*bridge)->port()));
  {
    // Wakes every 200 ms to ask console_interrupted() as well, so an interrupt ends the wait even
    // if the callback could not be installed.
    std::unique_lock lock(wake->mu);
    while (!wake->interrupted && !platform::console_interrupted()) wake->cv.wait_for(lock, 200ms);
  }
  base::log_info(kLogTarget, kEndingLog);
  // The connections call the dispatcher from their own threads: the commands end first (what
  // still waits is dropped and its caller answered), then the connections.
  (*session)->end();
  (*bridge)->stop();
  // stop() has joined the connection threads, so none of them can still be reading this pointer.
  dispatcher.set_commands(nullptr);
  window_exit(state);
  // An update waiting for the end goes into place now, and the program starts again.
  update_finish_at_exit();
  return base::Ok{};
}

}  // namespace plimo::app::window
